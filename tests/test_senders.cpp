// The two upload senders against servers this test runs on 127.0.0.1:
// the bytes on the wire, the length limits, reading to the end, peers that
// close at once, never answer or trickle, APRS-IS servers that do not take
// the report, and the failures with their messages.  Every call is checked
// for descriptors left open.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "linux2300/linux2300.h"
#include "linux2300/net_internal.h"
#include "tests/support/fake_time.h"
#include "tests/support/loopback.h"

namespace {

using testing::AllOf;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Matcher;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;

// Long enough for any exchange on the loopback, short enough that a sender
// that waits where it should not fails the test quickly.
constexpr int EXCHANGE_TIMEOUT_MS = 2000;
constexpr int SHORT_TIMEOUT_MS = 300;
// The test servers' own bound on every wait.
constexpr int SERVER_WAIT_MS = 5000;
constexpr const char *UNRESOLVABLE = "nothing.invalid";

int open_descriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

int bound_socket() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    return fd;
}

int port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

// A port that refuses connections: bound, so nothing else takes it, but not
// listening.
struct refusing_port {
    int fd = bound_socket();
    int port = port_of(fd);
    ~refusing_port() { ::close(fd); }
};

// A listener whose accept queue is already full, so a further connect is
// never answered.
struct unanswered_port {
    int listener = bound_socket();
    int port = port_of(listener);
    int filler = -1;
    unanswered_port() {
        ::listen(listener, 0);
        filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(port);
        EXPECT_EQ(::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    }
    ~unanswered_port() {
        ::close(filler);
        ::close(listener);
    }
};

// What a test server does with the one connection it accepts.
struct script {
    bool close_at_once = false;
    bool reset_at_once = false;         // close with a reset, so the client's sends fail
    bool close_after_greeting = false;  // send the greeting, then close unread
    std::string greeting{};             // sent as soon as the connection is accepted
    int lines_before_reply = -1;        // line feeds to receive before replying; -1: never reply
    std::string reply{};
    int reply_pieces = 1;  // sent in this many parts, a little apart
};

// What it saw.
struct record {
    bool accepted = false;
    std::string received;  // every byte until the client closed
    bool reply_delivered = false;
    bool closed_cleanly = false;  // the client closed after reading everything
};

class local_server {
  public:
    local_server() { ::listen(listener_, 4); }
    ~local_server() {
        if (worker_.joinable()) worker_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    // Returns once the worker is running, so that a thread still starting
    // up (and opening files of its own) is not counted as a descriptor the
    // sender left open.
    void serve(script s) {
        std::promise<void> started;
        std::future<void> running = started.get_future();
        worker_ = std::thread([this, s, &started] {
            started.set_value();
            run(s);
        });
        running.wait();
    }
    const record &finish() {
        if (worker_.joinable()) worker_.join();
        return seen_;
    }
    // For a server that was never served: did anyone try to connect?
    bool connection_pending() const {
        pollfd p{listener_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

  private:
    // Bytes read (appended to `received`), 0 when the client has closed,
    // -1 on error or after SERVER_WAIT_MS of silence.
    int read_some(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, SERVER_WAIT_MS) <= 0) return -1;
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) seen_.received.append(chunk, static_cast<std::size_t>(n));
        return static_cast<int>(n);
    }

