// Local stand-ins for the weather networks: an HTTP server and an APRS-IS
// server on the loopback, each in a thread of the test, recording what they
// were sent and answering as the test says.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_time.h"
#include "tests/support/loopback.h"

// One request as a server saw it: its target (or report line) and the fake
// clock when it came.
struct seen_request {
    std::string text;
    double at = 0;
};

// Serves one connection at a time on 127.0.0.1 until destroyed.
class loopback_server {
  public:
    // Called with each connection after its request was read; it writes the
    // answer (or not) and the connection is closed after it returns.
    using responder = std::function<void(int fd, const std::string &request)>;

    // `stamp`: record the fake clock with each request (off where the
    // clock's lock must never be held by this thread, as before a fork).
    explicit loopback_server(bool stamp = true) : stamp_(stamp) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(fd_, 16);
    }
    virtual ~loopback_server() { stop(); }

    void start() {
        worker_ = std::thread([this] { serve(); });
    }
    void stop() {
        stopping_ = true;
        if (worker_.joinable()) worker_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int port() const { return port_; }
    void answer_with(responder r) {
        std::lock_guard<std::mutex> hold(lock_);
        responder_ = std::move(r);
    }
    std::vector<seen_request> requests() {
        std::lock_guard<std::mutex> hold(lock_);
        return seen_;
    }
    // Whether the server is to give up waiting on a client.
    bool stopping() const { return stopping_; }

  protected:
    // Reads what the connection sends up to the end of a request; returns
    // the request's text to record, or empty when none came.
    virtual std::string read_request(int fd) = 0;

    // Reads from `fd` until `text` holds `count` times `end`, the client
    // closes, or 5 s have passed.
    static bool read_until(int fd, std::string &text, const std::string &end, int count = 1) {
        const auto complete = [&] {
            std::size_t at = 0;
            for (int i = 0; i < count; ++i, at += end.size())
                if ((at = text.find(end, at)) == std::string::npos) return false;
            return true;
        };
        for (int waited = 0; !complete(); waited += 50) {
            if (waited > 5000) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }

  private:
    void serve() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const std::string request = read_request(client);
            if (!request.empty()) {
                responder r;
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    seen_.push_back({request, stamp_ ? fake_time::now() : 0.0});
                    r = responder_;
                }
                if (r) r(client, request);
            }
            ::close(client);
        }
    }

    bool stamp_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread worker_;
    std::mutex lock_;
    responder responder_;
    std::vector<seen_request> seen_;
};

// HTTP: records each GET's target.
class http_server : public loopback_server {
  public:
    explicit http_server(bool stamp = true) : loopback_server(stamp) { start(); }
    ~http_server() override { stop(); }

    // A whole answer with `status` and `body`.
    static void send_answer(int fd, int status, const std::string &body) {
        const std::string text =
            "HTTP/1.1 " + std::to_string(status) +
            " Test\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }
    static responder answering(int status, std::string body) {
        return [status, body](int fd, const std::string &) { send_answer(fd, status, body); };
    }

  protected:
    std::string read_request(int fd) override {
        std::string text;
        if (!read_until(fd, text, "\r\n\r\n")) return "";
        const std::size_t start = text.find(' ') + 1;
        return text.substr(start, text.find(' ', start) - start);
    }
};

// APRS-IS: a greeting, then the login line and the report line; records
// the report line and answers with a comment line.
class aprs_is_server : public loopback_server {
  public:
    explicit aprs_is_server(bool stamp = true) : loopback_server(stamp) {
        answer_with([](int fd, const std::string &) {
            const std::string reply = "# logresp test\r\n";
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        });
        start();
    }
    ~aprs_is_server() override { stop(); }

  protected:
    std::string read_request(int fd) override {
        const std::string greeting = "# test server\r\n";
        ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        std::string text;
        if (!read_until(fd, text, "\n", 2)) return "";
        const std::size_t login_end = text.find('\n');
        const std::size_t report_end = text.find('\n', login_end + 1);
        return text.substr(login_end + 1, report_end - login_end - 1);
    }
};
