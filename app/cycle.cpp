// Start-up and the sweep of the readings that are taken once per cycle.
#include <cstdio>
#include <cstdlib>

#include "app/logger.h"
#include "linux2300/linux2300.h"
#include "rw2300/units.h"

namespace {

// Every note of the reader, as nimbulog-ctl config gives it, once at start.
// A correction or limit the reader could not take refuses the file as its
// errors do: the logger never corrects or checks readings with a default in
// place of what the file said.
void print_configuration_note(const config_note &note, void *context) {
    if (note.line > 0) {
        std::fprintf(stderr, "nimbulog: %s:%d: %s\n", note.file, note.line, note.message);
    } else {
        std::fprintf(stderr, "nimbulog: %s: %s\n", note.file, note.message);
    }
    if (note.problem == config_problem::reading_setting) *static_cast<bool *>(context) = true;
}

}  // namespace

void start_logger(logger_state &s) {
    // Without a configuration file the defaults stand; that is not an error.
    // A file that holds a value the logger cannot take is: it never runs on
    // a default in place of what the file said.
    bool refused = false;
    if (get_configuration_noting(&s.config, "", config_search::then_places,
                                 print_configuration_note, &refused) == CONFIG_ERROR ||
        refused) {
        std::exit(1);
    }
    open_station(s);
    start_archive(s);
}

// Each value is read in the station's own unit and then given the
// configured one by the step the decoder itself applies last (the library
// decodes in the station's units first, then converts), so the cycle's
// figures are exactly what reads in the configured units would return: the
// same reads in the same order, and the archive gets the station's values
// without converting back and forth.
void sweep(logger_state &s) {
    correct_window(s);
    station_readings &v = s.station_values;
    const station_fd ws = s.ws2300;
    v.t_in = temperature_indoor(ws, 0);
    v.rh_in = humidity_indoor_all(ws, &s.tempint_min, &s.tempint_max, &s.time_min, &s.time_max);
    v.r_p = rel_pressure(ws, 1.0);
    v.a_p = abs_pressure(ws, 1.0);
    v.t_out = temperature_outdoor(ws, 0);
    v.rh_out = humidity_outdoor_all(ws, &s.tempint_min, &s.tempint_max, &s.time_min, &s.time_max);
    v.r_1h = rain_1h_all(ws, 1.0, &s.tempfloat_max, &s.time_max);
    v.r_24h = rain_24h_all(ws, 1.0, &s.tempfloat_max, &s.time_max);
    v.r_total = rain_total_all(ws, 1.0, &s.time_max);
    correct_readings(s.config, v);

    const config_record &c = s.config;
    s.t_in = units::temperature(v.t_in, c.temperature_unit);
    s.rh_in = v.rh_in;
    s.r_p = units::pressure(v.r_p, c.pressure_factor);
    s.a_p = units::pressure(v.a_p, c.pressure_factor);
    s.t_out = units::temperature(v.t_out, c.temperature_unit);
    s.rh_out = v.rh_out;
    s.r_1h = units::rain(v.r_1h, c.rain_factor);
    s.r_24h = units::rain(v.r_24h, c.rain_factor);
    s.r_total = units::rain(v.r_total, c.rain_factor);
}
