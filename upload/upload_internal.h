// Internal to the upload unit: the HTTP exchange, and the pieces of the
// companion runtime the program uses (configuration, stop signals, the
// outage report).
#pragma once

#include <csignal>
#include <string>

#include "upload/upload.h"

namespace upload::detail {

// One GET of `url` through libcurl: certificate and host name checked
// (against UPLOAD_CA_FILE when set), no redirects, the system's proxy
// variables honoured, `limits` on connecting and on the whole exchange.
// The answer is read in full (its first 64 KiB kept).
class http_client {
  public:
    http_client();
    ~http_client();
    http_client(const http_client &) = delete;
    http_client &operator=(const http_client &) = delete;

    answer get(const std::string &url, const config_record &config, const exchange_limits &limits);

  private:
    void *handle_;
};

// Writes "nimbulog-upload: TEXT" on standard error.
void report(const std::string &text);

// Reads the configuration: `path` (which must open) or the first of the
// standard places.  Returns the exit status when the program cannot go on,
// -1 when it can.
int read_configuration(const char *path, config_record &config);

// Whether the archive is on (ARCHIVE_DATABASE is not "none"); reports it
// when not.
bool archive_is_on(const config_record &config);

// SIGTERM and SIGINT set `stop`; a broken connection is no signal.
void handle_stop_signals(volatile std::sig_atomic_t &stop);

}  // namespace upload::detail
