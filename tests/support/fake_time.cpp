#include "tests/support/fake_time.h"

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "linux2300/platform_time.h"

namespace {

constexpr std::time_t start_time = 1766400000;  // 2025-12-22 10:40:00 UTC
// Real time an instant time-out still waits, so that an answering emulator
// thread is heard even on a loaded machine.
constexpr int instant_wait_ms = 200;

std::mutex lock;
double clock_now = start_time;
std::vector<unsigned long> recorded;
std::function<void()> hook;
bool instant = false;
int timed_out = 0;

}  // namespace

namespace fake_time {

void reset() {
    std::lock_guard g(lock);
    clock_now = start_time;
    recorded.clear();
    hook = nullptr;
    instant = false;
    timed_out = 0;
}

void set(std::time_t t) {
    std::lock_guard g(lock);
    clock_now = static_cast<double>(t);
}

void advance_seconds(double seconds) {
    std::lock_guard g(lock);
    clock_now += seconds;
}

double now() {
    std::lock_guard g(lock);
    return clock_now;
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

int timeouts() {
    std::lock_guard g(lock);
    return timed_out;
}

}  // namespace fake_time

namespace platform {

std::time_t wall_clock() {
    std::function<void()> h;
    {
        std::lock_guard g(lock);
        h = hook;
    }
    if (h) h();
    std::lock_guard g(lock);
    return static_cast<std::time_t>(clock_now);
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
    bool inst;
    {
        std::lock_guard g(lock);
        inst = instant;
    }
    pollfd p{fd, POLLIN, 0};
    // In instant mode a short real wait still lets an answering emulator
    // thread be heard; only silence is cut short.
    int r = ::poll(&p, 1, inst ? std::min(timeout_ms, instant_wait_ms) : timeout_ms);
    if (r == 0) {
        std::lock_guard g(lock);
        ++timed_out;
        if (inst) clock_now += timeout_ms / 1000.0;
    }
    return wait_result(r, p.revents);
}

}  // namespace platform
