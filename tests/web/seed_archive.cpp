// web_seed_archive PATH NEWEST DAYS [OUT_TEMP [INTERVAL]]: appends DAYS days
// of made-up minutes ending at NEWEST (UTC seconds, taken to the minute) to
// the archive at PATH, creating it when missing; with INTERVAL, one row
// every INTERVAL minutes, as the station's ring gives them.  The newest row
// holds the fixed values below (OUT_TEMP, when given, as its outdoor
// temperature in degrees Celsius).  In the last 24 hours the only rain is 0.1 mm a minute in the
// half hour before the sixth hour ago, and 0.2 mm in the newest row.  For
// the browser test, and for trying the page by hand.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "tests/support/archive_seed.h"

namespace {

constexpr archive::unix_time minute = 60;
constexpr archive::unix_time hour = 3600;
constexpr archive::unix_time day = 86400;
// The span over which the made-up weather bends towards the newest row.
constexpr archive::unix_time bend = 6 * hour;

// What the page must show as current conditions.
archive::row newest_row(archive::unix_time time, double out_temp) {
    archive::row r = weather_at(time);
    r.out_temp = out_temp;
    r.out_humidity = 55;
    r.dewpoint = 7.1;
    r.windchill = 11.9;
    r.in_temp = 22.8;
    r.in_humidity = 41;
    r.barometer = 1016.4;
    r.pressure = 1004.4;
    r.wind_speed = 3.6;
    r.wind_gust = 7.2;
    r.wind_dir = 225;
    r.rain = 0.2;
    r.rain_rate = 1.2;
    r.rain_total = 345.6;
    return r;
}

// The made-up weather at `time`, bent over the last hours towards the newest
// row's values so that the charts run smoothly into them.
archive::row past_row(archive::unix_time time, archive::unix_time newest,
                      const archive::row &last) {
    archive::row r = weather_at(time);
    const archive::row model = weather_at(newest);
    const double weight = 1.0 - static_cast<double>(newest - time) / static_cast<double>(bend);
    for (const archive::column &c : archive::value_columns) {
        const bool bent =
            c.kind == archive::quantity::temperature || c.kind == archive::quantity::humidity ||
            c.kind == archive::quantity::pressure || c.kind == archive::quantity::wind_speed;
        // Columns the made-up weather leaves empty (the derived ones) stay so.
        const bool held = (r.*c.member).has_value() && (last.*c.member).has_value() &&
                          (model.*c.member).has_value();
        if (bent && held && weight > 0)
            r.*c.member = *(r.*c.member) + (*(last.*c.member) - *(model.*c.member)) * weight;
    }
    if (time > newest - day) {
        const bool shower = time > newest - 6 * hour && time <= newest - 6 * hour + hour / 2;
        r.rain = shower ? 0.1 : 0.0;
        r.rain_rate = shower ? 6.0 : 0.0;
    }
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4 || argc > 6) {
        std::fprintf(stderr, "usage: web_seed_archive PATH NEWEST DAYS [OUT_TEMP [INTERVAL]]\n");
        return 2;
    }
    const archive::unix_time newest = std::atoll(argv[2]) / minute * minute;
    const long days = std::atol(argv[3]);
    const double out_temp = argc >= 5 ? std::atof(argv[4]) : 12.5;
    const int interval = argc == 6 ? std::max(1, std::atoi(argv[5])) : 1;
    const archive::unix_time step = interval * minute;
    archive::row last = newest_row(newest, out_temp);
    last.interval = interval;
    std::vector<archive::row> rows;
    for (archive::unix_time t = newest - days * day + step; t < newest; t += step) {
        rows.push_back(past_row(t, newest, last));
        rows.back().interval = interval;
    }
    rows.push_back(last);
    try {
        seed_archive(argv[1], rows);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "web_seed_archive: %s\n", e.what());
        return 1;
    }
    return 0;
}
