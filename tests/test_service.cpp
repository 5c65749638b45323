// The logger as a service manager and its journal see it: its arguments,
// the line it writes once the station's line is open, the notice about a
// station that does not answer, and the readiness and liveness messages it
// sends to a notification socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/logger.h"
#include "emulator/pty_link.h"
#include "emulator/station.h"
#include "nimbulog/version.h"
#include "tests/support/fake_notify.h"
#include "tests/support/golden.h"
#include "tests/support/station_fixture.h"

namespace {

// Generous on a loaded machine; no test waits this long when it passes.
constexpr int wait_ms = 30000;

std::string start_line(const std::string &config_file, const std::string &device,
                       const std::string &directory) {
    return std::string("nimbulog: version ") + NIMBULOG_VERSION + " started: configuration " +
           config_file + ", device " + device + ", output directory " + directory + "\n";
}

// ---------------------------------------------------------------------------
// Arguments

struct ArgumentCase {
    std::vector<std::string> args;
    int status;
    const char *out;  // what standard output begins with
    const char *err;  // what standard error begins with
};

TEST(LoggerArguments, VersionAndHelpAnswerAndAnythingElseIsRefused) {
    const std::string version = std::string("nimbulog ") + NIMBULOG_VERSION + "\n";
    const std::string usage = "usage: nimbulog [--help | --version]\n";
    const ArgumentCase cases[] = {
        {{"--version"}, 0, version.c_str(), ""},
        {{"--help"}, 0, "Usage: nimbulog [--help | --version]\n", ""},
        {{"-h"}, 0, "Usage: nimbulog [--help | --version]\n", ""},
        {{"-c"}, 2, "", "nimbulog: unexpected argument '-c'\n"},
        {{"/etc/nimbulog.conf"}, 2, "", "nimbulog: unexpected argument '/etc/nimbulog.conf'\n"},
        {{"--version", "now"}, 2, "", "nimbulog: unexpected argument 'now'\n"},
        {{"--help", "--version"}, 2, "", "nimbulog: unexpected argument '--version'\n"},
    };
    // A directory whose configuration names no device: a logger that
    // started anyway would say so and end with status 1.
    temp_dir dir;
    dir.write("nimbulog.conf", "SERIAL_DEVICE " + dir.file("no-such-line") + "\n");
    for (const ArgumentCase &c : cases) {
        std::vector<std::string> argv{built_program("nimbulog")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const program_result r = run_program(argv, dir.path());
        const std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << what << ": " << r.out;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << what << ": " << r.err;
        if (c.status == 2) {
            EXPECT_EQ(r.out, "") << what;
            EXPECT_EQ(r.err, c.err + usage) << what;
        } else {
            EXPECT_EQ(r.err, "") << what;
        }
    }
}

// ---------------------------------------------------------------------------
// In-process: the start line, the notice and the notifications, on the fake
// clock.

class LoggerServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_time::reset();
        fake_notify::clear();
        link = std::make_unique<emulator::pty_link>(station);
        watch_link(*link);
        state.config = config_record{};
        state.config.wind_factor = state.config.rain_factor = state.config.pressure_factor = 1.0;
        std::snprintf(state.config.serial_device, sizeof state.config.serial_device, "%s",
                      link->slave_path().c_str());
        std::snprintf(state.config.output_directory, sizeof state.config.output_directory, "%s",
                      out.path().c_str());
    }
    void TearDown() override {
        fake_time::on_clock_read(nullptr);
        if (state.ws2300 >= 0) close_weatherstation(state.ws2300);
        state.ws2300 = -1;
        set_reset_policy({RESET_ATTEMPTS, nullptr, nullptr});
        fake_time::watch_peer(nullptr);
        link.reset();
    }

    emulator::station station;
    std::unique_ptr<emulator::pty_link> link;
    temp_dir out;
    logger_state state;
};

TEST_F(LoggerServiceTest, StartLineNamesVersionConfigurationDeviceAndDirectory) {
    std::snprintf(state.config.config_file, sizeof state.config.config_file, "/etc/nimbulog.conf");
    testing::internal::CaptureStderr();
    open_station(state);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              start_line("/etc/nimbulog.conf", link->slave_path(), out.path()));
    EXPECT_EQ(fake_notify::states(), std::vector<std::string>{"READY=1"});

    // Without a file the defaults stand, and the line says so.
    close_weatherstation(state.ws2300);
    state.config.config_file[0] = '\0';
    testing::internal::CaptureStderr();
    open_station(state);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              start_line("built-in defaults", link->slave_path(), out.path()));
}

