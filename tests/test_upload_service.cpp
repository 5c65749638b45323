// nimbulog-upload against local stand-ins of the networks: the exact
// requests, an outage and its backfill on the fake clock, the failures
// that must stay bounded, and kills in the middle of a backlog.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "mqtt/mqtt.h"
#include "nimbulog/version.h"
#include "tests/support/archive_seed.h"
#include "tests/support/fake_time.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/network_servers.h"
#include "tests/support/station_fixture.h"
#include "timekeeping/timekeeping.h"
#include "upload/upload.h"
#include "web/web_internal.h"

namespace {

using upload::unix_time;

// 2026-03-01 12:34:00 UTC.
constexpr unix_time T = 1772368440;
constexpr unix_time MINUTE = 60;
constexpr unix_time HOUR = 3600;
constexpr unix_time DAY = 86400;

void use_zone(const char *zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
}

// An ordinary row at `t`, with `rain` mm in its minute.
archive::row weather_row(unix_time t, double rain = 0.0) {
    archive::row r;
    r.date_time = t;
    r.out_temp = 21.5;
    r.out_humidity = 56;
    r.dewpoint = 12.3;
    r.wind_speed = 3.2;
    r.wind_gust = std::nullopt;  // a NULL: left out of every request
    r.wind_dir = 225;
    r.barometer = 1013.2;
    r.pressure = 990.0;
    r.in_temp = 22.0;
    r.in_humidity = 40;
    r.rain = rain;
    return r;
}

// A temporary directory with an archive, the networks' stand-ins and a
// configuration that points every network at them.
class UploadService : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_time::reset();
        use_zone("UTC");
    }
    void TearDown() override {
        use_zone("UTC");
        fake_time::reset();
    }

    std::string archive_path() const { return place + "/archive.sdb"; }

    void seed(const std::vector<archive::row> &rows) {
        seed_archive(archive_path(), rows.size(), [&](std::size_t i) { return rows[i]; });
    }
    // `count` one-minute rows ending at `last`.
    void seed_minutes(unix_time last, std::size_t count) {
        seed_archive(archive_path(), count, [&](std::size_t i) {
            return weather_row(last - static_cast<unix_time>(count - 1 - i) * MINUTE,
                               i % 7 == 0 ? 0.2 : 0.0);
        });
    }

    // The configuration: every network on, at the local servers, with
    // `extra` lines after the rest.
    config_record configuration(const std::string &extra = "") {
        const std::string base = "http://127.0.0.1:" + std::to_string(web.port());
        const std::string text = "ARCHIVE_DATABASE " + archive_path() + "\n" +
                                 "WEATHER_UNDERGROUND_ID KX&Y1\n"
                                 "WEATHER_UNDERGROUND_PASSWORD p@ss/w0rd\n"
                                 "WEATHER_UNDERGROUND_URL " +
                                 base +
                                 "/wu/update.php\n"
                                 "PWSWEATHER_ID PWS7\n"
                                 "PWSWEATHER_PASSWORD pws-key\n"
                                 "PWSWEATHER_URL " +
                                 base +
                                 "/pws\n"
                                 "WOW_SITE_ID 0a1b-2c\n"
                                 "WOW_AUTHENTICATION_KEY 123456\n"
                                 "WOW_URL " +
                                 base +
                                 "/wow\n"
                                 "WINDY_API_KEY ey.windy.key\n"
                                 "WINDY_STATION 2\n"
                                 "WINDY_URL " +
                                 base +
                                 "/windy\n"
                                 "CITIZEN_WEATHER_ID CW1237\n"
                                 "CITIZEN_WEATHER_LATITUDE 4730.00N\n"
                                 "CITIZEN_WEATHER_LONGITUDE 01905.00E\n" +
                                 extra;
        const std::string file = place + "/nimbulog.conf";
        std::ofstream(file) << text;
        config_record config{};
        EXPECT_EQ(get_configuration_noting(&config, file.c_str(), config_search::given_only,
                                           nullptr, nullptr),
                  0);
        // The local APRS-IS server alone, instead of the built-in list.
        std::snprintf(config.aprs_servers[0].name, sizeof config.aprs_servers[0].name, "127.0.0.1");
        config.aprs_servers[0].port = aprs.port();
        config.aprs_server_count = 1;
        return config;
    }

    // `config` with every network but `name` turned off (its account cleared).
    static config_record only(config_record config, const std::string &name) {
        if (name != "wu") config.weather_underground_id[0] = '\0';
        if (name != "pwsweather") config.pwsweather_id[0] = '\0';
        if (name != "wow") config.wow_site_id[0] = '\0';
        if (name != "windy") config.windy_api_key[0] = '\0';
        if (name != "cwop") config.citizen_weather_id[0] = '\0';
        return config;
    }

    int run_once(const config_record &config, bool dry_run = false) {
        upload::options once = fast;
        once.once = true;
        once.dry_run = dry_run;
        const std::atomic<bool> stop{false};
        return upload::run(config, once, stop);
    }

    // Marks every network delivered up to `t`.
    void delivered_up_to(const config_record &config, unix_time t) {
        upload::delivery_db db(upload::database_path(config), false);
        for (const upload::network &net : upload::networks) db.delivered(net.name, t, t);
    }

    // Requests of one network, by the path the servers see.
    std::vector<seen_request> of(const std::string &prefix) {
        std::vector<seen_request> out;
        for (const seen_request &r : web.requests())
            if (r.text.rfind(prefix, 0) == 0) out.push_back(r);
        return out;
    }

    // Turns of `s` until the fake clock reaches `until` or `done` says so;
    // every wait moves the fake clock.
    template <class Done>
    void drive(upload::service &s, double until, Done done) {
        while (fake_time::now() < until && !done()) {
            const int wait_ms = s.turn();
            fake_time::advance_seconds(std::max(wait_ms, 1) / 1000.0);
        }
    }

    temp_dir dir;
    std::string place = dir.path();
    http_server web;
    aprs_is_server aprs;
    upload::options fast;  // short limits, so bounded waits stay short
    UploadService() {
        fast.limits.connect_ms = 300;
        fast.limits.total_ms = 400;
    }
};

