// nimbulog-web over HTTP on loopback: the API's answers against seeded
// archives (golden JSON: an empty archive, a gap of a day, an hour without
// wind, display units), bad parameters, methods other than GET and HEAD,
// bounded requests, the hourly and quarter-hour summaries against the rows
// themselves, the archive's outage, the logger writing meanwhile, and the
// program itself.
//
// The host's zone is Central European (UTC+2 in April), so times carry an
// offset and days are local days.  After an intended change of the
// answers, rewrite the golden files with
//   NIMBULOG_UPDATE_GOLDEN=1 <build>/tests/test_web --gtest_filter='*Golden*'
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "nimbulog/version.h"
#include "tests/support/archive_seed.h"
#include "tests/support/fake_time.h"
#include "tests/support/golden.h"
#include "tests/support/loopback.h"
#include "tests/support/station_fixture.h"
#include "web/web.h"
#include "web/web_internal.h"

namespace {

using archive::row;
using archive::unix_time;
using json = nlohmann::ordered_json;

// A POSIX zone rule, whose sign is the reverse of ISO 8601: CET-1 is one hour ahead of UTC. Summer
// time runs from the last Sunday in March to the last Sunday in October, when it ends at 03:00. In
// 2026 it begins on March 29, so dates in these tests lie on both sides of the change.
constexpr const char *host_zone = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr unix_time minute = 60;
constexpr unix_time hour = 3600;
constexpr unix_time day = 86400;
// A fixed offset, right only for instants in summer time. local_iso() and the bucket arithmetic
// below build on it, so an expected time before 2026-03-29T01:00Z would come out an hour late.
constexpr unix_time zone_offset = 2 * hour;  // in April
// 2026-04-10T12:00:00+02:00, the tests' "now".
constexpr unix_time now = 1775815200;
// The golden rows, their wind and rain spans and the dates in the requests all hang on this value.
// It is a local midnight only because now is exactly 12:00 local; move one and the other has to
// follow.
constexpr unix_time midnight = now - 12 * hour;  // 2026-04-10 local

// The golden archive: all of 2026-04-08 (local), nothing on 04-09, and
// 04-10 up to 11:59, one row a minute.  No wind from 09:00 to 09:59 on
// 04-10; rain 0.3 mm a minute from 15:00 to 15:19 on 04-08 and 0.1 mm a
// minute from 10:30 to 11:29 on 04-10.
std::vector<row> golden_rows() {
    std::vector<row> rows;
    // Sets both rain columns on every row, so whatever weather_at() gave is replaced. The span is
    // half open: 15:00 to 15:20 at 0.3 mm wets 20 rows, 6 mm in all, and the 15:20 row is dry
    // again. The rate is the minute's amount times 60, here 18 mm an hour.
    auto rain = [](row &r, unix_time from, unix_time to, double mm) {
        const bool raining = r.date_time >= from && r.date_time < to;
        r.rain = raining ? mm : 0.0;
        r.rain_rate = raining ? mm * 60 : 0.0;
    };
    // This loop stops 24 hours before the next one starts, which leaves local 04-09 without a
    // single row. It gives 1440 rows and the next one 720, so the archive holds 2160.
    for (unix_time t = midnight - 2 * day; t < midnight - day; t += minute) {
        row r = weather_at(t);
        rain(r, midnight - 2 * day + 15 * hour, midnight - 2 * day + 15 * hour + 20 * minute, 0.3);
        rows.push_back(r);
    }
    for (unix_time t = midnight; t < now; t += minute) {
        row r = weather_at(t);
        // The four wind columns are emptied together, as in rows for which no wind was read at
        // all; the other columns keep their values. A bucket in this hour therefore has rows but
        // no wind.
        if (t >= midnight + 9 * hour && t < midnight + 10 * hour) {
            r.wind_speed = r.wind_gust = r.wind_dir = r.wind_samples = std::nullopt;
        }
        rain(r, midnight + 10 * hour + 30 * minute, midnight + 11 * hour + 30 * minute, 0.1);
        rows.push_back(r);
    }
    return rows;
}

// Only the variable's presence counts, so even an empty value or 0 turns the rewriting on.
bool updating_golden() { return std::getenv("NIMBULOG_UPDATE_GOLDEN") != nullptr; }

// The fixture runs the server on a thread of the test's own process, so that the fake clock and
// the zone set here hold for it too. The order in a test is: configure() if settings are needed,
// set options, seed the archive, then start(), which hands config and options to the server's
// constructor. TearDown() stops whatever is still running.
class WebTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_time::reset();
        fake_time::set(now);
        // tzset() has to follow setenv() for the C library to take up the new zone. Setting it for
        // each test also undoes the zones that an earlier test in the same process may have left,
        // and programs started from here inherit the variable.
        setenv("TZ", host_zone, 1);
        tzset();
        configure("");
    }
    // Runs after a failed ASSERT as well, which leaves the test body early. Without it the serving
    // thread would still be joinable when the fixture is destroyed, and that ends the whole
    // process.
    void TearDown() override { stop(); }

    // The configuration: the test's archive, a free loopback port, and
    // `settings` (lines of the configuration file).
    void configure(const std::string &settings) {
        // Port 0 lets the kernel choose a free port, so tests running side by side don't collide;
        // start() learns the number from bind(). A second call rewrites the file and reads it into
        // the same config, as the golden tests do for their units.
        dir.write("web.conf", "ARCHIVE_DATABASE " + archive_path() +
                                  "\nWEB_ADDRESS 127.0.0.1\nWEB_PORT 0\n" + settings);
        // An ASSERT in a helper returns from the helper only. The failure is recorded, but the
        // calling test goes on.
        ASSERT_EQ(get_configuration(&config, dir.file("web.conf").c_str()), 0);
    }
    std::string archive_path() const { return dir.file("archive.sdb"); }

    void start() {
        // bind() runs on the test's thread, before the serving thread exists, so port is known
        // when start() returns and nothing has to wait or lock for it. Calling start() again needs
        // a stop() in between, since a joinable thread must not be assigned over.
        server = std::make_unique<web::server>(config, "nimbulog-web", options);
        port = server->bind();
        serving = std::thread([this] { server->run(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
    }
    // Does nothing when no server runs, so a test may call it itself and TearDown() again after
    // it. The order matters: run() has to be told to end, then the thread joined, and only then
    // the server destroyed, because the thread uses it until run() returns.
    void stop() {
        if (!server) return;
        server->stop();
        serving.join();
        server.reset();
    }

    httplib::Result get(const std::string &path) { return client->Get(path); }
    // Uses EXPECT because a function returning a value cannot use ASSERT. When the request fails
    // the result is a null json, on which at() throws; a body that is no JSON makes parse() throw.
    // Either way the test is reported as failed instead of going on with made-up values.
    json get_json(const std::string &path, int status = 200) {
        httplib::Result r = get(path);
        EXPECT_TRUE(r) << path;
        if (!r) return nullptr;
        EXPECT_EQ(r->status, status) << path << ": " << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << path;
        return json::parse(r->body);
    }

    // Declared first and so destroyed last, after the server and client that work with the files
    // in it.
    temp_dir dir;
    config_record config{};
    // Limits such as idle_seconds and max_body_bytes; a test changes them before start().
    web::server_options options;
    std::unique_ptr<web::server> server;
    std::thread serving;
    std::unique_ptr<httplib::Client> client;
    // The port the kernel chose, 0 until start() has run.
    int port = 0;
};

// ---------------------------------------------------------------------------
// Golden answers

struct golden_case {
    // It also becomes the last part of the test's name, so it must be unique and hold only
    // letters, digits and underscores.
    const char *name;   // tests/golden/web/NAME.json (or .txt)
    const char *path;   // the request
    bool seeded;        // the golden archive, or an empty one
    // These lines go into the configuration file after the fixed ones; an empty string leaves the
    // default units.
    const char *units;  // configuration lines
    int status;
};

const char *const imperial = "TEMPERATURE F\nWIND_SPEED MPH\nPRESSURE INHG\nRAIN IN\n";

// Spans and points are chosen to give round buckets. series_gap asks for 60 hours in 10 points, 6
// hours each, right across the day without rows. series_no_wind asks for 3 hours in 6 points, half
// an hour each, with the windless hour in the middle. series_wind_only asks for the same 3 hours
// written in UTC, where wind is the only field. A day without rows is a 404, whereas an empty
// archive's current values and series are still a 200.
const golden_case golden_cases[] = {
    {"empty_current", "/api/current", false, "", 200},
    {"empty_series", "/api/series?fields=outTemp,rain", false, "", 200},
    {"empty_day", "/api/day", false, "", 404},
    {"empty_metrics", "/metrics", false, "", 200},
    {"current", "/api/current", true, "", 200},
    {"current_imperial", "/api/current", true, imperial, 200},
    {"series_gap",
     "/api/series?fields=outTemp,windSpeed,windDir,rain&from=2026-04-08T00:00:00%2B02:00"
     "&to=2026-04-10T12:00:00%2B02:00&points=10",
     true, "", 200},
    {"series_no_wind",
     "/api/series?fields=windSpeed,windGust,outTemp&from=2026-04-10T08:00:00%2B02:00"
     "&to=2026-04-10T11:00:00%2B02:00&points=6",
     true, "", 200},
    {"series_wind_only",
     "/api/series?fields=windSpeed&from=2026-04-10T06:00:00Z&to=2026-04-10T09:00:00Z&points=6",
     true, imperial, 200},
    {"series_default_span", "/api/series?fields=barometer,rain&points=4", true, imperial, 200},
    {"day", "/api/day?date=2026-04-10", true, "", 200},
    {"day_imperial", "/api/day?date=2026-04-08", true, imperial, 200},
    {"day_gap", "/api/day?date=2026-04-09", true, "", 404},
    {"metrics", "/metrics", true, imperial, 200},
};

// Joins the fixture's server with one golden_case per test, so each case gets its own temporary
// directory, archive and server.
class WebGoldenTest : public WebTest, public ::testing::WithParamInterface<golden_case> {};

// The unit settings have to be read before start(). The unseeded cases still create an archive,
// one with no rows, because a missing archive file is a different situation that is answered with
// 503.
TEST_P(WebGoldenTest, AnswerMatchesGolden) {
    const golden_case &c = GetParam();
    configure(c.units);
    if (c.seeded)
        seed_archive(archive_path(), golden_rows());
    else
        seed_archive(archive_path(), {});
    start();
    httplib::Result r = get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    // A browser's Accept-Encoding gets the same answer (compressed where it
    // is long), unpacked by the client's zlib.
    httplib::Result zipped = client->Get(c.path, {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
    ASSERT_TRUE(zipped);
    EXPECT_EQ(zipped->status, c.status);
    // The client has unpacked the body by now, so this compares the contents and not the bytes on
    // the wire.
    EXPECT_EQ(zipped->body, r->body);
    // Only /metrics is plain text. JSON answers are parsed and written out again with an indent of
    // two, which gives golden files that can be compared line by line. The ordered json type keeps
    // the keys in the order the server sent them, so a change of order shows as a difference.
    const bool metrics = std::string(c.path) == "/metrics";
    // The release is kept out of the golden files.
    std::string answer = metrics ? r->body : json::parse(r->body).dump(2) + "\n";
    // Replaces the first place where the version appears, and only in the metrics, so a new
    // release doesn't call for new golden files.
    if (const std::size_t v = answer.find(NIMBULOG_VERSION); metrics && v != std::string::npos)
        answer.replace(v, std::strlen(NIMBULOG_VERSION), "VERSION");
    const auto file = golden_dir() / "web" / (std::string(c.name) + (metrics ? ".txt" : ".json"));
    // When rewriting, the comparison below reads back what was just written and passes; the new
    // files then have to be judged by their differences from the old ones. The stream is a
    // temporary, closed at the end of its statement, so the file is complete before it is read.
    if (updating_golden()) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << answer;
    }
    EXPECT_EQ(answer, read_file(file)) << "golden file " << file;
}

// With the case's name as generator a test is called, for example,
// Answers/WebGoldenTest.AnswerMatchesGolden/series_gap, and can be picked by that in a filter.
INSTANTIATE_TEST_SUITE_P(Answers, WebGoldenTest, ::testing::ValuesIn(golden_cases),
                         [](const auto &c) { return std::string(c.param.name); });

// Metrics must be well formed in three states of the archive: filled, present without rows, and
// not there at all. Without promtool the test is skipped and not failed.
TEST_F(WebTest, MetricsPassPromtoolWithNoWarning) {
    if (run_program({"/bin/sh", "-c", "command -v promtool"}).status != 0)
        GTEST_SKIP() << "promtool is missing (scripts/setup installs Debian's prometheus)";
    const struct {
        const char *name;
        bool seeded;
    } cases[] = {{"seeded", true}, {"empty", false}, {"missing", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts from no archive. The "missing" case matches neither of the two
        // conditions below, so its server starts without a file to read.
        std::filesystem::remove(archive_path());
        if (c.seeded) seed_archive(archive_path(), golden_rows());
        if (!c.seeded && std::string(c.name) == "empty") seed_archive(archive_path(), {});
        start();
        httplib::Result r = get("/metrics");
        // Stopped before the first check, so that the next round can start a server and a failed
        // ASSERT leaves none behind.
        stop();
        ASSERT_TRUE(r);
        EXPECT_NE(r->body.find("nimbulog_build_info{version=\"" NIMBULOG_VERSION "\"} 1\n"),
                  std::string::npos);
        dir.write("metrics.txt", r->body);
        const program_result checked = run_program(
            {"/bin/sh", "-c", "promtool check metrics < " + dir.file("metrics.txt") + " 2>&1"});
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        // The shell sent standard error into standard output, and both must be empty: a remark
        // from promtool fails the test even if the status is 0.
        EXPECT_EQ(checked.out + checked.err, "") << r->body;
    }
}

// ---------------------------------------------------------------------------
// Bad requests

struct bad_case {
    const char *path;
    int status;
    // Looked up with find(), so it may be any piece of the message; a longer piece pins the
    // wording more tightly.
    const char *reason;  // a part of the error text
};

// Near misses stand beside plain nonsense. 20 nines overflow 64 bits, and a sign, a blank or an
// exponent is no whole number here. Bytes that are not UTF-8 come back as one U+FFFD each, as JSON
// text must be valid UTF-8. Times that are well formed may still fall out of range once in UTC:
// 1970-01-01T00:30+01:00 is 23:30 on the last day of 1969, and 9999-12-31T23:59-14:00 is already
// 13:59 on the first day of the year 10000.
const bad_case bad_cases[] = {
    {"/nothing", 404, "no such page"},
    {"/api/current/", 404, "no such page"},
    {"/assets/nothing.js", 404, "no such page"},
    {"/assets/..%2Fweb.h", 404, "no such page"},
    {"/assets/../../web/web.h", 404, "no such page"},
    {"/api/current?x=1", 400, "unknown parameter 'x'"},
    {"/metrics?x=1", 400, "unknown parameter 'x'"},
    {"/api/series?fields=", 400, "no column ''"},
    {"/api/series?fields=outTemp,,rain", 400, "no column ''"},
    {"/api/series?fields=nope", 400, "no column 'nope'"},
    {"/api/series?fields=%FF%FE", 400, "no column '\xEF\xBF\xBD\xEF\xBF\xBD'"},
    {"/api/series?fields=dateTime", 400, "no column 'dateTime'"},
    {"/api/series?fields=outTemp;DROP%20TABLE%20archive", 400, "no column"},
    {"/api/series?fields=outTemp,outTemp", 400, "named twice"},
    {"/api/series?points=0", 400, "points must be a whole number from 1 to 10000"},
    {"/api/series?points=10001", 400, "points must be"},
    {"/api/series?points=1e3", 400, "points must be"},
    {"/api/series?points=%2B5", 400, "points must be"},
    {"/api/series?points=-5", 400, "points must be"},
    {"/api/series?points=", 400, "points must be"},
    {"/api/series?points=12abc", 400, "points must be"},
    {"/api/series?points=%2012", 400, "points must be"},
    {"/api/series?points=99999999999999999999", 400, "points must be"},
    {"/api/series?points=5&points=6", 400, "points is given twice"},
    {"/api/series?from=yesterday", 400, "from is not a time"},
    {"/api/series?from=2026-02-30T00:00Z", 400, "from is not a time"},
    {"/api/series?from=2026-04-10T24:00Z", 400, "from is not a time"},
    {"/api/series?from=2026-04-10T12:60Z", 400, "from is not a time"},
    {"/api/series?from=2026-04-10T12:00:61Z", 400, "from is not a time"},
    {"/api/series?from=2026-04-10", 400, "from is not a time"},
    {"/api/series?from=1969-12-31T00:00Z", 400, "from is not a time"},
    {"/api/series?from=1775815200", 400, "from is not a time"},
    {"/api/series?from=1970-01-01T00:30%2B01:00", 400, "from is outside the years 1970 to 9999"},
    {"/api/series?from=1970-01-01T00:00", 400, "from is outside the years"},  // 1969 in UTC
    {"/api/series?to=9999-12-31T23:59-14:00", 400, "to is outside the years 1970 to 9999"},
    {"/api/series?from=10000-01-01T00:00Z", 400, "from is not a time"},
    {"/api/series?to=2026-04-10T12:00%2B15:00", 400, "to has no valid UTC offset"},
    {"/api/series?to=2026-04-10T12:00%2B0200", 400, "to has no valid UTC offset"},
    {"/api/series?to=2026-04-10T12:00:00.5Z", 400, "to has no valid UTC offset"},
    {"/api/series?from=2026-04-10T12:00Z&to=2026-04-10T11:59Z", 400, "from is after to"},
    {"/api/day?date=2026-4-10", 400, "date is not a day"},
    {"/api/day?date=2026-04-31", 400, "date is not a day"},
    {"/api/day?date=2025-02-31", 400, "date is not a day"},
    {"/api/day?date=2025-13-01", 400, "date is not a day"},
    {"/api/series?from=2025-13-01T00:00Z", 400, "from is not a time"},
    {"/api/day?date=2026-04-10T00:00Z", 400, "date is not a day"},
    {"/api/day?date=2026-04-10&x=1", 400, "unknown parameter"},
    {"/api/day?date=2020-01-01", 404, "no rows on 2020-01-01"},
};

TEST_F(WebTest, BadRequestsAreAnsweredWithJsonErrors) {
    seed_archive(archive_path(), golden_rows());
    start();
    for (const bad_case &c : bad_cases) {
        // get_json() has checked the HTTP status and content type; the body has to repeat the
        // status, so that a client which sees only the JSON can tell what happened.
        const json body = get_json(c.path, c.status);
        EXPECT_EQ(body.at("status"), c.status) << c.path;
        EXPECT_NE(body.at("error").get<std::string>().find(c.reason), std::string::npos)
            << c.path << ": " << body.dump();
    }
    // The archive is untouched by what the requests held.
    EXPECT_EQ(archive::reader(archive_path()).count(),
              static_cast<std::int64_t>(golden_rows().size()));
}

// Each form of `to` is 09:00 UTC: 11:00 less two hours, or 05:30 plus three and a half. The form
// without an offset depends on the host's zone set in SetUp(). The answer always gives times in
// that zone, whichever form the request used.
TEST_F(WebTest, TimesAreReadInEveryFormAndTheHostsZone) {
    seed_archive(archive_path(), golden_rows());
    start();
    // The same instant written four ways; a blank stands for an unencoded '+'.
    for (const char *to : {"2026-04-10T11:00:00%2B02:00", "2026-04-10T09:00Z", "2026-04-10T11:00",
                           "2026-04-10T11:00:00+02:00", "2026-04-10T05:30-03:30"}) {
        const json body = get_json(
            std::string("/api/series?fields=outTemp&points=1&from=2026-04-10T08:00Z&to=") + to);
        EXPECT_EQ(body.at("to"), "2026-04-10T11:00:00+02:00") << to;
        EXPECT_EQ(body.at("from"), "2026-04-10T10:00:00+02:00") << to;
    }
}

TEST_F(WebTest, TheNewestRowIsStaleAfterFiveMinutes) {
    seed_archive(archive_path(), golden_rows());
    start();
    // The golden rows end at 11:59, one minute before now.
    const unix_time newest = now - minute;
    for (const auto &[age, stale] :
         {std::pair{0, false}, {300, false}, {301, true}, {86400, true}}) {
        // The clock moves while the server keeps running, so the age has to be worked out at each
        // request. The limit itself is still fresh: 300 seconds is not stale, 301 is.
        fake_time::set(newest + age);
        const json current = get_json("/api/current");
        EXPECT_EQ(current.at("age_seconds"), age);
        EXPECT_EQ(current.at("stale"), stale) << age;
    }
}

TEST_F(WebTest, RowsAQuarterOfAnHourApartAreStaleAfterHalfAnHour) {
    // The newest rows came from the station's ring, 15 minutes apart.
    std::vector<row> rows;
    // Both ends are included, which gives five rows, from 10:00 to 11:00 local time.
    for (unix_time t = now - 2 * hour; t <= now - hour; t += 15 * minute) {
        row r = weather_at(t);
        r.interval = 15;
        rows.push_back(r);
    }
    seed_archive(archive_path(), rows);
    start();
    for (const auto &[age, stale] :
         {std::pair{0, false}, {900, false}, {1800, false}, {1801, true}}) {
        // The newest row lies exactly at now - hour, so age is its age in seconds.
        fake_time::set(now - hour + age);
        const json current = get_json("/api/current");
        EXPECT_EQ(current.at("stale"), stale) << age;
        // 1800 seconds is two of these rows' 15-minute intervals, while the minute rows of the
        // test above go stale after 300. The limit thus follows the interval stored with the rows.
        EXPECT_EQ(current.at("stale_after_seconds"), 1800);
    }
    // The series says how far apart its rows are, for the page to join them.
    const json series = get_json("/api/series?fields=outTemp&from=2026-04-10T09:00%2B02:00");
    // The span begins an hour before the first row, yet only the five buckets that hold a row are
    // in the answer.
    EXPECT_EQ(series.at("points"), 5);
    EXPECT_EQ(series.at("interval"), json({15, 15, 15, 15, 15}));
}

// ---------------------------------------------------------------------------
// Methods and bounds

TEST_F(WebTest, OnlyGetAndHeadAreServed) {
    seed_archive(archive_path(), golden_rows());
    start();
    for (const char *path : {"/", "/api/current", "/assets/app.js", "/metrics"}) {
        httplib::Result whole = get(path);
        httplib::Result head = client->Head(path);
        ASSERT_TRUE(whole && head) << path;
        EXPECT_EQ(head->status, 200) << path;
        EXPECT_TRUE(head->body.empty()) << path;
        // HEAD has to announce the length that GET would send although no body follows. Were it 0,
        // or were a body sent, a client would lose its place on a connection that is kept open.
        EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(whole->body.size()))
            << path;
    }
    // A result can be moved but not copied, so an initializer list would not compile; the list is
    // filled one by one inside a lambda so that it can still be const.
    const std::vector<httplib::Result> refused = [&] {
        std::vector<httplib::Result> out;
        out.push_back(client->Post("/api/current", "x=1", "application/x-www-form-urlencoded"));
        out.push_back(client->Put("/api/current", "{}", "application/json"));
        out.push_back(client->Patch("/", "{}", "application/json"));
        out.push_back(client->Delete("/api/current"));
        out.push_back(client->Options("/"));
        return out;
    }();
    for (const httplib::Result &r : refused) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 405);
        // HTTP asks that a 405 name the methods that are allowed.
        EXPECT_EQ(r->get_header_value("Allow"), "GET, HEAD");
        EXPECT_EQ(json::parse(r->body).at("status"), 405);
    }
}

// Sends `request` on a fresh connection and returns what the server sent:
// one whole response when `one_answer`, else everything until it closed
// the connection (or 20 s passed).
std::string send_raw(int port, const std::string &request, bool one_answer = false) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return "";
    std::size_t sent = 0;
    // send() may take only a part of the data, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a connection the server has already closed into an error instead of a
    // SIGPIPE that would kill the test; the loop then ends and the answer is still read.
    while (sent < request.size()) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    // An answer is whole when its headers have ended and as many bytes as Content-Length says
    // follow the blank line. With the blank line found at 200 and a length of 50, that is 254
    // bytes: 200, 4 for the line ends, and 50. The 16 is the length of "Content-Length: ".
    auto whole = [&] {
        const std::size_t end = answer.find("\r\n\r\n");
        const std::size_t length = answer.find("Content-Length: ");
        return end != std::string::npos && length != std::string::npos &&
               answer.size() >= end + 4 + std::stoul(answer.substr(length + 16));
    };
    // Without one_answer only the server's closing ends the loop early, so a request that keeps
    // the connection open needs one_answer or a "Connection: close". The 20 seconds count anew
    // from each piece received.
    while (!(one_answer && whole()) && poll(&p, 1, 20000) > 0) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
}

