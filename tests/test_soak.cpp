// A month in the test's time: 43,200 cycles (30 days of minutes) of the
// logger against the emulator on the fake clock, with the archive on,
// nimbulog-web following it (its current conditions and series, which
// bring its summaries up to date, asked every simulated hour) and
// nimbulog-mqtt publishing its rows to a real mosquitto broker.  At the end
// each process holds the resident memory (within 1 MiB) and the open
// descriptors it held after the first day, the archive passes SQLite's
// integrity check with exactly one row per cycle, and the bytes the archive
// and the five files wrote per simulated day are recorded apart.
//
// NIMBULOG_SOAK_DAYS shortens (or lengthens) the month for a trial run.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/logger.h"
#include "tests/support/golden.h"
#include "tests/support/logger_fixture.h"
#include "tests/support/mosquitto_broker.h"

namespace {

// Under AddressSanitizer resident memory is the sanitizer allocator's
// (freed blocks held back, shadow memory, caches per thread), not the
// program's: scripts/soak runs this test in a build without sanitizers,
// and a sanitizer build checks everything but memory.
constexpr bool memory_is_the_programs = !NIMBULOG_SANITIZED;

constexpr int cycles_per_day = 24 * 60;
constexpr int month_days = 30;
constexpr long long mib = 1024 * 1024;
constexpr archive::unix_time start_time = 1767225600;  // 2026-01-01T00:00:00Z

int soak_days() {
    const char *days = std::getenv("NIMBULOG_SOAK_DAYS");
    return days && std::atoi(days) > 0 ? std::atoi(days) : month_days;
}

// A field of /proc/PID/status ("VmRSS") in kB, or of /proc/PID/io.
long long proc_field(const std::string &file, const std::string &key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
    return -1;
}

// Resident memory in bytes and open descriptors of a process.
struct footprint {
    long long resident;
    int descriptors;
};

footprint footprint_of(const std::string &pid) {
    footprint f{proc_field("/proc/" + pid + "/status", "VmRSS") * 1024, 0};
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
        (void)entry;
        ++f.descriptors;
    }
    return f;
}

// Bytes this thread has written: passed to write() and sent towards the
// storage (less what was cancelled by removing a file before it reached
// the disk).
struct written {
    long long logical = 0;
    long long storage = 0;
};

written written_by_this_thread() {
    const std::string io = "/proc/thread-self/io";
    return {proc_field(io, "wchar"),
            proc_field(io, "write_bytes") - proc_field(io, "cancelled_write_bytes")};
}

void add_since(written &sum, const written &before) {
    const written now = written_by_this_thread();
    sum.logical += now.logical - before.logical;
    sum.storage += now.storage - before.storage;
}

std::string integrity_of(const std::string &path) {
    sqlite3 *db = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *check = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
            sqlite3_step(check) == SQLITE_ROW)
            result = reinterpret_cast<const char *>(sqlite3_column_text(check, 0));
        sqlite3_finalize(check);
    }
    sqlite3_close(db);
    return result;
}

class SoakTest : public LoggerTest {
  protected:
    void SetUp() override {
        LoggerTest::SetUp();
        ASSERT_TRUE(load_station_seed(station)) << "no station seed";
    }

    // One cycle of the logger's steps, the clock standing at `start` for the
    // window's first read and a minute later from the next read on.
    void cycle(archive::unix_time start) {
        fake_time::set(start);
        reads_in_cycle_ = 0;
        wind_window(state);
        sweep(state);
        const written before_files = written_by_this_thread();
        write_outputs(state, state.config.output_directory);
        add_since(files_, before_files);
        const written before_archive = written_by_this_thread();
        store_cycle(state);
        add_since(archive_, before_archive);
        // The emulator's record of the exchange and the fake clock's of the
        // sleeps would grow for a month.
        station.clear_log();
        fake_time::clear_sleeps();
    }

    void follow_the_clock(const archive::unix_time &cycle_start) {
        fake_time::on_clock_read([this, &cycle_start] {
            if (reads_in_cycle_++ >= 1) fake_time::set(cycle_start + WINDOW_SECONDS);
        });
    }

    int reads_in_cycle_ = 0;
    written files_, archive_;
};

