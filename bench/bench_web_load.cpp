// nimbulog-web under load, each goal measured beside its reference in the
// same run, on a year of minute rows (525,600) over loopback:
//
//   slow clients   a client's requests to / and /api/current alone, then
//                  while 500 slow clients (one byte every 10 s, from other
//                  loopback addresses, reconnecting when cut) are connected;
//                  goal: p99 under 100 ms
//   many clients   a year's /api/series at 1,000 points by one client alone,
//                  then by 200 clients at once, each on its own kept
//                  connection, asking again as soon as answered; goal: p99
//                  under 50 ms, no error, memory flat
//   kept           /api/current on one kept connection, asked again at once;
//                  goal: within 5 ms
//   compressed     the page's 24-hour series plain and with a browser's
//                  Accept-Encoding (gzip), asked again (from the cache) and
//                  each time a new question (compressed afresh); goal: the
//                  compressed at most twice the plain's time
//   7-day span     the page's 7-day line charts (1,000 points of 15 minutes,
//                  six fields), each span a second earlier than the one
//                  before: the buckets folded from the rows (10,080 of
//                  them, as before the quarter-hour summary) beside the
//                  summary's answer on the same plans, in the program; then
//                  the whole answer over HTTP, which no kept answer serves.
//                  Last, so that its own summary is not in the memory
//                  figures
//
// Usage: bench_web_load [SECONDS per phase, default 12]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "companion/companion.h"
#include "tests/support/archive_seed.h"
#include "web/web.h"
#include "web/web_internal.h"

namespace {

using steady = std::chrono::steady_clock;
using milliseconds = std::chrono::duration<double, std::milli>;

constexpr archive::unix_time minute = 60;
constexpr archive::unix_time year_rows = 525600;
constexpr int slow_clients = 500;
constexpr int concurrent_clients = 200;
constexpr std::chrono::seconds slow_byte_every{10};
// The page's line charts.
constexpr const char *chart_fields = "outTemp,dewpoint,outHumidity,barometer,windSpeed,windGust";
// Other loopback addresses the load comes from, so that the limit of
// connections per address does not refuse it.
constexpr int load_addresses = 32;

// 127.0.0.(2 + n % load_addresses), or 127.0.0.1 for n < 0.
int connect_from(int port, int n) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr =
        htonl(n < 0 ? INADDR_LOOPBACK : INADDR_LOOPBACK + 1 + n % load_addresses);
    bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// A browser's Accept-Encoding.
const std::string browser_encoding = "Accept-Encoding: gzip, deflate, br, zstd\r\n";

// One GET on a kept connection, with `headers` ("Name: value\r\n" each);
// false when it failed or was not a 200.
bool get(int fd, const std::string &path, const std::string &headers = "") {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n" + headers + "\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return false;
    std::string answer;
    char buffer[65536];
    std::size_t header_end = std::string::npos, length = 0;
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        answer.append(buffer, static_cast<std::size_t>(n));
        if (header_end == std::string::npos) {
            header_end = answer.find("\r\n\r\n");
            if (header_end == std::string::npos) continue;
            const std::size_t at = answer.find("Content-Length: ");
            if (at == std::string::npos) return false;
            length = std::strtoul(answer.c_str() + at + 16, nullptr, 10);
        }
        if (answer.size() >= header_end + 4 + length) break;
    }
    return answer.rfind("HTTP/1.1 200", 0) == 0;
}

struct figures {
    std::vector<double> ms;
    int errors = 0;
    void add(const figures &other) {
        ms.insert(ms.end(), other.ms.begin(), other.ms.end());
        errors += other.errors;
    }
    double at(double fraction) {
        if (ms.empty()) return 0;
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1,
                           static_cast<std::size_t>(fraction * static_cast<double>(ms.size())))];
    }
    void print(const char *what) {
        const std::size_t n = ms.size();
        std::printf("  %-44s %7zu requests  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  errors %d\n",
                    what, n, at(0.5), at(0.99), n ? at(1.0) : 0.0, errors);
    }
};

// Requests `paths` in turn on one kept connection for `span`.
figures client(int port, int from, const std::vector<std::string> &paths, steady::duration span,
               const std::string &headers = "") {
    figures f;
    int fd = connect_from(port, from);
    const auto end = steady::now() + span;
    for (std::size_t i = 0; steady::now() < end; ++i) {
        if (fd < 0) {
            ++f.errors;
            fd = connect_from(port, from);
            continue;
        }
        const auto started = steady::now();
        const bool ok = get(fd, paths[i % paths.size()], headers);
        f.ms.push_back(milliseconds(steady::now() - started).count());
        if (!ok) {
            ++f.errors;
            close(fd);
            fd = connect_from(port, from);
        }
    }
    if (fd >= 0) close(fd);
    return f;
}