// The client announces 1 MiB, sends 4096 bytes and then only listens. A server that read the body
// before refusing would wait for bytes that never come, so an answer proves that the headers alone
// decided.
TEST_F(WebTest, ARefusedBodyIsNotWaitedFor) {
    seed_archive(archive_path(), {});
    start();
    // The answer comes with most of the body still unsent.
    const std::string body(1 << 20, 'x');
    const std::string answer = send_raw(
        port,
        "POST /api/current HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body.substr(0, 4096),
        true);
    EXPECT_EQ(answer.rfind("HTTP/1.1 405", 0), 0u) << answer;
    EXPECT_NE(answer.find("\"status\":405"), std::string::npos) << answer;
}

// A connection that sent the start of a request and nothing more.
int silent_client(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return -1;
    // The 12 bytes end inside the path, with no line end, so the server can neither answer the
    // request nor refuse it and has to keep waiting.
    send(fd, "GET /api/cur", 12, MSG_NOSIGNAL);
    return fd;
}

// Whether the server closed `fd` (with at most an error answer) within 20 s.
bool closed_by_server(int fd) {
    pollfd p{fd, POLLIN, 0};
    std::string answer;
    char buffer[512];
    // recv() giving 0 or an error means the server has closed or reset the connection. That counts
    // only if nothing or a 400 came before it; 20 seconds without any event count as not closed.
    while (poll(&p, 1, 20000) > 0) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return answer.empty() || answer.rfind("HTTP/1.1 400", 0) == 0;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
}