    void send_reply(int fd, const script &s) {
        seen_.reply_delivered = true;
        std::size_t piece = (s.reply.size() + s.reply_pieces - 1) / s.reply_pieces;
        for (std::size_t at = 0; at < s.reply.size(); at += piece) {
            if (at != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::size_t n = std::min(piece, s.reply.size() - at);
            if (::send(fd, s.reply.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
                seen_.reply_delivered = false;
        }
        ::shutdown(fd, SHUT_WR);
    }

    void run(const script &s) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, SERVER_WAIT_MS) <= 0) return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        seen_.accepted = true;
        if (s.reset_at_once) {
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        if (s.close_after_greeting) {
            ::send(fd, s.greeting.data(), s.greeting.size(), MSG_NOSIGNAL);
        } else if (!s.close_at_once && !s.reset_at_once) {
            if (!s.greeting.empty()) ::send(fd, s.greeting.data(), s.greeting.size(), MSG_NOSIGNAL);
            if (s.lines_before_reply >= 0) {
                while (std::count(seen_.received.begin(), seen_.received.end(), '\n') <
                           s.lines_before_reply &&
                       read_some(fd) > 0) {
                }
                send_reply(fd, s);
            }
            int n;
            while ((n = read_some(fd)) > 0) {
            }
            seen_.closed_cleanly = n == 0;
        }
        ::close(fd);
    }

    int listener_ = bound_socket();
    int port_ = port_of(listener_);
    std::thread worker_;
    record seen_;
};

// One call of a sender with standard error captured, the time it waited in
// vain taken from the time seam, and the open descriptors counted before it
// and after the server has finished.
struct outcome {
    int result;
    std::string err;
    int descriptors_before;
    int descriptors_after;
    long waited_ms;  // the time-outs of the waits that timed out, in all
};

outcome observe(const std::function<int()> &call, local_server *served = nullptr) {
    // Every wait goes through the time seam; here those waits must be real.
    fake_time::reset();
    testing::internal::CaptureStderr();
    const int before = open_descriptors();
    const int result = call();
    const long waited = fake_time::timed_out_ms();
    if (served != nullptr) served->finish();
    const int after = open_descriptors();
    return {result, testing::internal::GetCapturedStderr(), before, after, waited};
}

// A perror line whose system description may vary, but must be there.
Matcher<std::string> perror_line(const std::string &message) {
    return AllOf(StartsWith(message + ": "), MatchesRegex("[^\n]+\n"),
                 Not(HasSubstr(std::strerror(0))));
}

std::string perror_text(const std::string &message, int error) {
    return message + ": " + std::strerror(error) + "\n";
}

// ---------------------------------------------------------------------------
// Weather Underground request

const script http_service{.lines_before_reply = 3, .reply = "HTTP/1.0 200 OK\r\n\r\nsuccess\n"};

// The request line and Host header add 34 bytes to the url for the host
// 127.0.0.1; with the terminating NUL that leaves 989 characters of the
// 1024-byte buffer.
constexpr std::size_t LONGEST_URL = 989;

TEST(HttpRequest, SendsRequestLineAndHostHeaderInOneRequest) {
    const std::string longest = "/" + std::string(LONGEST_URL - 1, 'u');
    const struct {
        const char *name;
        std::string url;
        std::string wire;
    } cases[] = {
        {"query", "/x?a=1", "GET /x?a=1 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"},
        {"empty target", "", "GET  HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"},
        {"longest that fits", longest, "GET " + longest + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        local_server server;
        server.serve(http_service);
        outcome o = observe(
            [&] {
                return http_request_to("127.0.0.1", server.port(), c.url.c_str(),
                                       EXCHANGE_TIMEOUT_MS);
            },
            &server);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(server.finish().received, c.wire);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.descriptors_after, o.descriptors_before);
    }
}

TEST(HttpRequest, RefusesUrlThatDoesNotFitBeforeConnecting) {
    local_server server;  // listening, never served
    const std::string url = "/" + std::string(LONGEST_URL, 'u');
    outcome o = observe([&] {
        return http_request_to("127.0.0.1", server.port(), url.c_str(), EXCHANGE_TIMEOUT_MS);
    });
    EXPECT_EQ(o.result, -1);
    EXPECT_FALSE(server.connection_pending());
    EXPECT_EQ(o.err, "URL too long for the request buffer\n");
}

TEST(HttpRequest, ReadsLongReplyUntilTheServiceCloses) {
    local_server server;
    script s = http_service;
    s.reply = "HTTP/1.0 200 OK\r\n\r\n" + std::string(5000, 'r');
    s.reply_pieces = 6;
    server.serve(s);
    outcome o = observe(
        [&] { return http_request_to("127.0.0.1", server.port(), "/x", EXCHANGE_TIMEOUT_MS); },
        &server);
    EXPECT_EQ(o.result, 0);
    EXPECT_TRUE(server.finish().reply_delivered);
    EXPECT_TRUE(server.finish().closed_cleanly);
    EXPECT_EQ(o.descriptors_after, o.descriptors_before);
}

TEST(HttpRequest, ReportsEachFailureToConnect) {
    refusing_port refusing;
    unanswered_port unanswered;
    const struct {
        const char *name;
        const char *host;
        int port;
        Matcher<std::string> err;
        bool waits;  // gives up only when the time limit has passed
    } cases[] = {
        {"name not resolved", UNRESOLVABLE, 80,
         perror_line("Host not known by DNS server or DNS server not working"), false},
        {"connection refused", "127.0.0.1", refusing.port,
         perror_text("Cannot connect to host", ECONNREFUSED), false},
        {"connect timed out", "127.0.0.1", unanswered.port,
         perror_text("Cannot connect to host", ETIMEDOUT), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        outcome o =
            observe([&] { return http_request_to(c.host, c.port, "/x", SHORT_TIMEOUT_MS); });
        EXPECT_EQ(o.result, -1);
        EXPECT_THAT(o.err, c.err);
        if (c.waits) {
            EXPECT_GE(o.waited_ms, SHORT_TIMEOUT_MS);
        }
        EXPECT_EQ(o.descriptors_after, o.descriptors_before);
    }
}

// ---------------------------------------------------------------------------
// APRS report

const std::string LOGIN_CW0000 = "user CW0000 pass -1 vers nimbulog 1.10\n";
static_assert(sizeof "user CW0000 pass -1 vers nimbulog 1.10\n" - 1 == 39);

const script aprs_server_script{.greeting = "# aprs test server\r\n",
                                .lines_before_reply = 2,
                                .reply = "# logresp CW0000 unverified\r\n"};

aprs_server entry(const char *name, int port) {
    aprs_server e{};
    std::snprintf(e.name, sizeof e.name, "%s", name);
    e.port = port;
    return e;
}

config_record with_servers(const std::vector<aprs_server> &servers, int count) {
    config_record config{};
    std::snprintf(config.citizen_weather_id, sizeof config.citizen_weather_id, "CW0000");
    for (std::size_t i = 0; i < servers.size() && i < MAX_APRS_HOSTS; ++i)
        config.aprs_servers[i] = servers[i];
    config.aprs_server_count = count;
    return config;
}

TEST(CitizenWeatherSend, LogsInToFirstReachableServerAndSendsReport) {
    refusing_port refusing;
    unanswered_port unanswered;
    const struct {
        const char *name;
        std::vector<aprs_server> before;  // entries ahead of the answering server
        int port_bits_above_16;
        Matcher<std::string> err;
    } cases[] = {
        {"only entry, port bits above 16 ignored", {}, 0x10000, std::string()},
        {"first not resolved",
         {entry(UNRESOLVABLE, 14580)},
         0,
         perror_line("Host, nothing.invalid, not known ")},
        {"first refused",
         {entry("127.0.0.1", refusing.port)},
         0,
         perror_text("Cannot connect to host: 127.0.0.1 ", ECONNREFUSED)},
        {"first timed out",
         {entry("127.0.0.1", unanswered.port)},
         0,
         perror_text("Cannot connect to host: 127.0.0.1 ", ETIMEDOUT)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        local_server server;
        server.serve(aprs_server_script);
        std::vector<aprs_server> list = c.before;
        list.push_back(entry("127.0.0.1", server.port() | c.port_bits_above_16));
        const config_record config = with_servers(list, static_cast<int>(list.size()));
        outcome o = observe(
            [&] {
                return citizen_weather_send_to(&config, "CW0000>APRS,TCPIP*:report",
                                               SHORT_TIMEOUT_MS);
            },
            &server);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(server.finish().received, LOGIN_CW0000 + "CW0000>APRS,TCPIP*:report\n");
        EXPECT_THAT(o.err, c.err);
        EXPECT_EQ(o.descriptors_after, o.descriptors_before);
    }
}

TEST(CitizenWeatherSend, SendsReportOfUpTo1022Characters) {
    const struct {
        std::size_t length;
        int result;
        const char *err;
    } cases[] = {
        {1022, 0, ""},
        {1023, -1, "Report too long for the report line\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        local_server server;
        if (c.result == 0) server.serve(aprs_server_script);
        const config_record config = with_servers({entry("127.0.0.1", server.port())}, 1);
        const std::string report(c.length, 'w');
        outcome o = observe([&] { return citizen_weather_send(&config, report.c_str()); },
                            c.result == 0 ? &server : nullptr);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.err, c.err);
        if (c.result == 0) {
            EXPECT_EQ(server.finish().received, LOGIN_CW0000 + report + "\n");
        } else {
            EXPECT_FALSE(server.connection_pending());
        }
    }
}

TEST(CitizenWeatherSend, TriesAtMostSixEntriesInListOrder) {
    refusing_port refusing;
    std::vector<aprs_server> six;
    std::vector<std::string> refused;
    for (const char *name :
         {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
        six.push_back(entry(name, refusing.port));
        refused.push_back(
            perror_text(std::string("Cannot connect to host: ") + name + " ", ECONNREFUSED));
    }
    const struct {
        int count;
        int lines;
    } cases[] = {{-1, 0}, {0, 0}, {2, 2}, {6, 6}, {7, 6}, {1000, 6}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        std::string expected;
        for (int i = 0; i < c.lines; ++i) expected += refused[static_cast<std::size_t>(i)];
        const config_record config = with_servers(six, c.count);
        outcome o = observe([&] { return citizen_weather_send(&config, "report"); });
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.err, expected);
        EXPECT_EQ(o.descriptors_after, o.descriptors_before);
    }
}

// ---------------------------------------------------------------------------
// Peers that close or reset at once, or never answer

TEST(Senders, PeerThatGoesAtOnceOrNeverAnswersStillEndsTheExchange) {
    using sender = int (*)(int port, int timeout_ms);
    const sender http = [](int port, int timeout_ms) {
        return http_request_to("127.0.0.1", port, "/x", timeout_ms);
    };
    const sender aprs = [](int port, int timeout_ms) {
        const config_record config = with_servers({entry("127.0.0.1", port)}, 1);
        return citizen_weather_send_to(&config, "report", timeout_ms);
    };
    const Matcher<std::string> not_taken = perror_line("Report not taken by host: 127.0.0.1 ");
    const struct {
        const char *name;
        sender send;
        script peer;
        bool waits;            // the exchange ends by running out of time
        std::string received;  // what the peer got before it ended
        int result;
        Matcher<std::string> err;
    } cases[] = {
        {"http, closes at once", http, {.close_at_once = true}, false, "", 0, std::string()},
        {"http, never answers",
         http,
         {},
         true,
         "GET /x HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n",
         0,
         std::string()},
        // Nothing was taken: the lines met a closed connection.
        {"aprs, closes at once", aprs, {.close_at_once = true}, false, "", -1, not_taken},
        // Sends after the reset must not raise SIGPIPE.
        {"aprs, resets at once", aprs, {.reset_at_once = true}, false, "", -1, not_taken},
        // No greeting in time: the lines still go out, and the server takes
        // them.
        {"aprs, never answers", aprs, {}, true, LOGIN_CW0000 + "report\n", 0, std::string()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        local_server server;
        server.serve(c.peer);
        outcome o = observe([&] { return c.send(server.port(), SHORT_TIMEOUT_MS); }, &server);
        EXPECT_EQ(o.result, c.result);
        EXPECT_THAT(o.err, c.err);
        EXPECT_TRUE(server.finish().accepted);
        EXPECT_EQ(server.finish().received, c.received);
        if (c.waits) {
            EXPECT_GE(o.waited_ms, SHORT_TIMEOUT_MS);
            EXPECT_LT(o.waited_ms, 4 * SHORT_TIMEOUT_MS);
            EXPECT_TRUE(server.finish().closed_cleanly);
        } else {
            EXPECT_LT(o.waited_ms, SHORT_TIMEOUT_MS);
        }
        EXPECT_EQ(o.descriptors_after, o.descriptors_before);
    }
}

// The greeting is not examined, and a server counts only when it took both
// lines: one that resets, or closes before reading them, is passed over for
// the next one of the list.
TEST(CitizenWeatherSend, ServerThatDoesNotTakeTheReportIsPassedOver) {
    const std::string junk(300, '\x7F');
    const Matcher<std::string> not_taken = perror_line("Report not taken by host: 127.0.0.1 ");
    const struct {
        const char *name;
        script first;
        bool first_takes;
    } cases[] = {
        {"silent greeting", {.lines_before_reply = 2}, true},
        {"junk greeting", {.greeting = junk, .lines_before_reply = 2, .reply = junk}, true},
        {"junk, then closes unread", {.close_after_greeting = true, .greeting = junk}, false},
        {"closes at once", {.close_at_once = true}, false},
        {"resets at once", {.reset_at_once = true}, false},
    };
    const std::string wire = LOGIN_CW0000 + "CW0000>APRS,TCPIP*:report\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        local_server first, second;
        first.serve(c.first);
        if (!c.first_takes) second.serve(aprs_server_script);
        const config_record config =
            with_servers({entry("127.0.0.1", first.port()), entry("127.0.0.1", second.port())}, 2);
        outcome o = observe([&] {
            const int result =
                citizen_weather_send_to(&config, "CW0000>APRS,TCPIP*:report", SHORT_TIMEOUT_MS);
            first.finish();
            second.finish();
            return result;
        });
        EXPECT_EQ(o.result, 0);
        if (c.first_takes) {
            EXPECT_EQ(first.finish().received, wire);
            EXPECT_EQ(o.err, "");
            EXPECT_FALSE(second.connection_pending());
        } else {
            EXPECT_THAT(o.err, not_taken);
            EXPECT_EQ(second.finish().received, wire);
        }
        EXPECT_EQ(o.descriptors_after, o.descriptors_before);
    }

    // When no server takes it, the result says so.
    local_server closing, resetting;
    closing.serve({.close_after_greeting = true, .greeting = junk});
    resetting.serve({.reset_at_once = true});
    const config_record config =
        with_servers({entry("127.0.0.1", closing.port()), entry("127.0.0.1", resetting.port())}, 2);
    outcome o = observe([&] {
        const int result = citizen_weather_send_to(&config, "report", SHORT_TIMEOUT_MS);
        closing.finish();
        resetting.finish();
        return result;
    });
    EXPECT_EQ(o.result, -1);
    EXPECT_THAT(o.err, MatchesRegex("Report not taken by host: 127.0.0.1 : [^\n]+\n"
                                    "Report not taken by host: 127.0.0.1 : [^\n]+\n"));
    EXPECT_EQ(o.descriptors_after, o.descriptors_before);
}

}  // namespace