// ---------------------------------------------------------------------------
// The exact requests

struct request_case {
    const char *zone;
    const char *network;
    std::string expected;
};

// Rain: 9 mm at 22:30 UTC the day before (before midnight in both zones),
// 5 mm at 23:30 UTC (after midnight in Budapest only), 2.2 mm at 11:28 and
// 0.7 + 0.5 mm in the last hour.
TEST_F(UploadService, EachNetworkGetsTheExactRequestForAKnownRow) {
    const std::string imperial =
        "dateutc=2026-03-01%2012%3A34%3A00&tempf=70.7&humidity=56&dewptf=54.1&windspeedmph=7.2"
        "&winddir=225&rainin=0.05&dailyrainin=";
    const std::string imperial_tail =
        "&baromin=29.920&indoortempf=71.6&indoorhumidity=40&softwaretype=nimbulog%"
        "20" NIMBULOG_VERSION;
    const std::vector<request_case> cases = {
        {"UTC", "wu",
         "/wu/update.php?action=updateraw&ID=KX%26Y1&PASSWORD=p%40ss%2Fw0rd&" + imperial + "0.13" +
             imperial_tail},
        {"Europe/Budapest", "wu",
         "/wu/update.php?action=updateraw&ID=KX%26Y1&PASSWORD=p%40ss%2Fw0rd&" + imperial + "0.33" +
             imperial_tail},
        {"UTC", "pwsweather", "/pws?ID=PWS7&PASSWORD=pws-key&" + imperial + "0.13" + imperial_tail},
        {"UTC", "wow",
         "/wow?siteid=0a1b-2c&siteAuthenticationKey=123456&" + imperial + "0.13" + imperial_tail},
        {"UTC", "windy",
         "/windy/ey.windy.key?station=2&ts=1772368440&temp=21.5&wind=3.2&winddir=225&humidity=56"
         "&dewpoint=12.3&pressure=101320&precip=1.2"},
        // The report of 24 hours' rain: 1.2 + 2.2 + 5 + 9 mm = 0.69 in.
        {"UTC", "cwop",
         "CW1237>APRS,TCPIP*:@011234z4730.00N/01905.00E_225/007g...t071r005p069h56b10132"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const request_case &c = cases[i];
        SCOPED_TRACE(std::string(c.zone) + " " + c.network);
        use_zone(c.zone);
        place = dir.file(std::to_string(i));
        std::filesystem::create_directory(place);
        seed({weather_row(T - DAY + 2 * HOUR, 9.0), weather_row(T - 13 * HOUR - 4 * MINUTE, 5.0),
              weather_row(T - 66 * MINUTE, 2.2), weather_row(T - MINUTE, 0.7),
              weather_row(T, 0.5)});
        web.answer_with(http_server::answering(200, "success\n"));
        config_record config = only(configuration(), c.network);
        // CWOP's minute comes within five minutes; the newest row is still
        // fresh then.
        fake_time::set(static_cast<std::time_t>(T + 10));
        const std::size_t before_web = web.requests().size(), before_aprs = aprs.requests().size();
        const bool aprs_network = std::string(c.network) == "cwop";
        EXPECT_EQ(run_once(config), 0);
        const std::vector<seen_request> got = aprs_network ? aprs.requests() : web.requests();
        ASSERT_EQ(got.size(), (aprs_network ? before_aprs : before_web) + 1);
        EXPECT_EQ(got.back().text, c.expected);
    }
}

// ---------------------------------------------------------------------------
// An outage and its backfill

// The row times in the requests a network received, in order.
std::vector<unix_time> row_times(const std::vector<seen_request> &requests, const char *name) {
    std::vector<unix_time> out;
    for (const seen_request &r : requests) {
        std::string text = r.text;
        if (std::string(name) == "windy") {
            const std::size_t at = text.find("ts=") + 3;
            out.push_back(std::stoll(text.substr(at, text.find('&', at) - at)));
            continue;
        }
        const std::size_t at = text.find("dateutc=") + 8;
        std::string when = text.substr(at, text.find('&', at) - at);
        // "2026-03-01%2012%3A34%3A00"
        const std::optional<timekeeping::parsed_time> parsed =
            timekeeping::parse_time(when.substr(0, 10) + "T" + when.substr(13, 2) + ":" +
                                    when.substr(18, 2) + ":" + when.substr(23, 2) + "Z");
        out.push_back(parsed ? parsed->at : -1);
    }
    return out;
}

// 24 hours of rows behind while the servers answer 500 and the APRS-IS
// server is gone; when they are back, every row reaches each backfilling
// network once, oldest first, a second apart at least, while new rows keep
// coming; Windy gets a row every five minutes and CWOP only the newest, at
// most every five minutes and never on a five-minute boundary.
TEST_F(UploadService, AfterADayLongOutageEveryRowArrivesOnceInOrderAtTheRateLimit) {
    const unix_time start = T - T % HOUR;  // 12:00
    seed_minutes(start, 24 * 60);
    config_record config = configuration(
        "WEATHER_UNDERGROUND_BACKFILL_HOURS 25\nPWSWEATHER_BACKFILL_HOURS 25\n"
        "WOW_BACKFILL_HOURS 25\nWINDY_BACKFILL_HOURS 25\n");
    delivered_up_to(config, start - DAY);
    config.aprs_servers[0].port = 1;  // refused
    web.answer_with(http_server::answering(500, "internal trouble"));
    fake_time::set(static_cast<std::time_t>(start + 5));

    ::testing::internal::CaptureStderr();
    upload::service s(config, fast);
    // Ten minutes down: attempts after pauses of 30, 60, 120 and 240 s.
    const double comeback = static_cast<double>(start + 5 + 10 * MINUTE);
    drive(s, comeback, [] { return false; });
    std::map<std::string, std::vector<double>> attempts;
    for (const seen_request &r : web.requests())
        attempts[r.text.substr(0, r.text.find_first_of("/?", 1))].push_back(r.at);
    ASSERT_EQ(attempts.size(), 4u);
    for (const auto &[path, times] : attempts) {
        SCOPED_TRACE(path);
        ASSERT_EQ(times.size(), 5u);
        for (std::size_t i = 1; i < times.size(); ++i)
            EXPECT_NEAR(times[i] - times[i - 1], 30.0 * (1 << (i - 1)), 1.5);
    }
    {
        upload::delivery_db db(upload::database_path(config), true);
        for (const upload::network &net : upload::networks)
            EXPECT_EQ(db.get(net.name).delivered, start - DAY) << net.name;
    }

    // Back, while the logger adds a row every minute.
    web.answer_with(http_server::answering(200, "success"));
    config.aprs_servers[0].port = aprs.port();
    const std::size_t down_requests = web.requests().size();
    std::vector<unix_time> rows;
    for (unix_time t = start - DAY + MINUTE; t <= start; t += MINUTE) rows.push_back(t);
    {
        archive::writer logger(archive_path());
        const double end = comeback + 40 * MINUTE;
        unix_time next_row = (static_cast<unix_time>(comeback) / MINUTE + 1) * MINUTE;
        while (fake_time::now() < end) {
            if (fake_time::now() >= static_cast<double>(next_row) &&
                static_cast<double>(next_row) < end - static_cast<double>(2 * MINUTE)) {
                logger.store(weather_row(next_row));
                rows.push_back(next_row);
                next_row += MINUTE;
            }
            const int wait_ms = s.turn();
            fake_time::advance_seconds(std::max(wait_ms, 1) / 1000.0);
        }
    }
    const std::string reports = ::testing::internal::GetCapturedStderr();

    std::vector<seen_request> after_outage = web.requests();
    after_outage.erase(after_outage.begin(),
                       after_outage.begin() + static_cast<std::ptrdiff_t>(down_requests));
    const auto of_path = [&](const std::string &prefix) {
        std::vector<seen_request> out;
        for (const seen_request &r : after_outage)
            if (r.text.rfind(prefix, 0) == 0) out.push_back(r);
        return out;
    };
    for (const auto &[name, prefix] : std::vector<std::pair<const char *, std::string>>{
             {"wu", "/wu/"}, {"pwsweather", "/pws?"}, {"wow", "/wow?"}}) {
        SCOPED_TRACE(name);
        const std::vector<seen_request> got = of_path(prefix);
        EXPECT_EQ(row_times(got, name), rows);
        for (std::size_t i = 1; i < got.size(); ++i)
            ASSERT_GE(got[i].at - got[i - 1].at, 0.999) << i;
    }
    const std::vector<unix_time> windy = row_times(of_path("/windy/"), "windy");
    ASSERT_GE(windy.size(), 24u * 12u);
    for (std::size_t i = 1; i < windy.size(); ++i) ASSERT_GE(windy[i] - windy[i - 1], 5 * MINUTE);
    EXPECT_GE(windy.back(), rows.back() - 5 * MINUTE);

    const std::vector<seen_request> cwop = aprs.requests();
    ASSERT_GE(cwop.size(), 7u);
    for (std::size_t i = 0; i < cwop.size(); ++i) {
        const auto at = static_cast<unix_time>(cwop[i].at);
        EXPECT_NE(at / MINUTE % 5, 0) << i;
        if (i > 0) EXPECT_GE(cwop[i].at - cwop[i - 1].at, 299.0) << i;
        // The newest row then: the minute it came in, or the one before.
        const timekeeping::civil_time newest = timekeeping::utc_civil(at - at % MINUTE);
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "@%02d%02d%02dz", newest.day, newest.hour,
                      newest.minute);
        EXPECT_NE(cwop[i].text.find(stamp), std::string::npos) << cwop[i].text;
    }

    // Each outage reported once when it began and once when it ended, and
    // nothing else said: five networks, two lines each.
    std::size_t lines = 0;
    for (std::size_t at = 0; at < reports.size(); at = reports.find('\n', at) + 1, ++lines)
        EXPECT_EQ(reports.compare(at, std::strlen(upload::PROGRAM) + 2,
                                  std::string(upload::PROGRAM) + ": "),
                  0)
            << reports.substr(at, reports.find('\n', at) - at);
    EXPECT_EQ(lines, 10u) << reports;
    for (const char *text :
         {"Weather Underground: HTTP 500: internal trouble", "PWSweather: HTTP 500",
          "Met Office WOW: HTTP 500", "Windy: HTTP 500", "CWOP: no APRS-IS server took the report",
          "Weather Underground: delivering again", "CWOP: delivering again"}) {
        std::size_t count = 0;
        for (std::size_t at = reports.find(text); at != std::string::npos;
             at = reports.find(text, at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << text << " in:\n" << reports;
    }
}

// A row older than the network's backfill window is not sent any more; a
// window of 0 sends only the newest row.
TEST_F(UploadService, RowsOlderThanTheBackfillWindowAreLeftOut) {
    struct window_case {
        const char *hours;
        std::size_t rows_sent;
        unix_time first;
    };
    const window_case cases[] = {{"2", 121, T - 2 * HOUR}, {"0", 1, T}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const window_case &c = cases[i];
        SCOPED_TRACE(c.hours);
        place = dir.file(std::to_string(i));
        std::filesystem::create_directory(place);
        seed_minutes(T, 3 * 60);
        const config_record config =
            only(configuration(std::string("WEATHER_UNDERGROUND_BACKFILL_HOURS ") + c.hours + "\n"),
                 "wu");
        delivered_up_to(config, T - 5 * HOUR);
        web.answer_with(http_server::answering(200, "success"));
        fake_time::set(static_cast<std::time_t>(T));  // the window reaches back to T - 2 h
        const std::size_t before = web.requests().size();
        EXPECT_EQ(run_once(config), 0);
        std::vector<seen_request> got = web.requests();
        got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(before));
        const std::vector<unix_time> times = row_times(got, "wu");
        ASSERT_EQ(times.size(), c.rows_sent);
        EXPECT_EQ(times.front(), c.first);
        EXPECT_EQ(times.back(), T);
    }
}

// A half-set account and an endpoint that is not HTTPS are warned of.
TEST_F(UploadService, HalfSetAccountsAndPlainHttpEndpointsAreWarnedOf) {
    config_record config = configuration();
    config.wow_authentication_key[0] = '\0';
    EXPECT_EQ(upload::settings_problem(*upload::find_network("wow"), config),
              "Met Office WOW: WOW_SITE_ID is set but WOW_AUTHENTICATION_KEY is not: nothing is "
              "sent to it");
    EXPECT_FALSE(upload::configured(*upload::find_network("wow"), config));
    EXPECT_EQ(upload::settings_problem(*upload::find_network("wu"), config),
              "Weather Underground: WEATHER_UNDERGROUND_URL is not HTTPS: its account crosses the "
              "network in clear");
    std::snprintf(config.weather_underground_url, sizeof config.weather_underground_url,
                  "https://weather.example/update");
    EXPECT_EQ(upload::settings_problem(*upload::find_network("wu"), config), "");
    EXPECT_EQ(upload::settings_problem(*upload::find_network("cwop"), config), "");
    // The built-in placeholders leave Weather Underground and CWOP off.
    config_record defaults{};
    get_configuration_noting(&defaults, "/nonexistent", config_search::given_only, nullptr,
                             nullptr);
    for (const upload::network &net : upload::networks) {
        EXPECT_FALSE(upload::configured(net, defaults)) << net.name;
        EXPECT_EQ(upload::settings_problem(net, defaults), "") << net.name;
    }
}

// ---------------------------------------------------------------------------
// Failures that must stay bounded

// A TLS server of the openssl tool on 127.0.0.1 with a certificate for
// `name` signed by a CA of the test's own, answering every GET with 200.
class tls_server {
  public:
    tls_server(const temp_dir &dir, const std::string &san) {
        const std::string in = "cd '" + dir.path() + "' && ";
        const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string make =
            in + "openssl req -x509 " + key +
            " -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca" + " && openssl req " + key +
            " -keyout server.key -out server.csr -subj /CN=server" +
            " && printf 'subjectAltName=" + san + "' > san.ext" +
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial" +
            " -out server.pem -days 2 -extfile san.ext >/dev/null 2>&1";
        made_ = std::system(("(" + make + ") >/dev/null 2>&1").c_str()) == 0;
        if (!made_) return;
        ca = dir.file("ca.pem");
        {
            http_server probe(false);  // a free port, for the moment it takes
            port = probe.port();
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            const std::string accept = "127.0.0.1:" + std::to_string(port);
            ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert",
                     dir.file("server.pem").c_str(), "-key", dir.file("server.key").c_str(), "-www",
                     "-quiet", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        // Ready when it takes a connection.
        for (int i = 0; i < 200 && !ready(); ++i) ::usleep(20000);
    }
    ~tls_server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool made() const { return made_; }
    std::string ca;
    int port = 0;

  private:
    bool ready() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(port);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }
    bool made_ = false;
    pid_t pid_ = -1;
};

// Waits until the client has gone (or 5 s): a server that never answers.
void never_answer(int fd, const std::string &) {
    pollfd p{fd, POLLIN, 0};
    for (int i = 0; i < 100; ++i) {
        char byte;
        if (::poll(&p, 1, 50) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) return;
    }
}

// Sends a whole success a byte every 100 ms, while the client is there.
void trickle(int fd, const std::string &) {
    const std::string text =
        "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nsuccess";
    for (const char c : text) {
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
        ::usleep(100000);
    }
}

struct failure_case {
    const char *what;
    const char *network;
    loopback_server::responder answer;  // for the HTTP stand-in
    const char *tls_names;              // an HTTPS server with these names instead
    const char *reported;               // what the one report says
    double least_pause_seconds;         // between two attempts
    unix_time watched;                  // how long the service runs
};

// Each failure is bounded (no exchange outlasts its limit), reported once
// however often it repeats, and marks nothing delivered; a refused account
// is tried again only hourly.
TEST_F(UploadService, FailuresAreBoundedReportedOnceAndDeliverNothing) {
    const std::vector<failure_case> cases = {
        {"a wrong key (answer text)", "wu",
         http_server::answering(200, "INVALIDPASSWORDID|Password or key and/or id are incorrect"),
         nullptr, "Weather Underground refused the account", 3600, 2 * HOUR},
        {"a wrong key (401)", "windy", http_server::answering(401, "Unauthorized: invalid API key"),
         nullptr, "Windy refused the account", 3600, 2 * HOUR},
        {"an error text", "pwsweather", http_server::answering(400, "Error: bad dateutc"), nullptr,
         "PWSweather: HTTP 400: Error: bad dateutc", 30, 3 * HOUR},
        {"a reply a byte at a time", "wu", trickle, nullptr,
         "Weather Underground: Operation timed out", 30, 10 * MINUTE},
        {"no reply at all", "wow", never_answer, nullptr, "Met Office WOW: Operation timed out", 30,
         10 * MINUTE},
        {"a certificate for another name", "windy", nullptr, "DNS:elsewhere.invalid",
         "Windy: SSL: no alternative certificate subject name matches target host name", 30,
         10 * MINUTE},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const failure_case &c = cases[i];
        SCOPED_TRACE(c.what);
        place = dir.file(std::to_string(i));
        std::filesystem::create_directory(place);
        seed_minutes(T, 30);
        config_record config = only(configuration(), c.network);
        std::unique_ptr<tls_server> tls;
        temp_dir certificates;
        if (c.tls_names) {
            tls = std::make_unique<tls_server>(certificates, c.tls_names);
            ASSERT_TRUE(tls->made());
            std::snprintf(config.windy_url, sizeof config.windy_url, "https://127.0.0.1:%d/w",
                          tls->port);
            std::snprintf(config.upload_ca_file, sizeof config.upload_ca_file, "%s",
                          tls->ca.c_str());
        } else {
            web.answer_with(c.answer);
        }
        delivered_up_to(config, T - 10 * MINUTE);
        fake_time::set(static_cast<std::time_t>(T + 5));
        const std::size_t before = web.requests().size();
        ::testing::internal::CaptureStderr();
        double longest_turn = 0;
        {
            upload::service s(config, fast);
            while (fake_time::now() < static_cast<double>(T + c.watched)) {
                const auto began = std::chrono::steady_clock::now();
                const int wait_ms = s.turn();
                longest_turn =
                    std::max(longest_turn,
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - began)
                                 .count());
                fake_time::advance_seconds(std::max(wait_ms, 1) / 1000.0);
            }
        }
        const std::string reports = ::testing::internal::GetCapturedStderr();
        EXPECT_LT(longest_turn, static_cast<double>(fast.limits.total_ms) / 1000.0 + 0.5);
        std::size_t count = 0;
        for (std::size_t at = reports.find(std::string(upload::PROGRAM) + ": ");
             at != std::string::npos; at = reports.find(upload::PROGRAM, at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << reports;
        EXPECT_NE(reports.find(c.reported), std::string::npos) << reports;
        for (const char *secret : {"p@ss", "p%40ss", "ey.windy.key", "pws-key", "123456"})
            EXPECT_EQ(reports.find(secret), std::string::npos) << reports;
        if (!c.tls_names) {
            std::vector<seen_request> got = web.requests();
            got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(before));
            ASSERT_GE(got.size(), 2u);
            // An hour between attempts at a refused account; otherwise 30 s
            // doubling to 30 minutes, no further.
            for (std::size_t k = 1; k < got.size(); ++k) {
                const double pause =
                    c.least_pause_seconds >= 3600
                        ? c.least_pause_seconds
                        : std::min(
                              30.0 * static_cast<double>(1 << std::min<std::size_t>(k - 1, 10)),
                              1800.0);
                EXPECT_NEAR(got[k].at - got[k - 1].at, pause, 1.5) << k;
            }
        }
        upload::delivery_db db(upload::database_path(config), true);
        const upload::delivery d = db.get(c.network);
        EXPECT_EQ(d.delivered, T - 10 * MINUTE);
        EXPECT_FALSE(d.last_error.empty());
    }
}

// The same HTTPS server with a certificate for the address asked for is
// taken: the failure above is the host name's alone.
TEST_F(UploadService, AnHttpsServerWithTheRightNameIsDeliveredTo) {
    seed_minutes(T, 3);
    temp_dir certificates;
    tls_server tls(certificates, "IP:127.0.0.1");
    ASSERT_TRUE(tls.made());
    config_record config = only(configuration(), "windy");
    std::snprintf(config.windy_url, sizeof config.windy_url, "https://127.0.0.1:%d/w", tls.port);
    std::snprintf(config.upload_ca_file, sizeof config.upload_ca_file, "%s", tls.ca.c_str());
    fake_time::set(static_cast<std::time_t>(T + 5));
    EXPECT_EQ(run_once(config), 0);
    upload::delivery_db db(upload::database_path(config), true);
    EXPECT_EQ(db.get("windy").delivered, T);
}

// ---------------------------------------------------------------------------
// Kills and dry runs

// nimbulog-upload killed at random moments of a backlog and started again:
// every row reaches every network, in order, and a row comes twice only
// for a kill between a network's answer and its record: at most one row
// per kill.
TEST_F(UploadService, KillsDuringABacklogLoseNoRowAndRepeatAtMostOneEach) {
    constexpr int ROWS = 40;
    seed_minutes(T, ROWS);
    // A server that never takes the fake clock's lock, which a child
    // forked at that moment would find held for ever.
    http_server quiet(false);
    quiet.answer_with(http_server::answering(200, "success"));
    config_record config = configuration();
    const std::string base = "http://127.0.0.1:" + std::to_string(quiet.port());
    std::snprintf(config.weather_underground_url, sizeof config.weather_underground_url, "%s/wu",
                  base.c_str());
    std::snprintf(config.pwsweather_url, sizeof config.pwsweather_url, "%s/pws", base.c_str());
    std::snprintf(config.wow_url, sizeof config.wow_url, "%s/wow", base.c_str());
    config.windy_api_key[0] = '\0';
    config.citizen_weather_id[0] = '\0';
    delivered_up_to(config, T - ROWS * MINUTE);
    fake_time::set(static_cast<std::time_t>(T + 5));

    const auto start_child = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) _exit(run_once(config));
        return pid;
    };
    std::mt19937 random(24);
    std::uniform_int_distribution<int> moment_us(500, 30000);
    int kills = 0;
    for (int round = 0; round < 10; ++round) {
        const pid_t pid = start_child();
        ASSERT_GT(pid, 0);
        ::usleep(static_cast<useconds_t>(moment_us(random)));
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ++kills;
        }
    }
    int status = 0;
    const pid_t last = start_child();
    ::waitpid(last, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::vector<unix_time> expected;
    for (int i = ROWS - 1; i >= 0; --i) expected.push_back(T - i * MINUTE);
    std::size_t repeated = 0;
    for (const auto &[name, prefix] : std::vector<std::pair<const char *, std::string>>{
             {"wu", "/wu?"}, {"pwsweather", "/pws?"}, {"wow", "/wow?"}}) {
        SCOPED_TRACE(name);
        std::vector<seen_request> got;
        for (const seen_request &r : quiet.requests())
            if (r.text.rfind(prefix, 0) == 0) got.push_back(r);
        const std::vector<unix_time> times = row_times(got, name);
        ASSERT_TRUE(std::is_sorted(times.begin(), times.end()));
        const std::set<unix_time> distinct(times.begin(), times.end());
        EXPECT_EQ(std::vector<unix_time>(distinct.begin(), distinct.end()), expected);
        repeated += times.size() - distinct.size();
    }
    EXPECT_LE(repeated, static_cast<std::size_t>(kills));
    EXPECT_GT(kills, 0);
}

