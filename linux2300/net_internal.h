// Internal to linux2300: the two upload senders with their host, port and
// time limit as arguments, and the socket steps they share.
//
// Every wait on a connection is bounded by a time limit in milliseconds:
// the connect, each send and each receive; and a whole exchange by a
// deadline on the wall clock of the time seam, so that a peer trickling a
// byte now and then cannot hold it.  Name resolution is not bounded.
// Sockets are non-blocking from their creation, so no call can block past
// its wait.
#pragma once

#include <cstddef>
#include <ctime>

#include "nimbulog/version.h"
#include "rw2300/rw2300.h"

namespace net {

// One buffer serves a sender for its messages, the lines it sends and every
// chunk it reads.
inline constexpr int BUFFER_SIZE = 1024;
// The limit on each connect, send and receive of the public senders.
inline constexpr int TIMEOUT_MS = 30000;
// The upload service listens on the plain HTTP port.
inline constexpr int HTTP_PORT = 80;
// The longest report line: its line feed and the terminating NUL must fit
// in the buffer too.
inline constexpr int MAX_REPORT_LENGTH = BUFFER_SIZE - 2;
// The software version given in the APRS login line.
inline constexpr const char *SOFTWARE_VERSION = NIMBULOG_VERSION;

// The longest a whole exchange with one server may last.
inline constexpr int EXCHANGE_DEADLINE_SECONDS = 60;

// The end of an exchange, on the wall clock of the time seam.
struct deadline {
    std::time_t end;
};

// The deadline `seconds` from now.
deadline deadline_in(int seconds);

// How long one wait may last: `timeout_ms`, or less when the deadline comes
// first; 0 once it has passed.
int wait_within(const deadline &limit, int timeout_ms);

// The APRS-IS login line of the configured station, with its line feed,
// composed in `buffer`: the length snprintf gives.
int aprs_login_line(const config_record *config, char *buffer, std::size_t size);

// Which step of opening a connection failed.
enum class open_failure { none, not_resolved, no_socket, not_connected };

// Resolves `host` (IPv4 only, its first address), creates a non-blocking TCP
// socket and connects it to the low 16 bits of `port`, waiting at most
// `timeout_ms`.  Returns the descriptor, or -1 with `*failure` saying which
// step failed and errno describing why (ETIMEDOUT for a connect that did
// not finish in time); no descriptor stays open after a failure.
int open_connection(const char *host, int port, int timeout_ms, open_failure *failure);

// How a send or a receive ended.
enum class transfer { done, closed, failed, timed_out };

// One send of `length` bytes, after waiting at most `timeout_ms` for room.
// A peer that has gone cannot raise SIGPIPE.
transfer send_within(int fd, const char *data, std::size_t length, int timeout_ms);

// Sends all `length` bytes, in as many sends as the socket takes, each
// waiting at most `timeout_ms` for room and none going past `limit`: done,
// failed (errno set) or timed_out.
transfer send_all_within(int fd, const char *data, std::size_t length, int timeout_ms,
                         const deadline &limit);

// Clears `buffer` to zeros, then one receive of up to `size` bytes after
// waiting at most `timeout_ms` for input: done (something read), closed
// (the peer has closed), failed or timed_out.  When `received` is given it
// holds the number of bytes read (0 unless done).
transfer receive_within(int fd, char *buffer, std::size_t size, int timeout_ms,
                        std::size_t *received = nullptr);

// Closes `fd` leaving errno as it was, so a failure can still be reported
// after the socket is gone.
void close_keeping_errno(int fd);

}  // namespace net

// The HTTP request of http_request_url sent to `port` of `host`, with `host`
// in the Host header.  Results as for http_request_url.  When `reply` is
// given it receives the first `reply_size` - 1 bytes of the reply (status
// line, header and body as they came), NUL-terminated; it holds an empty
// text when nothing came or the request was not sent.  The whole exchange,
// connect included, ends `deadline_seconds` after it began: what came of
// the reply by then is kept and the result is 0.
int http_request_to(const char *host, int port, const char *url, int timeout_ms,
                    char *reply = nullptr, std::size_t reply_size = 0,
                    int deadline_seconds = net::EXCHANGE_DEADLINE_SECONDS);

// citizen_weather_send with every wait bounded by `timeout_ms`, and each
// server's exchange by EXCHANGE_DEADLINE_SECONDS.  Results as for
// citizen_weather_send.
int citizen_weather_send_to(const config_record *config, const char *report, int timeout_ms);