// Shows that a connection which hasn't sent a whole request doesn't occupy a worker. The silent
// clients share one address with the test's own client, so connections_per_address has to leave
// room for all of them and one more.
TEST_F(WebTest, SilentClientsAreDroppedAndHoldNoWorker) {
    options.idle_seconds = 1;
    seed_archive(archive_path(), {});
    start();
    const auto started = std::chrono::steady_clock::now();
    // More silent clients than workers ...
    std::vector<int> silent;
    for (int i = 0; i < 4 * web::WORKER_THREADS; ++i) silent.push_back(silent_client(port));
    // ... and another client is answered at once ...
    httplib::Result r = get("/api/current");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // 900 ms is less than the idle time of 1 s, so the answer cannot have been made possible by a
    // silent client being dropped first.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    // ... while they are dropped once idle.
    for (int fd : silent) {
        EXPECT_TRUE(closed_by_server(fd));
        close(fd);
    }
    // The idle times run side by side. Dropped one after another, at a second each, this many
    // clients would take longer than 5 seconds once there are more than five.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// A connection to the server on loopback, or -1.
int connect_to(int port) {
    // The caller closes the socket it gets; on failure it is closed here.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The two limits are set apart so that the test can tell them apart: each byte renews the idle
// time, and only the deadline for the whole headers can end this connection. The request has 88
// bytes, which at 200 ms each would take over 17 seconds.
TEST_F(WebTest, AClientTricklingItsHeadersIsCutAtTheDeadline) {
    options.header_seconds = 1;
    options.idle_seconds = 5;
    seed_archive(archive_path(), {});
    start();
    // One byte every 200 ms keeps the connection from being idle, but the
    // headers are not in within the deadline.
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    const std::string request =
        "GET /api/current HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(40, 'a') + "\r\n\r\n";
    const auto started = std::chrono::steady_clock::now();
    bool cut = false;
    for (char c : request) {
        // A failed send also counts as cut, since the server's closing may first show there.
        if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
            cut = true;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        // The poll is both the pause between bytes and the look for an answer. Something to read
        // may be an error answer or the end of the connection; an answer's bytes are taken one at
        // a time until the end itself is seen.
        if (poll(&p, 1, 200) > 0) {
            char byte;
            cut = recv(fd, &byte, 1, 0) <= 0;
            if (cut) break;
        }
    }
    const auto took = std::chrono::steady_clock::now() - started;
    close(fd);
    EXPECT_TRUE(cut);
    // Not before the deadline of 1 s, with some slack for the clocks, and well before the idle
    // time of 5 s, so it was the deadline that cut the connection.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    // The server still answers others.
    httplib::Result r = get("/api/current");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// send_raw() reads until the server closes, so its returning within a second shows the closing as
// well as the answer. A server that kept the connection open after the error would hold it up
// until a timeout.
TEST_F(WebTest, MalformedRequestsAreAnswered400AndClosedAtOnce) {
    seed_archive(archive_path(), {});
    start();
    const struct {
        const char *request;
        const char *answer;  // the start of what the server sends before it closes
    } cases[] = {
        {"GET /api/current HTTP/1.1\r\nno colon\r\n\r\n", "HTTP/1.1 400"},
        {"GET /api/current HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400"},
        {"GET /api/current HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},  // no Host
        {"GET /x HTTP/1.1 extra\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
        {"GET /x\r\n\r\n", "HTTP/1.1 400"},
        {"GET /x HTTP/9.9\r\nHost: x\r\n\r\n", "HTTP/1.1 505"},
        // No request line at all: closed without a word.
        {"GARBAGE\r\n\r\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        const auto started = std::chrono::steady_clock::now();
        const std::string answer = send_raw(port, c.request);
        EXPECT_EQ(answer.substr(0, std::strlen(c.answer)), c.answer) << answer;
        // The comparison above takes zero characters when c.answer is empty and would then pass
        // with any answer, so silence needs a check of its own.
        if (!*c.answer) EXPECT_EQ(answer, "");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    }
}

// The body is judged by its announced length: 1,000,000 against a limit of 100, with just two
// bytes sent. The method is GET, so the refusal cannot come from the method as in the POST test
// above.
TEST_F(WebTest, ABodyOverTheLimitIsRefused413AtOnce) {
    options.max_body_bytes = 100;
    seed_archive(archive_path(), {});
    start();
    const auto started = std::chrono::steady_clock::now();
    const std::string answer =
        send_raw(port, "GET /api/current HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nxx");
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
    EXPECT_NE(answer.find("\"status\":413"), std::string::npos) << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

// Six requests go out in one piece, before any answer is read. The 404 and the 400 in the middle
// must neither close the connection nor swallow the request behind them. The last one asks for the
// connection to be closed, which is what lets send_raw() return.
TEST_F(WebTest, PipelinedRequestsAreAnsweredInOrderEachOne) {
    seed_archive(archive_path(), golden_rows());
    start();
    const std::vector<std::string> paths{"/api/current", "/nothing", "/metrics", "/api/day?date=x",
                                         "/assets/icon.svg"};
    std::string requests;
    for (const std::string &path : paths)
        requests += "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    requests += "GET /api/current HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::string answers = send_raw(port, requests);
    const std::vector<std::string> statuses{"200", "404", "200", "400", "200", "200"};
    std::size_t at = 0;
    for (const std::string &status : statuses) {
        // Each round looks for the next status line from behind the last one, so the order is
        // checked too. "HTTP/1.1 " has 9 characters and the three digits come right after it. The
        // check after the loop makes sure there is no seventh answer.
        at = answers.find("HTTP/1.1 ", at);
        ASSERT_NE(at, std::string::npos) << answers;
        EXPECT_EQ(answers.substr(at + 9, 3), status) << answers.substr(at, 200);
        at += 9;
    }
    EXPECT_EQ(answers.find("HTTP/1.1 ", at), std::string::npos);
    EXPECT_NE(answers.find("# TYPE nimbulog_archive_up gauge"), std::string::npos);
}

// The fixture's client opens its connection only with its first request, and this test makes none
// through it, so the silent clients alone fill the allowance.
TEST_F(WebTest, ConnectionsPerAddressAreBounded) {
    seed_archive(archive_path(), {});
    start();
    std::vector<int> held;
    for (int i = 0; i < options.connections_per_address; ++i) held.push_back(silent_client(port));
    // The next one from the same address is closed without an answer ...
    const int extra = connect_to(port);
    ASSERT_GE(extra, 0);
    send(extra, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 28, MSG_NOSIGNAL);
    pollfd p{extra, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 2000), 0);
    char buffer[64];
    // Either an orderly end (0) or a reset (-1) will do; a single byte of an answer would not.
    EXPECT_LE(recv(extra, buffer, sizeof buffer, 0), 0);
    close(extra);
    // ... and once one is gone, a new one is served.
    close(held.back());
    held.pop_back();
    bool served = false;
    // The server notices the closed connection in its own time, so the request is tried up to 50
    // times, 20 ms apart. Each attempt closes its own connection and so doesn't take up the place
    // for good.
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        const std::string answer =
            send_raw(port, "GET /api/current HTTP/1.1\r\nHost: x\r\n\r\n", true);
        served = answer.rfind("HTTP/1.1 200", 0) == 0;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(served);
    for (int fd : held) close(fd);
}

TEST_F(WebTest, AssetsCarryAValidatorAndAreNotSentAgain) {
    seed_archive(archive_path(), {});
    start();
    for (const char *asset : {"/", "/assets/app.js", "/assets/uPlot.iife.min.js"}) {
        SCOPED_TRACE(asset);
        httplib::Result first = get(asset);
        ASSERT_TRUE(first);
        const std::string etag = first->get_header_value("ETag");
        ASSERT_EQ(etag.size(), 18u);
        // The same validator gives a 304 without a body, and a different one the whole file with
        // the same bytes as at first. A server that ignored the header would fail the first check,
        // one that always said 304 the second.
        httplib::Result again = client->Get(asset, {{"If-None-Match", etag}});
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 304);
        EXPECT_TRUE(again->body.empty());
        httplib::Result changed = client->Get(asset, {{"If-None-Match", "\"0000\""}});
        ASSERT_TRUE(changed);
        EXPECT_EQ(changed->status, 200);
        EXPECT_EQ(changed->body, first->body);
    }
    EXPECT_NE(get("/assets/app.js")->get_header_value("ETag"),
              get("/assets/style.css")->get_header_value("ETag"));
}

// The files the page names ("/assets/NAME"), in its order.
std::vector<std::string> named_files(const std::string &page) {
    std::vector<std::string> names;
    constexpr std::string_view prefix = "\"/assets/";
    // The opening quote is part of the prefix, so only whole attribute values or strings that
    // start with /assets/ are found. From src="/assets/app.js" the name is app.js: at first moves
    // past the prefix and the name runs to the next quote. Names appearing twice are kept twice.
    for (std::size_t at = page.find(prefix); at != std::string::npos; at = page.find(prefix, at)) {
        at += prefix.size();
        names.push_back(page.substr(at, page.find('"', at) - at));
    }
    return names;
}

TEST_F(WebTest, AssetsComeCompressedToClientsThatTakeGzip) {
    seed_archive(archive_path(), {});
    start();
    // The page's script under its versioned name too.
    const std::vector<std::string> names = named_files(get("/")->body);
    const auto script = std::ranges::find_if(
        names, [](const std::string &name) { return name.starts_with("app."); });
    ASSERT_NE(script, names.end());
    for (const std::string &asset :
         {std::string("/"), std::string("/assets/app.js"), std::string("/assets/uPlot.iife.min.js"),
          "/assets/" + *script}) {
        SCOPED_TRACE(asset);
        httplib::Result plain = client->Get(asset, {{"Accept-Encoding", "identity"}});
        // A client may prefer brotli and still gets gzip, as that is the one of its encodings the
        // server has. A weight of 0, in the next request, is a refusal and not a low preference.
        httplib::Result zipped = client->Get(asset, {{"Accept-Encoding", "br;q=1, gzip"}});
        httplib::Result refused = client->Get(asset, {{"Accept-Encoding", "gzip;q=0"}});
        ASSERT_TRUE(plain && zipped && refused);
        EXPECT_EQ(plain->get_header_value("Content-Encoding"), "");
        EXPECT_EQ(refused->get_header_value("Content-Encoding"), "");
        EXPECT_EQ(zipped->get_header_value("Content-Encoding"), "gzip");
        EXPECT_EQ(zipped->get_header_value("Vary"), "Accept-Encoding");
        // The client unpacked it: the same bytes, under a validator of its own.
        EXPECT_EQ(zipped->body, plain->body);
        // A validator stands for exact bytes, and the packed ones differ. With one shared
        // validator a cache could confirm a packed copy by the plain file's validator or the other
        // way round.
        EXPECT_NE(zipped->get_header_value("ETag"), plain->get_header_value("ETag"));
        EXPECT_LT(std::stoul(zipped->get_header_value("Content-Length")), plain->body.size() / 2);
    }
}

// The scheme rests on two halves. The page is validated on each visit and names its files by their
// hash, and a hashed name can be kept for a year because new contents would get a new name. Were
// the page kept too, visitors would go on with old files.
TEST_F(WebTest, ThePageNamesItsFilesByTheHashOfTheirBytesAndThoseAreKeptForAYear) {
    seed_archive(archive_path(), {});
    start();
    httplib::Result page = get("/");
    ASSERT_TRUE(page);
    // The page itself is asked again on every visit (and answered 304).
    EXPECT_EQ(page->get_header_value("Cache-Control"), "no-cache");
    ASSERT_FALSE(page->get_header_value("ETag").empty());
    const std::vector<std::string> names = named_files(page->body);
    ASSERT_EQ(names.size(), 6u) << page->body;
    // Splits a name into base, 12 hex digits and extension. "uPlot.iife.min.0123456789ab.js" gives
    // "uPlot.iife.min", the digits and ".js"; the first and last put together are the plain name.
    const std::regex versioned(R"(^(.+)\.([0-9a-f]{12})(\.[a-z]+)$)");
    std::set<std::string> hashes;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(name, parts, versioned));
        const std::string plain_name = parts[1].str() + parts[3].str();
        hashes.insert(parts[2]);
        httplib::Result kept = get("/assets/" + name);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->status, 200);
        EXPECT_EQ(kept->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
        // The name carries the first 12 digits of the SHA-256 of the bytes.
        dir.write("asset", kept->body);
        // The digest comes from sha256sum and not from the server's own code, so an error in that
        // code cannot confirm itself. The tool prints the digest first, which is why the first 12
        // characters are enough.
        const program_result sum = run_program({"/usr/bin/env", "sha256sum", dir.file("asset")});
        EXPECT_EQ(sum.out.substr(0, 12), parts[2].str());
        // Its validator still answers 304, kept as long.
        httplib::Result again =
            client->Get("/assets/" + name, {{"If-None-Match", kept->get_header_value("ETag")}});
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 304);
        EXPECT_EQ(again->get_header_value("Cache-Control"),
                  kept->get_header_value("Cache-Control"));
        // The old name still serves the same bytes, validated on each use,
        // so an open page or a bookmark keeps working.
        httplib::Result old = get("/assets/" + plain_name);
        ASSERT_TRUE(old);
        EXPECT_EQ(old->status, 200);
        EXPECT_EQ(old->body, kept->body);
        EXPECT_EQ(old->get_header_value("Cache-Control"), "no-cache");
        // Another build's name for the file is not answered with these bytes.
        httplib::Result stale = get("/assets/" + parts[1].str() + ".0123456789ab" + parts[3].str());
        ASSERT_TRUE(stale);
        EXPECT_EQ(stale->status, 404);
    }
    // Different files must have different digits, so one hash used for the whole set would fail
    // here.
    EXPECT_EQ(hashes.size(), names.size());
}

TEST_F(WebTest, LongAnswersComeCompressedToClientsThatTakeGzip) {
    seed_archive(archive_path(), golden_rows());
    start();
    httplib::Client raw("127.0.0.1", port);
    // This client shows the bytes as they were sent, while the fixture's client unpacks them.
    // Asking with both checks the encoding and the contents separately.
    raw.set_decompress(false);
    // The header's rules in small: "*" includes gzip, a weight of 0 refuses it, a refusal by name
    // wins over "*", and the name's case doesn't matter.
    const struct {
        const char *header;  // null: none
        bool gzipped;
    } encodings[] = {
        {nullptr, false},    {"gzip, deflate, br, zstd", true},
        {"gzip;q=0", false}, {"*", true},
        {"*;q=0", false},    {"gzip;q=0, *", false},
        {"identity", false}, {"br;q=1, GZIP;q=0.5", true},
    };
    const char *const long_answers[] = {"/api/series", "/api/series?fields=outTemp&points=1000",
                                        "/reports/2026-04.txt", "/api/records", "/metrics"};
    for (const char *path : long_answers) {
        SCOPED_TRACE(path);
        httplib::Result plain = get(path);
        ASSERT_TRUE(plain);
        ASSERT_EQ(plain->status, 200);
        // Makes sure that the answer is a long one; below this size it might rightly go out plain,
        // as the short one at the end does.
        ASSERT_GE(plain->body.size(), 1024u);
        for (const auto &e : encodings) {
            SCOPED_TRACE(e.header ? e.header : "(none)");
            httplib::Headers headers;
            if (e.header) headers.emplace("Accept-Encoding", e.header);
            httplib::Result unpacked = client->Get(path, headers);
            httplib::Result packed = raw.Get(path, headers);
            ASSERT_TRUE(unpacked && packed);
            // Sent with the plain answers too: a cache that stored one has to know that another
            // client's header may bring a different form.
            EXPECT_EQ(packed->get_header_value("Vary"), "Accept-Encoding");
            EXPECT_EQ(packed->get_header_value("Content-Encoding"), e.gzipped ? "gzip" : "");
            EXPECT_EQ(unpacked->body, plain->body);
            if (!e.gzipped) {
                EXPECT_EQ(packed->body, plain->body);
                continue;
            }
            // The two bytes with which every gzip stream begins.
            EXPECT_EQ(packed->body.substr(0, 2), "\x1f\x8b");
            EXPECT_LT(packed->body.size(), plain->body.size() * 3 / 4);
            EXPECT_EQ(std::stoul(packed->get_header_value("Content-Length")), packed->body.size());
        }
    }
    // A short answer goes out plain.
    httplib::Result brief =
        raw.Get("/api/series?fields=outTemp&points=1", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(brief);
    EXPECT_LT(brief->body.size(), 1024u);
    EXPECT_EQ(brief->get_header_value("Content-Encoding"), "");
    EXPECT_EQ(brief->get_header_value("Vary"), "Accept-Encoding");
    EXPECT_TRUE(json::accept(brief->body));
}

TEST_F(WebTest, TheServerAnswersOnlyFromItsOwnFiles) {
    seed_archive(archive_path(), {});
    start();
    httplib::Result page = get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("/assets/app."), std::string::npos);
    // The policy tells the browser to load nothing from other hosts, and the searches below look
    // for outside links in the page and its files.
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"),
              std::string::npos);
    // Every file the page names is served, none from another host.
    for (const char *asset : {"/assets/app.js", "/assets/style.css", "/assets/uPlot.iife.min.js",
                              "/assets/uPlot.min.css", "/assets/icon.svg"}) {
        httplib::Result r = get(asset);
        ASSERT_TRUE(r) << asset;
        EXPECT_EQ(r->status, 200) << asset;
        EXPECT_GT(r->body.size(), 100u) << asset;
        EXPECT_EQ(page->body.find(std::string("href=\"http")), std::string::npos);
        EXPECT_EQ(r->body.find("https://cdn"), std::string::npos) << asset;
    }
}

// ---------------------------------------------------------------------------
// The summaries against the rows themselves

struct expected_bucket {
    // One bucket worked out from the rows directly. min and max mean something only when count is
    // above 0. Wind directions are kept as sums of their east and north parts, since angles cannot
    // be averaged as numbers.
    std::uint32_t count = 0;
    double min = 0, max = 0, sum = 0, east = 0, north = 0;
};

// "2026-04-10T12:00:00+02:00", the host's time in April.
std::string local_iso(unix_time t) {
    // Adds the offset and formats the result as if it were UTC. It uses neither the process's zone
    // nor the server's code, so it is an independent check on the times in the answers.
    const std::time_t shifted = static_cast<std::time_t>(t + zone_offset);
    std::tm fields{};
    gmtime_r(&shifted, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+02:00", &fields);
    return text;
}

// The same, for a query.
std::string query_time(unix_time t) {
    std::string text = local_iso(t);
    // A bare plus sign in a query is read as a blank; the text holds just the one before the
    // offset.
    return text.replace(text.find('+'), 1, "%2B");
}

TEST_F(WebTest, LongSeriesMatchTheRowsAtEveryBucketAndEdge) {
    std::vector<row> rows;
    for (unix_time t = now - 40 * day; t < now; t += minute) rows.push_back(weather_at(t));
    seed_archive(archive_path(), rows);
    start();
    // 11 days in 6-hour buckets (from the summary), from and to inside an
    // hour, so that the edges come from the rows.
    const unix_time from = now - 11 * day + 17 * minute + 30, to = now - 2 * hour - 42 * minute;
    const json series =
        get_json("/api/series?fields=outTemp,windDir,rain&points=46&from=" + query_time(from) +
                 "&to=" + query_time(to));
    // The span is 939,630 seconds, which over 46 points is about 5.7 hours a point; the plan goes
    // up to 6 hours.
    const unix_time width = series.at("bucket_seconds");
    ASSERT_EQ(width, 6 * hour);
    // Buckets begin at multiples of the width in local time: shift to local, round down, shift
    // back. The span starts on 03-30 at 12:17:30 local, so the first bucket begins at 12:00. The
    // whole span lies in summer time, and only so does the fixed offset hold.
    const unix_time start = (from + zone_offset) / width * width - zone_offset;
    std::vector<expected_bucket> expected(46);
    for (const row &r : rows) {
        // Both ends belong to the span, so a row exactly at `to` still counts.
        if (r.date_time < from || r.date_time > to) continue;
        expected_bucket &b = expected[static_cast<std::size_t>((r.date_time - start) / width)];
        b.min = b.count ? std::min(b.min, *r.out_temp) : *r.out_temp;
        b.max = b.count ? std::max(b.max, *r.out_temp) : *r.out_temp;
        b.sum += *r.rain;
        // Unit vectors are added up: 350 and 10 degrees give a mean of 0, where the plain average
        // would be 180.
        b.east += std::sin(*r.wind_dir * std::numbers::pi / 180);
        b.north += std::cos(*r.wind_dir * std::numbers::pi / 180);
        b.count++;
    }
    std::size_t point = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const expected_bucket &b = expected[i];
        // The answer leaves out buckets without rows, so point counts the filled ones and i all of
        // them. The rows here fill 44 of the 46.
        if (b.count == 0) continue;
        ASSERT_LT(point, series.at("time").size());
        EXPECT_EQ(series.at("time")[point], local_iso(start + static_cast<unix_time>(i) * width));
        const json &t = series.at("series")["outTemp"];
        EXPECT_NEAR(t.at("min")[point].get<double>(), b.min, 1e-4) << i;
        EXPECT_NEAR(t.at("max")[point].get<double>(), b.max, 1e-4) << i;
        EXPECT_NEAR(series.at("series")["rain"].at("sum")[point].get<double>(), b.sum, 1e-4) << i;
        // With east first, atan2 gives degrees clockwise from north, between -180 and 180; west
        // comes out as -90 and becomes 270.
        double direction = std::atan2(b.east, b.north) * 180 / std::numbers::pi;
        if (direction < 0) direction += 360;
        EXPECT_NEAR(series.at("series")["windDir"].at("mean")[point].get<double>(), direction, 1e-3)
            << i;
        ++point;
    }
    // The other direction of the check: the answer holds no bucket that the rows don't account
    // for.
    EXPECT_EQ(point, series.at("time").size());
    EXPECT_EQ(series.at("points"), point);

    // Across the change to summer time, days run from local midnight to
    // local midnight: the day of the change has 23 hours, and the next one
    // begins at midnight in summer time.
    const json days = get_json(
        "/api/series?fields=outTemp&points=3&from=2026-03-28T00:00%2B01:00&to=2026-03-30T12:00Z");
    EXPECT_EQ(days.at("time"), json({"2026-03-28T00:00:00+01:00", "2026-03-29T00:00:00+01:00",
                                     "2026-03-30T00:00:00+02:00"}));
}

// The server keeps its summary from one request to the next, so two things could leave it behind:
// rows added since the last request, and another file under the same path. The same request is
// made before and after each.
TEST_F(WebTest, TheSummaryFollowsNewRowsAndAReplacedArchive) {
    std::vector<row> rows;
    for (unix_time t = now - 10 * day; t < now - hour; t += minute) rows.push_back(weather_at(t));
    seed_archive(archive_path(), rows);
    start();
    const std::string year =
        "/api/series?fields=outTemp&points=100&from=2025-04-10T00:00Z&to=2026-04-11T00:00Z";
    const json before = get_json(year);
    // The logger adds rows, one of them warmer than any before.
    archive::writer logger(archive_path());
    for (unix_time t = now - hour; t <= now; t += minute) {
        row r = weather_at(t);
        // Half an hour before now, so it belongs in the last bucket, where back() looks for it.
        if (t == now - 30 * minute) r.out_temp = 45.5;
        ASSERT_EQ(logger.store(r), 1u);
    }
    const json after = get_json(year);
    const json &maxes = after.at("series")["outTemp"].at("max");
    EXPECT_DOUBLE_EQ(maxes.back().get<double>(), 45.5);
    // The first bucket got no new rows and must not have changed, which would happen if old rows
    // were summed in twice or dropped.
    EXPECT_EQ(before.at("series")["outTemp"].at("max")[0], maxes[0]);

    // Another archive in its place (restored from elsewhere) is read afresh.
    for (const char *suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(archive_path() + suffix);
    // Every row here has the same temperature, so a single other maximum in the answer would have
    // to come from the archive that was replaced. The logger still holds the removed files open;
    // only the path now leads to the new one.
    std::vector<row> other;
    for (unix_time t = now - 2 * day; t < now; t += minute) {
        row r = weather_at(t);
        r.out_temp = -3.25;
        other.push_back(r);
    }
    seed_archive(archive_path(), other);
    const json replaced = get_json(year);
    // Without this an empty answer would pass, as the loop below would have nothing to compare.
    ASSERT_FALSE(replaced.at("series")["outTemp"].at("max").empty());
    for (const json &value : replaced.at("series")["outTemp"].at("max"))
        EXPECT_DOUBLE_EQ(value.get<double>(), -3.25);
}

// The summaries' answer against the rows' own for every kind of plan: the
// quarter-hours of a week (the page's 7-day span, and spans that reach
// past the quarters' reach), the hours, and days; on an archive with gaps,
// rows from the station's ring a quarter of an hour apart (some without
// wind, so that the longest interval differs by column) across the change
// to summer time, and spans that begin and end inside a bucket or before
// the oldest row; in the host's zone, UTC and a zone half an hour off.
struct summed_span {
    const char *name;
    unix_time from_before_newest;  // seconds before the newest row
    unix_time to_after_newest;     // seconds after it (negative: before)
    // The number of points asked for; together with the span's length it decides the width.
    std::size_t points;
    unix_time width;  // the plan's bucket width
};

// The widths follow from seconds per point, taken up to a step the plan knows: 7 days over 1000
// points is 605 seconds and gives a quarter of an hour, 14 days is 1210 and gives half an hour.
// The span on quarter edges runs from 10:00:00 to 10:14:59 for a newest row at 10:07, so both its
// end buckets are whole.
const summed_span summed_spans[] = {
    {"the page's 7 days", 7 * day, 0, 1000, 15 * minute},
    {"7 days ending after the newest row", 7 * day - 3 * hour, 3 * hour + 31, 1000, 15 * minute},
    {"7 days ending 20 hours back", 7 * day + 20 * hour, -20 * hour - 7 * minute, 1000,
     15 * minute},
    {"7 days on quarter edges", 7 * day + 7 * minute, 8 * minute - 1, 1000, 15 * minute},
    {"9 days, past the quarters' reach", 9 * day + 11, 0, 1000, 15 * minute},
    {"14 days", 14 * day, 0, 1000, 30 * minute},
    {"the page's 7 days of rain", 7 * day, 0, 170, hour},
    {"3 days", 3 * day + 17 * minute, -5 * minute, 100, hour},
    {"11 days", 11 * day + 17 * minute + 30, -2 * hour - 42 * minute, 46, 6 * hour},
    {"45 days, before the oldest row", 45 * day, 0, 300, 6 * hour},
    {"20 days", 20 * day, 0, 10, 3 * day},
    {"2 days", 2 * day, 0, 1000, 5 * minute},
};

// 2026-04-02T10:07:00Z, four days after the change to summer time.
constexpr unix_time week_newest = 1775124420;
constexpr unix_time ring_from = 1774728000;  // 2026-03-28T20:00Z
// The last ring row is at 05:52Z and the minute rows come again at 05:53Z, both in the quarter
// from 05:45. That bucket then holds intervals of 15 and of 1 minute.
constexpr unix_time ring_end = ring_from + 10 * hour - 7 * minute;
// The gap ends at 08:30Z. The quarter from 03:00 still has rows up to 03:12, so the quarters
// without rows are those from 03:15 to 08:15, 21 of them; the count of quarters below relies on
// this.
constexpr unix_time gap_from = 1774926780;  // 2026-03-31T03:13Z

row week_row(unix_time t, int interval) {
    row r = weather_at(t);
    r.interval = interval;
    return r;
}

// 40 days of minute rows up to week_newest; ten hours of ring rows (:07,
// :22, :37, :52, every third and the last without wind) over the change to
// summer time, the minute rows coming again in the last one's quarter;
// a gap of 5 h 17 min; an hour without outdoor temperature.
std::vector<row> week_rows() {
    std::vector<row> rows;
    for (unix_time t = week_newest - 40 * day; t <= week_newest; t += minute) {
        if (t >= gap_from && t < gap_from + 5 * hour + 17 * minute) continue;
        if (t >= ring_from && t < ring_end) {
            // Keeps the minutes 7, 22, 37 and 52 of each hour, one row in each quarter, so the
            // ring leaves no quarter empty.
            if (t % (15 * minute) != 7 * minute) continue;
            row r = week_row(t, 15);
            // The second condition picks the last ring row. In its quarter the wind columns then
            // know only the minute rows, with an interval of 1, while the other columns also have
            // the ring row's 15.
            if (t / (15 * minute) % 3 == 0 || t + 15 * minute >= ring_end)
                r.wind_speed = r.wind_gust = r.wind_dir = std::nullopt;
            rows.push_back(r);
            continue;
        }
        row r = week_row(t, 1);
        // The rows stay and only one column is emptied, so counts differ between the columns of
        // one bucket.
        if (t >= week_newest - 2 * day && t < week_newest - 2 * day + hour) r.out_temp.reset();
        rows.push_back(r);
    }
    return rows;
}

// Works out each span twice, once from the summary and once from the rows with the same plan, and
// compares bucket by bucket. The summary must have caught up with the reader's archive before, and
// newest has to be the time of its newest row, as the spans are measured from it.
void expect_summed_as_rows(web::detail::summary &summary, archive::reader &reader,
                           unix_time newest) {
    using namespace web::detail;
    std::vector<const archive::column *> columns;
    for (const archive::column &c : archive::value_columns) columns.push_back(&c);
    const std::size_t n = columns.size();
    for (const summed_span &span : summed_spans) {
        SCOPED_TRACE(span.name);
        const unix_time from = newest - span.from_before_newest;
        const unix_time to = newest + span.to_after_newest;
        const bucket_plan plan = plan_buckets(from, to, span.points);
        // A span that got another width would test a different kind of plan than its name says, so
        // the test stops here.
        ASSERT_EQ(plan.width, span.width);
        const std::vector<accumulator> summed = summary.aggregate(reader, plan, from, to, columns);
        // One accumulator for each bucket and column, the columns of a bucket side by side. With n
        // columns, element i belongs to bucket i / n and column i % n.
        std::vector<accumulator> read(plan.count * n);
        aggregate_rows(reader, plan, from, to, columns, read);
        ASSERT_EQ(summed.size(), read.size());
        std::size_t counted = 0;
        for (std::size_t i = 0; i < read.size(); ++i) {
            const accumulator &s = summed[i], &r = read[i];
            const std::string where = "bucket " + std::to_string(i / n) + " (" +
                                      std::to_string(plan.bucket_start(i / n)) + ") " +
                                      columns[i % n]->name;
            // Stops at the first difference, as other figures say little once the counts differ.
            // Empty buckets are passed over below, because they have no minimum or maximum to
            // compare.
            ASSERT_EQ(s.count, r.count) << where;
            counted += r.count;
            if (r.count == 0) continue;
            // Minimum and maximum are values taken from the rows and must agree exactly. The sums
            // are added up in a different order, which changes the last digits of floating-point
            // numbers, so they get a small tolerance.
            EXPECT_EQ(s.min, r.min) << where;
            EXPECT_EQ(s.max, r.max) << where;
            EXPECT_NEAR(s.sum, r.sum, 1e-9 * std::max(1.0, std::abs(r.sum))) << where;
            EXPECT_NEAR(s.east, r.east, 1e-9 * static_cast<double>(r.count)) << where;
            EXPECT_NEAR(s.north, r.north, 1e-9 * static_cast<double>(r.count)) << where;
            EXPECT_EQ(s.interval, r.interval) << where;
        }
        // Two empty results would agree as well; this makes sure that there was something to
        // compare.
        EXPECT_GT(counted, 0u);
    }
}

TEST_F(WebTest, SummariesSumEverySpanAsTheRowsDo) {
    seed_archive(archive_path(), week_rows());
    archive::reader reader(archive_path());
    for (const char *zone : {"Europe/Budapest", "UTC", "Asia/Kolkata"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        tzset();
        // Each zone gets a summary of its own, filled after the zone is set. In Asia/Kolkata local
        // hours and days begin at half past in UTC, so sums made for one zone's hours don't fit
        // the other's.
        web::detail::summary summary;
        summary.catch_up(reader);
        expect_summed_as_rows(summary, reader, week_newest);
    }

    // The quarter-hours reach 8 days back from the newest row, and follow it
    // as rows come.
    using web::detail::summary;
    web::detail::summary summary;
    summary.catch_up(reader);
    // Rounded down to a whole quarter: 8 days before 10:07 is again 10:07, and the reach begins at
    // 10:00.
    const unix_time reach = (week_newest - summary::quarter_reach) / 900 * 900;
    EXPECT_EQ(summary.quarters_from(), reach);
    // Every quarter-hour since then, less the 21 of the gap.
    EXPECT_EQ(summary.quarters(), static_cast<std::size_t>((week_newest - reach) / 900 + 1 - 21));
    archive::writer logger(archive_path());
    // 27 hours on, so the start of the reach has to move by as much, and the quarters that fell
    // out of it must be dropped; the upper bound on their number below checks that.
    const unix_time later = week_newest + day + 3 * hour;
    for (unix_time t = week_newest + minute; t <= later; t += minute)
        ASSERT_EQ(logger.store(week_row(t, 1)), 1u);
    summary.catch_up(reader);
    EXPECT_EQ(summary.quarters_from(), (later - summary::quarter_reach) / 900 * 900);
    EXPECT_LE(summary.quarters(), static_cast<std::size_t>(summary::quarter_reach / 900 + 1));
    expect_summed_as_rows(summary, reader, later);
}

// ---------------------------------------------------------------------------
// The archive and the logger

TEST_F(WebTest, RefusedReadingsAreCountedByQuantityAndLeftOutOfTheFigures) {
    {
        // The writer lives in a block of its own, so it is closed before the server starts.
        archive::writer w(archive_path());
        archive::row spike;
        spike.date_time = now - 60;
        spike.in_temp = 21.5;  // outTemp and pressure refused: NULL
        // This refusal has no row stored for its time, yet it counts: the metric counts refusals
        // and not rows, which gives outTemp 2 and pressure 1.
        w.add_rejection(now - 120, "outTemp", 80.0, "range -60..70");
        w.add_rejection(spike.date_time, "outTemp", 81.0, "range -60..70");
        w.add_rejection(spike.date_time, "pressure", 600.0, "range 850..1100");
        w.store(spike);
    }
    start();
    httplib::Result metrics = get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("# TYPE nimbulog_qc_rejections_total counter\n"
                                 "nimbulog_qc_rejections_total{quantity=\"outTemp\"} 2\n"
                                 "nimbulog_qc_rejections_total{quantity=\"pressure\"} 1\n"),
              std::string::npos)
        << metrics->body;
    // A column without a value has no line in the metrics at all; a 0 there would look like a
    // reading.
    EXPECT_EQ(metrics->body.find("column=\"outTemp\""), std::string::npos);
    const json current = get_json("/api/current");
    EXPECT_TRUE(current.at("values").at("outTemp").is_null());
    EXPECT_TRUE(current.at("feels_like").is_null());
    EXPECT_EQ(current.at("values").at("inTemp"), 21.5);
}

TEST_F(WebTest, AMissingArchiveIsReportedOnceAndReadWhenItComes) {
    // Capturing begins before the server does, so that no early message is missed.
    testing::internal::CaptureStderr();
    start();
    // Three requests fail, but the checks at the end allow the message only once.
    for (int i = 0; i < 3; ++i) {
        const json error = get_json("/api/current", 503);
        EXPECT_NE(error.at("error").get<std::string>().find("no such file"), std::string::npos);
    }
    httplib::Result metrics = get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("nimbulog_archive_up 0\n"), std::string::npos);
    seed_archive(archive_path(), golden_rows());
    // Until the pause is over the archive is not tried again.
    get_json("/api/current", 503);
    // Only the fake clock moves, so the pause passes without waiting. The request just before
    // shows that the new archive alone is not enough to end it.
    fake_time::advance_seconds(2);
    EXPECT_EQ(get_json("/api/current").at("time"), "2026-04-10T11:59:00+02:00");
    get_json("/api/current");
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string failing = "nimbulog-web: archive " + archive_path() + ": no such file";
    const std::string again = "nimbulog-web: archive " + archive_path() + ": readable again";
    // The first and the last place being equal means that the text appears at most once; together
    // with the next check, exactly once.
    EXPECT_EQ(said.find(failing), said.rfind(failing)) << said;
    EXPECT_NE(said.find(failing), std::string::npos) << said;
    EXPECT_NE(said.find(again), std::string::npos) << said;
    EXPECT_EQ(said.find(again), said.rfind(again)) << said;
}

TEST_F(WebTest, TheLoggerStoresEveryRowWhileLongSeriesAreServed) {
    std::vector<row> rows;
    for (unix_time t = now - 60 * day; t < now - day; t += minute) rows.push_back(weather_at(t));
    seed_archive(archive_path(), rows);
    start();
    std::atomic<bool> writing{true};
    std::vector<std::thread> readers;
    std::atomic<int> answered{0};
    // As many clients as the server has workers, all asking without a pause, so that reading goes
    // on for as long as the logger writes.
    for (int i = 0; i < web::WORKER_THREADS; ++i) {
        // i is captured by value because the loop changes it while the threads run. Each thread
        // has its own client, and the odd and even ones ask for different columns and spans.
        readers.emplace_back([&, i] {
            httplib::Client c("127.0.0.1", port);
            const std::string path =
                i % 2 ? "/api/series?fields=outTemp,rain&points=1000&from=2026-01-01T00:00Z"
                      : "/api/series?points=1000&from=2026-03-01T00:00:30Z";
            while (writing) {
                httplib::Result r = c.Get(path);
                if (r && r->status == 200) ++answered;
            }
        });
    }
    archive::writer logger(archive_path());
    std::size_t stored = 0;
    for (unix_time t = now - day; t < now - day + 300 * minute; t += minute)
        stored += logger.store(weather_at(t));
    // The flag ends the loops, and the threads have to be joined before the locals they refer to
    // go out of scope.
    writing = false;
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(stored, 300u);
    EXPECT_FALSE(logger.failing());
    // If no request had succeeded, the stored rows would prove nothing about writing beside
    // readers.
    EXPECT_GT(answered.load(), 0);
}

// ---------------------------------------------------------------------------
// The program

// The program started with `args`, its standard error in a pipe.
struct program {
    // -1 when nothing was started, and again once wait_exit() has collected the exit status. The
    // destructor then leaves it alone, as the number may by now belong to another process.
    pid_t pid = -1;
    int err = -1;
    // Everything read so far. It is kept between calls of wait_for(), so text that arrived along
    // with an earlier match is still found.
    std::string said;

    explicit program(const std::vector<std::string> &args) {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(pipe_fds[1], 2);
            close(pipe_fds[0]);
            std::vector<char *> argv;
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv() failed. _exit() leaves without running the test program's
            // exit handlers or writing out buffers copied by the fork.
            _exit(127);
        }
        // The parent must give up its copy of the writing end; otherwise reading would never see
        // the end of the pipe after the program has died, and wait_for() would sit out its
        // timeout.
        close(pipe_fds[1]);
        err = pipe_fds[0];
    }
    ~program() {
        // Makes sure that no program outlives its test, even after a failed ASSERT. With WNOHANG,
        // 0 means it is still running, so it is killed and then collected; if it had ended
        // already, this call has collected it.
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (err >= 0) close(err);
    }
    // Reads standard error until `text` appears (true) or 20 s pass.
    bool wait_for(const std::string &text) {
        pollfd p{err, POLLIN, 0};
        char buffer[512];
        // The search covers the whole text each time, since a line may arrive in several pieces.
        // False means 20 seconds without output, or that the program closed its standard error.
        while (said.find(text) == std::string::npos) {
            if (poll(&p, 1, 20000) <= 0) return false;
            const ssize_t n = read(err, buffer, sizeof buffer);
            if (n <= 0) return false;
            said.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    int wait_exit() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        // -1 stands for an end by a signal, so a program killed by SIGTERM is told apart from one
        // that caught it and returned 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(WebTest, ProgramServesUntilSigtermOrSigint) {
    seed_archive(archive_path(), golden_rows());
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        program web({built_program("nimbulog-web"), "-c", dir.file("web.conf")});
        // This is the end of the line that names the address, so once it is there the port number
        // before it is complete too.
        ASSERT_TRUE(web.wait_for("/ from " + archive_path() + "\n")) << web.said;
        const std::size_t at = web.said.find("serving http://127.0.0.1:");
        ASSERT_NE(at, std::string::npos) << web.said;
        httplib::Client c("127.0.0.1", std::atoi(web.said.c_str() + at + 25));
        httplib::Result r = c.Get("/api/current");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(json::parse(r->body).at("time"), "2026-04-10T11:59:00+02:00");
        kill(web.pid, signal);
        // The message and the status 0 together show an orderly end and not a death by the signal.
        EXPECT_TRUE(web.wait_for("nimbulog-web: stopped\n")) << web.said;
        EXPECT_EQ(web.wait_exit(), 0);
    }
}

TEST_F(WebTest, ASecondServerOnABusyPortEndsWithStatusOne) {
    seed_archive(archive_path(), golden_rows());
    program first({built_program("nimbulog-web"), "-c", dir.file("web.conf")});
    ASSERT_TRUE(first.wait_for("/ from " + archive_path() + "\n")) << first.said;
    const std::size_t at = first.said.find("serving http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << first.said;
    const std::string port = std::to_string(std::atoi(first.said.c_str() + at + 25));
    dir.write("second.conf", "ARCHIVE_DATABASE " + archive_path() +
                                 "\nWEB_ADDRESS 127.0.0.1\nWEB_PORT " + port + "\n");
    const program_result second =
        run_program({built_program("nimbulog-web"), "-c", dir.file("second.conf")}, dir.path(), 30);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("cannot listen on 127.0.0.1:" + port + ": Address already in use"),
              std::string::npos)
        << second.err;
    // The first one still answers every request.
    httplib::Client c("127.0.0.1", std::atoi(port.c_str()));
    // Asked several times, in case the second program had managed to share the port and some
    // connections went astray.
    for (int i = 0; i < 4; ++i) {
        httplib::Result r = c.Get("/api/current");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    kill(first.pid, SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
}

TEST_F(WebTest, ProgramArgumentsAndSettings) {
    const std::string binary = built_program("nimbulog-web");
    struct {
        std::vector<std::string> args;
        // Null means that no file is written and args stand alone; otherwise the file is written
        // and "-c" with its path is added behind args.
        const char *settings;  // the configuration file's lines, when used
        // 2 for a mistake on the command line, including a file that cannot be read, and 1 for
        // settings that don't work or an address that cannot be used.
        int status;
        const char *says;  // a part of its output
    } cases[] = {
        {{"--help"}, nullptr, 0, "Usage: nimbulog-web [-c FILE]"},
        {{"--version"}, nullptr, 0, "nimbulog-web 1."},
        {{"--verbose"}, nullptr, 2, "nimbulog-web: unknown argument '--verbose'"},
        {{"-c"}, nullptr, 2, "nimbulog-web: -c needs a FILE"},
        {{"-c", "/nonexistent/web.conf"},
         nullptr,
         2,
         "nimbulog-web: cannot read /nonexistent/web.conf"},
        {{}, "ARCHIVE_DATABASE none\n", 1, "nimbulog-web: ARCHIVE_DATABASE is none"},
        {{},
         "WEB_PORT 70000\n",
         1,
         "case.conf:1: WEB_PORT 70000 is out of range; it takes a whole number from 0 to 65535"},
        {{},
         "WEB_ADDRESS 192.0.2.1\nWEB_PORT 8230\n",
         1,
         "nimbulog-web: cannot listen on 192.0.2.1:8230: "},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{binary};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        if (c.settings) {
            dir.write("case.conf", c.settings);
            argv.push_back("-c");
            argv.push_back(dir.file("case.conf"));
        }
        const program_result result = run_program(argv, dir.path(), 30);
        EXPECT_EQ(result.status, c.status) << argv.back() << result.err;
        // Searched in both streams put together, as help and version need not go to the same one
        // as errors.
        EXPECT_NE((result.out + result.err).find(c.says), std::string::npos)
            << result.out << result.err;
    }
    // A port another program holds.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof address;
    // The socket was bound to port 0, so the kernel's choice has to be asked for; it comes in
    // network byte order. The socket stays open and listening until the program has tried the
    // port.
    getsockname(holder, reinterpret_cast<sockaddr *>(&address), &length);
    const std::string held = std::to_string(ntohs(address.sin_port));
    dir.write("held.conf", "WEB_ADDRESS 127.0.0.1\nWEB_PORT " + held + "\n");
    const program_result result =
        run_program({binary, "-c", dir.file("held.conf")}, dir.path(), 30);
    close(holder);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("cannot listen on 127.0.0.1:" + held + ": Address already in use"),
              std::string::npos)
        << result.err;
}

}  // namespace
