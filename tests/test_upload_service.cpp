// nimbulog-upload against local stand-ins of the networks: the exact
// requests, an outage and its backfill on the fake clock, the failures
// that must stay bounded, and kills in the middle of a backlog.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "nimbulog/version.h"
#include "tests/support/archive_seed.h"
#include "tests/support/fake_time.h"
#include "tests/support/network_servers.h"
#include "tests/support/station_fixture.h"
#include "timekeeping/timekeeping.h"
#include "upload/upload.h"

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
        const volatile std::sig_atomic_t stop = 0;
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
        fast.limits.connect_ms = 500;
        fast.limits.total_ms = 800;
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

    // Each outage reported once when it began and once when it ended.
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

}  // namespace
