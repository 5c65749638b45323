// The APRS weather report sender: log in to the first reachable server of
// the configured list and send one report line.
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

// Tries the first `count` entries in list order; the descriptor of the
// first one that connects, or -1 when none did (one message per entry).
int connect_first_server(const config_record *config, int count, int timeout_ms, char *buffer) {
    for (int i = 0; i < count; ++i) {
        const aprs_server &server = config->aprs_servers[i];
        // The name as a terminated text even if the record was filled by
        // other means than the configuration reader.
        char name[sizeof server.name + 1];
        std::snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof server.name), server.name);
        net::open_failure failure;
        int fd = net::open_connection(name, server.port, timeout_ms, &failure);
        if (fd >= 0) return fd;
        report_entry_failure(buffer, failure, name);
    }
    return -1;
}

// Sends the buffer's first `length` bytes; false when the send could not
// start in time, which ends the exchange.
bool send_line(int fd, const char *buffer, int length, int timeout_ms) {
    if (length < 0) return true;
    return net::send_within(fd, buffer, static_cast<std::size_t>(length), timeout_ms) !=
           net::transfer::timed_out;
}

// Greeting, login line, report line, answer.  What the server says and
// whether a send or read fails are not examined: a server that drops the
// connection still counts as reached.  A wait that runs out ends it early.
void exchange(int fd, const config_record *config, const char *report, int timeout_ms,
              char *buffer) {
    if (net::receive_within(fd, buffer, net::BUFFER_SIZE, timeout_ms) == net::transfer::timed_out)
        return;
    const int id_size = static_cast<int>(sizeof config->citizen_weather_id);
    int length = std::snprintf(buffer, net::BUFFER_SIZE, "user %.*s pass -1 vers nimbulog %s\n",
                               id_size, config->citizen_weather_id, net::SOFTWARE_VERSION);
    if (!send_line(fd, buffer, length, timeout_ms)) return;
    length = std::snprintf(buffer, net::BUFFER_SIZE, "%s\n", report);
    if (!send_line(fd, buffer, length, timeout_ms)) return;
    net::receive_within(fd, buffer, net::BUFFER_SIZE, timeout_ms);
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
    int fd = connect_first_server(config, count, timeout_ms, buffer);
    if (fd < 0) return -1;
    exchange(fd, config, report, timeout_ms, buffer);
    ::close(fd);
    return 0;
}

int citizen_weather_send(const config_record *config, const char *report) {
    return citizen_weather_send_to(config, report, net::TIMEOUT_MS);
}
