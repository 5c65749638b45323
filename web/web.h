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

// Threads that answer requests; connections wait for them in an event loop,
// not in a thread each, so a slow or silent client holds none.
inline constexpr int WORKER_THREADS = 4;

// Bounds on what a client may take of the server.
struct server_options {
    // The request line and headers must arrive within this long of the
    // connection's start (or of the previous answer's end); the connection
    // is closed otherwise, however slowly bytes trickle in.
    int header_seconds = 10;
    // A connection with no traffic for this long is closed.
    int idle_seconds = 5;
    // Connections open at the same time from one client address, and in all.
    int connections_per_address = 32;
    int connections = 1000;
    // Pending connections the system keeps before they are accepted.
    int backlog = 128;
    // Largest request body taken (only GET and HEAD are served, which have
    // none); a larger one is refused 413 before it is read.
    std::size_t max_body_bytes = 1024;
    int workers = WORKER_THREADS;
};

// The newest row is stale (no new reading came) when it is older than
// twice its own interval, and at least this.
inline constexpr int STALE_SECONDS = 300;
// Points per series of /api/series: the default and the largest asked for.
inline constexpr int DEFAULT_POINTS = 1000;
inline constexpr int MAX_POINTS = 10000;

// A server that cannot start: the address cannot be bound (a port another
// program holds is refused, never shared).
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
    explicit server(const config_record &config, std::string program = PROGRAM,
                    const server_options &options = {});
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
