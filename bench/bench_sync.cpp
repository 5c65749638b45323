// nimbulog-sync sending a backlog of a year of minute rows (525,600) from
// the archive to a PostgreSQL server of its own on a Unix socket, with
// fsync and synchronous commits on as a real server has them; beside it,
// the reference: psql's COPY of the same rows into a table of the same
// layout (the goal: the sync within 1.5 times its time).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "sync/sync.h"
#include "sync/tests/pg_server.h"

namespace {

constexpr std::size_t YEAR_OF_MINUTES = 525600;
constexpr archive::unix_time FIRST_ROW = 1735689600;  // 2025-01-01 00:00 UTC

// The server, and an archive of a year in a directory of its own, made
// once for every run.
struct backlog {
    backlog() : server(true) {
        char pattern[] = "/tmp/nimbulog-bench-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        directory = pattern;
        const std::string archive = directory + "/archive.sdb";
        pgtest::add_archive_rows(archive, FIRST_ROW, YEAR_OF_MINUTES);
        const std::string file = directory + "/nimbulog.conf";
        std::ofstream(file) << "ARCHIVE_DATABASE " << archive << "\nPGSQL_CONNECT "
                            << server.connect_string() << "\nPGSQL_TABLE weather\n";
        if (get_configuration(&config, file.c_str()) != 0)
            throw std::runtime_error("cannot read " + file);
    }
    ~backlog() {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }

    pgtest::server server;
    std::string directory;
    config_record config{};
};

// A year's rows per iteration, as a rate.
void count_rows(benchmark::State &state) {
    const double rows =
        static_cast<double>(YEAR_OF_MINUTES) * static_cast<double>(state.iterations());
    state.counters["rows_per_second"] = benchmark::Counter(rows, benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<int64_t>(rows));
}

// One server and archive for both benchmarks.
backlog &shared() {
    static backlog year;
    return year;
}

void BM_SyncBacklogOfAYear(benchmark::State &state) {
    backlog &year = shared();
    const std::atomic<bool> stop{false};
    for (auto _ : state) {
        state.PauseTiming();
        year.server.query("DROP TABLE IF EXISTS weather");
        state.ResumeTiming();
        if (pgsync::run(year.config, pgsync::options{true}, stop) != 0) {
            state.SkipWithError("the sync failed");
            break;
        }
    }
    if (year.server.value("SELECT count(*) FROM weather") != std::to_string(YEAR_OF_MINUTES))
        state.SkipWithError("rows missing on the server");
    count_rows(state);
}
BENCHMARK(BM_SyncBacklogOfAYear)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

// The rows the sync sent, written out by psql and copied back by it into an
// empty table of the same layout and key.
void BM_PsqlCopyOfTheSameRows(benchmark::State &state) {
    backlog &year = shared();
    const std::atomic<bool> stop{false};
    if (pgsync::run(year.config, pgsync::options{true}, stop) != 0) {
        state.SkipWithError("the sync failed");
        return;
    }
    const std::string rows_file = year.directory + "/rows.copy";
    const std::string psql =
        pgtest::postgres_program("psql") + " -q \"" + year.server.connect_string() + "\" -c ";
    if (std::system((psql + "\"\\copy weather TO '" + rows_file + "'\"").c_str()) != 0) {
        state.SkipWithError("psql cannot write the rows");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        year.server.query("DROP TABLE IF EXISTS copied");
        year.server.query("CREATE TABLE copied (LIKE weather INCLUDING ALL)");
        state.ResumeTiming();
        if (std::system((psql + "\"\\copy copied FROM '" + rows_file + "'\"").c_str()) != 0) {
            state.SkipWithError("psql's copy failed");
            break;
        }
    }
    if (year.server.value("SELECT count(*) FROM copied") != std::to_string(YEAR_OF_MINUTES))
        state.SkipWithError("rows missing in the copy");
    count_rows(state);
}
BENCHMARK(BM_PsqlCopyOfTheSameRows)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
