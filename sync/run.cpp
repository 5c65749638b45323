// The copying loop: the archive followed read-only, its new rows sent in
// batches, and the outages of the server or the archive waited out.
#include <cstdio>
#include <cstring>
#include <memory>

#include "companion/companion.h"
#include "linux2300/platform_time.h"
#include "sync/pg_internal.h"

namespace pgsync {

namespace {

constexpr int ms_per_second = 1000;

// The pauses between attempts: FIRST_PAUSE_S, then doubled up to
// LONGEST_PAUSE_S, and back to the first after a success.
companion::growing_pause retry_pause() {
    return {static_cast<int>(FIRST_PAUSE_S) * ms_per_second,
            static_cast<int>(LONGEST_PAUSE_S) * ms_per_second};
}

// One peer's outage, reported once when it starts and once when it ends;
// the pauses between attempts are the session's own, one for both peers.
companion::outage peer_outage(const char *peer, bool retrying) {
    std::optional<std::string> retrying_words;
    if (retrying)
        retrying_words = " with pauses growing to " + std::to_string(LONGEST_PAUSE_S / 60) + " min";
    return companion::outage(PROGRAM, peer, {retrying_words, " back"}, retry_pause());
}

class session {
  public:
    session(const config_record &config, detail::connection_settings settings, bool once,
            const std::atomic<bool> &stop)
        : config_(config),
          settings_(std::move(settings)),
          stop_(stop),
          archive_outage_(peer_outage("the archive", !once)),
          server_outage_(peer_outage("PostgreSQL", !once)) {}

    int once();
    int forever();

  private:
    bool open_archive();
    bool connect();
    bool attempt();
    void wait(int ms);

    const config_record &config_;
    const detail::connection_settings settings_;
    const std::atomic<bool> &stop_;
    std::unique_ptr<archive::reader> archive_;
    std::unique_ptr<detail::server> server_;
    std::unique_ptr<archive::follower> follower_;
    companion::outage archive_outage_;
    companion::outage server_outage_;
    companion::growing_pause pause_ = retry_pause();
    // A connection found broken is tried again at once, a single time,
    // before it counts as an outage: the server may just have closed an
    // idle connection.
    bool retried_at_once_ = false;
};

bool session::open_archive() {
    if (archive_) return true;
    try {
        archive_ = std::make_unique<archive::reader>(config_.archive_database);
        return true;
    } catch (const archive::error &e) {
        archive_outage_.failed(e.what());
        return false;
    }
}

// A new connection resumes after the newest row the server holds for the
// station, whatever was sent before.
bool session::connect() {
    if (server_) return true;
    try {
        server_ =
            std::make_unique<detail::server>(settings_, config_.pgsql_table, config_.pgsql_station);
        server_->prepare_table();
        follower_ = std::make_unique<archive::follower>(
            *archive_, server_->newest().value_or(archive::EARLIEST));
        return true;
    } catch (const error &e) {
        server_.reset();
        server_outage_.failed(e.what());
        return false;
    }
}

// One round: opens what is not open, then sends the next batch, waiting up
// to FOLLOW_WAIT_MS for one.  Returns false after a failure.
bool session::attempt() {
    if (!open_archive() || !connect()) return false;
    try {
        const std::vector<archive::row> rows = follower_->next(FOLLOW_WAIT_MS, BATCH_ROWS);
        server_->send(rows);
    } catch (const archive::error &e) {
        follower_.reset();
        server_.reset();
        archive_.reset();
        archive_outage_.failed(e.what());
        return false;
    } catch (const error &e) {
        const bool broken = server_->lost();
        follower_.reset();
        server_.reset();
        if (broken && !retried_at_once_ && !server_outage_.ongoing()) {
            retried_at_once_ = true;
            return true;
        }
        server_outage_.failed(e.what());
        return false;
    }
    retried_at_once_ = false;
    archive_outage_.succeeded();
    server_outage_.succeeded();
    return true;
}

// Waits `ms` of the platform's clock (whole seconds), or until told to stop.
void session::wait(int ms) {
    const std::time_t end = platform::wall_clock() + ms / ms_per_second;
    while (!stop_ && platform::wall_clock() < end) platform::sleep_seconds(1);
}

int session::forever() {
    while (!stop_) {
        if (attempt())
            pause_.reset();
        else
            wait(pause_.next());
    }
    return 0;
}

int session::once() {
    if (!open_archive() || !connect()) return 1;
    while (!stop_) {
        try {
            const std::vector<archive::row> rows = follower_->next(0, BATCH_ROWS);
            if (rows.empty()) return 0;
            server_->send(rows);
        } catch (const archive::error &e) {
            archive_outage_.failed(e.what());
            return 1;
        } catch (const error &e) {
            server_outage_.failed(e.what());
            return 1;
        }
    }
    return 1;
}

}  // namespace

int run(const config_record &config, const options &options, const std::atomic<bool> &stop) {
    if (!companion::archive_on(config)) {
        std::fprintf(stderr,
                     "%s: the archive is turned off (ARCHIVE_DATABASE %s): nothing to send\n",
                     PROGRAM, archive::DISABLED);
        return 1;
    }
    try {
        session s(config, detail::parse_connection(config), options.once, stop);
        return options.once ? s.once() : s.forever();
    } catch (const error &e) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, e.what());
        return 1;
    }
}

bool configured(const config_record &config) {
    return std::strcmp(config.pgsql_connect, PGSQL_CONNECT_DEFAULT) != 0;
}

std::int64_t pending_rows(const config_record &config, archive::reader &archive) {
    detail::server server(detail::parse_connection(config), config.pgsql_table,
                          config.pgsql_station);
    if (!server.has_table()) return archive.count();
    const std::optional<archive::unix_time> newest = server.newest();
    if (!newest) return archive.count();
    if (*newest == archive::LATEST) return 0;
    return archive.count(*newest + 1, archive::LATEST);
}

}  // namespace pgsync
