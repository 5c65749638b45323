// `upload status`: per network, the last delivered row, the rows pending
// and the last error, from nimbulog-upload's delivery database; the other
// `upload` words go to the uploads from the logger's files.
#include <cstdio>

#include "ctl/ctl.h"
#include "linux2300/platform_time.h"
#include "timekeeping/timekeeping.h"
#include "upload/upload.h"

namespace ctl {

namespace {

// Gives the host's local time to the minute, for people to read, and "never" when there is no
// time; json_time gives the same times in UTC.
std::string when(const std::optional<upload::unix_time> &t) {
    return t ? timekeeping::format_local_minute(*t) : "never";
}

// Programs get UTC, so the output does not depend on the host's time zone, and null rather than a
// word for a time that is missing.
json json_time(const std::optional<upload::unix_time> &t) {
    return t ? json(timekeeping::format_utc(*t)) : json(nullptr);
}

void print_text(const std::vector<upload::network_status> &figures) {
    for (const upload::network_status &s : figures) {
        std::printf("%s (%s): delivered up to %s, %lld row%s pending\n", s.net->name, s.net->title,
                    when(s.record.delivered).c_str(), static_cast<long long>(s.pending),
                    s.pending == 1 ? "" : "s");
        // An empty text means there is no error to show, so the second line is left out for that
        // network.
        if (!s.record.last_error.empty())
            std::printf("  last error %s: %s\n", when(s.record.last_error_at).c_str(),
                        s.record.last_error.c_str());
    }
}

void print_json(const std::vector<upload::network_status> &figures) {
    // Started as an array, so that with no networks the output holds an empty list and not null.
    json networks = json::array();
    for (const upload::network_status &s : figures)
        networks.push_back({{"network", s.net->name},
                            {"title", s.net->title},
                            {"delivered", json_time(s.record.delivered)},
                            {"delivered_at", json_time(s.record.delivered_at)},
                            {"pending", s.pending},
                            {"last_error", s.record.last_error.empty() ? json(nullptr)
                                                                       : json(s.record.last_error)},
                            {"last_error_at", json_time(s.record.last_error_at)}});
    write_json({{"networks", networks}}, json_numbers::short_text, json_layout::one_line);
}

// The refusals made before anything is opened. With csv turned away here, the last else of
// run_status stands for text alone.
std::string check_status(const invocation &inv) {
    if (inv.args.size() != 1) return "upload status takes no more words";
    if (inv.format == output_format::csv) return "upload status prints text or --json";
    if (inv.dry_run) return "upload status sends nothing";
    return "";
}

// The result is the exit status: 0 also when nothing was delivered yet, 1 when the archive or the
// figures cannot be read, with the reason on stderr.
int run_status(const config_record &config, const invocation &inv) {
    const std::string path = upload::database_path(config);
    try {
        archive::reader source(config.archive_database);
        const std::vector<upload::network_status> figures =
            upload::read_status(config, source, platform::wall_clock());
        // Only text explains why there is nothing to list; with --json an empty list goes on to
        // print_json, so a program always gets an object with "networks".
        if (figures.empty() && inv.format == output_format::text) {
            std::printf(
                "nothing delivered yet: %s does not exist (nimbulog-upload has not run), "
                "or no network has its account set\n",
                path.c_str());
            return 0;
        }
        if (inv.format == output_format::json)
            print_json(figures);
        else
            print_text(figures);
        return 0;
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, e.what());
        return 1;
    }
}

}  // namespace

// A command without words is tested for before args[0] is read, and goes to check_upload to be
// judged.
std::string check_upload_command(const invocation &inv) {
    if (!inv.args.empty() && inv.args[0] == "status") return check_status(inv);
    return check_upload(inv);
}

// Needs at least one word in inv.args, since args[0] is read without a test. The status branch
// does not use ws: it works from the databases alone.
int run_upload_command(station_fd ws, const config_record &config, const invocation &inv) {
    if (inv.args[0] == "status") return run_status(config, inv);
    return run_upload(ws, config, inv);
}

}  // namespace ctl
