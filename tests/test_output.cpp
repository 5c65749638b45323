// The five output files, byte for byte: golden files for a seeded station,
// the number formats against the C library's own, and names that cannot be
// written or have something planted at them: each failure is reported once
// when it starts and once when it ends, and no temporary file piles up.
//
// After an intended change of the output, regenerate the golden files with
//   NIMBULOG_UPDATE_GOLDEN=1 <build>/tests/test_output --gtest_filter='*Golden*'
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/logger.h"
#include "ctl/upload.h"
#include "rw2300/output_files.h"
#include "tests/support/golden.h"
#include "tests/support/logger_fixture.h"
#include "tests/support/station_fixture.h"

namespace {

namespace fs = std::filesystem;

// The logger's five files.
const std::vector<std::string> names(output_files::names.begin(), output_files::names.end());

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

// The lines of `text` that begin with `start`.
int lines_starting(const std::string &text, const std::string &start) {
    int count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(start, 0) == 0) ++count;
    return count;
}

int line_count(const std::string &text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

std::string failure_start(const temp_dir &dir, const std::string &name) {
    return "nimbulog: cannot replace " + dir.file(name) + " (";
}

std::string failure_end(const temp_dir &dir, const std::string &name) {
    return "nimbulog: " + dir.file(name) + " is replaced again";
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
        wind_window(state);
        sweep(state);
        write_outputs(state, out.path().c_str());
    }

    // Every file but `except` holds its golden content.
    void expect_golden(const std::string &except = "") {
        for (const std::string &name : names) {
            if (name == except) continue;
            EXPECT_EQ(out.read(name), golden(name)) << name;
        }
    }

    temp_dir out;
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
        EXPECT_EQ(st.st_mode & 0777, 0640u) << name << ": created 0644 under the umask";
    }
    EXPECT_EQ(entries(out.path()), sorted_names()) << "a temporary file was left behind";

    // Whatever the umask leaves open, nobody but the owner can write them.
    umask(0);
    run_cycle();
    umask(old_mask);
    for (const std::string &name : names) {
        struct stat st {};
        ASSERT_EQ(lstat(out.file(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
    }
}

TEST_F(OutputTest, FullStopWhateverTheLocale) {
    temp_dir locales;
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
        // Compile a locale with a decimal comma where none is installed.
        run_program(
            {"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", locales.file("de_DE.UTF-8")});
        setenv("LOCPATH", locales.path().c_str(), 1);
        if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no locale with a comma";
    }
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    run_cycle();
    std::setlocale(LC_ALL, "C");
    expect_golden();
}

TEST_F(OutputTest, DirectoryAtANameSkipsThatFileOnlyAndIsReportedOnce) {
    ASSERT_EQ(mkdir(out.file("rain.dat").c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    for (int cycle = 0; cycle < 3; ++cycle) run_cycle();
    expect_golden("rain.dat");
    EXPECT_TRUE(fs::is_directory(out.file("rain.dat")));
    EXPECT_TRUE(fs::is_empty(out.file("rain.dat")));
    EXPECT_EQ(entries(out.path()), sorted_names()) << "a temporary file was left behind";

    ASSERT_EQ(rmdir(out.file("rain.dat").c_str()), 0);
    for (int cycle = 0; cycle < 2; ++cycle) run_cycle();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, failure_start(out, "rain.dat") + "rename): " + std::strerror(EISDIR) + "\n" +
                       failure_end(out, "rain.dat") + "\n");
    expect_golden();
}

TEST_F(OutputTest, LinksAtANameAreReplacedNeverFollowed) {
    temp_dir elsewhere;
    elsewhere.write("precious", "keep me");
    ASSERT_EQ(symlink(elsewhere.file("precious").c_str(), out.file("wind.dat").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.file("absent").c_str(), out.file("indoor.dat").c_str()), 0);
    // Links at the temporary names, as another user could plant them.
    ASSERT_EQ(symlink(elsewhere.file("precious").c_str(), out.file(".rain.dat.tmp").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.file("absent").c_str(), out.file(".upload.dat.tmp").c_str()), 0);
    testing::internal::CaptureStderr();
    run_cycle();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    expect_golden();
    EXPECT_EQ(entries(out.path()), sorted_names());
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
// Failures as another user sees them: the writer runs in a process of its
// own, as `nobody` where the test runs as root, so that the sticky bit and
// the permission bits hold for it.

struct user {
    uid_t uid;
    gid_t gid;
};

// The unprivileged user a test run as root acts as.
std::optional<user> nobody() {
    if (geteuid() != 0) return std::nullopt;
    const passwd *entry = getpwnam("nobody");
    if (entry == nullptr) return std::nullopt;
    return user{entry->pw_uid, entry->pw_gid};
}

// The output files written cycle by cycle by a child process, as `as` when
// given.  The child keeps its state across cycles, as the logger does, and
// its standard error is collected.
class writer_process {
  public:
    writer_process(const std::string &directory, std::optional<user> as) {
        int command[2], done[2], err[2];
        if (pipe(command) != 0 || pipe(done) != 0 || pipe(err) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(err[1], 2);
            close(command[1]);
            close(done[0]);
            close(err[0]);
            if (as && (setgroups(0, nullptr) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0))
                _exit(126);
            logger_state state;
            char order = 0;
            while (read(command[0], &order, 1) == 1) {
                if (order == no_room || order == room) set_room(order == room);
                for (int i = 0; i < order && order != room; ++i)
                    write_outputs(state, directory.c_str());
                if (write(done[1], "k", 1) != 1) _exit(1);
            }
            _exit(0);
        }
        close(command[0]);
        close(done[1]);
        close(err[1]);
        command_ = command[1];
        done_ = done[0];
        err_ = err[0];
    }
    ~writer_process() { finish(); }

    // Runs `n` cycles and returns when they are over.
    void cycles(char n) { order(n); }
    // From now on every write to a file fails, as in a full directory
    // (with the signal it would raise ignored), or works again.
    void full(bool on) { order(on ? no_room : room); }

    // Ends the writer; what it wrote on standard error.
    std::string finish() {
        if (pid_ <= 0) return err_text_;
        close(command_);
        char chunk[4096];
        for (ssize_t n; (n = read(err_, chunk, sizeof chunk)) > 0;)
            err_text_.append(chunk, static_cast<std::size_t>(n));
        close(err_);
        close(done_);
        int status = 0;
        waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
        pid_ = -1;
        return err_text_;
    }

  private:
    static constexpr char no_room = -1;
    static constexpr char room = -2;

    static void set_room(bool on) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = on ? limit.rlim_max : 0;
        setrlimit(RLIMIT_FSIZE, &limit);
    }

    void order(char what) {
        char ack = 0;
        ASSERT_EQ(write(command_, &what, 1), 1);
        ASSERT_EQ(read(done_, &ack, 1), 1) << "the writer ended";
    }

    pid_t pid_ = -1;
    int command_ = -1, done_ = -1, err_ = -1;
    std::string err_text_;
};

uid_t owner(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_uid;
}

// Every file's failure at `step` of its temporary file reported once with
// the cause, and its end once: ten lines in all.
void expect_each_reported_once(const std::string &err, const temp_dir &dir, const std::string &step,
                               int error) {
    EXPECT_EQ(line_count(err), 10) << err;
    for (const std::string &name : names) {
        const std::string cause =
            step + " " + dir.file("." + name + ".tmp") + "): " + std::strerror(error);
        EXPECT_EQ(lines_starting(err, failure_start(dir, name) + cause), 1) << err;
        EXPECT_EQ(lines_starting(err, failure_end(dir, name)), 1) << err;
    }
}

std::string upload_problem(const temp_dir &dir) {
    ctl::logger_readings raw;
    return ctl::read_logger_files(dir.path(), std::time(nullptr), &raw);
}

TEST(OutputFailures, AnotherUsersFileDirectoryOrFifoIsReportedOnceAndRefusedByUpload) {
    const std::optional<user> logger = nobody();
    if (!logger) GTEST_SKIP() << "needs root, to act as another user";
    // A shared directory like /tmp, where root plants what the logger cannot
    // replace: a file, a FIFO and a directory at three of the names.
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    dir.write("rain.dat", "Csapadek_1h=99.00\n");
    ASSERT_EQ(mkfifo(dir.file("wind.dat").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.file("indoor.dat").c_str(), 0755), 0);

    writer_process writer(dir.path(), logger);
    writer.cycles(3);
    EXPECT_EQ(dir.read("rain.dat"), "Csapadek_1h=99.00\n");
    EXPECT_EQ(owner(dir.file("outdoor.dat")), logger->uid);
    EXPECT_EQ(owner(dir.file("upload.dat")), logger->uid);

    // upload refuses each planted name in turn, in the order it reads them.
    const struct {
        const char *name;
        std::string problem;
    } planted[] = {
        {"indoor.dat", "indoor.dat is not a regular file: remove it"},
        {"wind.dat", "wind.dat is not a regular file: remove it"},
        {"rain.dat", "rain.dat has another owner than the other files: remove it"},
    };
    for (const auto &p : planted) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(upload_problem(dir), dir.path() + "/" + p.problem);
        fs::remove(dir.file(p.name));
        writer.cycles(2);
    }
    EXPECT_EQ(upload_problem(dir), "");

    const std::string err = writer.finish();
    EXPECT_EQ(line_count(err), 6) << err;
    for (const auto &p : planted) {
        EXPECT_EQ(lines_starting(err, failure_start(dir, p.name) + "rename): "), 1) << err;
        EXPECT_EQ(lines_starting(err, failure_end(dir, p.name)), 1) << err;
    }
    EXPECT_EQ(
        lines_starting(err, failure_start(dir, "rain.dat") + "rename): " + std::strerror(EPERM)), 1)
        << err;
}

TEST(OutputFailures, ReadOnlyDirectoryIsReportedOnceForEachFile) {
    // Root ignores permission bits, so a test run as root writes as nobody
    // into a directory only root may write.
    const std::optional<user> logger = nobody();
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), logger ? 0755 : 0555), 0);
    writer_process writer(dir.path(), logger);
    writer.cycles(3);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    writer.cycles(2);
    EXPECT_EQ(entries(dir.path()), sorted_names());

    expect_each_reported_once(writer.finish(), dir, "create", EACCES);
}

