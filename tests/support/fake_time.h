// The fake clock that test builds link in place of the platform's real time
// seam.  Sleeps return at once and move the fake wall clock on; waits for
// input can be made to time out at once.  Everything is recorded so tests
// can check the pauses the product asked for.
#pragma once

#include <ctime>
#include <functional>
#include <vector>

namespace fake_time {

// Back to the start state: the clock at a fixed date, no recorded sleeps,
// no hook, waits for input real.
void reset();

void set(std::time_t now);
void advance_seconds(double seconds);
// The fake wall clock, in seconds with fractions.  The seam's monotonic
// clock reads the same clock, in milliseconds.
double now();

// Every sleep asked for, in microseconds, in order.
std::vector<unsigned long> sleeps();
void clear_sleeps();

// Called on every wall-clock read, before the value is taken.
void on_clock_read(std::function<void()> hook);

// When set, a wait for input gives up after at most 200 ms of real time if
// nothing came, and the fake clock moves on by the wait's full time-out;
// otherwise waits are real.
void instant_timeouts(bool on);
// Number of waits for input that timed out.
int timeouts();

}  // namespace fake_time
