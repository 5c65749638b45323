// The service: each configured network in its own lane, sent the rows
// after its last delivered one, oldest first, one request a second at
// most, and after a failure again only when its pause is over.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "linux2300/platform_time.h"
#include "linux2300/senders.h"
#include "timekeeping/timekeeping.h"
#include "upload/upload.h"
#include "upload/upload_internal.h"

namespace upload {

namespace {

using detail::report;

// A turn waits at most this long, so new rows and a stop are seen soon.
constexpr int LONGEST_TURN_MS = 1000;
constexpr unix_time FIVE_MINUTES = 5 * 60;

// Nothing sets a lane back to `none`, so a lane that has ended is not stepped again.
enum class lane_end { none, done, failed };

// Row times are wall-clock seconds, while `due_ms` and `spaced_ms` are monotonic, so setting the
// system clock neither shortens nor stretches a pause. The starting `due_ms` of 0 makes a new lane
// due at the first turn.
struct lane {
    const network *net = nullptr;
    std::optional<unix_time> delivered;  // the last delivered (or, dry, shown) row
    std::int64_t due_ms = 0;             // monotonic time of its next attempt
    int pause_seconds = 0;               // the pause after the last failure
    int failures = 0;                    // attempts failed since the last success
    // Whether the last failure was a refusal, so that a run of refusals is reported once.
    bool refused = false;
    bool waiting_for_row = false;   // every row it may send has gone
    std::int64_t spaced_ms = 0;     // the earliest its next request may start
    lane_end end = lane_end::none;  // with `once`
    std::unique_ptr<detail::http_client> http;
};

// Runs `work` with standard error going to a temporary file, and gives
// what was written there in `said`.
template <class Work>
int with_stderr_captured(std::string &said, Work work) {
    // A tmpfile() is removed by itself when it is closed.
    std::FILE *file = std::tmpfile();
    const int saved = file ? ::dup(STDERR_FILENO) : -1;
    // Without a file or a spare descriptor the work still runs; its words then go to the real
    // standard error and `said` stays empty.
    if (saved < 0) {
        if (file) std::fclose(file);
        return work();
    }
    // Text buffered earlier must reach the real standard error, not the file. The second flush,
    // after the work, is the reverse: it puts the work's last words in the file before the
    // descriptor is put back.
    std::fflush(stderr);
    ::dup2(::fileno(file), STDERR_FILENO);
    const int result = work();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // The duplicated descriptor shares the file's position, which stands at the end of what was
    // written.
    std::rewind(file);
    char chunk[512];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) said.append(chunk, n);
    std::fclose(file);
    return result;
}

}  // namespace

int aprs_minute_offset(const config_record &config) {
    const std::string id(config.citizen_weather_id,
                         strnlen(config.citizen_weather_id, sizeof config.citizen_weather_id));
    // The last digit wins, so an identity ending in 7 gives 1 + 7 % 4 = 4 and one ending in 4
    // gives 1. An identity without digits keeps 0 and gives minute 1.
    int digit = 0;
    for (const char c : id)
        if (std::isdigit(static_cast<unsigned char>(c))) digit = c - '0';
    return 1 + digit % 4;
}

// `news` is built on `*source`, so it is declared after it and destroyed before it. `config` is a
// reference: the caller's record must outlive the service.
struct service::state {
    const config_record &config;
    options opts;
    delivery_db db;
    std::unique_ptr<archive::reader> source;
    std::optional<archive::follower> news;  // wakes a wait when a row arrives
    std::string archive_problem;
    std::vector<lane> lanes;

    // Opens the database for writing first, so its error leaves before any lane is made. The
    // networks are chosen here once; a setting changed later needs a new service.
    state(const config_record &c, const options &o)
        : config(c), opts(o), db(database_path(c), false) {
        for (const network &net : networks) {
            if (!configured(net, config)) continue;
            lane l;
            l.net = &net;
            // Delivery resumes after the row on record, which is how a restart neither repeats nor
            // skips rows.
            l.delivered = db.get(net.name).delivered;
            if (net.how == transport::http) l.http = std::make_unique<detail::http_client>();
            lanes.push_back(std::move(l));
        }
    }

