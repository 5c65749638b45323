// Internal to linux2300: the socket steps the two upload senders share
// (socket.cpp), with the deadline of a whole exchange.
//
// Sockets are non-blocking from their creation, so no call can block past
// its wait; every wait goes through the time seam.
#pragma once

#include <cstddef>
#include <ctime>

#include "linux2300/senders.h"

namespace net {

// The end of an exchange, on the wall clock of the time seam.
struct deadline {
    std::time_t end;
};

// The deadline `seconds` from now.
deadline deadline_in(int seconds);

// How long one wait may last: `timeout_ms`, or less when the deadline comes
// first; 0 once it has passed.
int wait_within(const deadline &limit, int timeout_ms);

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
