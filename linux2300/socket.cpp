// The socket steps both upload senders share: resolving, connecting, and
// sends and receives bounded by a time limit and a deadline.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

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

// Connects the non-blocking socket, waiting at most `timeout_ms` for the
// connection to be made.  0, or -1 with errno set.
int connect_within(int fd, const sockaddr_in &address, int timeout_ms) {
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) return 0;
    if (errno != EINPROGRESS && errno != EINTR) return -1;
    int ready = platform::wait_writable(fd, timeout_ms);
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
    int ready = platform::wait_writable(fd, timeout_ms);
    if (ready == 0) return transfer::timed_out;
    if (ready < 0) return transfer::failed;
    return ::send(fd, data, length, MSG_NOSIGNAL) < 0 ? transfer::failed : transfer::done;
}

transfer send_all_within(int fd, const char *data, std::size_t length, int timeout_ms,
                         const deadline &limit) {
    std::size_t done = 0;
    while (done < length) {
        const int wait = wait_within(limit, timeout_ms);
        const int ready = wait > 0 ? platform::wait_writable(fd, wait) : 0;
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