    bool open_archive() {
        if (source) return true;
        try {
            source = std::make_unique<archive::reader>(config.archive_database);
            const std::optional<archive::row> newest = source->newest();
            // The follower only wakes wait(), and next_row() finds the rows to send, so starting
            // at the newest row loses nothing.
            news.emplace(*source, newest ? newest->date_time : archive::EARLIEST);
            if (!archive_problem.empty())
                report("archive " + std::string(config.archive_database) + " can be read again");
            archive_problem.clear();
            return true;
        } catch (const archive::error &e) {
            // The archive is tried again each turn, so the same words are reported only the first
            // time.
            if (archive_problem != e.what()) report(e.what());
            archive_problem = e.what();
            return false;
        }
    }

    // The next CWOP slot at or after `now`: the offset minute of a
    // five-minute period.
    unix_time aprs_slot(unix_time now) const {
        const unix_time offset = aprs_minute_offset(config) * timekeeping::SECONDS_PER_MINUTE;
        // With an offset of 180 s, 1000 gives 900 + 180 = 1080. For 1100 that slot has passed, so
        // the next is 1380. One step is enough, as the offset is under five minutes.
        unix_time slot = now - (now % FIVE_MINUTES) + offset;
        if (slot < now) slot += FIVE_MINUTES;
        return slot;
    }

    // The row `l` is to be sent now, if any.
    std::optional<archive::row> next_row(const lane &l, unix_time now) {
        const unix_time window = backfill_seconds(*l.net, config);
        if (window == 0) {
            // In this mode rows between the last delivered one and the newest are passed over for
            // good.
            const std::optional<archive::row> newest = source->newest();
            if (!newest || (l.delivered && newest->date_time <= *l.delivered)) return std::nullopt;
            if (now - newest->date_time > NEWEST_ONLY_MAX_AGE_SECONDS) return std::nullopt;
            // The spacing is between row times, not sending times: after a 12:00 row with a
            // 5-minute interval, the 12:04 row is held back and the 12:05 row goes.
            if (l.delivered && newest->date_time < *l.delivered + l.net->min_interval_seconds)
                return std::nullopt;
            return newest;
        }
        // Rows later than `after` are asked for, so the - 1 lets in a row exactly as old as the
        // window.
        unix_time after = now - window - 1;
        if (l.delivered) {
            // The later bound wins, so after a long outage the rows older than the window are not
            // sent.
            after = std::max(after, *l.delivered);
            // After a 12:00:00 row with 300 s this is 12:04:59, which makes 12:05:00 the first row
            // that may go.
            if (l.net->min_interval_seconds > 0)
                after = std::max(after, *l.delivered + l.net->min_interval_seconds - 1);
        } else if (const std::optional<archive::row> newest = source->newest()) {
            // A network new to this database starts with the newest row.
            after = std::max(after, newest->date_time - 1);
        }
        std::vector<archive::row> rows = source->after(after, 1);
        if (rows.empty()) return std::nullopt;
        return rows.front();
    }

    answer exchange(lane &l, const request &req) {
        if (l.net->how == transport::http) return l.http->get(req.text, config, opts.limits);
        answer a;
        // The sender says why each server failed on standard error; those
        // words become the failure's, reported once with the rest.
        std::string said;
        const int result = with_stderr_captured(said, [&] {
            return citizen_weather_send_to(&config, req.text.c_str(),
                                           static_cast<int>(opts.limits.total_ms));
        });
        if (result != 0) {
            // Keeps the servers' messages on one line: "a\nb\n" becomes "a;b".
            std::replace(said.begin(), said.end(), '\n', ';');
            while (!said.empty() && (said.back() == ';' || said.back() == ' ')) said.pop_back();
            a.failure =
                "no APRS-IS server took the report" + (said.empty() ? "" : " (" + said + ")");
        } else {
            // Stands for success in judge(): the CWOP entry has neither a success text nor
            // refusals, so 200 with an empty body is delivered.
            a.status = 200;
        }
        return a;
    }

    void succeeded(lane &l, const archive::row &r, std::int64_t started_ms) {
        const unix_time now = platform::wall_clock();
        // The database comes before the lane. If this throws, run() builds a new service from what
        // is on record, and the row is sent again rather than lost.
        db.delivered(l.net->name, r.date_time, now);
        l.delivered = r.date_time;
        if (l.failures > 0)
            report(std::string(l.net->title) + ": delivering again after " +
                   std::to_string(l.failures) + " failed attempt" + (l.failures == 1 ? "" : "s"));
        l.failures = 0;
        l.pause_seconds = 0;
        l.refused = false;
        // Counted from the start of the request, so after an answer that took over a second the
        // lane is due at once.
        l.due_ms = started_ms + REQUEST_SPACING_MS;
        l.spaced_ms = l.due_ms;
    }

