// The HTTP side: an event-driven server (libmicrohttpd) with bounds on what
// a client may hold, routes, the GET-and-HEAD rule, the page's built-in
// files with validators, and errors as JSON.
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "web/web.h"
#include "web/web_internal.h"

namespace web {

namespace {

using detail::json;
using steady = std::chrono::steady_clock;

constexpr const char *json_type = "application/json";
constexpr const char *metrics_type = "text/plain; version=0.0.4; charset=utf-8";
// How often connections are checked against their header deadline.
constexpr std::chrono::milliseconds deadline_check{100};
// Memory each connection may use for its request line and headers.
constexpr std::size_t connection_memory = 16 * 1024;

// The page loads nothing from elsewhere and runs no inline script.
constexpr std::pair<const char *, const char *> common_headers[] = {
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
     "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
};

// Files under a name that carries a hash of their bytes never change.
constexpr const char *immutable = "public, max-age=31536000, immutable";

const char *content_type(std::string_view name) {
    if (name.ends_with(".html")) return "text/html; charset=utf-8";
    if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    if (name.ends_with(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

const char *reason_of(int status) {
    switch (status) {
        case 400:
            return "bad request";
        case 404:
            return "no such page";
        case 405:
            return "only GET and HEAD are served";
        case 413:
            return "request too large";
        case 503:
            return "the archive cannot be read";
        default:
            return "the request failed";
    }
}

// An answer before it is queued: status, body (compressed with gzip or
// not), its caching and the headers beyond the common ones.  Bodies of
// assets are not copied.
struct answer {
    int status = 200;
    std::string body;
    bool gzipped = false;
    const char *cache = "no-cache";
    const unsigned char *fixed = nullptr;
    std::size_t fixed_size = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    void header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
    }
};

void set_json(answer &a, const json &value) {
    a.body = detail::json_text(value);
    a.header("Content-Type", json_type);
}

answer error_answer(int status, const std::string &reason) {
    answer a;
    a.status = status;
    set_json(a, detail::error_json(status, reason));
    return a;
}

// The answer goes out in one write where it fits the socket's buffer:
// libmicrohttpd sends a buffer's header and body together.
MHD_Result send_answer(MHD_Connection *connection, const answer &a) {
    MHD_Response *response =
        a.fixed ? MHD_create_response_from_buffer(
                      a.fixed_size, const_cast<unsigned char *>(a.fixed), MHD_RESPMEM_PERSISTENT)
                : MHD_create_response_from_buffer(a.body.size(), const_cast<char *>(a.body.data()),
                                                  MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    for (const auto &[name, value] : common_headers) MHD_add_response_header(response, name, value);
    MHD_add_response_header(response, "Cache-Control", a.cache);
    if (a.gzipped) MHD_add_response_header(response, "Content-Encoding", "gzip");
    for (const auto &[name, value] : a.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned int>(a.status), response);
    MHD_destroy_response(response);
    return queued;
}

// An asset's validator: a hash of its bytes, the same for every start of
// the same build.
std::string etag_of(const detail::asset &a) {
    std::uint64_t hash = 14695981039346656037ull;
    for (std::size_t i = 0; i < a.size; ++i) hash = (hash ^ a.data[i]) * 1099511628211ull;
    char text[24];
    std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(hash));
    return text;
}

// An asset and its gzip form (built with the program), each with its
// validator; asked by its plain or its versioned name.
struct asset_entry {
    const detail::asset *asset;
    std::string etag;
    const detail::asset *gzipped;
    std::string gzipped_etag;
};

bool same_letters(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A quality value "0", "0.5", "1", "1.000" in thousandths; one that cannot
// be read is 0, a refusal.
int quality_of(std::string_view text) {
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return 0;
    int value = (text[0] - '0') * 1000;
    if (text.size() == 1) return value;
    if (text[1] != '.' || text.size() > 5) return 0;
    int scale = 100;
    for (const char digit : text.substr(2)) {
        if (digit < '0' || digit > '9') return 0;
        value += (digit - '0') * scale;
        scale /= 10;
    }
    return value <= 1000 ? value : 0;
}

}  // namespace

namespace detail {

bool takes_gzip(const char *accept_encoding) {
    if (!accept_encoding) return false;
    int named = -1, any = -1;
    std::string_view rest = accept_encoding;
    while (!rest.empty()) {
        const std::size_t comma = std::min(rest.find(','), rest.size());
        std::string_view item = rest.substr(0, comma);
        rest.remove_prefix(std::min(rest.size(), comma + 1));
        const std::size_t semicolon = std::min(item.find(';'), item.size());
        const std::string_view coding = trimmed(item.substr(0, semicolon));
        int quality = 1000;
        for (std::string_view parameters = item.substr(semicolon); !parameters.empty();) {
            parameters.remove_prefix(1);  // the ';'
            const std::size_t next = std::min(parameters.find(';'), parameters.size());
            const std::string_view parameter = trimmed(parameters.substr(0, next));
            parameters.remove_prefix(next);
            const std::size_t equals = parameter.find('=');
            if (equals != std::string_view::npos &&
                same_letters(trimmed(parameter.substr(0, equals)), "q"))
                quality = quality_of(trimmed(parameter.substr(equals + 1)));
        }
        if (same_letters(coding, "gzip") || same_letters(coding, "x-gzip"))
            named = std::max(named, quality);
        else if (coding == "*")
            any = std::max(any, quality);
    }
    return (named >= 0 ? named : any) > 0;
}

}  // namespace detail

namespace {

// Whether If-None-Match names `etag` (or is "*").
bool matches(const char *if_none_match, const std::string &etag) {
    if (!if_none_match) return false;
    const std::string_view list = if_none_match;
    if (list.find('*') != std::string_view::npos) return true;
    return list.find(etag) != std::string_view::npos;
}

// A request's query parameters, decoded, in their order.
MHD_Result add_parameter(void *target, MHD_ValueKind, const char *key, const char *value) {
    static_cast<detail::query *>(target)->values.emplace_back(key, value ? value : "");
    return MHD_YES;
}

}  // namespace

// A connection's header deadline, watched by a thread of the server.
struct deadline_entry {
    int fd;
    steady::time_point deadline;
    bool waiting = true;  // for a request line and headers
    bool cut = false;     // shut down for missing its deadline
};

struct server::state {
    state(const config_record &config, const std::string &program, const server_options &o)
        : site(config, program), options(o) {}

    detail::site site;
    server_options options;
    int listen_fd = -1;
    int port = -1;
    bool v6 = false;
    MHD_Daemon *daemon = nullptr;
    std::vector<asset_entry> assets;

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool started = false;
    std::list<deadline_entry> connections;

    answer route(const std::string &url, const detail::query &q, MHD_Connection *connection);
    answer serve_asset(std::string_view name, bool take_gzip, MHD_Connection *connection);
    template <class work>
    answer api(bool take_gzip, work &&produce);
    void watch_deadlines();

    // libmicrohttpd's callbacks; `cls` is the state.
    static deadline_entry *entry_of(MHD_Connection *connection);
    static void on_connection(void *cls, MHD_Connection *connection, void **socket_context,
                              MHD_ConnectionNotificationCode code);
    static void on_completed(void *cls, MHD_Connection *connection, void **request_context,
                             MHD_RequestTerminationCode);
    static MHD_Result on_request(void *cls, MHD_Connection *connection, const char *url,
                                 const char *method, const char *, const char *, std::size_t *,
                                 void **request_context);
};

// An asset by its plain name (validated on each use) or by its versioned
// one (kept for a year: another build's bytes have another name).
answer server::state::serve_asset(std::string_view name, bool take_gzip,
                                  MHD_Connection *connection) {
    for (const asset_entry &e : assets) {
        const bool versioned = e.asset->versioned && name == e.asset->versioned;
        if (name != e.asset->name && !versioned) continue;
        const bool gzipped = e.gzipped && take_gzip;
        const detail::asset &chosen = gzipped ? *e.gzipped : *e.asset;
        const std::string &etag = gzipped ? e.gzipped_etag : e.etag;
        answer a;
        if (versioned) a.cache = immutable;
        a.header("ETag", etag);
        a.header("Vary", "Accept-Encoding");
        if (matches(MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "If-None-Match"),
                    etag)) {
            a.status = 304;
            return a;
        }
        a.fixed = chosen.data;
        a.fixed_size = chosen.size;
        a.header("Content-Type", content_type(name));
        a.gzipped = gzipped;
        return a;
    }
    return error_answer(404, reason_of(404));
}

// Runs an API answer, turning its failures into JSON errors, compresses it
// for a client that takes gzip (where the answer did not already), and
// tells the time it took in a Server-Timing header.
template <class work>
answer server::state::api(bool take_gzip, work &&produce) {
    const auto started_at = steady::now();
    answer a;
    try {
        a = produce();
    } catch (const detail::http_error &e) {
        a = error_answer(e.status, e.what());
    } catch (const detail::unavailable &e) {
        a = error_answer(503, e.what());
        a.header("Retry-After", "60");
    }
    if (!a.gzipped && detail::gzip_worth(take_gzip, a.body.size())) {
        a.body = detail::gzip(a.body);
        a.gzipped = true;
    }
    a.header("Vary", "Accept-Encoding");
    const std::chrono::duration<double, std::milli> took = steady::now() - started_at;
    char timing[48];
    std::snprintf(timing, sizeof timing, "app;dur=%.3f", took.count());
    a.header("Server-Timing", timing);
    return a;
}

answer server::state::route(const std::string &url, const detail::query &q,
                            MHD_Connection *connection) {
    detail::site &s = site;
    const auto json_answer = [](const json &value) {
        answer a;
        set_json(a, value);
        return a;
    };
    const bool take_gzip = detail::takes_gzip(
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Accept-Encoding"));
    if (url == "/" || url == "/index.html") return serve_asset("index.html", take_gzip, connection);
    if (url.starts_with("/assets/"))
        return serve_asset(std::string_view(url).substr(8), take_gzip, connection);
    if (url == "/api/current")
        return api(take_gzip, [&] {
            q.allow({});
            return json_answer(detail::current_json(s));
        });
    if (url == "/api/series")
        return api(take_gzip, [&] {
            detail::encoded_text text = detail::series_text(s, q, take_gzip);
            answer a;
            a.body = std::move(text.body);
            a.gzipped = text.gzipped;
            a.header("Content-Type", json_type);
            return a;
        });
    if (url == "/api/day")
        return api(take_gzip, [&] { return json_answer(detail::day_json(s, q)); });
    if (url == "/api/records")
        return api(take_gzip, [&] { return json_answer(detail::records_json(s, q)); });
    if (url == "/api/climate")
        return api(take_gzip, [&] { return json_answer(detail::climate_json(s, q)); });
    // "/reports/YYYY-MM.txt" and "/reports/YYYY.txt": only digits and "-"
    // in the name, read by the report itself.
    constexpr std::string_view reports = "/reports/", text = ".txt";
    if (url.starts_with(reports) && url.ends_with(text) &&
        url.size() > reports.size() + text.size() &&
        url.find_first_not_of("0123456789-", reports.size()) == url.size() - text.size())
        return api(take_gzip, [&] {
            q.allow({});
            answer a;
            a.body = detail::report_text(s, url);
            a.header("Content-Type", "text/plain; charset=utf-8");
            return a;
        });
    if (url == "/metrics")
        return api(take_gzip, [&] {
            q.allow({});
            answer a;
            a.body = detail::metrics_text(s);
            a.header("Content-Type", metrics_type);
            return a;
        });
    return error_answer(404, reason_of(404));
}

// Connections past their header deadline are shut down; libmicrohttpd then
// sees the end of the stream and closes them.  The descriptor stays open
// until its connection's close is announced, which takes the entry away
// under the same lock, so no other connection's descriptor is shut.
void server::state::watch_deadlines() {
    std::unique_lock lock(mutex);
    while (!stopping) {
        const steady::time_point now = steady::now();
        for (deadline_entry &c : connections) {
            if (!c.waiting || c.cut || now < c.deadline) continue;
            ::shutdown(c.fd, SHUT_RDWR);
            c.cut = true;
        }
        wake.wait_for(lock, deadline_check);
    }
}

deadline_entry *server::state::entry_of(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<deadline_entry *>(info->socket_context) : nullptr;
}

void server::state::on_connection(void *cls, MHD_Connection *connection, void **socket_context,
                                  MHD_ConnectionNotificationCode code) {
    state &st = *static_cast<state *>(cls);
    std::lock_guard guard(st.mutex);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo *info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        const int fd = info ? info->connect_fd : -1;
        const int on = 1;
        // Small answers on a kept connection are not held back for the
        // client's delayed acknowledgement.
        if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        st.connections.push_back(
            {fd, steady::now() + std::chrono::seconds(st.options.header_seconds)});
        *socket_context = &st.connections.back();
        return;
    }
    auto *entry = static_cast<deadline_entry *>(*socket_context);
    st.connections.remove_if([entry](const deadline_entry &c) { return &c == entry; });
    *socket_context = nullptr;
}

// The next request on a kept connection has its own deadline.
void server::state::on_completed(void *cls, MHD_Connection *connection, void **request_context,
                                 MHD_RequestTerminationCode) {
    delete static_cast<std::size_t *>(*request_context);
    *request_context = nullptr;
    state &st = *static_cast<state *>(cls);
    std::lock_guard guard(st.mutex);
    if (deadline_entry *entry = entry_of(connection)) {
        entry->waiting = true;
        entry->deadline = steady::now() + std::chrono::seconds(st.options.header_seconds);
    }
}

// A request is refused on its first call, when its headers are in and
// before any body is read: other methods get 405, a body over the limit
// 413 (the server then closes the connection rather than read the body).
// Others are answered once their (small) body is in, so that the
// connection is kept for the next request.
MHD_Result server::state::on_request(void *cls, MHD_Connection *connection, const char *url,
                                     const char *method, const char *, const char *,
                                     std::size_t *upload_size, void **request_context) {
    state &st = *static_cast<state *>(cls);
    auto *body_bytes = static_cast<std::size_t *>(*request_context);
    if (!body_bytes) {
        {
            std::lock_guard guard(st.mutex);
            if (deadline_entry *entry = entry_of(connection)) entry->waiting = false;
        }
        const std::string_view verb = method;
        if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
            answer a = error_answer(405, reason_of(405));
            a.header("Allow", "GET, HEAD");
            return send_answer(connection, a);
        }
        if (const char *length =
                MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length")) {
            unsigned long long bytes = 0;
            const char *end = length + std::strlen(length);
            const auto [stop, problem] = std::from_chars(length, end, bytes);
            if (problem != std::errc() || stop != end || bytes > st.options.max_body_bytes)
                return send_answer(connection, error_answer(413, reason_of(413)));
        }
        *request_context = new std::size_t(0);
        return MHD_YES;
    }
    if (*upload_size != 0) {
        // A chunked body has no length to refuse beforehand.
        *body_bytes += *upload_size;
        *upload_size = 0;
        return *body_bytes > st.options.max_body_bytes ? MHD_NO : MHD_YES;
    }
    detail::query q;
    q.path = url;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, add_parameter, &q);
    try {
        return send_answer(connection, st.route(url, q, connection));
    } catch (const std::exception &) {
        return send_answer(connection, error_answer(500, reason_of(500)));
    }
}

namespace {

// A listening socket on `address`:`port` (port 0: one the system
// chooses).  SO_REUSEADDR lets a restart take the port while old
// connections linger; a port another program listens on is still refused.
int listen_on(const std::string &address, int port, int backlog, int &bound, bool &v6) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (const int problem = getaddrinfo(address.c_str(), service.c_str(), &hints, &found)) {
        throw error("cannot listen on " + address + ":" + service + ": " + gai_strerror(problem));
    }
    int failure = 0;
    int fd = -1;
    for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            failure = errno;
            continue;
        }
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
            failure = errno;
            ::close(fd);
            fd = -1;
            continue;
        }
        v6 = a->ai_family == AF_INET6;
    }
    freeaddrinfo(found);
    if (fd < 0)
        throw error("cannot listen on " + address + ":" + service + ": " + std::strerror(failure));
    sockaddr_storage name{};
    socklen_t length = sizeof name;
    getsockname(fd, reinterpret_cast<sockaddr *>(&name), &length);
    bound = ntohs(name.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(name).sin6_port
                                             : reinterpret_cast<sockaddr_in &>(name).sin_port);
    return fd;
}

}  // namespace