TEST(OutputFailures, FullDirectoryIsReportedOnceForEachFile) {
    temp_dir dir;
    for (const std::string &name : names) dir.write(name, "old");
    writer_process writer(dir.path(), std::nullopt);
    writer.full(true);
    writer.cycles(3);
    for (const std::string &name : names) EXPECT_EQ(dir.read(name), "old") << name;
    EXPECT_EQ(entries(dir.path()), sorted_names()) << "a temporary file was left behind";
    writer.full(false);
    writer.cycles(2);

    for (const std::string &name : names) EXPECT_NE(dir.read(name), "old") << name;
    expect_each_reported_once(writer.finish(), dir, "write", EFBIG);
}

TEST(OutputFailures, NoTemporaryFileSurvivesRepeatedKillsBetweenWriteAndRename) {
    constexpr int kills = 150;
    constexpr unsigned max_run_us = 3000;
    temp_dir dir;
    std::srand(12345);
    int left_behind = 0;
    for (int k = 0; k < kills; ++k) {
        const pid_t pid = fork();
        if (pid == 0) {
            logger_state state;
            for (;;) write_outputs(state, dir.path().c_str());
        }
        ASSERT_GT(pid, 0);
        // A kill at a random point of the writing, often between a write and
        // its rename; every restart is a new process with a new pid.
        usleep(static_cast<useconds_t>(std::rand()) % max_run_us);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        int temporaries = 0;
        for (const std::string &entry : entries(dir.path())) {
            if (entry[0] != '.') continue;
            ++temporaries;
            EXPECT_EQ(entry.substr(entry.size() - 4), ".tmp") << entry;
        }
        EXPECT_LE(temporaries, 5) << "temporary files pile up after " << k + 1 << " kills";
        left_behind += temporaries > 0;
    }
    RecordProperty("kills_that_left_a_temporary", left_behind);
    logger_state state;
    write_outputs(state, dir.path().c_str());
    EXPECT_EQ(entries(dir.path()), sorted_names());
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
    const double values[] = {0.0,     -0.0,       0.05,  0.25,        0.5,          1.5,
                             2.5,     -2.5,       0.125, 0.375,       1.005,        12.345,
                             -7.45,   99.95,      -0.04, 1013.25,     5e-5,         1e7 + 0.5,
                             1.0 / 3, 16777217.0, 1e20,  -1234.56789, 123456789.125};
    temp_dir out;
    logger_state state;
    for (double v : values) {
        state.t_in = state.t_out = state.rh_in = state.rh_out = state.r_p = state.a_p = state.r_1h =
            state.r_24h = state.r_total = v;
        state.avg_wind = state.max_wind = state.w_dir = state.all_wind = state.wind = v;
        state.wind_x = state.wind_y = static_cast<float>(v);
        write_outputs(state, out.path().c_str());

        const double x = state.wind_x, y = state.wind_y;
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
