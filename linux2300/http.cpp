// The Weather Underground request.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "linux2300/linux2300.h"
#include "linux2300/net_internal.h"

namespace {

const char *http_failure_message(net::open_failure failure) {
    switch (failure) {
        case net::open_failure::not_resolved:
            return "Host not known by DNS server or DNS server not working";
        case net::open_failure::no_socket:
            return "Cannot open socket";
        default:
            return "Cannot connect to host";
    }
}

// Where the start of the reply is kept for the caller: `size` bytes at
// `text`, of which the last holds the terminating NUL.  No room at all when
// the caller wants none.
struct reply_start {
    char *text;
    std::size_t size;
    std::size_t length = 0;
};

void keep(reply_start &kept, const char *chunk, std::size_t count) {
    if (kept.text == nullptr || kept.size == 0) return;
    const std::size_t room = kept.size - 1 - kept.length;
    const std::size_t taken = count < room ? count : room;
    std::memcpy(kept.text + kept.length, chunk, taken);
    kept.length += taken;
    kept.text[kept.length] = '\0';
}

// Reads the reply until the service closes the connection, a read fails,
// no data comes within the time limit or the deadline has passed, keeping
// its start and discarding the rest.
void read_reply(int fd, char *buffer, int timeout_ms, const net::deadline &limit,
                reply_start &kept) {
    std::size_t count = 0;
    int wait;
    while ((wait = net::wait_within(limit, timeout_ms)) > 0 &&
           net::receive_within(fd, buffer, net::BUFFER_SIZE, wait, &count) == net::transfer::done)
        keep(kept, buffer, count);
}

}  // namespace

int http_request_to(const char *host, int port, const char *url, int timeout_ms, char *reply,
                    std::size_t reply_size, int deadline_seconds) {
    const net::deadline limit = net::deadline_in(deadline_seconds);
    reply_start kept{reply, reply_size};
    keep(kept, "", 0);
    char buffer[net::BUFFER_SIZE];
    int length =
        std::snprintf(buffer, sizeof buffer, "GET %s HTTP/1.0\r\nHost: %s\r\n\r\n", url, host);
    if (length < 0 || length >= net::BUFFER_SIZE) {
        std::fputs("URL too long for the request buffer\n", stderr);
        return -1;
    }
    net::open_failure failure;
    int fd = net::open_connection(host, port, net::wait_within(limit, timeout_ms), &failure);
    if (fd < 0) {
        std::perror(http_failure_message(failure));
        return -1;
    }
    // A failed send still goes on to read whatever the service says; only
    // a send that cannot go out in time ends the exchange.
    if (net::send_all_within(fd, buffer, static_cast<std::size_t>(length), timeout_ms, limit) !=
        net::transfer::timed_out)
        read_reply(fd, buffer, timeout_ms, limit, kept);
    ::close(fd);
    return 0;
}

int http_request_url(const char *url) {
    return http_request_to(WEATHER_UNDERGROUND_HOST, net::HTTP_PORT, url, net::TIMEOUT_MS);
}
