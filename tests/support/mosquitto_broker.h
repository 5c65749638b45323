// A mosquitto broker that a test starts on 127.0.0.1 with a configuration
// in a temporary directory, stopped by its process id, and the child
// process helper it runs in, whose output is collected as it comes.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/station_fixture.h"

// Bounds of the waits for what the broker, the program or a client do;
// generous, for a machine busy with the rest of the suite.
using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds SOON = 10s;

// ---------------------------------------------------------------------------
// A child process whose output is collected as it comes

class child_process {
  public:
    explicit child_process(const std::vector<std::string> &argv) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        reader_ = std::thread([this, o = out[0], e = err[0]] { collect(o, e); });
    }
    ~child_process() {
        if (pid_ > 0) stop(SIGKILL);
        if (reader_.joinable()) reader_.join();
    }

    // Sends `signal` and waits for the end.  Returns the exit status, or
    // 128 plus the signal that ended it.
    int stop(int signal) {
        if (pid_ <= 0) return status_;
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (reader_.joinable()) reader_.join();
        return status_;
    }

    // Whether standard error holds `text` at least `times` times within
    // `timeout`; false at once when the process has closed its output.
    bool wait_for_error(const std::string &text, int times = 1,
                        std::chrono::milliseconds timeout = SOON) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return count(err_, text) >= times || ended_; });
        return count(err_, text) >= times;
    }
    int count_in_error(const std::string &text) const {
        std::lock_guard lock(mutex_);
        return count(err_, text);
    }
    pid_t pid() const { return pid_; }
    std::string out() const {
        std::lock_guard lock(mutex_);
        return out_;
    }
    std::string err() const {
        std::lock_guard lock(mutex_);
        return err_;
    }

  private:
    static int count(const std::string &haystack, const std::string &text) {
        int n = 0;
        for (std::size_t at = haystack.find(text); at != std::string::npos;
             at = haystack.find(text, at + text.size()))
            ++n;
        return n;
    }

    void collect(int out_fd, int err_fd) {
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        std::string *sinks[2] = {&out_, &err_};
        for (int open_pipes = 2; open_pipes > 0;) {
            if (poll(fds, 2, -1) < 0) break;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !fds[i].revents) continue;
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    std::lock_guard lock(mutex_);
                    ended_ = --open_pipes == 0;
                    changed_.notify_all();
                    continue;
                }
                std::lock_guard lock(mutex_);
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
        }
    }

    pid_t pid_ = -1;
    int status_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;
    bool ended_ = false;
};

// ---------------------------------------------------------------------------
// The broker

inline std::string mosquitto_program() {
    for (const char *place : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"})
        if (access(place, X_OK) == 0) return place;
    throw std::runtime_error("mosquitto is not installed (scripts/setup installs it)");
}

inline int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    close(s);
    return ntohs(address.sin_port);
}

// What the broker logs: everything, or (for a long run, whose log is
// collected in memory) all but the messages of each publication.
inline constexpr const char *LOG_EVERYTHING = "log_type all\n";
inline constexpr const char *LOG_NOTICES =
    "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";

// A mosquitto broker on 127.0.0.1 with a configuration in its own
// directory; `listeners` are extra configuration lines.  Started and
// restarted on the same port, stopped by its process id.
class test_broker {
  public:
    explicit test_broker(const std::string &settings = "allow_anonymous true\n",
                         const char *logging = LOG_EVERYTHING) {
        // Another program may take the free port before the broker does.
        for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
            port_ = free_port();
            std::string config = "listener " + std::to_string(port_) + " 127.0.0.1\n" + settings +
                                 "persistence false\n" + logging;
            // As root, mosquitto switches to its own user unless told
            // otherwise, and that user cannot read this directory.
            if (geteuid() == 0) config += "user root\n";
            dir_.write("mosquitto.conf", config);
            if (try_start()) return;
        }
        throw std::runtime_error("mosquitto did not start: " + process_->err());
    }

    // Starts the broker again on its port and waits until it listens.
    void start() {
        if (!try_start()) throw std::runtime_error("mosquitto did not start: " + process_->err());
    }
    void stop() { process_->stop(SIGTERM); }

    int port() const { return port_; }
    const temp_dir &dir() const { return dir_; }
    const child_process &log() const { return *process_; }
    child_process &log() { return *process_; }

  private:
    static constexpr int START_ATTEMPTS = 3;

    bool try_start() {
        process_ = std::make_unique<child_process>(
            std::vector<std::string>{mosquitto_program(), "-c", dir_.file("mosquitto.conf")});
        return process_->wait_for_error(" running");
    }

    temp_dir dir_;
    int port_ = 0;
    std::unique_ptr<child_process> process_;
};
