// nimbulog-upload's figures on the page's API and in the metrics, read from
// its delivery database (read-only) when there is one.
#include <cstdio>

#include "upload/upload.h"
#include "web/web_internal.h"

namespace web::detail {

namespace {

// The figures, or none when the database is not there or cannot be read
// (which must not cost the page its readings).
std::vector<upload::network_status> figures(const config_record &config, archive::reader &source,
                                            unix_time now) {
    // Only upload::error is handled here; an exception of another type passes on to the caller.
    // After a failure upload_json gives an empty object and upload_metrics appends nothing.
    try {
        return upload::read_status(config, source, now);
    } catch (const upload::error &e) {
        std::fprintf(stderr, "nimbulog-web: %s\n", e.what());
        return {};
    }
}

// A missing time becomes a JSON null, so its key stays in the object.
json optional_time(const std::optional<unix_time> &t) { return t ? json(iso_time(*t)) : json(); }

// One metric with a sample per network. `value` returns nullopt when a network has no figure yet,
// and that network's sample is then left out instead of being written as 0.
struct upload_family {
    const char *name;
    const char *help;
    std::optional<double> (*value)(const upload::network_status &, unix_time now);
};

std::optional<double> pending(const upload::network_status &s, unix_time) {
    return static_cast<double>(s.pending);
}
// Counts from the row's own time, not from the moment it was delivered: with `now` at 1000 and the
// last delivered row at 400 the lag is 600.
std::optional<double> lag(const upload::network_status &s, unix_time now) {
    if (!s.record.delivered) return std::nullopt;
    return static_cast<double>(now - *s.record.delivered);
}
std::optional<double> last_success(const upload::network_status &s, unix_time) {
    if (!s.record.delivered_at) return std::nullopt;
    return static_cast<double>(*s.record.delivered_at);
}
std::optional<double> last_error(const upload::network_status &s, unix_time) {
    if (!s.record.last_error_at) return std::nullopt;
    return static_cast<double>(*s.record.last_error_at);
}

// The metrics are written in this order; a new entry needs no other change to be exported.
constexpr upload_family upload_families[] = {
    {"nimbulog_upload_pending_rows", "Archive rows not yet delivered to the network.", pending},
    {"nimbulog_upload_lag_seconds", "Seconds since the time of the last row delivered.", lag},
    {"nimbulog_upload_last_success_timestamp_seconds",
     "When the network last took a row, in seconds since the epoch.", last_success},
    {"nimbulog_upload_last_error_timestamp_seconds",
     "When the network last failed, in seconds since the epoch.", last_error},
};

}  // namespace

json upload_json(const config_record &config, archive::reader &source, unix_time now) {
    // Starts as an object so that no networks give {} and not null.
    json out = json::object();
    for (const upload::network_status &s : figures(config, source, now)) {
        out[s.net->name] = {
            {"title", s.net->title},
            {"delivered", optional_time(s.record.delivered)},
            {"delivered_at", optional_time(s.record.delivered_at)},
            {"pending", s.pending},
            {"last_error", s.record.last_error.empty() ? json() : json(s.record.last_error)},
            {"last_error_time", optional_time(s.record.last_error_at)},
        };
    }
    return out;
}

void upload_metrics(std::string &out, const config_record &config, archive::reader &source,
                    unix_time now) {
    // Read once, so that the metrics of one call agree with each other and a failure is logged
    // once.
    const std::vector<upload::network_status> all = figures(config, source, now);
    // Metrics outside, networks inside: the text format wants the samples of a metric together
    // under its HELP and TYPE lines.
    for (const upload_family &f : upload_families) {
        bool any = false;
        for (const upload::network_status &s : all) {
            const std::optional<double> value = f.value(s, now);
            if (!value) continue;
            // The header waits for the first value, so a metric without samples leaves no header
            // behind.
            if (!any)
                out += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name +
                       " gauge\n";
            any = true;
            char number[32];
            // Whole digits without an exponent keep epoch seconds exact, as in 1700000000.
            std::snprintf(number, sizeof number, "%.0f", *value);
            out += std::string(f.name) + "{network=\"" + s.net->name + "\"} " + number + "\n";
        }
    }
}

}  // namespace web::detail
