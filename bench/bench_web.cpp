// nimbulog-web on a year of minute rows (525,600), over HTTP on loopback:
// /api/series at 1,000 points per series for a year and the shorter spans
// the page shows, /api/current, /api/day, and the start (reading the hourly
// summary of the whole year), and the gzip encoder on the 24-hour answer.
//
// Counters:
//   server_ms   the server's own time per answer (its Server-Timing header);
//               the target for a year at 1,000 points is under 100 ms
//   bytes       the answer's size
//   ratio       the compressed size's share of the answer (the encoder)
// The iteration time adds the client's side and the loopback.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/http_fetch.h"
#include "tests/support/archive_seed.h"
#include "web/web.h"
#include "web/web_internal.h"

namespace {

constexpr archive::unix_time minute = 60;
constexpr archive::unix_time day = 86400;
constexpr archive::unix_time year_rows = 525600;
// The page's line charts.
constexpr const char *chart_fields = "outTemp,dewpoint,outHumidity,barometer,windSpeed,windGust";

// A year of minutes in a temporary archive, served on a free loopback port.
struct year_server {
    std::filesystem::path dir;
    config_record config{};
    std::unique_ptr<web::server> server;
    std::thread serving;
    std::unique_ptr<httplib::Client> client;
    archive::unix_time newest = 0;

    year_server() {
        char name[] = "/tmp/nimbulog-bench-web-XXXXXX";
        dir = mkdtemp(name);
        newest = std::time(nullptr) / minute * minute;
        std::vector<archive::row> rows;
        rows.reserve(year_rows);
        for (archive::unix_time i = year_rows - 1; i >= 0; --i)
            rows.push_back(weather_at(newest - i * minute));
        seed_archive((dir / "archive.sdb").string(), rows);
        get_configuration(&config, "/nonexistent");
        std::snprintf(config.archive_database, sizeof config.archive_database, "%s",
                      (dir / "archive.sdb").c_str());
        std::snprintf(config.web_address, sizeof config.web_address, "127.0.0.1");
        config.web_port = 0;
        server = std::make_unique<web::server>(config, "bench_web");
        const int port = server->bind();
        serving = std::thread([this] { server->run(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
    }
    ~year_server() {
        server->stop();
        serving.join();
        std::filesystem::remove_all(dir);
    }
    std::string span(archive::unix_time seconds) const {
        return "&from=" + iso_utc(newest - seconds) + "&to=" + iso_utc(newest);
    }
};

year_server &shared() {
    static year_server s;
    return s;
}

void fetch(benchmark::State &state, const std::string &path) {
    fetch_answers(state, *shared().client, path);
}

void BM_SeriesYear1000Points(benchmark::State &state) {
    fetch(state,
          std::string("/api/series?points=1000&fields=") + chart_fields + shared().span(365 * day));
}
BENCHMARK(BM_SeriesYear1000Points)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SeriesYearEveryColumn(benchmark::State &state) {
    fetch(state, "/api/series?points=1000" + shared().span(365 * day));
}
BENCHMARK(BM_SeriesYearEveryColumn)->Unit(benchmark::kMillisecond)->UseRealTime();

// The spans the page switches to, read from the rows themselves.
void BM_SeriesSpan(benchmark::State &state) {
    fetch(state, std::string("/api/series?points=1000&fields=") + chart_fields +
                     shared().span(state.range(0) * day));
}
BENCHMARK(BM_SeriesSpan)->Arg(1)->Arg(7)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// The encoder alone on the page's 24-hour series (about 120 kB): what a
// new question costs a browser beyond the plain answer.
void BM_GzipSeries24Hours(benchmark::State &state) {
    httplib::Result r = shared().client->Get(std::string("/api/series?points=1000&fields=") +
                                             chart_fields + shared().span(day));
    if (!r || r->status != 200) {
        state.SkipWithError("request failed");
        return;
    }
    std::size_t packed = 0;
    for (auto _ : state) packed = web::detail::gzip(r->body).size();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r->body.size()));
    state.counters["bytes"] = static_cast<double>(r->body.size());
    state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(r->body.size());
}
BENCHMARK(BM_GzipSeries24Hours)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Current(benchmark::State &state) { fetch(state, "/api/current"); }
BENCHMARK(BM_Current)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Day(benchmark::State &state) { fetch(state, "/api/day"); }
BENCHMARK(BM_Day)->Unit(benchmark::kMillisecond)->UseRealTime();

// A start: binding and reading the hourly summary of the year.
void BM_StartOnAYear(benchmark::State &state) {
    year_server &s = shared();
    for (auto _ : state) {
        web::server fresh(s.config, "bench_web");
        fresh.bind();
    }
}
BENCHMARK(BM_StartOnAYear)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
