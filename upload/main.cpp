// nimbulog-upload: the archive's rows to every configured weather network,
// until SIGTERM or SIGINT, or once.
#include <cstdio>
#include <string>
#include <string_view>

#include "nimbulog/version.h"
#include "upload/upload.h"
#include "upload/upload_internal.h"

namespace {

constexpr int EXIT_CONFIGURATION = 1;
constexpr int EXIT_USAGE = 2;

volatile std::sig_atomic_t stop_requested = 0;

void print_help() {
    std::printf("Usage: %s [-c FILE] [--once [--dry-run]]\n\n", upload::PROGRAM);
    std::printf("Follows the nimbulog archive and sends each new row to every weather network\n");
    std::printf("whose account is set (Weather Underground, PWSweather, Met Office WOW, Windy,\n");
    std::printf("CWOP); rows missed during an outage are sent afterwards, oldest first.\n\n");
    std::printf("  -c FILE    the configuration file (default: nimbulog.conf,\n");
    std::printf("             /usr/local/etc/nimbulog.conf, /etc/nimbulog.conf)\n");
    std::printf("  --once     send what is pending, then end\n");
    std::printf("  --dry-run  with --once: print each request instead (secrets masked)\n");
    std::printf("  --help     this help\n");
    std::printf("  --version  the release\n\n");
    std::printf("Exit status: 0 stopped, or with --once everything delivered; 1 a network\n");
    std::printf("failed with --once, or a configuration error; 2 usage error or a\n");
    std::printf("configuration file that cannot be read.\n");
}

int usage_error(const std::string &problem) {
    std::fprintf(stderr, "%s: %s\nusage: %s [-c FILE] [--once [--dry-run]] (see --help)\n",
                 upload::PROGRAM, problem.c_str(), upload::PROGRAM);
    return EXIT_USAGE;
}

// The networks that will be sent to, for the first message.
std::string network_list(const config_record &config) {
    std::string list;
    for (const upload::network &net : upload::networks)
        if (upload::configured(net, config))
            list += (list.empty() ? "" : ", ") + std::string(net.name);
    return list;
}

}  // namespace

int main(int argc, char **argv) {
    const char *path = nullptr;
    upload::options opts;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--help" || word == "-h") {
            print_help();
            return 0;
        }
        if (word == "--version") {
            std::printf("%s %s\n", upload::PROGRAM, NIMBULOG_VERSION);
            return 0;
        }
        if (word == "--once") {
            opts.once = true;
        } else if (word == "--dry-run") {
            opts.dry_run = true;
        } else if (word == "-c") {
            if (i + 1 >= argc || !*argv[i + 1]) return usage_error("-c needs a file");
            path = argv[++i];
        } else {
            return usage_error("unknown argument '" + std::string(word) + "'");
        }
    }
    if (opts.dry_run && !opts.once) return usage_error("--dry-run goes with --once");
    static config_record config;
    if (const int status = upload::detail::read_configuration(path, config); status >= 0)
        return status;
    if (!upload::detail::archive_is_on(config)) return EXIT_CONFIGURATION;
    for (const upload::network &net : upload::networks)
        if (const std::string problem = upload::settings_problem(net, config); !problem.empty())
            upload::detail::report(problem);
    const std::string list = network_list(config);
    if (list.empty()) {
        upload::detail::report("no network has its account set: nothing to send to");
        return opts.once ? 0 : EXIT_CONFIGURATION;
    }
    upload::detail::handle_stop_signals(stop_requested);
    if (!opts.dry_run)
        upload::detail::report("sending " + std::string(config.archive_database) + " to " + list +
                               " (delivered so far: " + upload::database_path(config) + ")");
    return upload::run(config, opts, stop_requested);
}
