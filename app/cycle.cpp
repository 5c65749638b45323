// Start-up and the sweep of the readings that are taken once per cycle.
#include "app/logger.h"
#include "linux2300/linux2300.h"

#include <cstdlib>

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

void start_logger() {
    // Without a configuration file the defaults stand; that is not an error.
    // A file that holds a value the logger cannot take is: it never runs on
    // a default in place of what the file said.
    if (get_configuration(&config, "") == CONFIG_ERROR) {
        std::exit(1);
    }
    open_station();
    init_wind();
}

void sweep() {
    t_in = temperature_indoor(ws2300, config.temperature_unit);
    rh_in = humidity_indoor_all(ws2300, &tempint_min, &tempint_max, &time_min, &time_max);
    r_p = rel_pressure(ws2300, config.pressure_factor);
    a_p = abs_pressure(ws2300, config.pressure_factor);
    t_out = temperature_outdoor(ws2300, config.temperature_unit);
    rh_out = humidity_outdoor_all(ws2300, &tempint_min, &tempint_max, &time_min, &time_max);
    r_1h = rain_1h_all(ws2300, config.rain_factor, &tempfloat_max, &time_max);
    r_24h = rain_24h_all(ws2300, config.rain_factor, &tempfloat_max, &time_max);
    r_total = rain_total_all(ws2300, config.rain_factor, &time_max);
}