// --once --dry-run prints each request it would make, secrets masked, and
// sends and records nothing.
TEST_F(UploadService, ADryRunPrintsEachRequestMaskedAndSendsNothing) {
    // The program runs on the real clock.
    const unix_time now = ::time(nullptr) / MINUTE * MINUTE;
    seed_minutes(now, 10);
    config_record config = configuration();
    delivered_up_to(config, now - 10 * MINUTE);
    const program_result run = run_program(
        {built_program("nimbulog-upload"), "-c", place + "/nimbulog.conf", "--once", "--dry-run"});
    EXPECT_EQ(run.status, 0) << run.err;
    for (const char *secret : {"p@ss", "p%40ss", "ey.windy.key", "pws-key", "123456"})
        EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
    for (const char *line : {"wu: http://127.0.0.1", "&PASSWORD=****&",
                             "pwsweather: ", "wow: ", "siteAuthenticationKey=****&",
                             "windy: ", "/windy/****?", "cwop: CW1237>APRS"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << " in\n" << run.out;
    // Each of the ten rows for the networks that take every row.
    std::size_t wu_lines = 0;
    for (std::size_t at = run.out.find("\nwu: "); at != std::string::npos;
         at = run.out.find("\nwu: ", at + 1))
        ++wu_lines;
    EXPECT_EQ(wu_lines + (run.out.rfind("wu: ", 0) == 0 ? 1 : 0), 10u) << run.out;
    EXPECT_TRUE(web.requests().empty());
    EXPECT_TRUE(aprs.requests().empty());
    upload::delivery_db db(upload::database_path(config), true);
    EXPECT_EQ(db.get("wu").delivered, now - 10 * MINUTE);
}

// ---------------------------------------------------------------------------
// The figures

// What was delivered, what is pending and the last error, as nimbulog-ctl,
// the web API, the metrics and the MQTT messages show them.
TEST_F(UploadService, TheFiguresShowDeliveredPendingAndTheLastError) {
    const unix_time now = ::time(nullptr) / MINUTE * MINUTE;  // nimbulog-ctl's clock
    seed_minutes(now, 30);
    config_record config = only(configuration(), "wu");
    config.citizen_weather_id[0] = 'K';  // CWOP on too
    {
        upload::delivery_db db(upload::database_path(config), false);
        db.delivered("wu", now - 5 * MINUTE, now - 4 * MINUTE);
        db.failed("wu", "HTTP 500: internal trouble", now - 2 * MINUTE);
        db.delivered("cwop", now - 10 * MINUTE, now - 9 * MINUTE);
    }
    fake_time::set(static_cast<std::time_t>(now + 30));
    archive::reader source(archive_path());
    const std::vector<upload::network_status> figures = upload::read_status(config, source, now);
    ASSERT_EQ(figures.size(), 2u);
    EXPECT_STREQ(figures[0].net->name, "wu");
    EXPECT_EQ(figures[0].pending, 5);
    EXPECT_EQ(figures[0].record.last_error, "HTTP 500: internal trouble");
    EXPECT_STREQ(figures[1].net->name, "cwop");
    EXPECT_EQ(figures[1].pending, 1);  // only the newest row is ever sent

    // The web API and the metrics.
    web::detail::site site(config, "nimbulog-web");
    const web::detail::json current = web::detail::current_json(site);
    ASSERT_TRUE(current.contains("upload")) << current.dump();
    EXPECT_EQ(current["upload"]["wu"]["pending"], 5);
    EXPECT_EQ(current["upload"]["wu"]["delivered"], timekeeping::format_utc(now - 5 * MINUTE));
    EXPECT_EQ(current["upload"]["wu"]["last_error"], "HTTP 500: internal trouble");
    EXPECT_EQ(current["upload"]["cwop"]["last_error"], nullptr);
    const std::string metrics = web::detail::metrics_text(site);
    for (const std::string &line : std::vector<std::string>{
             "nimbulog_upload_pending_rows{network=\"wu\"} 5\n",
             "nimbulog_upload_pending_rows{network=\"cwop\"} 1\n",
             "nimbulog_upload_lag_seconds{network=\"wu\"} 330\n",
             "nimbulog_upload_last_success_timestamp_seconds{network=\"wu\"} " +
                 std::to_string(now - 4 * MINUTE) + "\n",
             "nimbulog_upload_last_error_timestamp_seconds{network=\"wu\"} " +
                 std::to_string(now - 2 * MINUTE) + "\n",
             std::string("# TYPE nimbulog_upload_pending_rows gauge\n")})
        EXPECT_NE(metrics.find(line), std::string::npos) << line << " in\n" << metrics;

    // MQTT: the figures and a pending and a last-success sensor per network.
    const std::optional<mqtt::message> m = mqtt::upload_message(config, source, now);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic, std::string(config.mqtt_topic) + "/upload");
    const nlohmann::json state = nlohmann::json::parse(m->payload);
    EXPECT_EQ(state["wu"]["pending"], 5);
    EXPECT_EQ(state["wu"]["last_success"], timekeeping::format_utc(now - 4 * MINUTE));
    const std::vector<mqtt::message> sensors = mqtt::upload_discovery_messages(config);
    ASSERT_EQ(sensors.size(), 4u);
    const nlohmann::json pending = nlohmann::json::parse(sensors[0].payload);
    EXPECT_EQ(pending["value_template"], "{{ value_json.wu.pending }}");
    EXPECT_EQ(pending["state_topic"], m->topic);
    EXPECT_EQ(nlohmann::json::parse(sensors[1].payload)["device_class"], "timestamp");

    // nimbulog-ctl upload status, as text and as JSON (its configuration
    // file turns every network on).
    const std::string file = place + "/nimbulog.conf";
    const program_result text =
        run_program({built_program("nimbulog-ctl"), "-c", file, "upload", "status"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(
        text.out.find("wu (Weather Underground): delivered up to " +
                      timekeeping::format_local_minute(now - 5 * MINUTE) + ", 5 rows pending"),
        std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("last error " + timekeeping::format_local_minute(now - 2 * MINUTE) +
                            ": HTTP 500: internal trouble"),
              std::string::npos)
        << text.out;
    const program_result as_json =
        run_program({built_program("nimbulog-ctl"), "-c", file, "upload", "status", "--json"});
    EXPECT_EQ(as_json.status, 0) << as_json.err;
    const nlohmann::json parsed = nlohmann::json::parse(as_json.out);
    bool found = false;
    for (const nlohmann::json &n : parsed["networks"])
        if (n["network"] == "wu") {
            found = true;
            EXPECT_EQ(n["pending"], 5);
            EXPECT_EQ(n["last_error"], "HTTP 500: internal trouble");
        }
    EXPECT_TRUE(found) << as_json.out;
}

// nimbulog-ctl upload status --json whole: one line, the networks in their
// order, and a service's answer from outside escaped as JSON (quote,
// backslash, control characters as \u00XX, UTF-8 as it is, bytes that are
// not UTF-8 as U+FFFD).
TEST_F(UploadService, StatusAsJsonIsOneLineWithTheServicesAnswerEscaped) {
    seed_minutes(T, 3);
    {
        upload::delivery_db db(upload::database_path(configuration()), false);
        db.delivered("wu", T, T + 5);
        db.failed("wu", "HTTP 400: \"bad\" \\ key\nsee\thelp\x01 \xc3\xa9t\xe9 \xff", T + 65);
    }
    const program_result r = run_program({built_program("nimbulog-ctl"), "-c",
                                          place + "/nimbulog.conf", "upload", "status", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string never =
        "\"delivered\": null, \"delivered_at\": null, \"pending\": 1, "
        "\"last_error\": null, \"last_error_at\": null}";
    EXPECT_EQ(
        r.out,
        "{\"networks\": [{\"network\": \"wu\", \"title\": \"Weather Underground\", "
        "\"delivered\": \"2026-03-01T12:34:00Z\", \"delivered_at\": \"2026-03-01T12:34:05Z\", "
        "\"pending\": 0, \"last_error\": \"HTTP 400: \\\"bad\\\" \\\\ "
        "key\\u000asee\\u0009help\\u0001 \xc3\xa9t\xef\xbf\xbd \xef\xbf\xbd\", "
        "\"last_error_at\": \"2026-03-01T12:35:05Z\"}, "
        "{\"network\": \"pwsweather\", \"title\": \"PWSweather\", " +
            never + ", " + "{\"network\": \"wow\", \"title\": \"Met Office WOW\", " + never + ", " +
            "{\"network\": \"windy\", \"title\": \"Windy\", " + never + ", " +
            "{\"network\": \"cwop\", \"title\": \"CWOP\", " + never + "]}\n");
}

// ---------------------------------------------------------------------------
// Following the archive

// The program watches the archive's log: a row the logger commits goes out
// at once, not at the next of once-a-second looks (half a second late on
// the median).
TEST_F(UploadService, ANewRowIsSentAsSoonAsTheArchiveHasIt) {
    http_server quiet(false);
    quiet.answer_with(http_server::answering(200, "success"));
    // The program runs on the real clock: rows of now.
    const auto real_now = [] { return static_cast<unix_time>(std::time(nullptr)); };
    unix_time t = real_now() - MINUTE;
    seed({weather_row(t)});
    const config_record all = configuration();
    delivered_up_to(only(all, "wu"), t);
    const std::string conf = place + "/wu.conf";
    std::ofstream(conf) << "ARCHIVE_DATABASE " << archive_path()
                        << "\nWEATHER_UNDERGROUND_ID KX1\nWEATHER_UNDERGROUND_PASSWORD pw\n"
                        << "WEATHER_UNDERGROUND_URL http://127.0.0.1:" << quiet.port() << "/wu\n";
    child_process program({built_program("nimbulog-upload"), "-c", conf});
    ASSERT_TRUE(program.wait_for_error("sending ")) << program.err();

    archive::writer logger(archive_path());
    std::vector<double> delays;
    for (int i = 0; i < 3; ++i) {
        // A second apart at least: the rate a network is sent at.
        ::usleep(1100 * 1000);
        t = std::max(t + 1, real_now());
        const std::size_t before = quiet.requests().size();
        logger.store(weather_row(t));
        const auto stored = std::chrono::steady_clock::now();
        while (quiet.requests().size() == before &&
               std::chrono::steady_clock::now() - stored < std::chrono::seconds(3))
            ::usleep(2000);
        ASSERT_GT(quiet.requests().size(), before) << "row " << i << " not sent\n" << program.err();
        delays.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stored)
                .count());
    }
    std::sort(delays.begin(), delays.end());
    // Within 50 ms on an idle machine; the bound leaves room for the
    // sanitizers on a busy one, and is still well under a look a second.
    EXPECT_LT(delays[delays.size() / 2], 200.0) << "slowest " << delays.back() << " ms";
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.err();
}

// The readers of the delivery database (nimbulog-web, nimbulog-mqtt,
// nimbulog-ctl) are other users than the service, in its group: they can
// read its directory but make nothing in it.  SQLite reads a database in
// write-ahead-log mode only beside its -wal and -shm files, so the service
// leaves them when it ends, and such a reader still has the figures.
TEST_F(UploadService, TheFiguresReadWhereNothingCanBeWrittenAfterTheServiceEnds) {
    const config_record config = only(configuration(), "wu");
    const std::string path = upload::database_path(config);
    {
        upload::delivery_db db(path, false);
        db.delivered("wu", T, T + MINUTE);
    }
    for (const char *suffix : {"-wal", "-shm"})
        EXPECT_TRUE(std::filesystem::exists(path + suffix)) << path << suffix;

    const int status = status_of_reader_in(place, [&path] {
        try {
            upload::delivery_db db(path, true);
            return db.get("wu").delivered == T ? 0 : 1;
        } catch (const upload::error &e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 2;
        }
    });
    if (status < 0) GTEST_SKIP() << "no user nobody to read as";
    EXPECT_EQ(status, 0) << "0: read, 1: another row, 2: cannot read (above)";
}

}  // namespace
