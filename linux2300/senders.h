// The two upload senders with their host, port and time limit as arguments,
// for the programs that route an upload elsewhere than the public services
// (nimbulog-ctl's --dry-run and its tests' local servers), and the texts
// and limits those programs share with the senders.
//
// Every wait on a connection is bounded by a time limit in milliseconds:
// the connect, each send and each receive; and a whole exchange by a
// deadline on the wall clock of the time seam, so that a peer trickling a
// byte now and then cannot hold it.  Name resolution is not bounded.
#pragma once

#include <cstddef>

#include "nimbulog/station_types.h"
#include "nimbulog/version.h"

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

// The APRS-IS login line of the configured station, with its line feed,
// composed in `buffer`: the length snprintf gives.
int aprs_login_line(const config_record *config, char *buffer, std::size_t size);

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
