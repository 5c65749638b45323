// Days the clocks change, through every consumer of local days: the rows of
// `nimbulog-ctl archive export --from D --to D`, nimbulog-web's /api/day and
// its /api/series day buckets.  Each must give exactly the rows whose local
// date (as the C library reads it) is D: 23 hours of them on the spring
// change, 25 on the autumn one, 24 in a zone without daylight saving and a
// half-hour offset.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "tests/support/archive_seed.h"
#include "tests/support/fake_time.h"
#include "tests/support/station_fixture.h"
#include "web/web.h"

namespace {

using archive::row;
using archive::unix_time;
using json = nlohmann::ordered_json;

constexpr unix_time step = 5 * 60;  // one row every five minutes
constexpr unix_time day = 86400;

struct change_day {
    const char *zone;
    const char *date;            // D
    const char *before, *after;  // the days either side of D
    int hours;                   // D's length
};

const change_day days[] = {
    {"Europe/Budapest", "2025-03-30", "2025-03-29", "2025-03-31", 23},
    {"Europe/Budapest", "2025-10-26", "2025-10-25", "2025-10-27", 25},
    {"Europe/Budapest", "2026-03-29", "2026-03-28", "2026-03-30", 23},
    {"Europe/Budapest", "2026-10-25", "2026-10-24", "2026-10-26", 25},
    {"Asia/Kolkata", "2025-03-30", "2025-03-29", "2025-03-31", 24},
    {"UTC", "2025-10-26", "2025-10-25", "2025-10-27", 24},
};

// The local date of `t`, as the C library gives it.
std::string local_date(unix_time t) {
    const std::time_t when = static_cast<std::time_t>(t);
    std::tm fields{};
    localtime_r(&when, &fields);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &fields);
    return text;
}

class ClockChangeDay : public ::testing::TestWithParam<change_day> {
  protected:
    void SetUp() override {
        const change_day &c = GetParam();
        setenv("TZ", c.zone, 1);
        tzset();
        fake_time::reset();
        // Rows from two days before D's UTC midnight to three after, which
        // holds the local days either side of D in every zone here.
        std::tm noon{};
        std::istringstream(c.date) >> std::get_time(&noon, "%Y-%m-%d");
        const unix_time d = static_cast<unix_time>(timegm(&noon));
        for (unix_time t = d - 2 * day; t < d + 3 * day; t += step) {
            row r = weather_at(t);
            r.rain = 1.0;  // so a bucket's sum counts its rows
            rows.push_back(r);
        }
        seed_archive(archive_path(), rows);
        for (const row &r : rows)
            if (local_date(r.date_time) == c.date) in_day.push_back(r.date_time);
        ASSERT_EQ(in_day.size(), static_cast<std::size_t>(c.hours * 3600 / step));
    }
    void TearDown() override {
        if (server) {
            server->stop();
            serving.join();
        }
    }

    std::string archive_path() const { return dir.file("archive.sdb"); }

    json get(const std::string &path) {
        if (!server) {
            dir.write("web.conf", "ARCHIVE_DATABASE " + archive_path() +
                                      "\nWEB_ADDRESS 127.0.0.1\nWEB_PORT 0\n");
            EXPECT_EQ(get_configuration(&config, dir.file("web.conf").c_str()), 0);
            server = std::make_unique<web::server>(config, "nimbulog-web");
            const int port = server->bind();
            serving = std::thread([this] { server->run(); });
            client = std::make_unique<httplib::Client>("127.0.0.1", port);
        }
        httplib::Result r = client->Get(path);
        EXPECT_TRUE(r) << path;
        if (!r) return nullptr;
        EXPECT_EQ(r->status, 200) << path << ": " << r->body;
        return json::parse(r->body);
    }

    temp_dir dir;
    std::vector<row> rows;
    std::vector<unix_time> in_day;  // the times of D's rows
    config_record config{};
    std::unique_ptr<web::server> server;
    std::thread serving;
    std::unique_ptr<httplib::Client> client;
};

TEST_P(ClockChangeDay, ExportGivesExactlyTheRowsOfTheLocalDay) {
    const change_day &c = GetParam();
    dir.write("nimbulog.conf", "ARCHIVE_DATABASE " + archive_path() + "\n");
    const program_result r =
        run_program({built_program("nimbulog-ctl"), "-c", dir.file("nimbulog.conf"), "archive",
                     "export", "--csv", "--from", c.date, "--to", c.date});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<unix_time> exported;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);  // the headings
    while (std::getline(lines, line))
        exported.push_back(std::stoll(line.substr(0, line.find(','))));
    EXPECT_EQ(exported, in_day);
}

TEST_P(ClockChangeDay, ApiDayAndTheSeriesDayBucketsAgree) {
    const change_day &c = GetParam();
    const json d = get(std::string("/api/day?date=") + c.date);
    EXPECT_EQ(d.at("rows"), in_day.size());
    EXPECT_EQ(d.at("values").at("rain").at("sum"), static_cast<double>(in_day.size()));
    const json before = get(std::string("/api/day?date=") + c.before);
    const json after = get(std::string("/api/day?date=") + c.after);

    // Three day buckets, from the local midnight before D to the end of the
    // day after it.
    const std::string from = std::string(c.before) + "T00:00", to = std::string(c.after) + "T23:59";
    const json s = get("/api/series?fields=rain&points=3&from=" + from + "&to=" + to);
    EXPECT_EQ(s.at("bucket_seconds"), day);
    ASSERT_EQ(s.at("points"), 3);
    EXPECT_EQ(s.at("time"), json({before.at("from"), d.at("from"), after.at("from")}));
    const json &sums = s.at("series").at("rain").at("sum");
    EXPECT_EQ(sums[0], before.at("values").at("rain").at("sum"));
    EXPECT_EQ(sums[1], static_cast<double>(in_day.size()));
    EXPECT_EQ(sums[2], after.at("values").at("rain").at("sum"));
    // The day runs from one local midnight to the next: its own length.
    std::tm first{};
    const std::string from_text = d.at("from");
    std::istringstream(from_text) >> std::get_time(&first, "%Y-%m-%dT%H:%M:%S");
    EXPECT_EQ(first.tm_hour, 0);
    EXPECT_EQ(first.tm_min, 0);
}

std::string day_name(const ::testing::TestParamInfo<change_day> &info) {
    std::string name = std::string(info.param.zone) + "_" + info.param.date;
    for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Days, ClockChangeDay, ::testing::ValuesIn(days), day_name);

}  // namespace
