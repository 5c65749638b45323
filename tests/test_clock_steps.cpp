// The logger's cycle while the host's clock is set back (on the fake clock:
// its wall clock steps, its monotonic clock runs on): every wind window
// still lasts 60 seconds, the rows the archive passes over are reported
// once when that starts and once, with their count, when it ends, and no
// row is stored out of order.  A clock that was never set holds the
// archive until it is.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/logger.h"
#include "archive/archive.h"
#include "linux2300/platform_time.h"
#include "tests/support/logger_fixture.h"

namespace {

using archive::row;
using archive::unix_time;

// Each clock read moves both clocks on 20 s, so a window takes three
// samples and a cycle 80 s.
constexpr double seconds_per_read = 20;

std::size_t occurrences(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class ClockStepTest : public LoggerTest, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        LoggerTest::SetUp();
        std::snprintf(config.archive_database, sizeof config.archive_database, "%s",
                      path().c_str());
        std::snprintf(config.output_directory, sizeof config.output_directory, "%s",
                      dir.path().c_str());
    }

    std::vector<row> stored() { return archive::reader(path()).range(0, archive::LATEST); }
    std::string path() const { return dir.file("archive.sdb"); }

    temp_dir dir;
};

TEST_P(ClockStepTest, CyclesComeOnTimeAndPassedOverRowsAreReportedOnce) {
    const int step = GetParam();
    const int cycles = step / 80 + 8;
    const int step_in_cycle = 4;
    int reads = 0, cycle = 0;
    fake_time::on_clock_read([&] {
        fake_time::advance_seconds(seconds_per_read);
        // Set back in the middle of a window: at its second sample.
        if (cycle == step_in_cycle && ++reads == 2) fake_time::step_wall_clock(-step);
    });
    ::testing::internal::CaptureStderr();
    start_archive();
    std::vector<unix_time> row_times;
    for (cycle = 0; cycle < cycles; ++cycle) {
        const std::int64_t started = platform::monotonic_ms();
        run_cycle();
        // The window and the sweep: 60 s and one read more, however the
        // wall clock moved.
        EXPECT_EQ(platform::monotonic_ms() - started, 80000) << cycle;
        row_times.push_back(raw_time);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();

    // The rows not newer than the newest one stored before them.
    std::vector<unix_time> kept;
    std::size_t passed = 0;
    for (unix_time t : row_times) {
        if (!kept.empty() && t <= kept.back())
            ++passed;
        else
            kept.push_back(t);
    }
    ASSERT_GT(passed, static_cast<std::size_t>(step / 80 - 1));
    std::vector<unix_time> times;
    for (const row &r : stored()) times.push_back(r.date_time);
    EXPECT_EQ(times, kept) << "every row in order, none out of it";
    EXPECT_EQ(occurrences(err, "passing over rows not newer than its newest row"), 1u) << err;
    EXPECT_EQ(occurrences(err, "storing rows again from the row of"), 1u) << err;
    EXPECT_NE(err.find("; " + std::to_string(passed) + " rows passed over\n"), std::string::npos)
        << err;
}

INSTANTIATE_TEST_SUITE_P(SetBack, ClockStepTest, ::testing::Values(1800, 3600),
                         [](const auto &param_info) {
                             return std::to_string(param_info.param / 60) + "Minutes";
                         });

TEST_F(ClockStepTest, AnUnsetClockHoldsTheArchiveNotTheFiles) {
    // A board without a real-time clock starts at 1970; time
    // synchronisation sets the clock during the third cycle.
    fake_time::set(60);
    int cycle = 0;
    const unix_time synchronised = 1766400000;
    fake_time::on_clock_read([&] {
        fake_time::advance_seconds(seconds_per_read);
        if (cycle == 2 && fake_time::now() < synchronised) fake_time::set(synchronised);
    });
    ::testing::internal::CaptureStderr();
    start_archive();
    for (cycle = 0; cycle < 4; ++cycle) {
        run_cycle();
        EXPECT_TRUE(std::filesystem::exists(dir.file("wind.dat"))) << cycle;
        if (cycle < 2) EXPECT_FALSE(std::filesystem::exists(path())) << "no row at 1970";
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(err, "the host's clock reads 1970-01-01"), 1u) << err;
    EXPECT_EQ(occurrences(err, "the host's clock is set"), 1u) << err;
    const std::vector<row> rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_GT(rows.front().date_time, synchronised);
}

}  // namespace