server::server(const config_record &config, std::string program, const server_options &options)
    : state_(std::make_unique<state>(config, program, options)) {
    // Every page file built in, each with its gzip form beside it.
    for (const detail::asset &a : detail::all_assets()) {
        if (std::string_view(a.name).ends_with(".gz")) continue;
        const detail::asset *z = detail::find_asset(std::string(a.name) + ".gz");
        state_->assets.push_back({&a, etag_of(a), z, z ? etag_of(*z) : std::string()});
    }
}

server::~server() {
    stop();
    if (!state_->daemon && state_->listen_fd >= 0) ::close(state_->listen_fd);
}

int server::bind() {
    const config_record &config = state_->site.config;
    state_->listen_fd = listen_on(config.web_address, config.web_port, state_->options.backlog,
                                  state_->port, state_->v6);
    // The hourly summary is read now, so the first long series is quick.
    try {
        state_->site.archive.with_reader(
            [this](archive::reader &r) { state_->site.hours.catch_up(r); });
    } catch (const detail::unavailable &) {
        // Reported; read when the archive can be read.
    }
    return state_->port;
}

bool server::run() {
    state &st = *state_;
    {
        std::lock_guard guard(st.mutex);
        if (st.stopping) return true;
        st.started = true;
    }
    const server_options &o = st.options;
    // poll(), not epoll: with epoll's edge triggering, a client whose
    // request and close arrive together was only seen gone at its idle
    // time-out, holding a place of its address meanwhile.
    unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    if (st.v6) flags |= MHD_USE_IPv6;
    st.daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, state::on_request, &st, MHD_OPTION_LISTEN_SOCKET, st.listen_fd,
        MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned int>(o.workers),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(o.idle_seconds),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned int>(o.connections_per_address),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned int>(o.connections),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory, MHD_OPTION_STRICT_FOR_CLIENT, 1,
        MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, MHD_OPTION_NOTIFY_CONNECTION, state::on_connection,
        &st, MHD_OPTION_NOTIFY_COMPLETED, state::on_completed, &st, MHD_OPTION_END);
    if (!st.daemon) return false;
    st.watch_deadlines();
    MHD_stop_daemon(st.daemon);
    st.listen_fd = -1;  // closed by the server
    return true;
}

void server::stop() {
    std::lock_guard guard(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
}

std::string server::url() const {
    const std::string address = state_->site.config.web_address;
    const bool v6 = address.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(state_->port) +
           "/";
}

}  // namespace web
