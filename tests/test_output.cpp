// The five output files, byte for byte: golden files for a seeded station,
// the number formats against the C library's own, and names that cannot be
// written or have something planted at them.
//
// After an intended change of the output, regenerate the golden files with
//   NIMBULOG_UPDATE_GOLDEN=1 <build>/tests/test_output --gtest_filter='*Golden*'
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/logger.h"
#include "tests/support/golden.h"
#include "tests/support/logger_fixture.h"
#include "tests/support/station_fixture.h"

namespace {

namespace fs = std::filesystem;

const std::array<std::string, 5> names{"indoor.dat", "outdoor.dat", "rain.dat", "wind.dat",
                                       "upload.dat"};


bool updating_golden() { return std::getenv("NIMBULOG_UPDATE_GOLDEN") != nullptr; }


std::string golden(const std::string &name) { return read_file(golden_dir() / name); }


std::vector<std::string> entries(const std::string &directory) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(directory)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> sorted_names() {
    std::vector<std::string> out(names.begin(), names.end());
    std::sort(out.begin(), out.end());
    return out;
}

class OutputTest : public LoggerTest {
protected:
    void SetUp() override {
        LoggerTest::SetUp();
        ASSERT_TRUE(load_station_seed(station)) << "no station seed";
    }

    // One cycle of one wind sample, the sweep and the files.
    void run_cycle() {
        fake_time::on_clock_read([] { fake_time::advance_seconds(WINDOW_SECONDS); });
        wind_window();
        sweep();
        write_outputs(out.path().c_str());
    }

    // Every file but `except` holds its golden content.
    void expect_golden(const std::string &except = "") {
        for (const std::string &name : names) {
            if (name == except) continue;
            EXPECT_EQ(out.read(name), golden(name)) << name;
        }
    }

    TempDir out;
};

TEST_F(OutputTest, GoldenFilesForASeededStation) {
    // Longer old content must not survive the rewrite.
    for (const std::string &name : names) out.write(name, std::string(5000, 'x'));
    const mode_t old_mask = umask(027);
    run_cycle();
    umask(old_mask);
    if (updating_golden()) {
        for (const std::string &name : names)
            std::ofstream(golden_dir() / name, std::ios::binary) << out.read(name);
        GTEST_SKIP() << "golden files rewritten in " << golden_dir();
    }
    expect_golden();
    for (const std::string &name : names) {
        struct stat st {};
        ASSERT_EQ(lstat(out.file(name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 0777, 0640u) << name << ": created 0666 under the umask";
    }
    EXPECT_EQ(entries(out.path()), sorted_names()) << "a temporary file was left behind";
}

TEST_F(OutputTest, FullStopWhateverTheLocale) {
    TempDir locales;
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
        // Compile a locale with a decimal comma where none is installed.
        run_program({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8",
                     locales.file("de_DE.UTF-8")});
        setenv("LOCPATH", locales.path().c_str(), 1);
        if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no locale with a comma";
    }
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    run_cycle();
    std::setlocale(LC_ALL, "C");
    expect_golden();
}

TEST_F(OutputTest, DirectoryAtANameSkipsThatFileOnly) {
    ASSERT_EQ(mkdir(out.file("rain.dat").c_str(), 0755), 0);
    run_cycle();
    expect_golden("rain.dat");
    EXPECT_TRUE(fs::is_directory(out.file("rain.dat")));
    EXPECT_TRUE(fs::is_empty(out.file("rain.dat")));
    EXPECT_EQ(entries(out.path()), sorted_names()) << "a temporary file was left behind";
}

TEST_F(OutputTest, LinksAtANameAreReplacedNeverFollowed) {
    TempDir elsewhere;
    elsewhere.write("precious", "keep me");
    ASSERT_EQ(symlink(elsewhere.file("precious").c_str(), out.file("wind.dat").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.file("absent").c_str(), out.file("indoor.dat").c_str()), 0);
    run_cycle();
    expect_golden();
    EXPECT_EQ(elsewhere.read("precious"), "keep me");
    EXPECT_FALSE(fs::exists(elsewhere.file("absent")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out.file("wind.dat"))));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out.file("indoor.dat"))));
}

TEST_F(OutputTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    for (const std::string &name : names) out.write(name, "old");
    // Every write to a file now fails (with the signal it would raise ignored).
    signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit no_room = old_limit;
    no_room.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &no_room), 0);
    run_cycle();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    for (const std::string &name : names) EXPECT_EQ(out.read(name), "old") << name;
    EXPECT_EQ(entries(out.path()), sorted_names()) << "a temporary file was left behind";
}

// ---------------------------------------------------------------------------
// Number formats

std::string printed(const char *format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

TEST(OutputFormatTest, NumbersPrintAsTheCLibraryPrintsThem) {
    // Halfway cases, negative zero, values next to a boundary at single
    // precision, and large values.
    const double values[] = {0.0,   -0.0,    0.05,   0.25,    0.5,        1.5,     2.5,
                             -2.5,  0.125,   0.375,  1.005,   12.345,     -7.45,   99.95,
                             -0.04, 1013.25, 5e-5,   1e7 + 0.5, 1.0 / 3,  16777217.0,
                             1e20,  -1234.56789, 123456789.125};
    TempDir out;
    for (double v : values) {
        t_in = t_out = rh_in = rh_out = r_p = a_p = r_1h = r_24h = r_total = v;
        avg_wind = max_wind = w_dir = all_wind = wind = v;
        wind_x = wind_y = static_cast<float>(v);
        write_outputs(out.path().c_str());

        const double x = wind_x, y = wind_y;
        const double f = static_cast<float>(v);
        EXPECT_EQ(out.read("indoor.dat"),
                  printed("Belso_homerseklet=%.1f\nBelso_paratartalom=%.f\n"
                          "Abszolut_legnyomas=%.4f\nRelativ_legnyomas=%.4f\n",
                          v, v, v, v))
            << v;
        EXPECT_EQ(out.read("outdoor.dat"),
                  printed("Kulso_homerseklet=%.1f\nRelativ_paratartalom=%.f\n", v, v))
            << v;
        EXPECT_EQ(out.read("rain.dat"),
                  printed("Csapadek_1h=%.2f\nCsapadek_24h=%.2f\nCsapadek_total=%.2f\n", v, v, v))
            << v;
        EXPECT_EQ(out.read("wind.dat"),
                  printed("Atlagos_szelero=%.f\nMax_szellokes=%.f\nAtlagos_szelirany=%.f\n"
                          "Meresek_szama=%.f\nXv,Yv=%.1f,%.1f\n",
                          v, v, v, v, x, y))
            << v;
        EXPECT_EQ(out.read("upload.dat"),
                  printed("&inhom=%.1f&inrh=%.f&p=%.1f&ap=%.1f&hom=%.1f&rh=%.f&szelero=%.1f"
                          "&szelirany=%.0f&csap1h=%.1f&csap=%.1f&csaptotal=%.1f&szellokes=%.1f",
                          f, f, f, f, f, f, f, f, f, f, f, f))
            << v;
    }
}

}  // namespace