// Folds a 7-day span ending a second earlier each time (within the day
// before the newest row) for `span`, with
// `fold` (the plan, from and to, the accumulators).
template <class Fold>
figures week_spans(archive::unix_time newest, steady::duration span, Fold fold) {
    figures f;
    const auto end = steady::now() + span;
    for (archive::unix_time shift = 0; steady::now() < end; ++shift) {
        const archive::unix_time to = newest - shift % 86400;
        const archive::unix_time from = to - 7 * 86400;
        const web::detail::bucket_plan plan = web::detail::plan_buckets(from, to, 1000);
        const auto started = steady::now();
        const std::size_t counted = fold(plan, from, to);
        f.ms.push_back(milliseconds(steady::now() - started).count());
        if (counted == 0) ++f.errors;
    }
    return f;
}

long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Slow clients, each sending the next byte of a request every 10 s and
// connecting again when the server cut it.
class trickle {
  public:
    explicit trickle(int port) : port_(port), thread_([this] { run(); }) {}
    ~trickle() {
        stop_ = true;
        thread_.join();
        for (const peer &p : peers_)
            if (p.fd >= 0) close(p.fd);
    }
    int connected() const { return connected_; }
    int cut() const { return cut_; }

  private:
    struct peer {
        int fd = -1;
        std::size_t sent = 0;
        steady::time_point next;
    };
    void run() {
        const std::string request =
            "GET / HTTP/1.1\r\nHost: bench\r\nX-Slow: " + std::string(200, 'a') + "\r\n\r\n";
        peers_.resize(slow_clients);
        for (int i = 0; i < slow_clients; ++i) {
            peers_[i].fd = connect_from(port_, i);
            peers_[i].next = steady::now() + slow_byte_every * i / slow_clients;
        }
        while (!stop_) {
            int up = 0;
            for (int i = 0; i < slow_clients; ++i) {
                peer &p = peers_[i];
                if (p.fd >= 0) {
                    pollfd check{p.fd, POLLIN, 0};
                    char byte;
                    if (poll(&check, 1, 0) > 0 && recv(p.fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                        close(p.fd);
                        p.fd = -1;
                        ++cut_;
                    }
                }
                if (p.fd < 0) {
                    p.fd = connect_from(port_, i);
                    p.sent = 0;
                }
                if (p.fd >= 0 && steady::now() >= p.next) {
                    send(p.fd, request.data() + p.sent % request.size(), 1, MSG_NOSIGNAL);
                    ++p.sent;
                    p.next += slow_byte_every;
                }
                up += p.fd >= 0;
            }
            connected_ = up;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    int port_;
    std::vector<peer> peers_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connected_{0};
    std::atomic<int> cut_{0};
    std::thread thread_;
};

}  // namespace

int main(int argc, char **argv) {
    // As nimbulog-web itself does, so that its memory figures are the program's.
    companion::keep_memory_steady();
    const std::chrono::seconds phase{argc > 1 ? std::atoi(argv[1]) : 12};
    char name[] = "/tmp/nimbulog-bench-web-load-XXXXXX";
    const std::filesystem::path dir = mkdtemp(name);
    const archive::unix_time newest = std::time(nullptr) / minute * minute;
    {
        std::vector<archive::row> rows;
        rows.reserve(year_rows);
        for (archive::unix_time i = year_rows - 1; i >= 0; --i)
            rows.push_back(weather_at(newest - i * minute));
        seed_archive((dir / "archive.sdb").string(), rows);
    }
    config_record config{};
    get_configuration(&config, "/nonexistent");
    std::snprintf(config.archive_database, sizeof config.archive_database, "%s",
                  (dir / "archive.sdb").c_str());
    std::snprintf(config.web_address, sizeof config.web_address, "127.0.0.1");
    config.web_port = 0;
    web::server server(config, "bench_web_load");
    const int port = server.bind();
    std::thread serving([&] { server.run(); });

    const std::vector<std::string> page{"/", "/api/current"};
    const std::vector<std::string> year{
        "/api/series?points=1000&fields=outTemp,dewpoint,outHumidity,barometer,windSpeed,"
        "windGust&from=" +
        iso_utc(newest - 365 * 86400) + "&to=" + iso_utc(newest)};
    std::printf("nimbulog-web on a year of minute rows, %lld s per phase\n",
                static_cast<long long>(phase.count()));

    std::printf("compressed:\n");
    {
        // The 24-hour charts at 1,000 points: 720 buckets of 2 minutes.
        // Asking for 961 to 1,000 points gives the same buckets, each a
        // question the cache (32 answers) no longer holds when it comes
        // again.
        const std::string day =
            "/api/series?fields=outTemp,dewpoint,outHumidity,barometer,windSpeed,windGust&from=" +
            iso_utc(newest - 86400) + "&to=" + iso_utc(newest) + "&points=";
        std::vector<std::string> fresh;
        for (int points = 961; points <= 1000; ++points)
            fresh.push_back(day + std::to_string(points));
        client(port, -1, fresh, std::chrono::seconds(1));  // warm up
        client(port, -1, fresh, phase / 4).print("the 24-hour series, a new question, plain");
        client(port, -1, fresh, phase / 4, browser_encoding).print("the same, gzip");
        client(port, -1, {day + "1000"}, phase / 4).print("the 24-hour series asked again, plain");
        client(port, -1, {day + "1000"}, phase / 4, browser_encoding).print("the same, gzip");
    }

    std::printf("kept connection:\n");
    client(port, -1, {"/api/current"}, std::chrono::seconds(1));  // warm up
    client(port, -1, {"/api/current"}, phase / 4).print("/api/current, asked again at once");

    std::printf("slow clients:\n");
    client(port, -1, page, phase / 2).print("/ and /api/current alone");
    {
        trickle slow(port);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        figures f = client(port, -1, page, phase + std::chrono::seconds(0));
        char what[80];
        std::snprintf(what, sizeof what, "the same, %d slow clients connected", slow.connected());
        f.print(what);
        std::printf("  slow clients cut at the header deadline: %d\n", slow.cut());
    }

    std::printf("many clients:\n");
    client(port, -1, year, phase / 2).print("a year's series, one client alone");
    const long before_kb = resident_kb();
    {
        std::vector<figures> each(concurrent_clients);
        std::vector<std::thread> threads;
        for (int i = 0; i < concurrent_clients; ++i)
            threads.emplace_back([&, i] { each[i] = client(port, i, year, phase); });
        for (std::thread &t : threads) t.join();
        figures all;
        for (const figures &f : each) all.add(f);
        char what[80];
        std::snprintf(what, sizeof what, "the same, %d clients at once", concurrent_clients);
        all.print(what);
    }
    const long between_kb = resident_kb();
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < concurrent_clients; ++i)
            threads.emplace_back([&, i] { client(port, i, year, phase / 2); });
        for (std::thread &t : threads) t.join();
    }
    std::printf("  resident memory: %ld kB before, %ld kB after a run, %ld kB after another\n",
                before_kb, between_kb, resident_kb());

