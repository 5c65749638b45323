// The Weather Underground request, and the socket steps both upload senders
// share: resolving, connecting, and bounded sends and receives.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "linux2300/linux2300.h"
#include "linux2300/net_internal.h"
#include "linux2300/platform_time.h"

namespace net {
namespace {

// getaddrinfo reports through its own codes and leaves errno alone; perror
// needs errno to describe the failure.
int resolver_errno(int code, int system_errno) {
    switch (code) {
        case EAI_SYSTEM:
            return system_errno != 0 ? system_errno : EIO;
        case EAI_AGAIN:
            return EAGAIN;
        case EAI_MEMORY:
            return ENOMEM;
        case EAI_FAMILY:
        case EAI_SOCKTYPE:
        case EAI_SERVICE:
            return EAFNOSUPPORT;
        default:
            return ENXIO;  // no such name, or no IPv4 address for it
    }
}

// The first IPv4 address of `host`; no other address is tried.
int resolve_first_ipv4(const char *host, in_addr *address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int code = ::getaddrinfo(host, nullptr, &hints, &found);
    if (code != 0) {
        errno = resolver_errno(code, errno);
        return -1;
    }
    int result = -1;
    if (found != nullptr && found->ai_addr != nullptr &&
        found->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in first;
        std::memcpy(&first, found->ai_addr, sizeof first);
        *address = first.sin_addr;
        result = 0;
    } else {
        errno = ENXIO;
    }
    ::freeaddrinfo(found);
    return result;
}

// 1 when `fd` has room to write (or an error to collect), 0 after
// `timeout_ms`, -1 on error.
int wait_writable(int fd, int timeout_ms) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, timeout_ms);
}

// Connects the non-blocking socket, waiting at most `timeout_ms` for the
// connection to be made.  0, or -1 with errno set.
int connect_within(int fd, const sockaddr_in &address, int timeout_ms) {
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) return 0;
    if (errno != EINPROGRESS && errno != EINTR) return -1;
    int ready = wait_writable(fd, timeout_ms);
    if (ready == 0) errno = ETIMEDOUT;
    if (ready <= 0) return -1;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
    // A reset means the connection was made and the peer dropped it at once,
    // as a blocking connect would have reported it: connected, and the
    // exchange that follows finds the connection gone.
    if (error != 0 && error != ECONNRESET) {
        errno = error;
        return -1;
    }
    return 0;
}

}  // namespace

int open_connection(const char *host, int port, int timeout_ms, open_failure *failure) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFF));
    if (resolve_first_ipv4(host, &address.sin_addr) != 0) {
        *failure = open_failure::not_resolved;
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *failure = open_failure::no_socket;
        return -1;
    }
    if (connect_within(fd, address, timeout_ms) != 0) {
        close_keeping_errno(fd);
        *failure = open_failure::not_connected;
        return -1;
    }
    *failure = open_failure::none;
    return fd;
}

transfer send_within(int fd, const char *data, std::size_t length, int timeout_ms) {
    int ready = wait_writable(fd, timeout_ms);
    if (ready == 0) return transfer::timed_out;
    if (ready < 0) return transfer::failed;
    return ::send(fd, data, length, MSG_NOSIGNAL) < 0 ? transfer::failed : transfer::done;
}

transfer send_all_within(int fd, const char *data, std::size_t length, int timeout_ms,
                         const deadline &limit) {
    std::size_t done = 0;
    while (done < length) {
        const int wait = wait_within(limit, timeout_ms);
        const int ready = wait > 0 ? wait_writable(fd, wait) : 0;
        if (ready == 0) return transfer::timed_out;
        if (ready < 0) return transfer::failed;
        const ssize_t sent = ::send(fd, data + done, length - done, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (sent < 0) return transfer::failed;
        done += static_cast<std::size_t>(sent);
    }
    return transfer::done;
}

deadline deadline_in(int seconds) { return {platform::wall_clock() + seconds}; }

int wait_within(const deadline &limit, int timeout_ms) {
    constexpr long ms_per_second = 1000;
    const long left = static_cast<long>(limit.end - platform::wall_clock()) * ms_per_second;
    if (left <= 0) return 0;
    return left < timeout_ms ? static_cast<int>(left) : timeout_ms;
}

transfer receive_within(int fd, char *buffer, std::size_t size, int timeout_ms,
                        std::size_t *received) {
    std::memset(buffer, 0, size);
    if (received != nullptr) *received = 0;
    int ready = platform::wait_readable(fd, timeout_ms);
    if (ready == 0) return transfer::timed_out;
    // A hang-up is the line's error, not a socket's: a peer that answered
    // and closed still has its answer waiting, and recv tells which it is.
    if (ready < 0 && errno != EIO) return transfer::failed;
    ssize_t count = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (count > 0) {
        if (received != nullptr) *received = static_cast<std::size_t>(count);
        return transfer::done;
    }
    return count == 0 ? transfer::closed : transfer::failed;
}

void close_keeping_errno(int fd) {
    int saved = errno;
    ::close(fd);
    errno = saved;
}

}  // namespace net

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
