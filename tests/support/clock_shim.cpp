// A clock for a real program under test, preloaded (LD_PRELOAD) in place of
// the C library's clock_gettime, gettimeofday and time.  NIMBULOG_TEST_CLOCK
// says how it runs: "SPEED" or "SPEED AT:STEP AT:STEP ...".  Both clocks run
// SPEED times as fast as the real monotonic clock from the first clock read;
// the wall clock (CLOCK_REALTIME, gettimeofday, time) is also stepped by STEP
// seconds (negative: set back) once AT seconds of that fast time have
// passed, as a host whose clock is set.  The monotonic clocks never step.
// Without the variable the real clocks are read.  Test builds only.
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr int max_steps = 8;
constexpr std::int64_t billion = 1000000000;

struct schedule {
    bool active = false;
    double speed = 1.0;
    int steps = 0;
    double at[max_steps] = {};
    std::int64_t by[max_steps] = {};
    std::int64_t real_start_ns = 0;  // the real monotonic clock at the first read
    std::int64_t wall_start_ns = 0;  // the real wall clock then
};

std::int64_t real_ns(clockid_t id) {
    timespec t{};
    syscall(SYS_clock_gettime, id, &t);
    return static_cast<std::int64_t>(t.tv_sec) * billion + t.tv_nsec;
}

const schedule &clock_schedule() {
    static const schedule s = [] {
        schedule out;
        const char *text = std::getenv("NIMBULOG_TEST_CLOCK");
        if (!text) return out;
        char *end = nullptr;
        out.speed = std::strtod(text, &end);
        while (out.steps < max_steps && *end) {
            const double at = std::strtod(end, &end);
            if (*end != ':') break;
            out.at[out.steps] = at;
            out.by[out.steps++] = std::strtoll(end + 1, &end, 10);
        }
        out.real_start_ns = real_ns(CLOCK_MONOTONIC);
        out.wall_start_ns = real_ns(CLOCK_REALTIME);
        out.active = out.speed > 0;
        return out;
    }();
    return s;
}

bool is_monotonic(clockid_t id) {
    return id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW || id == CLOCK_MONOTONIC_COARSE ||
           id == CLOCK_BOOTTIME;
}
bool is_wall(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }

// Fast nanoseconds since the first read.
std::int64_t elapsed_ns(const schedule &s) {
    return static_cast<std::int64_t>(
        static_cast<double>(real_ns(CLOCK_MONOTONIC) - s.real_start_ns) * s.speed);
}

std::int64_t wall_ns(const schedule &s) {
    const std::int64_t e = elapsed_ns(s);
    std::int64_t t = s.wall_start_ns + e;
    for (int i = 0; i < s.steps; ++i)
        if (static_cast<double>(e) >= s.at[i] * billion) t += s.by[i] * billion;
    return t;
}

void put(std::int64_t ns, timespec *ts) {
    ts->tv_sec = static_cast<time_t>(ns / billion);
    ts->tv_nsec = static_cast<long>(ns % billion);
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t id, timespec *ts) {
    const schedule &s = clock_schedule();
    if (!s.active || !(is_wall(id) || is_monotonic(id)))
        return static_cast<int>(syscall(SYS_clock_gettime, id, ts));
    put(is_wall(id) ? wall_ns(s) : s.real_start_ns + elapsed_ns(s), ts);
    return 0;
}

int gettimeofday(timeval *tv, void *) {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    tv->tv_sec = t.tv_sec;
    tv->tv_usec = t.tv_nsec / 1000;
    return 0;
}

time_t time(time_t *out) {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    if (out) *out = t.tv_sec;
    return t.tv_sec;
}

}  // extern "C"
