// The HTTP side: routes, the GET-and-HEAD rule, bounds on requests, the
// page's built-in files, and errors as JSON.
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "web/web.h"
#include "web/web_internal.h"

namespace web {

namespace {

using detail::json;

constexpr const char *json_type = "application/json";
constexpr const char *metrics_type = "text/plain; version=0.0.4; charset=utf-8";

// The page loads nothing from elsewhere and runs no inline script.
const httplib::Headers common_headers{
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
     "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-cache"},
};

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
        case 414:
            return "request line too long";
        case 503:
            return "the archive cannot be read";
        default:
            return "the request failed";
    }
}

// The JSON text of `value`; bytes of a request that are not UTF-8 (in an
// error's reason) are replaced, not refused.
void send_json(httplib::Response &res, const json &value) {
    res.set_content(value.dump(-1, ' ', false, json::error_handler_t::replace), json_type);
}

void send_error(httplib::Response &res, int status, const std::string &reason) {
    res.status = status;
    send_json(res, detail::error_json(status, reason));
}

detail::query query_of(const httplib::Request &req) {
    detail::query q;
    for (const auto &[key, value] : req.params) q.values.emplace_back(key, value);
    return q;
}

// Runs an API answer, turning its failures into JSON errors, and tells the
// time it took in a Server-Timing header.
template <class answer_bytes>
httplib::Server::Handler api(answer_bytes answer) {
    return [answer](const httplib::Request &req, httplib::Response &res) {
        const auto started = std::chrono::steady_clock::now();
        try {
            answer(query_of(req), res);
        } catch (const detail::http_error &e) {
            send_error(res, e.status, e.what());
        } catch (const detail::unavailable &e) {
            res.set_header("Retry-After", "60");
            send_error(res, 503, e.what());
        }
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - started;
        char timing[48];
        std::snprintf(timing, sizeof timing, "app;dur=%.3f", took.count());
        res.set_header("Server-Timing", timing);
    };
}

// A fixed number of workers and a bounded queue of accepted connections:
// when the queue is full, the listening thread waits before it accepts
// another, and further clients wait in the system's backlog.
class bounded_pool : public httplib::TaskQueue {
  public:
    bounded_pool(std::size_t workers, std::size_t queued) : capacity_(queued) {
        for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    }
    ~bounded_pool() override = default;

    void enqueue(std::function<void()> job) override {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return jobs_.size() < capacity_ || closing_; });
        jobs_.push_back(std::move(job));
        ready_.notify_one();
    }
    // Runs the jobs still queued (each closes its connection), then ends
    // the workers.
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
        for (std::thread &t : threads_) t.join();
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !jobs_.empty() || closing_; });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            room_.notify_one();
            job();
        }
    }

    const std::size_t capacity_;
    std::vector<std::thread> threads_;
    std::deque<std::function<void()>> jobs_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    bool closing_ = false;
};

void serve_asset(const httplib::Request &, httplib::Response &res, std::string_view name) {
    const detail::asset *a = detail::find_asset(name);
    if (!a) return send_error(res, 404, reason_of(404));
    res.set_content(reinterpret_cast<const char *>(a->data), a->size, content_type(name));
}

}  // namespace

struct server::state {
    state(const config_record &config, const std::string &program) : site(config, program) {}

    detail::site site;
    httplib::Server http;
    int port = -1;
    std::mutex mutex;
    bool stopping = false;
    bool started = false;
    std::atomic<bool> finished{false};

    void route();
    void limit();
};

