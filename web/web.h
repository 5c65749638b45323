// web: the station's web page and its JSON API, served from the archive.
//
// nimbulog-web reads the archive read-only and never writes anything, so it
// can neither slow nor stop the logger.  It serves:
//
//   /                 the page (current conditions, today's extremes, charts)
//   /assets/NAME      the page's scripts and styles, built into the program
//   /api/current      the newest row, with the pressure change over three
//                     hours and the rain of the last hour, today and 24 hours
//   /api/series       minimum, mean, maximum (and sum) per bucket of a span
//   /api/day          minimum, maximum, mean (and sum) of a local day
//   /metrics          the latest values and the age of the newest row, in
//                     the Prometheus text format
//
// Values are in the configuration's display units (in the table's own
// units for /metrics); times are ISO 8601 in the host's local time with its
// UTC offset.  "Today" is the host's local day.  Errors come as JSON
// {"error": TEXT, "status": CODE} with status 400 (a bad parameter), 404
// (no such page or no rows), 405 (a method other than GET and HEAD) or 503
// (the archive cannot be read).
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "rw2300/rw2300.h"

namespace web {

inline constexpr const char *PROGRAM = "nimbulog-web";

// Connections served at the same time, and accepted ones that wait for a
// worker; further clients wait in the system's backlog.
inline constexpr int WORKER_THREADS = 4;
inline constexpr int QUEUED_CONNECTIONS = 16;
// Longest wait for a request's next bytes, and for the client to take the
// response's next bytes.
inline constexpr int READ_TIMEOUT_SECONDS = 5;
inline constexpr int WRITE_TIMEOUT_SECONDS = 5;
// An idle kept-alive connection is closed after this long, and after this
// many requests.
inline constexpr int KEEP_ALIVE_SECONDS = 5;
inline constexpr int KEEP_ALIVE_REQUESTS = 20;
// Largest request body taken; only GET and HEAD are served, which have none.
inline constexpr std::size_t MAX_BODY_BYTES = 1024;

// The newest row is stale (no new reading came) when it is older than
// twice its own interval, and at least this.
inline constexpr int STALE_SECONDS = 300;
// Points per series of /api/series: the default and the largest asked for.
inline constexpr int DEFAULT_POINTS = 1000;
inline constexpr int MAX_POINTS = 10000;

// A server that cannot start: the address cannot be bound.
class error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The page and the API of the archive config.archive_database, in the
// configuration's display units, on config.web_address and config.web_port
// (port 0: a free port the system chooses).
class server {
  public:
    // Nothing is opened or bound yet.  `program` starts every message.
    explicit server(const config_record &config, std::string program = PROGRAM);
    ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    // Binds the listening socket and reads the archive's hourly summary once
    // (when the archive can be read; otherwise later, when it can).  Returns
    // the bound port; throws web::error when the address cannot be bound.
    int bind();
    // Serves until stop() is called; returns false when serving failed.
    // Call bind() first.
    bool run();
    // Makes run() return after the requests in progress; safe from any
    // thread, and before run() has started.
    void stop();
    // "http://ADDRESS:PORT/" of the bound socket.
    std::string url() const;

  private:
    struct state;
    std::unique_ptr<state> state_;
};

}  // namespace web
