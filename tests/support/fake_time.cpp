#include "tests/support/fake_time.h"

#include <poll.h>

#include <chrono>
#include <cmath>
#include <mutex>

#include "linux2300/platform_time.h"

namespace {

constexpr std::time_t start_time = 1766400000;  // 2025-12-22 10:40:00 UTC
// How often an instant wait looks again while the peer is still answering.
constexpr int answer_poll_ms = 1;

std::mutex lock;
double clock_now = start_time;  // the monotonic clock, in seconds
double wall_offset = 0;         // the wall clock's steps on its own
std::vector<unsigned long> recorded;
std::function<void()> hook;
bool instant = false;
int timed_out = 0;
long timed_out_total_ms = 0;
std::function<bool()> peer_settled;

}  // namespace

namespace fake_time {

void reset() {
    std::lock_guard g(lock);
    clock_now = start_time;
    wall_offset = 0;
    recorded.clear();
    hook = nullptr;
    instant = false;
    timed_out = 0;
    timed_out_total_ms = 0;
}

void set(std::time_t t) {
    std::lock_guard g(lock);
    clock_now = static_cast<double>(t) - wall_offset;
}

void advance_seconds(double seconds) {
    std::lock_guard g(lock);
    clock_now += seconds;
}

void step_wall_clock(double seconds) {
    std::lock_guard g(lock);
    wall_offset += seconds;
}

double now() {
    std::lock_guard g(lock);
    return clock_now + wall_offset;
}

std::vector<unsigned long> sleeps() {
    std::lock_guard g(lock);
    return recorded;
}

void clear_sleeps() {
    std::lock_guard g(lock);
    recorded.clear();
}

void on_clock_read(std::function<void()> h) {
    std::lock_guard g(lock);
    hook = std::move(h);
}

void instant_timeouts(bool on) {
    std::lock_guard g(lock);
    instant = on;
}

void watch_peer(std::function<bool()> settled) {
    std::lock_guard g(lock);
    peer_settled = std::move(settled);
}

int timeouts() {
    std::lock_guard g(lock);
    return timed_out;
}

long timed_out_ms() {
    std::lock_guard g(lock);
    return timed_out_total_ms;
}

}  // namespace fake_time

namespace {

bool instant_mode() {
    std::lock_guard g(lock);
    return instant;
}

bool peer_has_settled() {
    std::function<bool()> settled;
    {
        std::lock_guard g(lock);
        settled = peer_settled;
    }
    return !settled || settled();
}

// A poll's result, with wait_readable's reading of its events.
int real_poll(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    return platform::wait_result(::poll(&p, 1, timeout_ms), p.revents);
}

// Records a wait that timed out (`result` 0) and, for an instant one,
// moves the clock on by its time-out; returns `result`.
int counted(int result, int timeout_ms, bool advance) {
    if (result != 0) return result;
    std::lock_guard g(lock);
    ++timed_out;
    timed_out_total_ms += timeout_ms;
    if (advance) clock_now += timeout_ms / 1000.0;
    return result;
}

}  // namespace

namespace platform {

std::time_t wall_clock() {
    std::function<void()> h;
    {
        std::lock_guard g(lock);
        h = hook;
    }
    if (h) h();
    std::lock_guard g(lock);
    return static_cast<std::time_t>(clock_now + wall_offset);
}

void sleep_seconds(unsigned seconds) { sleep_microseconds(seconds * 1000000UL); }

void sleep_microseconds(unsigned long microseconds) {
    std::lock_guard g(lock);
    recorded.push_back(microseconds);
    clock_now += static_cast<double>(microseconds) / 1e6;
}

std::int64_t monotonic_ms() {
    std::lock_guard g(lock);
    return static_cast<std::int64_t>(std::llround(clock_now * 1000.0));
}

int wait_readable(int fd, int timeout_ms) {
    if (!instant_mode()) return counted(real_poll(fd, POLLIN, timeout_ms), timeout_ms, false);
    // Nothing is there yet: the peer may still be answering.  Its state is
    // read before the line, so a settled peer's last answer is seen.  A
    // peer that never settles is given the wait's full time in real time.
    const auto real_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const bool settled = peer_has_settled();
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 0);
        if (r != 0) return wait_result(r, p.revents);
        if (settled) return counted(0, timeout_ms, true);
        if (std::chrono::steady_clock::now() >= real_end) return counted(0, timeout_ms, false);
        const int answered = ::poll(&p, 1, answer_poll_ms);
        if (answered != 0) return wait_result(answered, p.revents);
    }
}

int wait_writable(int fd, int timeout_ms) {
    const bool inst = instant_mode();
    pollfd p{fd, POLLOUT, 0};
    return counted(::poll(&p, 1, inst ? 0 : timeout_ms), timeout_ms, inst);
}

}  // namespace platform
