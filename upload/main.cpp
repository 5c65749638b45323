// nimbulog-upload: the archive's rows to every configured weather network,
// until SIGTERM or SIGINT, or once.
#include <cstdio>
#include <string>

#include "companion/companion.h"
#include "upload/upload.h"
#include "upload/upload_internal.h"

namespace {

constexpr const char *synopsis = "[-c FILE] [--once [--dry-run]]";

constexpr const char *about =
    R"(Follows the nimbulog archive and sends each new row to every weather network
whose account is set (Weather Underground, PWSweather, Met Office WOW, Windy,
CWOP); rows missed during an outage are sent afterwards, oldest first.
)";
constexpr const char *options = R"(  --once     send what is pending, then end
  --dry-run  with --once: print each request instead (secrets masked)
)";
constexpr const char *exit_status = R"(0 stopped, or with --once everything delivered; 1 a network
failed with --once, or a configuration error; 2 usage error or a
configuration file that cannot be read.
)";

void print_help() { companion::print_help(upload::PROGRAM, synopsis, about, options, exit_status); }

constexpr companion::program program{upload::PROGRAM, synopsis, print_help};

// The networks that will be sent to, for the first message.
std::string network_list(const config_record &config) {
    // An empty list also tells main that no network is configured.
    std::string list;
    for (const upload::network &net : upload::networks)
        if (upload::configured(net, config))
            list += (list.empty() ? "" : ", ") + std::string(net.name);
    return list;
}

}  // namespace

int main(int argc, char **argv) {
    companion::keep_memory_steady();
    const companion::command_line cl = companion::parse(argc, argv, {"--once", "--dry-run"});
    // A status of 0 or more ends the program with it; a negative one means carry on.
    // read_configuration below keeps to the same rule.
    if (const int status = companion::answer(cl, program); status >= 0) return status;
    upload::options opts;
    opts.once = cl.has("--once");
    opts.dry_run = cl.has("--dry-run");
    if (opts.dry_run && !opts.once) {
        // The parsed line is const, so a copy carries the problem to companion::answer, the same
        // path the first check of the command line takes.
        companion::command_line wrong = cl;
        wrong.problem = "--dry-run goes with --once";
        return companion::answer(wrong, program);
    }
    // Static, so the record stays off the stack and lives until the process ends.
    static config_record config;
    if (const int status = companion::read_configuration(upload::PROGRAM, cl, config); status >= 0)
        return status;
    if (!companion::archive_on(config)) {
        upload::detail::report(std::string("ARCHIVE_DATABASE is ") + archive::DISABLED +
                               ": there are no rows to send");
        return companion::EXIT_CONFIGURATION;
    }
    // A problem with one network's settings is reported but does not end the program; whether
    // there is anything to send to is decided by the list below.
    for (const upload::network &net : upload::networks)
        if (const std::string problem = upload::settings_problem(net, config); !problem.empty())
            upload::detail::report(problem);
    const std::string list = network_list(config);
    if (list.empty()) {
        upload::detail::report("no network has its account set: nothing to send to");
        // Having no network is a success for a single run, which has nothing to send, but a
        // configuration error for the lasting service.
        return opts.once ? 0 : companion::EXIT_CONFIGURATION;
    }
    const std::atomic<bool> &stop = companion::handle_stop_signals();
    // A dry run only prints its requests, so this message would be untrue for it.
    if (!opts.dry_run)
        upload::detail::report("sending " + std::string(config.archive_database) + " to " + list +
                               " (delivered so far: " + upload::database_path(config) + ")");
    // The result becomes the exit status, and `stop` is the flag through which a stop signal
    // reaches the run.
    return upload::run(config, opts, stop);
}
