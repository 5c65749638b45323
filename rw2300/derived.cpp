// The values the library derives where the station does not store them, for
// the programs that compute them from readings of their own.
#include "rw2300/dewpoint.h"
#include "rw2300/rw2300.h"

double dewpoint_of(double t_celsius, double humidity_percent) {
    return derived::dewpoint(t_celsius, humidity_percent);
}

double windchill_of(double t_celsius, double speed_ms) {
    return derived::windchill(t_celsius, speed_ms);
}
