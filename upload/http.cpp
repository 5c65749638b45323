// HTTP through libcurl.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "nimbulog/version.h"
#include "upload/upload_internal.h"

namespace upload::detail {

namespace {

// The part of an answer that is kept; the rest is read and dropped.
constexpr std::size_t KEPT_ANSWER_BYTES = 64 * 1024;

std::size_t keep(char *data, std::size_t size, std::size_t count, void *body) {
    auto *text = static_cast<std::string *>(body);
    const std::size_t bytes = size * count;
    // Besides stopping at the limit, this test keeps the unsigned subtraction below from wrapping
    // round.
    if (text->size() < KEPT_ANSWER_BYTES)
        text->append(data, std::min(bytes, KEPT_ANSWER_BYTES - text->size()));
    // libcurl treats any other number than the one it handed over as a write error and ends the
    // transfer, so dropped bytes are counted too.
    return bytes;
}

// libcurl's global set-up, once per process, before any handle.
void initialise_once() {
    // A static local is initialised once even if several threads arrive together; later clients
    // pass straight through.
    static const bool done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)done;
}

}  // namespace

http_client::http_client() {
    initialise_once();
    handle_ = curl_easy_init();
    if (!handle_) throw error("libcurl could not be set up");
}

http_client::~http_client() { curl_easy_cleanup(static_cast<CURL *>(handle_)); }

// A transfer that breaks down is told by `failure`, not by an exception. An HTTP error such as 404
// is a completed transfer here: `failure` is not set and the caller must look at `status`.
answer http_client::get(const std::string &url, const config_record &config,
                        const exchange_limits &limits) {
    CURL *curl = static_cast<CURL *>(handle_);
    answer a;
    char failure[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is handed back as its own 3xx status.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (*config.upload_ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, config.upload_ca_file);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_ms);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limits.total_ms);
    // No signals from a resolver time-out in a program that handles SIGTERM.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "nimbulog/" NIMBULOG_VERSION);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, failure);
    const CURLcode rc = curl_easy_perform(curl);
    // The handle outlives this call but the buffer does not, so libcurl must let go of it before
    // either return.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    if (rc != CURLE_OK) {
        // The buffer has the more exact words but may be left empty; the general text for the code
        // then stands in.
        a.failure = *failure ? failure : curl_easy_strerror(rc);
        return a;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    return a;
}

}  // namespace upload::detail