    void failed(lane &l, const archive::row &r, const answer &a, verdict v) {
        const unix_time now = platform::wall_clock();
        const std::string words = answer_words(*l.net, config, a);
        // Each failure is recorded, though only some are reported below.
        db.failed(l.net->name, words, now);
        const bool refused = v == verdict::refused;
        if (refused) {
            if (!l.refused)
                report(std::string(l.net->title) + " refused the account (" + words +
                       "): check its settings; trying again every hour");
            l.pause_seconds = REFUSED_RETRY_SECONDS;
        } else {
            // Gives 30, 60, 120, 240, 480, 960 and then 1800 s, where it stays until a success
            // sets it back to 0.
            l.pause_seconds = l.pause_seconds == 0
                                  ? FIRST_RETRY_SECONDS
                                  : std::min(l.pause_seconds * 2, LONGEST_RETRY_SECONDS);
            // Reports the first failure of a run, or one that follows a refusal; the repeats stay
            // quiet.
            if (l.failures == 0 || l.refused)
                report(std::string(l.net->title) + ": " + words + " (row " +
                       timekeeping::format_utc(r.date_time) +
                       " stays pending; trying again after " + std::to_string(FIRST_RETRY_SECONDS) +
                       " s, then less often)");
        }
        l.refused = refused;
        ++l.failures;
        // Counted from the end of the attempt, so a request that took long to time out still gets
        // its whole pause.
        l.due_ms = platform::monotonic_ms() + static_cast<std::int64_t>(l.pause_seconds) * 1000;
        if (opts.once) l.end = lane_end::failed;
    }

    void step(lane &l) {
        l.waiting_for_row = false;
        const unix_time now = platform::wall_clock();
        const bool aprs = l.net->how == transport::aprs;
        // A dry run sends nothing, so it need not wait for a slot.
        if (aprs && !opts.dry_run) {
            const unix_time slot = aprs_slot(now);
            // Only a step taken in the slot's own second goes on to send; otherwise the lane
            // sleeps until the next slot.
            if (slot > now) {
                l.due_ms = platform::monotonic_ms() + (slot - now) * 1000;
                // With `once`, waiting minutes for a slot is pointless when there is no row to
                // send in it.
                if (opts.once && !next_row(l, now)) l.end = lane_end::done;
                return;
            }
        }
        const std::optional<archive::row> r = next_row(l, now);
        if (!r) {
            if (opts.once) l.end = lane_end::done;
            l.due_ms = platform::monotonic_ms() + LONGEST_TURN_MS;
            // Lets wait() make this lane due as soon as a row arrives, ahead of the second set
            // above.
            l.waiting_for_row = true;
            return;
        }
        const request req = request_for(*l.net, config, observation_of(*source, *r));
        const std::int64_t started_ms = platform::monotonic_ms();
        if (opts.dry_run) {
            std::printf("%s: %s\n", l.net->name, req.shown.c_str());
            std::fflush(stdout);
            // Moved on in memory only: the database is left alone, so a real run still sends these
            // rows. `due_ms` is unchanged, so the next row is shown at the next turn.
            l.delivered = r->date_time;
            if (aprs) l.end = lane_end::done;
            return;
        }
        const answer a = exchange(l, req);
        const verdict v = judge(*l.net, a);
        if (v == verdict::delivered)
            succeeded(l, *r, started_ms);
        else
            failed(l, *r, a, v);
        // CWOP's next report waits for a later slot whatever came of this one.
        if (aprs) l.due_ms = std::max(l.due_ms, started_ms + (aprs_slot(now + 1) - now) * 1000);
    }
};

// The archive is not opened here but by the first turn(), so a service can be made while the
// archive cannot be read.
service::service(const config_record &config, const options &opts)
    : state_(std::make_unique<state>(config, opts)) {}

// Defined here because destroying the unique_ptr needs the whole of `state`, which the header only
// declares.
service::~service() = default;

