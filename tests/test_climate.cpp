// Records and climate summaries on a small hand-made archive of March 2025
// (and one February day), rows every ten minutes, with known extremes, a
// rain day, a dry run, the spring clock change and an incomplete day:
// values checked one by one in Central European time and in UTC, the
// month's text against a golden file, and the same figures from
// nimbulog-web's API and reports and from nimbulog-ctl.
//
// After an intended change of the text, rewrite the golden file with
//   NIMBULOG_UPDATE_GOLDEN=1 <build>/tests/test_climate --gtest_filter='*Golden*'
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "climate/climate.h"
#include "tests/support/archive_seed.h"
#include "tests/support/fake_time.h"
#include "tests/support/golden.h"
#include "tests/support/station_fixture.h"
#include "timekeeping/timekeeping.h"
#include "web/web.h"

namespace {

using archive::row;
using archive::unix_time;
using json = nlohmann::ordered_json;

// Builds a small archive from a table of planned days and checks the climate figures drawn from it
// against values worked out by hand. The plan becomes rows, the rows go into an archive file, and
// a day book read from it gives the expected summaries, records and texts. The web server and the
// control program then read the same file and must give the same figures. Local times depend on
// the process's time zone, so TZ has to be set before rows or expected times are made. This zone
// is one hour ahead of UTC, with summer time from the last Sunday of March.
constexpr const char *budapest = "CET-1CEST,M3.5.0,M10.5.0/3";
// Gives 6 rows an hour, so 144 in a full day, 138 in a day of 23 hours and 72 up to noon. The
// expected row counts and rain sums follow from this.
constexpr unix_time step = 600;  // a row every ten minutes

// Derived temperatures the table may have; a row gives them one degree
// above the outdoor temperature, so their records show when they exist.
bool derived_temperature(const archive::column &c) {
    return std::string_view(c.name) == "heatindex" || std::string_view(c.name) == "appTemp";
}

// The archive's days: the local date, how many local hours of it have rows
// (24: all of it), the outdoor temperature for most of it, and changes at
// local times.
struct spike {
    int hour, minute;
    double out_temp;
};
struct day_plan {
    int month, day;
    int hours_with_rows;
    double out_temp;
    std::vector<spike> spikes;
};

// Kept in date order, because a day book passes over rows older than those it has. The two changes
// on 1 March, +7.5 and -7.5 degrees, cancel out, so the day's mean stays at 5.0. The change on 30
// March is at 03:00, a local time that exists in both zones, while 02:00 to 02:50 does not exist
// in Central Europe that day.
const std::vector<day_plan> plans = {
    {2, 15, 24, 4.0, {}},
    {3, 1, 24, 5.0, {{14, 20, 12.5}, {6, 10, -2.5}}},
    {3, 2, 24, 8.0, {}},  // rain: 1 mm a row from 10:00, 0.5 mm a row from 11:00
    {3, 3, 24, 10.0, {}},
    {3, 4, 24, 11.0, {}},
    {3, 5, 24, 12.0, {}},
    {3, 6, 24, 13.0, {}},
    {3, 28, 12, 20.0, {{11, 0, 31.0}}},  // incomplete: rows until noon only
    {3, 29, 24, -20.0, {}},
    {3, 30, 24, 15.0, {{3, 0, 16.0}}},  // the clocks go forward at 02:00
    {3, 31, 24, 0.0, {}},
};

// Walks each planned day in UTC seconds and takes the local hour from each step, so a day with a
// clock change gets the rows it really has. The same plan gives different UTC times in each zone,
// so the rows must be made anew after TZ changes.
std::vector<row> archive_rows() {
    std::vector<row> rows;
    for (const day_plan &p : plans) {
        const timekeeping::span day = timekeeping::local_day({2025, p.month, p.day});
        for (unix_time t = day.first; t < day.end; t += step) {
            const timekeeping::civil_time local = timekeeping::local_civil(t);
            // With 12 hours the last row is at 11:50; with 24 the hour never reaches the limit and
            // the loop runs to the end of the day.
            if (local.hour >= p.hours_with_rows) break;
            row r;
            r.date_time = t;
            r.interval = 10;
            r.out_temp = p.out_temp;
            // Changes exactly one row for each entry. It comes before the dewpoint and wind chill
            // are set, so those follow the changed temperature: the low of -20.0 gives a dewpoint
            // of -23.0 and a wind chill of -21.0.
            for (const spike &s : p.spikes)
                if (local.hour == s.hour && local.minute == s.minute) r.out_temp = s.out_temp;
            r.in_temp = 21.0;
            r.dewpoint = *r.out_temp - 3.0;
            r.windchill = *r.out_temp - 1.0;
            r.out_humidity = 70;
            r.in_humidity = 45;
            r.barometer = 1013.0;
            r.pressure = 990.0;
            r.wind_speed = 2.0;
            r.wind_gust = 4.0;
            r.wind_dir = 270;
            // One row with a stronger gust from the south-west, while every other row has 4.0 from
            // the west. It sets the gust record and its direction without changing the day's
            // dominant direction. Only the day of the month is compared, here and for the rain, so
            // a plan for the 1st or 2nd of another month would get these values too.
            if (p.day == 1 && local.hour == 15 && local.minute == 30) {
                r.wind_gust = 15.0;
                r.wind_dir = 225;
            }
            r.rain = 0.0;
            // Six rows of 1.0 mm and then six of 0.5 mm: 6.0 mm in the wettest hour and 9.0 mm for
            // the day.
            if (p.day == 2 && local.hour == 10) r.rain = 1.0;
            if (p.day == 2 && local.hour == 11) r.rain = 0.5;
            // Goes through the table's own columns by member pointer, so the rows can be built
            // whether or not the table has the derived temperatures.
            for (const archive::column &c : archive::value_columns)
                if (derived_temperature(c)) r.*c.member = *r.out_temp + 1.0;
            rows.push_back(r);
        }
    }
    return rows;
}

// Reads the time in the zone set at the moment of the call, which lets one expected value serve
// both zones.
unix_time local(int month, int day, int hour, int minute) {
    return timekeeping::local_to_utc({2025, month, day, hour, minute, 0});
}

std::string iso(unix_time t) { return timekeeping::format_local(t, true); }

class Climate : public ::testing::TestWithParam<const char *> {
  protected:
    // The zone comes first, since the fake clock and the rows are both worked out from local
    // times. The settings go through a file because the control program, run as its own process,
    // is given that file and so works from the same archive and station as the tests.
    void SetUp() override {
        setenv("TZ", GetParam(), 1);
        tzset();
        fake_time::reset();
        fake_time::set(local(3, 31, 12, 0));
        dir.write("nimbulog.conf", "ARCHIVE_DATABASE " + archive_path() +
                                       "\nWEB_ADDRESS 127.0.0.1\nWEB_PORT 0\n"
                                       "STATION_NAME Hilltop\nSTATION_ALTITUDE 312\n"
                                       "CITIZEN_WEATHER_LATITUDE 4729.50N\n"
                                       "CITIZEN_WEATHER_LONGITUDE 01903.25E\n");
        ASSERT_EQ(get_configuration(&config, dir.file("nimbulog.conf").c_str()), 0);
        const std::vector<row> rows = archive_rows();
        seed_archive(archive_path(), rows.size(), [&](std::size_t i) { return rows[i]; });
        archive::reader source(archive_path());
        // Read straight from the archive, apart from the server, so it can serve as the reference
        // for what the server and the control program answer.
        book = climate::read_days(source);
    }
    // Tests that never start the server have nothing to stop. Otherwise the stop must come before
    // the join, which waits for run() to return; leaving the thread unjoined would end the process
    // when it is destroyed.
    void TearDown() override {
        if (!server) return;
        server->stop();
        serving.join();
    }

