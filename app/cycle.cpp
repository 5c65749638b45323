// Start-up and the sweep of the readings that are taken once per cycle.
#include <cstdio>
#include <cstdlib>

#include "app/logger.h"
#include "linux2300/linux2300.h"
#include "rw2300/units.h"

config_record config;
station_fd ws2300 = -1;

double t_in = 0.0;
double t_out = 0.0;
double rh_in = 0.0;
double rh_out = 0.0;
double r_p = 0.0;
double a_p = 0.0;
double r_1h = 0.0;
double r_24h = 0.0;
double r_total = 0.0;
int tempint_min = 0;
int tempint_max = 0;
station_timestamp time_min{};
station_timestamp time_max{};
double tempfloat_max = 0.0;
station_readings station_values{};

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

void start_logger() {
    // Without a configuration file the defaults stand; that is not an error.
    // A file that holds a value the logger cannot take is: it never runs on
    // a default in place of what the file said.
    bool refused = false;
    if (get_configuration_noting(&config, "", config_search::then_places, print_configuration_note,
                                 &refused) == CONFIG_ERROR ||
        refused) {
        std::exit(1);
    }
    open_station();
    init_wind();
    start_archive();
}

// Each value is read in the station's own unit and then given the
// configured one by the step the decoder itself applies last (the library
// decodes in the station's units first, then converts), so the cycle's
// figures are exactly what reads in the configured units would return: the
// same reads in the same order, and the archive gets the station's values
// without converting back and forth.
void sweep() {
    correct_window();
    station_readings &s = station_values;
    s.t_in = temperature_indoor(ws2300, 0);
    s.rh_in = humidity_indoor_all(ws2300, &tempint_min, &tempint_max, &time_min, &time_max);
    s.r_p = rel_pressure(ws2300, 1.0);
    s.a_p = abs_pressure(ws2300, 1.0);
    s.t_out = temperature_outdoor(ws2300, 0);
    s.rh_out = humidity_outdoor_all(ws2300, &tempint_min, &tempint_max, &time_min, &time_max);
    s.r_1h = rain_1h_all(ws2300, 1.0, &tempfloat_max, &time_max);
    s.r_24h = rain_24h_all(ws2300, 1.0, &tempfloat_max, &time_max);
    s.r_total = rain_total_all(ws2300, 1.0, &time_max);
    correct_readings(s);

    t_in = units::temperature(s.t_in, config.temperature_unit);
    rh_in = s.rh_in;
    r_p = units::pressure(s.r_p, config.pressure_factor);
    a_p = units::pressure(s.a_p, config.pressure_factor);
    t_out = units::temperature(s.t_out, config.temperature_unit);
    rh_out = s.rh_out;
    r_1h = units::rain(s.r_1h, config.rain_factor);
    r_24h = units::rain(s.r_24h, config.rain_factor);
    r_total = units::rain(s.r_total, config.rain_factor);
}
