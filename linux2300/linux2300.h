// linux2300: the platform layer.
//
// The serial line to the station (open, lock, line settings, byte read and
// write, sleeps), the station's reset handshake, and the two upload senders.
#pragma once

#include "nimbulog/station_types.h"

// Opens, locks and sets up the station's serial device: 2400 baud 8N1, raw,
// reads waiting at most one second for their first byte, both queues
// flushed, DTR off and RTS on.  Does not return on failure: the process ends
// with status 1 after the message and a line on standard error with the
// cause and what to check.
station_fd open_weatherstation(const char *device);
// Closes the line, releasing its lock; 0, or -1 on failure.
int close_weatherstation(station_fd ws);
// Reads up to `size` bytes: the count (1 or more), 0 after one second with
// nothing received, -1 on error.  An interrupted wait is repeated.  A line
// that is gone (the read fails with EIO, ENXIO or ENODEV, or the line hung
// up) ends the process with status 1 and a message naming the device.
int read_device(station_fd ws, unsigned char *buffer, int size);
// Writes the bytes and waits until they have left the output queue; returns
// what the write returned.  Ends the process like read_device when the line
// is gone.
int write_device(station_fd ws, const unsigned char *buffer, int size);
// Blocks for nanoseconds / 1000 microseconds (0 to 999 give no wait).
void sleep_short(int nanoseconds);
// Blocks for whole seconds.
void sleep_long(int seconds);

// What reset_06 does with a station that does not answer.
struct reset_policy {
    int attempts;  // failed attempts before it gives up
    // Called after each failed attempt with the line's device and the
    // failures so far; may be null.
    void (*failed)(const char *device, int failures);
    // Called after the last failed attempt; ends the process.  When null,
    // reset_06 prints "\nCould not reset\n" and ends it with status 1.
    void (*give_up)(const char *device);
};
// The logger's budget: about six minutes against a silent station.
inline constexpr int RESET_ATTEMPTS = 100;

// Sets the policy of every later reset_06; until then it is RESET_ATTEMPTS
// attempts, no call after a failure, and "\nCould not reset\n".
void set_reset_policy(const reset_policy &policy);

// The reset handshake: sends 0x06 until the station answers 0x02, with a
// pause growing by 50 ms after each failed attempt.  An attempt fails after
// one second, or sixteen bytes, without 0x02.  When the policy's attempts
// have failed the process ends (status 1, "\nCould not reset\n" unless the
// policy says otherwise); a line that is gone ends it at once.
void reset_06(station_fd ws);

// The Weather Underground upload host.
inline constexpr const char *WEATHER_UNDERGROUND_HOST = "weatherstation.wunderground.com";

// Sends "GET url HTTP/1.0" with the upload host in a Host header to port 80
// of the upload host and reads the reply to its end; the whole exchange ends
// within 60 seconds.  0 when the exchange ran to its end or its deadline; -1
// when the name does not resolve, no socket or connection can be made, or
// the url is too long.
int http_request_url(const char *url);

// Logs in to the APRS-IS servers of the configured list in order and sends
// the report line, until one server takes it: both lines went out complete
// and the server acknowledged them without resetting the connection.  The
// greeting and the answers are not examined.  One message on standard error
// for each server that was not reached or did not take the report.  0 when
// a server took it; -1 when the list is empty, none took it, or the report
// is too long.
int citizen_weather_send(const config_record *config, const char *report);
