// The archive failing under the logger: a read-only directory, a database
// held by another writer, a full disk.  In each the five files go on every
// cycle, the failure is reported once when it starts and once when it
// ends, and the rows of the cycles in between arrive when the database is
// back.
//
// The read-only directory and the full disk are a small tmpfs mounted in
// a mount namespace of the test process's own (nothing outside sees it,
// and it goes with the process); where that cannot be done the test is
// skipped, except that a read-only directory is made with its mode when
// the test does not run as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/logger.h"
#include "archive/archive.h"
#include "rw2300/output_files.h"
#include "tests/support/logger_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *small_tmpfs = "size=256k,mode=0755";

// A tmpfs at `dir` in a mount namespace of this process's own.
bool private_tmpfs(const std::string &dir) {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", dir.c_str(), "tmpfs", 0, small_tmpfs) == 0;
}

bool remount(const std::string &dir, bool read_only) {
    const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
    return mount(nullptr, dir.c_str(), nullptr, flags, small_tmpfs) == 0;
}

std::size_t lines_of(const std::string &text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class ArchiveFailureTest : public LoggerTest {
  protected:
    void SetUp() override {
        // Before the emulator's thread starts: a namespace is the process's.
        database_dir = work.file("db");
        fs::create_directory(database_dir);
        mounted = private_tmpfs(database_dir);
        LoggerTest::SetUp();
        std::snprintf(state.config.archive_database, sizeof state.config.archive_database, "%s",
                      database().c_str());
        // Readings the quality checks accept, so that the archive's are the
        // only messages.
        set_bytes(0x346, {0x37, 0x51});        // 21.37 C indoors
        set_bytes(0x3FB, {0x45});              // 45 %
        set_bytes(0x419, {0x87});              // 87 %
        set_bytes(0x5E2, {0x32, 0x01, 0x01});  // 1013.2 hPa
        set_bytes(0x5D8, {0x76, 0x98, 0x00});  // 987.6 hPa
    }
    void TearDown() override {
        LoggerTest::TearDown();
        if (mounted) umount2(database_dir.c_str(), MNT_DETACH);
        chmod(database_dir.c_str(), 0755);
    }

    std::string database() const { return database_dir + "/archive.sdb"; }

    // One cycle; the five files must be there, new, after it.
    void cycle() {
        for (const char *name : output_files::names) fs::remove(output.file(name));
        fake_time::on_clock_read([] { fake_time::advance_seconds(61); });
        wind_window(state);
        fake_time::on_clock_read(nullptr);
        sweep(state);
        write_outputs(state, output.path().c_str());
        store_cycle(state);
        for (const char *name : output_files::names)
            EXPECT_TRUE(fs::exists(output.file(name))) << name;
        times.push_back(state.raw_time);
    }

    // The archive's times, against the cycles'.
    void expect_every_cycle_stored() {
        std::vector<std::time_t> stored;
        for (const archive::row &r : archive::reader(database()).range(0, archive::LATEST))
            stored.push_back(static_cast<std::time_t>(r.date_time));
        EXPECT_EQ(stored, times);
    }

    temp_dir work;
    temp_dir output;
    std::string database_dir;
    bool mounted = false;
    std::vector<std::time_t> times;
};

TEST_F(ArchiveFailureTest, AReadOnlyDirectory) {
    if (mounted) {
        ASSERT_TRUE(remount(database_dir, true));
    } else if (geteuid() != 0) {
        ASSERT_EQ(chmod(database_dir.c_str(), 0555), 0);
    } else {
        GTEST_SKIP() << "no private tmpfs: " << std::strerror(errno);
    }
    ::testing::internal::CaptureStderr();
    start_archive(state);
    for (int i = 0; i < 3; ++i) cycle();
    const std::string during = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_of(during), 1u) << during;
    EXPECT_NE(during.find("cannot store rows (unable to open database file)"), std::string::npos)
        << during;
    EXPECT_FALSE(fs::exists(database()));

    if (mounted)
        ASSERT_TRUE(remount(database_dir, false));
    else
        ASSERT_EQ(chmod(database_dir.c_str(), 0755), 0);
    ::testing::internal::CaptureStderr();
    cycle();
    cycle();
    const std::string after = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(after,
              "nimbulog: archive " + database() + ": storing rows again; 4 waiting rows stored\n");
    expect_every_cycle_stored();
}

TEST_F(ArchiveFailureTest, ADatabaseHeldByAnotherWriter) {
    start_archive(state);
    cycle();
    // Another program takes the write lock and keeps it for two cycles.
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(database().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ::testing::internal::CaptureStderr();
    cycle();
    cycle();
    const std::string during = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_of(during), 1u) << during;
    EXPECT_NE(during.find("cannot store rows (database is locked)"), std::string::npos) << during;
    EXPECT_EQ(archive::reader(database()).count(), 1);

    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ::testing::internal::CaptureStderr();
    cycle();
    cycle();
    const std::string after = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(after,
              "nimbulog: archive " + database() + ": storing rows again; 3 waiting rows stored\n");
    expect_every_cycle_stored();
}

TEST_F(ArchiveFailureTest, AFullDisk) {
    if (!mounted) GTEST_SKIP() << "no private tmpfs: " << std::strerror(errno);
    start_archive(state);
    cycle();
    // Fill what is left of the file system.
    const std::string filler = database_dir + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) cycle();
    const std::string during = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_of(during), 1u) << during;
    EXPECT_NE(during.find("cannot store rows (database or disk is full)"), std::string::npos)
        << during;

    fs::remove(filler);
    ::testing::internal::CaptureStderr();
    cycle();
    const std::string after = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(after,
              "nimbulog: archive " + database() + ": storing rows again; 4 waiting rows stored\n");
    expect_every_cycle_stored();
}

}  // namespace