    std::string archive_path() const { return dir.file("archive.sdb"); }
    bool central_european() const { return std::string(GetParam()) == budapest; }

    void start_web() {
        server = std::make_unique<web::server>(config, "nimbulog-web");
        // Binding before the thread starts gives the real port to the client, as the configured
        // port 0 leaves the choice to the system.
        const int port = server->bind();
        serving = std::thread([this] { server->run(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
    }
    httplib::Result get(const std::string &path) { return client->Get(path); }

    program_result ctl(std::vector<std::string> args) {
        // Puts the program and its configuration file ahead of the arguments, so callers write
        // only the command itself.
        args.insert(args.begin(), {built_program("nimbulog-ctl"), "-c", dir.file("nimbulog.conf")});
        return run_program(args);
    }

    // Declared first and so destroyed last, after the server and the client that work on files in
    // it.
    temp_dir dir;
    config_record config{};
    climate::day_book book;
    std::unique_ptr<web::server> server;
    std::thread serving;
    std::unique_ptr<httplib::Client> client;
};

// The zone string has commas and slashes, which a test name may not have, so each zone gets a
// plain word.
INSTANTIATE_TEST_SUITE_P(Zones, Climate, ::testing::Values(budapest, "UTC"), [](const auto &info) {
    return std::string(info.param) == "UTC" ? "UTC" : "CentralEurope";
});

// Returns a reference into the month, which must outlive it; a call on a temporary month would
// leave it dangling. A missing date fails the test and gives a static null, so the reference is
// valid even then.
const json &day_of(const json &month, const std::string &date) {
    for (const json &d : month["days"])
        if (d["date"] == date) return d;
    static const json none;
    ADD_FAILURE() << "no day " << date;
    return none;
}

TEST_P(Climate, MonthSummaryDayByDay) {
    const json m = climate::month_json(book, 2025, 3, config);
    ASSERT_EQ(m["days"].size(), 10u);  // only the days with rows

    const json &first = day_of(m, "2025-03-01");
    EXPECT_EQ(first["mean_temperature"], 5.0);
    EXPECT_EQ(first["high"]["value"], 12.5);
    EXPECT_EQ(first["high"]["time"], iso(local(3, 1, 14, 20)));
    EXPECT_EQ(first["low"]["value"], -2.5);
    EXPECT_EQ(first["low"]["time"], iso(local(3, 1, 6, 10)));
    // The base of 18.3 degrees less the mean of 5.0. A day warmer than the base gives 0 heating
    // degree days, not a negative number.
    EXPECT_EQ(first["heating_degree_days"], 13.3);
    EXPECT_EQ(first["cooling_degree_days"], 0.0);
    EXPECT_EQ(first["rain"], 0.0);
    EXPECT_EQ(first["mean_wind"], 2.0);
    EXPECT_EQ(first["gust"]["value"], 15.0);
    EXPECT_EQ(first["gust"]["time"], iso(local(3, 1, 15, 30)));
    EXPECT_EQ(first["gust_direction"]["compass"], "SW");
    EXPECT_EQ(first["dominant_direction"]["compass"], "W");
    EXPECT_EQ(first["complete"], true);

    const json &rainy = day_of(m, "2025-03-02");
    EXPECT_EQ(rainy["rain"], 9.0);
    EXPECT_EQ(rainy["heating_degree_days"], 10.3);
    // Equal extremes keep the first time.
    EXPECT_EQ(rainy["high"]["time"], iso(local(3, 2, 0, 0)));

    // The incomplete day: its values are shown, marked, without degree days.
    const json &half = day_of(m, "2025-03-28");
    EXPECT_EQ(half["complete"], false);
    EXPECT_EQ(half["rows"], 72);
    EXPECT_EQ(half["high"]["value"], 31.0);
    // 71 rows at 20.0 and one at 31.0: 20 + 11/72 = 20.15, shown as 20.2.
    EXPECT_EQ(half["mean_temperature"], 20.2);
    EXPECT_TRUE(half["heating_degree_days"].is_null());

    // The clock-change day has 23 hours in Central Europe, all with rows.
    const json &change = day_of(m, "2025-03-30");
    EXPECT_EQ(change["hours"], central_european() ? 23.0 : 24.0);
    EXPECT_EQ(change["rows"], central_european() ? 138 : 144);
    EXPECT_EQ(change["complete"], true);
    EXPECT_EQ(change["mean_temperature"], 15.0);
    EXPECT_EQ(change["high"]["time"], iso(local(3, 30, 3, 0)));
    // One row of 138 or 144 is a degree warmer, so the mean is about 15.007 and the result 3.293,
    // shown as 3.3.
    EXPECT_EQ(change["heating_degree_days"], 3.3);

    EXPECT_EQ(day_of(m, "2025-03-29")["heating_degree_days"], 38.3);
    EXPECT_EQ(day_of(m, "2025-03-31")["heating_degree_days"], 18.3);
}

TEST_P(Climate, MonthTotalsMeansAndCountedDays) {
    const json s = climate::month_json(book, 2025, 3, config)["summary"];
    EXPECT_EQ(s["days"], 10);
    EXPECT_EQ(s["complete_days"], 9);
    // The means of the complete days only: 54.007 / 9.
    EXPECT_EQ(s["mean_temperature"], 6.0);
    // The high comes from 28 March, the incomplete day: such a day is left out of the means and
    // degree days but still counts for the extremes and for the days above a threshold.
    EXPECT_EQ(s["high"]["value"], 31.0);
    EXPECT_EQ(s["high"]["time"], iso(local(3, 28, 11, 0)));
    EXPECT_EQ(s["low"]["value"], -20.0);
    EXPECT_EQ(s["low"]["time"], iso(local(3, 29, 0, 0)));
    // The nine complete days added up: 13.3 + 10.3 + 8.3 + 7.3 + 6.3 + 5.3 + 38.3 + 3.3 + 18.3.
    EXPECT_EQ(s["heating_degree_days"], 110.7);
    EXPECT_EQ(s["cooling_degree_days"], 0.0);
    EXPECT_EQ(s["rain"], 9.0);
    EXPECT_EQ(s["wettest_day"]["time"], iso(local(3, 2, 0, 0)));
    EXPECT_EQ(s["rain_days"], json({1, 1, 0}));     // >= 0.2, 2, 20 mm
    EXPECT_EQ(s["high_above_days"], json({1, 1}));  // > 30, 25 °C
    // 1 March with -2.5 and 29 March with -20.0 are below 0; only the second is below -18.
    EXPECT_EQ(s["low_below_days"], json({2, 1}));   // < 0 (not 0.0 itself), -18 °C
    EXPECT_EQ(s["mean_wind"], 2.0);
    EXPECT_EQ(s["gust"]["value"], 15.0);
    EXPECT_EQ(s["gust_direction"]["compass"], "SW");
    EXPECT_EQ(s["dominant_direction"]["compass"], "W");
}

TEST_P(Climate, YearSummaryPerMonthAndThresholdsInTheConfiguredUnits) {
    const json y = climate::year_json(book, 2025, config);
    ASSERT_EQ(y["months"].size(), 2u);
    EXPECT_EQ(y["months"][0]["month"], "2025-02");
    EXPECT_EQ(y["months"][0]["mean_temperature"], 4.0);
    EXPECT_EQ(y["months"][0]["heating_degree_days"], 14.3);
    EXPECT_EQ(y["months"][1]["heating_degree_days"], 110.7);
    // February's single day gives 18.3 - 4.0 = 14.3, added to March's 110.7.
    EXPECT_EQ(y["summary"]["heating_degree_days"], 125.0);
    EXPECT_EQ(y["summary"]["complete_days"], 10);
    EXPECT_EQ(y["station"]["name"], "Hilltop");
    EXPECT_EQ(y["station"]["altitude_m"], 312);
    EXPECT_EQ(y["station"]["position"], "47°29.50' N 19°03.25' E");

    // Only the settings change and the book stays as it is, so the conversion is made when a
    // summary is written.
    config.temperature_unit = 1;
    config.rain_factor = 25.4;
    const json f = climate::year_json(book, 2025, config);
    EXPECT_EQ(f["thresholds"]["high_above"], json({86.0, 77.0}));
    EXPECT_EQ(f["thresholds"]["low_below"], json({32.0, -0.4}));
    // 0.2, 2 and 20 mm divided by 25.4 and rounded to two decimals: 0.0079, 0.079 and 0.787
    // inches.
    EXPECT_EQ(f["thresholds"]["rain_at_least"], json({0.01, 0.08, 0.79}));
    EXPECT_EQ(f["degree_day_base"], 64.9);
    // Degree days in Fahrenheit degrees: 125.0 * 1.8.
    EXPECT_EQ(f["summary"]["heating_degree_days"], 225.0);

    EXPECT_THROW(climate::year_json(book, 2024, config), climate::no_rows);
    EXPECT_THROW(climate::month_json(book, 2025, 4, config), climate::no_rows);
    // The base is held as text and read when a summary is made, so a word in it shows up here. The
    // month asked for has rows, so the error cannot come from an empty period.
    std::strcpy(config.degree_day_base, "warm");
    EXPECT_THROW(climate::month_json(book, 2025, 3, config), climate::bad_setting);
}

// The same month and year a year before, for comparison.
TEST_P(Climate, SummariesCompareWithTheYearBefore) {
    EXPECT_TRUE(climate::month_json(book, 2025, 3, config)["year_before"].is_null());
    climate::day_book both;
    const timekeeping::span before = timekeeping::local_day({2024, 3, 10});
    // The 2024 rows go in before those of 2025, as the book takes rows in time order only. One day
    // of 144 rows at 0.5 mm gives the 72.0 mm, and 18.3 - 2.0 the 16.3 degree days.
    for (unix_time t = before.first; t < before.end; t += step) {
        row r = archive_rows().front();
        r.date_time = t;
        r.out_temp = 2.0;
        r.rain = 0.5;
        both.add(r);
    }
    for (const row &r : archive_rows()) both.add(r);
    const json month = climate::month_json(both, 2025, 3, config)["year_before"];
    EXPECT_EQ(month["period"], "2024-03");
    EXPECT_EQ(month["mean_temperature"], 2.0);
    EXPECT_EQ(month["rain"], 72.0);
    EXPECT_EQ(month["heating_degree_days"], 16.3);
    EXPECT_EQ(climate::year_json(both, 2025, config)["year_before"]["period"], "2024");
    EXPECT_NE(climate::month_text(both, 2025, 3, config)
                  .find("The same month of 2024: mean 2.0, high 2.0, low 2.0 C; rain 72.0 "
                        "mm; heating degree days 16.3\n"),
              std::string::npos);
    EXPECT_TRUE(climate::year_json(both, 2024, config)["year_before"].is_null());
}

// Gives null for a key that is not there and does not fail the test, so a caller can also check
// that a record is absent.
json record(const json &records, const std::string &key) {
    for (const json &r : records["records"])
        if (r["key"] == key) return r;
    return nullptr;
}

TEST_P(Climate, RecordsForEachPeriod) {
    // The moment passed in decides what today, yesterday and this month mean: here 31 March, 30
    // March and March.
    const json r = climate::records_json(book, local(3, 31, 12, 0), config);
    const json high = record(r, "outTemp_high");
    EXPECT_EQ(high["today"]["value"], 0.0);
    EXPECT_EQ(high["yesterday"]["value"], 16.0);
    EXPECT_EQ(high["yesterday"]["time"], iso(local(3, 30, 3, 0)));
    EXPECT_EQ(high["month"]["value"], 31.0);
    EXPECT_EQ(high["month"]["time"], iso(local(3, 28, 11, 0)));
    EXPECT_EQ(high["all"]["value"], 31.0);
    const json low = record(r, "outTemp_low");
    EXPECT_EQ(low["month"]["value"], -20.0);
    EXPECT_EQ(low["yesterday"]["value"], 15.0);
    EXPECT_EQ(record(r, "dewpoint_low")["all"]["value"], -23.0);
    EXPECT_EQ(record(r, "windchill_low")["all"]["value"], -21.0);

    const json gust = record(r, "windGust_high");
    EXPECT_EQ(gust["all"]["value"], 15.0);
    EXPECT_EQ(gust["all"]["time"], iso(local(3, 1, 15, 30)));
    EXPECT_EQ(gust["all"]["direction"]["compass"], "SW");
    EXPECT_EQ(gust["today"]["value"], 4.0);

    const json hour = record(r, "rain_hour");
    EXPECT_EQ(hour["all"]["value"], 6.0);
    EXPECT_EQ(hour["all"]["time"], iso(local(3, 2, 10, 0)));
    EXPECT_EQ(record(r, "rain_day")["month"]["value"], 9.0);
    EXPECT_EQ(hour["today"]["value"], 0.0);

    // Dry days: 03-01 alone, 03-03 to 03-06, then a gap; 03-28 to 03-31.
    const json dry = record(r, "dry_run");
    // The days from 28 to 31 March can make no more than four either, so the earlier run stands.
    EXPECT_EQ(dry["all"], json({{"value", 4}, {"from", "2025-03-03"}, {"to", "2025-03-06"}}));
    EXPECT_EQ(dry["today"]["value"], 1);
    // 20 March lies in the gap between the planned days, so there is no value for today, which
    // must be null and not 0.
    EXPECT_TRUE(
        climate::records_json(book, local(3, 20, 12, 0), config)["records"][0]["today"].is_null());

    // Heat index and apparent temperature are there when the table has them.
    for (const char *column : {"heatindex", "appTemp"}) {
        // The planned high of 31.0 plus the one degree given to derived columns; without the
        // column there must be no record at all.
        const json entry = record(r, std::string(column) + "_high");
        if (archive::find_column(column)) {
            EXPECT_EQ(entry["month"]["value"], 32.0) << column;
        } else {
            EXPECT_TRUE(entry.is_null()) << column;
        }
    }
}

TEST_P(Climate, PerDaySummariesFollowNewRowsAndAnArchiveReplaced) {
    climate::day_book growing;
    const std::vector<row> rows = archive_rows();
    // Adding rows one at a time must give the same summary as reading the whole archive at once.
    for (const row &r : rows) growing.add(r);
    growing.add(rows.front());  // older: passed over
    EXPECT_EQ(climate::month_json(growing, 2025, 3, config),
              climate::month_json(book, 2025, 3, config));
    EXPECT_EQ(growing.days().size(), plans.size());
    growing.clear();
    EXPECT_TRUE(growing.days().empty());
}

// The month's text, byte for byte (Central European time only).
TEST(ClimateGolden, MonthTextMatchesGolden) {
    // This test stands outside the fixture, so it sets the zone itself, before any row is made.
    setenv("TZ", budapest, 1);
    tzset();
    temp_dir dir;
    config_record config{};
    dir.write("nimbulog.conf",
              "STATION_NAME Hilltop\nSTATION_ALTITUDE 312\nCITIZEN_WEATHER_LATITUDE 4729.50N\n"
              "CITIZEN_WEATHER_LONGITUDE 01903.25E\n");
    ASSERT_EQ(get_configuration(&config, dir.file("nimbulog.conf").c_str()), 0);
    climate::day_book book;
    for (const row &r : archive_rows()) book.add(r);
    const std::string text = climate::month_text(book, 2025, 3, config);
    const std::filesystem::path golden = golden_dir() / "climate" / "2025-03.txt";
    // With the variable set, the file is written from the text just made and the comparison below
    // then passes whatever the text says, so the new file has to be read over by hand.
    if (std::getenv("NIMBULOG_UPDATE_GOLDEN")) {
        std::filesystem::create_directories(golden.parent_path());
        std::ofstream(golden) << text;
    }
    EXPECT_EQ(text, read_file(golden));
}

// The API, the text reports and nimbulog-ctl give the same figures.
TEST_P(Climate, WebAndCtlAgree) {
    start_web();
    // Each web path is paired with the command that asks for the same period.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"/api/climate?month=2025-03", {"archive", "climate", "2025-03", "--json"}},
        {"/api/climate?year=2025", {"archive", "climate", "2025", "--json"}},
        {"/api/records?at=2025-03-31T12:00",
         {"archive", "records", "--to", "2025-03-31T12:00", "--json"}},
    };
    for (const auto &[path, args] : cases) {
        const httplib::Result answer = get(path);
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->status, 200) << answer->body;
        const program_result printed = ctl(args);
        EXPECT_EQ(printed.status, 0) << printed.err;
        // Compared as parsed JSON, so differences in spacing between the two do not count; the
        // text reports further down must match byte for byte.
        EXPECT_EQ(json::parse(answer->body), json::parse(printed.out)) << path;
    }
    for (const std::string period : {"2025-03", "2025"}) {
        const httplib::Result text = get("/reports/" + period + ".txt");
        ASSERT_TRUE(text);
        EXPECT_EQ(text->status, 200);
        EXPECT_EQ(text->get_header_value("Content-Type"), "text/plain; charset=utf-8");
        const program_result printed = ctl({"archive", "climate", period});
        EXPECT_EQ(printed.status, 0) << printed.err;
        EXPECT_EQ(text->body, printed.out) << period;
    }
    const std::string month = get("/reports/2025-03.txt")->body;
    EXPECT_EQ(month, climate::month_text(book, 2025, 3, config));

    // The records as text, as at noon on the last day.
    const program_result records = ctl({"archive", "records", "--to", "2025-03-31T12:00"});
    EXPECT_EQ(records.status, 0) << records.err;
    EXPECT_EQ(records.out, climate::records_text(book, local(3, 31, 12, 0), config));
    // Cuts off the shorter periods, since the month has the same extremes and its lines could
    // satisfy the checks meant for all time. If the heading is missing, substr throws and the test
    // fails.
    const std::string all_time = records.out.substr(records.out.find("\nAll time\n"));
    for (const char *line : {
             "  Highest outdoor temperature        31.0 C     2025-03-28 11:00\n",
             "  Highest gust                       15.0 m/s   2025-03-01 15:30  SW\n",
             "  Most rain in an hour                6.0 mm    2025-03-02 10:00\n",
             "  Most rain in a day                  9.0 mm    2025-03-02\n",
             "  Longest run of dry days        4 days  2025-03-03 to 2025-03-06\n",
         })
        EXPECT_NE(all_time.find(line), std::string::npos) << line << all_time;
}

// nimbulog-web's per-day summaries take in rows stored after its start.
TEST_P(Climate, WebTakesInNewRows) {
    start_web();
    const std::string at = "/api/records?at=2025-04-01T12:00";
    // Asked before the new row is stored, so the server has already answered from the old rows and
    // must notice the addition by itself.
    json r = json::parse(get(at)->body);
    EXPECT_TRUE(record(r, "outTemp_high")["today"].is_null());
    EXPECT_EQ(get("/api/climate?month=2025-04")->status, 404);

    row warm = archive_rows().back();
    // Later than every stored row, as an older one would be passed over. At 35.0 it beats the 31.0
    // of March and becomes the record for all time as well.
    warm.date_time = local(4, 1, 10, 0);
    warm.out_temp = 35.0;
    seed_archive(archive_path(), 1, [&](std::size_t) { return warm; });
    r = json::parse(get(at)->body);
    EXPECT_EQ(record(r, "outTemp_high")["today"]["value"], 35.0);
    EXPECT_EQ(record(r, "outTemp_high")["all"]["time"], iso(local(4, 1, 10, 0)));
    const httplib::Result april = get("/api/climate?month=2025-04");
    ASSERT_TRUE(april);
    EXPECT_EQ(april->status, 200);
    EXPECT_EQ(json::parse(april->body)["days"][0]["complete"], false);
}

TEST_P(Climate, BadPeriodsAndPeriodsWithoutRows) {
    start_web();
    // A period that cannot be read, or a missing, doubled or unknown parameter, gives 400; a
    // well-formed period without rows gives 404.
    const std::pair<const char *, int> answers[] = {
        {"/api/climate?month=2025-13", 400},
        {"/api/climate?year=25", 400},
        {"/api/climate", 400},
        {"/api/climate?month=2025-03&year=2025", 400},
        {"/api/climate?month=2025-04", 404},
        {"/reports/2025-02-01.txt", 400},
        {"/reports/1969.txt", 400},
        {"/reports/2024.txt", 404},
        {"/api/records?at=soon", 400},
        {"/api/climate?week=1", 400},
    };
    for (const auto &[path, status] : answers) {
        const httplib::Result r = get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, status) << path << ": " << r->body;
    }
    // The control program draws the same line with its exit status: 2 for arguments it does not
    // accept, 1 for a valid period without rows.
    const std::pair<std::vector<std::string>, int> runs[] = {
        {{"archive", "climate", "2025-13"}, 2},
        {{"archive", "climate"}, 2},
        {{"archive", "records", "--to", "yesterday"}, 2},
        {{"archive", "climate", "2025", "--csv"}, 2},
        {{"archive", "climate", "2024"}, 1},
    };
    for (const auto &[args, status] : runs) {
        const program_result r = ctl(args);
        EXPECT_EQ(r.status, status) << args[1] << " " << r.err;
    }
}

}  // namespace