TEST_F(LoggerServiceTest, EveryCycleBeginsWithASignOfLife) {
    testing::internal::CaptureStderr();
    open_station(state);
    fake_time::on_clock_read([] { fake_time::advance_seconds(WINDOW_SECONDS); });
    fake_notify::clear();
    run_cycle(state);
    run_cycle(state);
    EXPECT_EQ(fake_notify::states(), (std::vector<std::string>{"WATCHDOG=1", "WATCHDOG=1"}));
    EXPECT_FALSE(read_file(out.file("upload.dat")).empty());
    // A healthy cycle says nothing: the start line is all there is.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              start_line("built-in defaults", link->slave_path(), out.path()));
}

TEST_F(LoggerServiceTest, SilentStationIsReportedOnceAfterTenFailedResets) {
    // The station misses twelve resets and then answers: one notice after
    // the tenth, and a sign of life after every failure, so that a
    // watchdog does not take the retries for a hang.
    fake_time::instant_timeouts(true);
    testing::internal::CaptureStderr();
    open_station(state);
    station.ignore_resets(12);
    fake_notify::clear();
    reset_06(state.ws2300);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              start_line("built-in defaults", link->slave_path(), out.path()) +
                  "nimbulog: the station on " + link->slave_path() +
                  " does not answer; the logger keeps trying for about six minutes\n");
    EXPECT_EQ(fake_notify::states(), std::vector<std::string>(12, "WATCHDOG=1"));
}

// ---------------------------------------------------------------------------
// The real program with a notification socket of the test's own.

// A Unix datagram socket in a temporary directory, as a service manager
// offers it in NOTIFY_SOCKET.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string &path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            ADD_FAILURE() << "cannot bind " << path << ": " << std::strerror(errno);
    }
    ~NotifySocket() {
        if (fd_ >= 0) close(fd_);
    }
    const std::string &path() const { return path_; }
    // The next message, or an empty string when none came in time.
    std::string receive() const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1) return "";
        char buffer[256];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }

  private:
    std::string path_;
    int fd_ = -1;
};

// The logger started in `directory` with NOTIFY_SOCKET set; its standard
// error comes through a pipe.  Killed by its process id at the end.
class RunningLogger {
  public:
    RunningLogger(const std::string &directory, const std::string &notify_socket) {
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            const int in = open("/dev/null", O_RDWR);
            if (in < 0 || chdir(directory.c_str()) != 0) _exit(126);
            dup2(in, 0);
            dup2(in, 1);
            dup2(err[1], 2);
            setenv("NOTIFY_SOCKET", notify_socket.c_str(), 1);
            const std::string program = built_program("nimbulog");
            execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(err[1]);
        err_ = err[0];
    }
    ~RunningLogger() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0) close(err_);
    }
    // Standard error up to its first line end; empty when the program
    // ended or said nothing in time.
    std::string first_line() {
        std::string line;
        char c;
        pollfd p{err_, POLLIN, 0};
        while (poll(&p, 1, wait_ms) == 1 && read(err_, &c, 1) == 1) {
            line += c;
            if (c == '\n') break;
        }
        return line;
    }

  private:
    pid_t pid_ = -1;
    int err_ = -1;
};

TEST(LoggerProgram, TellsItsNotificationSocketItIsReadyAndAlive) {
    emulator::station station;
    emulator::pty_link link(station);
    temp_dir work, out;
    work.write("nimbulog.conf",
               "SERIAL_DEVICE " + link.slave_path() + "\nOUTPUT_DIRECTORY " + out.path() + "\n");
    NotifySocket notify(work.file("notify"));
    RunningLogger logger(work.path(), notify.path());
    EXPECT_EQ(logger.first_line(), start_line("nimbulog.conf", link.slave_path(), out.path()));
    // Ready once the line is open; the first cycle's sign of life at once.
    EXPECT_EQ(notify.receive(), "READY=1");
    EXPECT_EQ(notify.receive(), "WATCHDOG=1");
}

}  // namespace