void server::state::limit() {
    http.new_task_queue = [] { return new bounded_pool(WORKER_THREADS, QUEUED_CONNECTIONS); };
    http.set_read_timeout(READ_TIMEOUT_SECONDS, 0);
    http.set_write_timeout(WRITE_TIMEOUT_SECONDS, 0);
    http.set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
    http.set_keep_alive_max_count(KEEP_ALIVE_REQUESTS);
    http.set_payload_max_length(MAX_BODY_BYTES);
    http.set_default_headers(common_headers);
    // The listening socket takes the address alone: the library's default
    // SO_REUSEPORT would let a second server share a port in use and
    // answer half of its requests.  SO_REUSEADDR still allows a restart
    // while old connections linger.
    http.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Other methods are refused before their body is read or a route is
    // looked for.
    http.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
        if (req.method == "GET" || req.method == "HEAD")
            return httplib::Server::HandlerResponse::Unhandled;
        res.set_header("Allow", "GET, HEAD");
        send_error(res, 405, reason_of(405));
        return httplib::Server::HandlerResponse::Handled;
    });
    // Errors the library answers itself (no route, a request too large)
    // get a JSON body too.
    http.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            send_error(res, res.status, reason_of(res.status));
            return httplib::Server::HandlerResponse::Handled;
        }));
    http.set_exception_handler([](const httplib::Request &, httplib::Response &res,
                                  std::exception_ptr) { send_error(res, 500, reason_of(500)); });
}

void server::state::route() {
    const auto page = [](const httplib::Request &req, httplib::Response &res) {
        serve_asset(req, res, "index.html");
    };
    http.Get("/", page);
    http.Get("/index.html", page);
    http.Get(R"(/assets/([A-Za-z0-9_.-]+))",
             [](const httplib::Request &req, httplib::Response &res) {
                 serve_asset(req, res, req.matches[1].str());
             });
    detail::site &s = site;
    http.Get("/api/current", api([&s](const detail::query &q, httplib::Response &res) {
                 q.allow({});
                 send_json(res, detail::current_json(s));
             }));
    http.Get("/api/series", api([&s](const detail::query &q, httplib::Response &res) {
                 send_json(res, detail::series_json(s, q));
             }));
    http.Get("/api/day", api([&s](const detail::query &q, httplib::Response &res) {
                 send_json(res, detail::day_json(s, q));
             }));
    http.Get("/metrics", api([&s](const detail::query &q, httplib::Response &res) {
                 q.allow({});
                 res.set_content(detail::metrics_text(s), metrics_type);
             }));
}

server::server(const config_record &config, std::string program)
    : state_(std::make_unique<state>(config, program)) {
    state_->limit();
    state_->route();
}

server::~server() { stop(); }

int server::bind() {
    const config_record &config = state_->site.config;
    errno = 0;
    const int port =
        config.web_port == 0
            ? state_->http.bind_to_any_port(config.web_address)
            : (state_->http.bind_to_port(config.web_address, config.web_port) ? config.web_port
                                                                              : -1);
    if (port < 0) {
        const int problem = errno;
        throw error(std::string("cannot listen on ") + config.web_address + " port " +
                    std::to_string(config.web_port) +
                    (problem ? std::string(": ") + std::strerror(problem) : std::string()));
    }
    state_->port = port;
    // The hourly summary is read now, so the first long series is quick.
    try {
        state_->site.archive.with_reader(
            [this](archive::reader &r) { state_->site.hours.catch_up(r); });
    } catch (const detail::unavailable &) {
        // Reported; read when the archive can be read.
    }
    return port;
}

bool server::run() {
    {
        std::lock_guard guard(state_->mutex);
        if (state_->stopping) return true;
        state_->started = true;
    }
    const bool ok = state_->http.listen_after_bind();
    state_->finished = true;
    return ok;
}

void server::stop() {
    {
        std::lock_guard guard(state_->mutex);
        state_->stopping = true;
        if (!state_->started) return;
    }
    // run() may not have reached its loop yet; the library only stops a
    // loop that runs.
    while (!state_->http.is_running() && !state_->finished) std::this_thread::yield();
    state_->http.stop();
}

std::string server::url() const {
    const std::string address = state_->site.config.web_address;
    const bool v6 = address.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(state_->port) +
           "/";
}

}  // namespace web
