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

// Sets the wall clock; the monotonic clock moves on (or back) with it.
void set(std::time_t now);
// Moves both clocks on.
void advance_seconds(double seconds);
// Steps the wall clock alone, as a host whose clock is set: the monotonic
// clock does not move.
void step_wall_clock(double seconds);
// The fake wall clock, in seconds with fractions.  The seam's monotonic
// clock reads the same clock, in milliseconds, less every step of the
// wall clock alone.
double now();

// Every sleep asked for, in microseconds, in order.
std::vector<unsigned long> sleeps();
void clear_sleeps();

// Called on every wall-clock read, before the value is taken.
void on_clock_read(std::function<void()> hook);

// When set, a wait for input or for room to write that finds nothing times
// out at once and the fake clock moves on by the wait's full time-out;
// otherwise waits are real.  A wait for input first lets the peer on the
// line (see watch_peer) answer what it was sent: it times out only once the
// peer has settled with nothing to read.
void instant_timeouts(bool on);
// The peer whose answers a wait for input waits for in instant mode:
// `settled` says whether it has answered every byte it received (an
// emulator's pty_link::settled).  Without one, nothing more is expected once
// nothing is there.  Kept across reset(); null forgets it.
void watch_peer(std::function<bool()> settled);
// Number of waits for input or for room to write that timed out.
int timeouts();
// The time-outs of those waits, in milliseconds, in all: how long the
// product waited in vain, whether the waits were real or instant.
long timed_out_ms();

}  // namespace fake_time
