// Records and climate summaries from nimbulog-web on ten years of minute
// rows (5,260,320), over HTTP on loopback: /api/records (every period up to
// all time), /api/climate for a year and a month, the year's text report,
// and the start (reading the hourly and per-day summaries of ten years).
//
// Counters:
//   server_ms   the server's own time per answer (its Server-Timing header);
//               the targets are under 20 ms for the records and under 50 ms
//               for a year's summary
//   bytes       the answer's size
//   rss_mb      this process's resident memory with the summaries read
//
// NIMBULOG_BENCH_ARCHIVE names an archive to use (seeded there when it does
// not exist yet, and kept), so a second run skips the seeding.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/http_fetch.h"
#include "tests/support/archive_seed.h"
#include "web/web.h"

namespace {

constexpr archive::unix_time minute = 60;
constexpr std::size_t ten_years_rows = 3653 * 1440;

double resident_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

struct decade_server {
    std::filesystem::path dir;
    std::string path;
    config_record config{};
    std::unique_ptr<web::server> server;
    std::thread serving;
    std::unique_ptr<httplib::Client> client;
    archive::unix_time newest = 0;
    double rss_mb = 0;

    decade_server() {
        if (const char *kept = std::getenv("NIMBULOG_BENCH_ARCHIVE")) {
            path = kept;
        } else {
            char name[] = "/tmp/nimbulog-bench-climate-XXXXXX";
            dir = mkdtemp(name);
            path = (dir / "archive.sdb").string();
        }
        newest = std::time(nullptr) / minute * minute;
        if (!std::filesystem::exists(path)) {
            const archive::unix_time first = newest - (ten_years_rows - 1) * minute;
            seed_archive(path, ten_years_rows,
                         [&](std::size_t i) { return weather_at(first + i * minute); });
        }
        get_configuration(&config, "/nonexistent");
        std::snprintf(config.archive_database, sizeof config.archive_database, "%s", path.c_str());
        std::snprintf(config.web_address, sizeof config.web_address, "127.0.0.1");
        config.web_port = 0;
        server = std::make_unique<web::server>(config, "bench_climate");
        const int port = server->bind();
        serving = std::thread([this] { server->run(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        rss_mb = resident_mb();
    }
    ~decade_server() {
        server->stop();
        serving.join();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    int year() const {
        const std::time_t t = static_cast<std::time_t>(newest);
        std::tm fields{};
        localtime_r(&t, &fields);
        return fields.tm_year + 1900;
    }
};

decade_server &shared() {
    static decade_server s;
    return s;
}

void fetch(benchmark::State &state, const std::string &path) {
    fetch_answers(state, *shared().client, path);
    state.counters["rss_mb"] = shared().rss_mb;
}

void BM_RecordsAllTime(benchmark::State &state) { fetch(state, "/api/records"); }
BENCHMARK(BM_RecordsAllTime)->Unit(benchmark::kMillisecond)->UseRealTime();

// Last year: a whole one.
void BM_ClimateYear(benchmark::State &state) {
    fetch(state, "/api/climate?year=" + std::to_string(shared().year() - 1));
}
BENCHMARK(BM_ClimateYear)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClimateYearText(benchmark::State &state) {
    fetch(state, "/reports/" + std::to_string(shared().year() - 1) + ".txt");
}
BENCHMARK(BM_ClimateYearText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClimateMonth(benchmark::State &state) {
    fetch(state, "/api/climate?month=" + std::to_string(shared().year() - 1) + "-07");
}
BENCHMARK(BM_ClimateMonth)->Unit(benchmark::kMillisecond)->UseRealTime();

// A start: binding and reading the hourly and per-day summaries of ten
// years.
void BM_StartOnTenYears(benchmark::State &state) {
    decade_server &s = shared();
    for (auto _ : state) {
        web::server fresh(s.config, "bench_climate");
        fresh.bind();
    }
}
BENCHMARK(BM_StartOnTenYears)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
