// Archives for tests and benchmarks: many rows stored at once through the
// archive's own table statement (one transaction, instead of the writer's
// one per row), and a weather that moves like weather.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "timekeeping/timekeeping.h"

// Creates the archive at `path` when missing (WAL mode, as the logger
// keeps it) and appends `count` rows, row_at(0) to row_at(count - 1), in one
// transaction, without holding them all.  Waits up to 5 s for a database
// another connection is writing.  Throws on failure.
template <class RowAt>
void seed_archive(const std::string &path, std::size_t count, RowAt row_at) {
    sqlite3 *db = nullptr;
    sqlite3_stmt *insert = nullptr;
    auto check = [&](int rc, const char *what) {
        if (rc != SQLITE_OK && rc != SQLITE_DONE) {
            const std::string text = std::string(what) + ": " + sqlite3_errmsg(db);
            sqlite3_finalize(insert);
            sqlite3_close(db);
            throw std::runtime_error("seeding " + path + ": " + text);
        }
    };
    check(sqlite3_open(path.c_str(), &db), "open");
    check(sqlite3_busy_timeout(db, 5000), "busy timeout");
    check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), "WAL");
    check(sqlite3_exec(db, archive::schema_sql().c_str(), nullptr, nullptr, nullptr), "schema");
    std::string names = std::string(archive::DATE_TIME_COLUMN) + ", " + archive::US_UNITS_COLUMN +
                        ", " + archive::INTERVAL_COLUMN;
    std::string places = "?, ?, ?";
    for (const archive::column &c : archive::value_columns) {
        names += std::string(", ") + c.name;
        places += ", ?";
    }
    const std::string sql =
        std::string("INSERT INTO ") + archive::TABLE + " (" + names + ") VALUES (" + places + ")";
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr), "prepare");
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
    for (std::size_t i = 0; i < count; ++i) {
        const archive::row r = row_at(i);
        sqlite3_bind_int64(insert, 1, r.date_time);
        sqlite3_bind_int(insert, 2, r.us_units);
        sqlite3_bind_int(insert, 3, r.interval);
        int index = 4;
        for (const archive::column &c : archive::value_columns) {
            const std::optional<double> &value = r.*c.member;
            if (value)
                sqlite3_bind_double(insert, index++, *value);
            else
                sqlite3_bind_null(insert, index++);
        }
        const int rc = sqlite3_step(insert);
        sqlite3_reset(insert);
        check(rc, "insert");
    }
    sqlite3_finalize(insert);
    insert = nullptr;
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    sqlite3_close(db);
}

// The same for rows at hand.
inline void seed_archive(const std::string &path, const std::vector<archive::row> &rows) {
    seed_archive(path, rows.size(), [&rows](std::size_t i) { return rows[i]; });
}

// A made-up minute at `time` (UTC seconds): a daily and a yearly
// temperature swing, humidity against it, drifting pressure, gusty wind
// veering through the day, and a shower in the afternoon of every third
// day.  The same time gives the same row.
inline archive::row weather_at(archive::unix_time time) {
    const double day = static_cast<double>(time) / 86400.0;
    const double hour_angle = 2 * std::numbers::pi * (day - std::floor(day) - 0.375);
    const double season = std::cos(2 * std::numbers::pi * (day / 365.25 - 0.55));
    const double wobble = std::sin(static_cast<double>(time) / 977.0) * 0.6;
    archive::row r;
    r.date_time = time;
    r.out_temp = 8 + 9 * season + 5 * std::sin(hour_angle) + wobble;
    r.out_humidity = std::clamp(72 - 18 * std::sin(hour_angle) + 6 * wobble, 15.0, 99.0);
    r.dewpoint = *r.out_temp - (100 - *r.out_humidity) / 5;
    r.windchill = *r.out_temp;
    r.in_temp = 21.5 + 0.8 * std::sin(hour_angle);
    r.in_humidity = 45 + 4 * std::cos(hour_angle);
    r.barometer = 1013 + 9 * std::sin(day / 3.1) + 2 * std::sin(day * 1.7);
    r.pressure = *r.barometer - 12;
    const double gusts = 0.5 + 0.5 * std::sin(static_cast<double>(time) / 2300.0) *
                                   std::sin(static_cast<double>(time) / 700.0);
    r.wind_speed = 2.5 + 2 * std::sin(hour_angle) + 1.5 * gusts;
    r.wind_gust = *r.wind_speed * (1.4 + 0.6 * gusts);
    r.wind_dir = std::fmod(200 + 60 * std::sin(day * 2.3) + 360, 360);
    r.wind_samples = 30;
    const double afternoon = day - std::floor(day);
    const bool shower =
        static_cast<std::int64_t>(std::floor(day)) % 3 == 0 && afternoon > 0.6 && afternoon < 0.65;
    r.rain = shower ? 0.1 : 0.0;
    r.rain_rate = shower ? 6.0 : 0.0;
    r.rain_total = 100 + std::floor(day) * 0.3;
    return r;
}

// `t` as "2026-04-10T12:00:00Z", for the queries of tests and benchmarks.
inline std::string iso_utc(archive::unix_time t) { return timekeeping::format_utc(t); }
