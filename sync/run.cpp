// The copying loop: the archive followed read-only, its new rows sent in
// batches, and the outages of the server or the archive waited out.
#include <cstdio>
#include <cstring>
#include <memory>

#include "linux2300/platform_time.h"
#include "sync/pg_internal.h"

namespace pgsync {

namespace {

// One peer's outage, reported once when it starts and once when it ends.
class outage {
  public:
    outage(const char *peer, bool retrying) : peer_(peer), retrying_(retrying) {}

    void failed(const std::string &reason) {
        if (down_) return;
        down_ = true;
        since_ = platform::wall_clock();
        if (retrying_)
            std::fprintf(stderr, "%s: %s; trying again with pauses growing to %u min\n", PROGRAM,
                         reason.c_str(), LONGEST_PAUSE_S / 60);
        else
            std::fprintf(stderr, "%s: %s\n", PROGRAM, reason.c_str());
    }
    void ended() {
        if (!down_) return;
        down_ = false;
        std::fprintf(stderr, "%s: %s back after %lld s\n", PROGRAM, peer_,
                     static_cast<long long>(platform::wall_clock() - since_));
    }
    bool down() const { return down_; }

  private:
    const char *peer_;
    bool retrying_;
    bool down_ = false;
    std::time_t since_ = 0;
};

class session {
  public:
    session(const config_record &config, detail::connection_settings settings, bool once,
            const std::atomic<bool> &stop)
        : config_(config),
          settings_(std::move(settings)),
          stop_(stop),
          archive_outage_("the archive", !once),
          server_outage_("PostgreSQL", !once) {}

    int once();
    int forever();

  private:
    bool open_archive();
    bool connect();
    bool attempt();
    void wait(unsigned seconds);

    const config_record &config_;
    const detail::connection_settings settings_;
    const std::atomic<bool> &stop_;
    std::unique_ptr<archive::reader> archive_;
    std::unique_ptr<detail::server> server_;
    std::unique_ptr<archive::follower> follower_;
    outage archive_outage_;
    outage server_outage_;
    detail::retry_pause pause_;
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
        if (broken && !retried_at_once_ && !server_outage_.down()) {
            retried_at_once_ = true;
            return true;
        }
        server_outage_.failed(e.what());
        return false;
    }
    retried_at_once_ = false;
    archive_outage_.ended();
    server_outage_.ended();
    return true;
}

// Waits `seconds` of the platform's clock, or until told to stop.
void session::wait(unsigned seconds) {
    const std::time_t end = platform::wall_clock() + static_cast<std::time_t>(seconds);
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
    if (std::strcmp(config.archive_database, archive::DISABLED) == 0) {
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