    std::printf("7-day span:\n");
    {
        using namespace web::detail;
        archive::reader reader((dir / "archive.sdb").string());
        summary quarters;
        quarters.catch_up(reader);
        const std::vector<const archive::column *> columns = parse_fields(chart_fields);
        const auto counted = [](const std::vector<accumulator> &acc) {
            std::size_t n = 0;
            for (const accumulator &a : acc) n += a.count;
            return n;
        };
        week_spans(newest, phase / 4,
                   [&](const bucket_plan &plan, archive::unix_time from, archive::unix_time to) {
                       std::vector<accumulator> acc(plan.count * columns.size());
                       aggregate_rows(reader, plan, from, to, columns, acc);
                       return counted(acc);
                   })
            .print("buckets from the rows (before)");
        week_spans(newest, phase / 4,
                   [&](const bucket_plan &plan, archive::unix_time from, archive::unix_time to) {
                       return counted(quarters.aggregate(reader, plan, from, to, columns));
                   })
            .print("buckets from the summary");
        std::vector<std::string> anew;
        for (archive::unix_time shift = 0; shift < 10000; ++shift) {
            const archive::unix_time to = newest - shift;
            anew.push_back(std::string("/api/series?points=1000&fields=") + chart_fields +
                           "&from=" + iso_utc(to - 7 * 86400) + "&to=" + iso_utc(to));
        }
        client(port, -1, anew, phase / 4).print("the answer over HTTP, each asked anew");
    }

    server.stop();
    serving.join();
    std::filesystem::remove_all(dir);
    return 0;
}
