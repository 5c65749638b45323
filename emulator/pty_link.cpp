#include "emulator/pty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace emulator {

namespace {

timespec add_seconds(timespec t, double s) {
    long ns = t.tv_nsec + static_cast<long>(s * 1e9);
    t.tv_sec += ns / 1000000000L;
    t.tv_nsec = ns % 1000000000L;
    return t;
}

bool before(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

timespec now_monotonic() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// Paces bytes on a simulated line: each byte ends one byte time after its
// start.  A byte that follows another in the same direction starts where
// that one ended, as on a real line; any other starts when it is sent.
struct LinePacer {
    timespec line_free{};
    void byte(bool follows) {
        timespec now = now_monotonic();
        timespec start = (follows || !before(line_free, now)) ? line_free : now;
        line_free = add_seconds(start, LINE_BYTE_SECONDS);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &line_free, nullptr) == EINTR) {
        }
    }
};

}  // namespace

pty_link::pty_link(station &station, bool line_rate) : station_(station), line_rate_(line_rate) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error("cannot open a pseudo-terminal");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0)
        throw std::runtime_error("cannot name the pseudo-terminal");
    slave_path_ = name;
    slave_keep_ = open(name, O_RDWR | O_NOCTTY);
    // Raw from the start, so nothing is echoed or translated before the
    // product sets the line up.
    termios tio{};
    if (tcgetattr(slave_keep_, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(slave_keep_, TCSANOW, &tio);
    }
    if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    void *shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) throw std::runtime_error("cannot map the link's state");
    answering_ = new (shared) std::atomic<int>(0);
    thread_ = std::thread([this] { serve(); });
}

pty_link::~pty_link() {
    stop_serving();
    close(wake_[0]);
    close(wake_[1]);
    if (slave_keep_ >= 0) close(slave_keep_);
    if (master_ >= 0) close(master_);
    munmap(answering_, sizeof(std::atomic<int>));
}

bool pty_link::settled() const {
    if (master_ < 0) return true;
    // The input first: bytes the thread takes after this look are answered
    // before it clears the flag, so a clear flag then means none is
    // pending.  A poll with nothing buffered also pushes through bytes the
    // kernel still holds on their way in.
    pollfd p{master_, POLLIN, 0};
    const bool unread = poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
    return !unread && answering_->load() == 0;
}

void pty_link::stop_serving() {
    if (!thread_.joinable()) return;
    stop_ = true;
    char c = 0;
    (void)!write(wake_[1], &c, 1);
    thread_.join();
}

void pty_link::stream_forever(uint8_t byte) {
    stream_byte_ = byte;
    streaming_ = true;
    char c = 0;
    (void)!write(wake_[1], &c, 1);  // the serving thread starts sending at once
}

void pty_link::hang_up() {
    stop_serving();
    close(slave_keep_);
    close(master_);
    slave_keep_ = master_ = -1;
}

// One byte of the stream; the poll has said the line has room for it.
void pty_link::send_stream_byte() {
    const uint8_t out = stream_byte_;
    (void)!write(master_, &out, 1);
}

void pty_link::serve() {
    // Wake-ups as exact as the kernel allows, for the line-rate pacing.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    LinePacer pacer;
    unsigned char in[64];
    while (!stop_) {
        const bool streaming = streaming_;
        const short events = static_cast<short>(POLLIN | (streaming ? POLLOUT : 0));
        pollfd fds[2] = {{master_, events, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) {
            if (stop_) return;
            char c;
            (void)!read(wake_[0], &c, 1);
            continue;
        }
        if (streaming && (fds[0].revents & POLLOUT)) {
            if (line_rate_) pacer.byte(true);
            send_stream_byte();
        }
        if (!(fds[0].revents & POLLIN)) {
            if (streaming) continue;
            // A hang-up with nobody on the slave side: wait for the next user.
            usleep(1000);
            continue;
        }
        answering_->store(1);
        ssize_t n = read(master_, in, sizeof in);
        if (n <= 0) {
            answering_->store(0);
            usleep(1000);
            continue;
        }
        for (ssize_t i = 0; i < n && !stop_; ++i) {
            ++received_;
            if (streaming) continue;            // a streaming device answers nothing
            if (line_rate_) pacer.byte(false);  // the host's byte on its way in
            bool follows = false;
            for (uint8_t out : station_.receive(in[i])) {
                if (line_rate_) pacer.byte(follows);
                follows = true;
                (void)!write(master_, &out, 1);
            }
        }
        answering_->store(0);
    }
}

}  // namespace emulator
