// The APRS weather report sender: log in to the first server of the
// configured list that takes the report, and send one report line.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "linux2300/linux2300.h"
#include "linux2300/net_internal.h"

namespace {

// Reports why the entry `name` could not be used: the message is composed
// in `buffer`, then given to perror with the failing step's errno.
void report_entry_failure(char *buffer, net::open_failure failure, const char *name) {
    int saved = errno;
    switch (failure) {
        case net::open_failure::not_resolved:
            std::snprintf(buffer, net::BUFFER_SIZE, "Host, %s, not known ", name);
            break;
        case net::open_failure::no_socket:
            std::snprintf(buffer, net::BUFFER_SIZE, "Cannot open socket on %s ", name);
            break;
        default:
            std::snprintf(buffer, net::BUFFER_SIZE, "Cannot connect to host: %s ", name);
            break;
    }
    errno = saved;
    std::perror(buffer);
}

// Sends the buffer's first `length` bytes, all of them; false when they did
// not all go out (errno set; ETIMEDOUT when there was no room in time).
bool send_line(int fd, const char *buffer, int length, int timeout_ms, const net::deadline &limit) {
    if (length < 0 || length >= net::BUFFER_SIZE) return false;
    const net::transfer t =
        net::send_all_within(fd, buffer, static_cast<std::size_t>(length), timeout_ms, limit);
    if (t == net::transfer::timed_out) errno = ETIMEDOUT;
    return t == net::transfer::done;
}

// After the lines: our side is closed for writing and the server's answer
// is read to its end (the server closes, or falls silent).  The server took
// the lines when no reset came and it acknowledged every byte sent; a
// server that closed before reading them answers the lines with a reset
// instead.  False with errno saying why.
bool delivered(int fd, char *buffer, int timeout_ms, const net::deadline &limit) {
    if (::shutdown(fd, SHUT_WR) != 0) return false;
    net::transfer t = net::transfer::timed_out;
    int wait;
    while ((wait = net::wait_within(limit, timeout_ms)) > 0 &&
           (t = net::receive_within(fd, buffer, net::BUFFER_SIZE, wait)) == net::transfer::done) {
    }
    if (t == net::transfer::failed) return false;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
    int unacknowledged = 0;
    if (error == 0 && ::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) return false;
    if (error == 0 && unacknowledged > 0)
        error = t == net::transfer::closed ? ECONNRESET : ETIMEDOUT;
    errno = error;
    return error == 0;
}

// Greeting, login line, report line, and the end of the server's answer.
// Neither the greeting nor the answer is examined: a server that sends no
// greeting, or junk, still gets the lines.  True when both lines went out
// complete and the server took them.
bool exchange(int fd, const config_record *config, const char *report, int timeout_ms,
              char *buffer) {
    const net::deadline limit = net::deadline_in(net::EXCHANGE_DEADLINE_SECONDS);
    net::receive_within(fd, buffer, net::BUFFER_SIZE, net::wait_within(limit, timeout_ms));
    int length = net::aprs_login_line(config, buffer, net::BUFFER_SIZE);
    if (!send_line(fd, buffer, length, timeout_ms, limit)) return false;
    length = std::snprintf(buffer, net::BUFFER_SIZE, "%s\n", report);
    if (!send_line(fd, buffer, length, timeout_ms, limit)) return false;
    return delivered(fd, buffer, timeout_ms, limit);
}

// Reports that the server `name` was reached but did not take the report,
// with the errno of the step that failed.
void report_delivery_failure(char *buffer, const char *name) {
    int saved = errno;
    std::snprintf(buffer, net::BUFFER_SIZE, "Report not taken by host: %s ", name);
    errno = saved;
    std::perror(buffer);
}

// Connects to one entry of the list and delivers the report there; false
// after one message on standard error when that failed.
bool send_to_server(const aprs_server &server, const config_record *config, const char *report,
                    int timeout_ms, char *buffer) {
    // The name as a terminated text even if the record was filled by other
    // means than the configuration reader.
    char name[sizeof server.name + 1];
    std::snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof server.name), server.name);
    net::open_failure failure;
    int fd = net::open_connection(name, server.port, timeout_ms, &failure);
    if (fd < 0) {
        report_entry_failure(buffer, failure, name);
        return false;
    }
    const bool taken = exchange(fd, config, report, timeout_ms, buffer);
    net::close_keeping_errno(fd);
    if (!taken) report_delivery_failure(buffer, name);
    return taken;
}

}  // namespace

int citizen_weather_send_to(const config_record *config, const char *report, int timeout_ms) {
    // The list has room for MAX_APRS_HOSTS entries; a larger count from a
    // record filled by other means never reads past it.
    const int count = std::min(config->aprs_server_count, MAX_APRS_HOSTS);
    if (count <= 0) return -1;
    if (std::strlen(report) > static_cast<std::size_t>(net::MAX_REPORT_LENGTH)) {
        std::fputs("Report too long for the report line\n", stderr);
        return -1;
    }
    char buffer[net::BUFFER_SIZE];
    for (int i = 0; i < count; ++i)
        if (send_to_server(config->aprs_servers[i], config, report, timeout_ms, buffer)) return 0;
    return -1;
}

namespace net {

int aprs_login_line(const config_record *config, char *buffer, std::size_t size) {
    const int id_size = static_cast<int>(sizeof config->citizen_weather_id);
    return std::snprintf(buffer, size, "user %.*s pass -1 vers nimbulog %s\n", id_size,
                         config->citizen_weather_id, SOFTWARE_VERSION);
}

}  // namespace net

int citizen_weather_send(const config_record *config, const char *report) {
    return citizen_weather_send_to(config, report, net::TIMEOUT_MS);
}