int service::turn() {
    state &s = *state_;
    if (!s.open_archive()) {
        // With `once` there is nothing to wait for.
        if (s.opts.once)
            for (lane &l : s.lanes) l.end = lane_end::failed;
        return LONGEST_TURN_MS;
    }
    try {
        // The lanes take their steps one after another, so a slow exchange delays those behind it.
        for (lane &l : s.lanes)
            if (l.end == lane_end::none && platform::monotonic_ms() >= l.due_ms) s.step(l);
    } catch (const archive::error &e) {
        // The follower goes first, since it was built on the reader. With `source` empty, the next
        // turn opens the archive afresh.
        s.news.reset();
        s.source.reset();
        report(e.what());
        // Remembered so that the same error is not reported again on reopening, and so that the
        // recovery is.
        s.archive_problem = e.what();
        return LONGEST_TURN_MS;
    }
    std::int64_t wait = LONGEST_TURN_MS;
    const std::int64_t now = platform::monotonic_ms();
    // A lane already overdue gives 0, which run() takes as a turn without a wait; ended lanes do
    // not count.
    for (const lane &l : s.lanes)
        if (l.end == lane_end::none)
            wait = std::min(wait, std::max<std::int64_t>(0, l.due_ms - now));
    return static_cast<int>(wait);
}

void service::wait(int ms) {
    state &s = *state_;
    const bool waiting = std::any_of(s.lanes.begin(), s.lanes.end(), [](const lane &l) {
        return l.end == lane_end::none && l.waiting_for_row;
    });
    // A new row can only bring forward a lane that waits for one, so otherwise a plain sleep does.
    if (!s.news || !s.news->watching() || !waiting) {
        platform::sleep_microseconds(static_cast<unsigned long>(ms) * 1000UL);
        return;
    }
    try {
        if (s.news->next(ms).empty()) return;
    } catch (const archive::error &) {
        return;  // the next turn reads the archive and reports it
    }
    const std::int64_t now = platform::monotonic_ms();
    // A new row ends the wait but not the spacing: a lane that has just sent stays due no earlier
    // than `spaced_ms`.
    for (lane &l : s.lanes)
        if (l.waiting_for_row) l.due_ms = std::max(now, l.spaced_ms);
}

// With no network configured there is no lane, so this and all_delivered() are both true, and a
// `once` run ends with 0.
bool service::finished() {
    for (const lane &l : state_->lanes)
        if (l.end == lane_end::none) return false;
    return true;
}

bool service::all_delivered() const {
    for (const lane &l : state_->lanes)
        if (l.end != lane_end::done) return false;
    return true;
}

int run(const config_record &config, const options &opts, const std::atomic<bool> &stop) {
    std::unique_ptr<service> s;
    std::string problem;  // the delivery database's, reported once
    std::int64_t retry_ms = 0;
    while (!stop) {
        int wait_ms = LONGEST_TURN_MS;
        try {
            // The pause before the database is tried again is slept a second at a time, so a stop
            // is seen during it.
            if (!s && platform::monotonic_ms() < retry_ms) {
                platform::sleep_microseconds(static_cast<unsigned long>(wait_ms) * 1000UL);
                continue;
            }
            if (!s) s = std::make_unique<service>(config, opts);
            wait_ms = s->turn();
            // Reached only after a whole turn without a database error, not merely after opening
            // it.
            if (!problem.empty()) report("the upload database can be used again");
            problem.clear();
        } catch (const error &e) {
            // Nothing is sent while what was sent cannot be recorded; the
            // database is opened afresh after a pause.
            if (problem != e.what()) report(std::string(e.what()) + "; trying again in 30 s");
            problem = e.what();
            // The lanes go with the service, and their pauses and failure counts too; new ones
            // start from the rows on record.
            s.reset();
            if (opts.once) return 1;
            retry_ms = platform::monotonic_ms() + FIRST_RETRY_SECONDS * 1000;
        }
        // Tested before the wait, so a finished run ends at once.
        if (opts.once && s && s->finished()) return s->all_delivered() ? 0 : 1;
        if (wait_ms <= 0) continue;
        if (s)
            s->wait(wait_ms);
        else
            platform::sleep_microseconds(static_cast<unsigned long>(wait_ms) * 1000UL);
    }
    report("stopped");
    // A `once` run gets here only when stopped before its lanes had ended, so it does not count as
    // delivered.
    return opts.once ? 1 : 0;
}

}  // namespace upload
