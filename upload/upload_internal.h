// Internal to the upload unit: the HTTP exchange, and the program's
// messages (the rest of what it shares with the other programs is the
// companion runtime, companion/companion.h).
#pragma once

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

// Writes "nimbulog-upload: TEXT" on standard error, after what is
// pending on standard output.
void report(const std::string &text);

}  // namespace upload::detail