TEST_F(SoakTest, AMonthOfCyclesKeepsMemoryDescriptorsAndOneRowPerCycle) {
    const int days = soak_days();
    temp_dir dir;
    const std::string out = dir.file("out");
    std::filesystem::create_directory(out);
    const std::string database = dir.file("archive.sdb");
    std::snprintf(state.config.output_directory, sizeof state.config.output_directory, "%s",
                  out.c_str());
    std::snprintf(state.config.archive_database, sizeof state.config.archive_database, "%s",
                  database.c_str());

    archive::unix_time cycle_start = start_time;
    fake_time::set(cycle_start);
    start_archive(state);
    const std::int64_t imported = archive::reader(database).count();

    // A month of publishing would fill the collected log of the broker.
    test_broker broker("allow_anonymous true\n", LOG_NOTICES);
    const int web_port = free_port();
    dir.write("companions.conf",
              "ARCHIVE_DATABASE " + database + "\nWEB_ADDRESS 127.0.0.1\nWEB_PORT " +
                  std::to_string(web_port) + "\nMQTT_HOST 127.0.0.1\nMQTT_PORT " +
                  std::to_string(broker.port()) + "\n");
    child_process web({built_program("nimbulog-web"), "-c", dir.file("companions.conf")});
    child_process mqtt({built_program("nimbulog-mqtt"), "-c", dir.file("companions.conf")});
    ASSERT_TRUE(web.wait_for_error("serving")) << web.err();
    ASSERT_TRUE(mqtt.wait_for_error("connected to")) << mqtt.err();
    httplib::Client client("127.0.0.1", web_port);

    follow_the_clock(cycle_start);
    footprint logger_day1{}, web_day1{}, mqtt_day1{};
    std::ostringstream daily;  // resident kB of each at the end of each day
    for (int day = 1; day <= days; ++day) {
        for (int minute = 0; minute < cycles_per_day; ++minute) {
            cycle(cycle_start);
            cycle_start += WINDOW_SECONDS;
            // The page asks every hour, on a connection of its own, so each
            // of the server's workers has served by the end of the first day;
            // its series bring the summaries up to date with the archive.
            if ((minute + 1) % 60 != 0) continue;
            for (const char *question : {"/api/current", "/api/series"}) {
                const httplib::Result answer = client.Get(question);
                ASSERT_TRUE(answer && answer->status == 200)
                    << "day " << day << ", " << question << ": " << web.err();
            }
        }
        const footprint logger_now = footprint_of("self");
        const footprint web_now = footprint_of(std::to_string(web.pid()));
        const footprint mqtt_now = footprint_of(std::to_string(mqtt.pid()));
        daily << " " << logger_now.resident / 1024 << "/" << web_now.resident / 1024 << "/"
              << mqtt_now.resident / 1024;
        if (day == 1) {
            logger_day1 = logger_now;
            web_day1 = web_now;
            mqtt_day1 = mqtt_now;
        }
    }
    fake_time::on_clock_read(nullptr);

    const footprint logger_end = footprint_of("self");
    const footprint web_end = footprint_of(std::to_string(web.pid()));
    const footprint mqtt_end = footprint_of(std::to_string(mqtt.pid()));
    struct {
        const char *name;
        footprint day1, end;
    } programs[] = {{"logger", logger_day1, logger_end},
                    {"nimbulog-web", web_day1, web_end},
                    {"nimbulog-mqtt", mqtt_day1, mqtt_end}};
    std::ostringstream figures;
    figures << "resident kB at each day's end, logger/nimbulog-web/nimbulog-mqtt:" << daily.str()
            << "\n";
    for (const auto &p : programs) {
        if (memory_is_the_programs) EXPECT_LE(p.end.resident - p.day1.resident, mib) << p.name;
        EXPECT_EQ(p.end.descriptors, p.day1.descriptors) << p.name;
        figures << p.name << ": resident " << p.day1.resident / 1024 << " kB after day 1, "
                << p.end.resident / 1024 << " kB at the end; descriptors " << p.day1.descriptors
                << ", " << p.end.descriptors << "\n";
    }
    EXPECT_EQ(integrity_of(database), "ok");
    EXPECT_EQ(archive::reader(database).count() - imported,
              static_cast<std::int64_t>(days) * cycles_per_day);
    EXPECT_EQ(mqtt.count_in_error("trying again"), 0) << mqtt.err();
    EXPECT_EQ(web.count_in_error("trying again"), 0) << web.err();

    figures << "per simulated day: archive " << archive_.logical / days << " bytes written, "
            << archive_.storage / days << " to storage; five files " << files_.logical / days
            << " bytes written, " << files_.storage / days << " to storage\n";
    if (!memory_is_the_programs) figures << "(a sanitizer build: resident memory not checked)\n";
    std::printf("%s", figures.str().c_str());
    RecordProperty("archive_bytes_per_day", std::to_string(archive_.logical / days));
    RecordProperty("archive_storage_bytes_per_day", std::to_string(archive_.storage / days));
    RecordProperty("files_bytes_per_day", std::to_string(files_.logical / days));
    RecordProperty("files_storage_bytes_per_day", std::to_string(files_.storage / days));
    EXPECT_EQ(web.stop(SIGTERM), 0) << web.err();
    EXPECT_EQ(mqtt.stop(SIGTERM), 0) << mqtt.err();
}

}  // namespace
