/*
 * Runs child processes and scratch directories for the tests. run_program replaces its child with
 * another program and gathers both output streams through pipes until they close or the time is
 * up. status_of_reader_in instead runs a callback of the test in the child, with the right to
 * write in a directory taken away. Both leave the child by _exit, so that buffers and exit
 * handlers inherited from the test are not run twice, and both reduce the wait status to one
 * number.
 */
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/station_fixture.h"

program_result run_program(const std::vector<std::string> &argv, const std::string &directory,
                           int timeout_seconds) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        // 126 tells that the directory could not be entered, 127 that the program could not be
        // started.
        if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // A pipe reports its end only when no process holds its write end, so the parent must drop its
    // own copies or the loop would run to the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    program_result result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    time_t deadline = time(nullptr) + timeout_seconds;
    int open_pipes = 2;
    while (open_pipes > 0) {
        int left = static_cast<int>(deadline - time(nullptr));
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        // Both pipes are watched together: a child blocked on one full pipe while the parent reads
        // the other would never end.
        if (poll(fds, 2, left * 1000) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll passes over a negative descriptor, so a finished pipe drops out of the set.
                fds[i].fd = -1;
                --open_pipes;
            } else {
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed at the deadline did not exit normally and gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

temp_dir::temp_dir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/nimbulog-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

temp_dir::~temp_dir() {
    // With an error code remove_all reports failure without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void temp_dir::write(const std::string &name, const std::string &content) const {
    std::ofstream(file(name), std::ios::binary) << content;
}

std::string temp_dir::read(const std::string &name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string built_program(const std::string &name) {
    return std::string(NIMBULOG_BINARY_DIR) + "/" + name;
}

int status_of_reader_in(const std::string &directory, const std::function<int()> &read) {
    const passwd *nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
    if (::geteuid() == 0 && !nobody) return -1;
    struct stat before {};
    if (::stat(directory.c_str(), &before) != 0 || ::chmod(directory.c_str(), 0555) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        // The user is changed last, since nobody may no longer change groups.
        if (nobody && (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
                       ::setuid(nobody->pw_uid) != 0))
            ::_exit(126);
        ::_exit(read());
    }
    int status = 0;
    // The child must have ended before the directory's mode is put back.
    const bool waited = child > 0 && ::waitpid(child, &status, 0) == child;
    ::chmod(directory.c_str(), before.st_mode & 07777);
    return waited && WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
