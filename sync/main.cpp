// nimbulog-sync: copies the station's archive to a PostgreSQL server that
// many stations share, for ever or (--once) until nothing is pending.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "nimbulog/version.h"
#include "sync/sync.h"

namespace {

constexpr int EXIT_USAGE = 2;

std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void request_stop(int) { stop_requested = true; }

// Without SA_RESTART, so that a pause is cut short by the signal.
void handle_stop_signals() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

void print_help() {
    std::printf("Usage: %s [-c FILE] [--once]\n\n", pgsync::PROGRAM);
    std::printf("Copies the station's archive (ARCHIVE_DATABASE) to the PostgreSQL table\n");
    std::printf("PGSQL_TABLE of the server PGSQL_CONNECT, as the rows of station PGSQL_STATION.\n");
    std::printf("It resumes after the newest row the server holds for the station, sends at\n");
    std::printf("most %zu rows per transaction, and then follows the archive, sending each new\n",
                pgsync::BATCH_ROWS);
    std::printf("row within seconds.  A server that is down is tried again with pauses growing\n");
    std::printf("from %u s to %u min.\n\n", pgsync::FIRST_PAUSE_S, pgsync::LONGEST_PAUSE_S / 60);
    std::printf("Options:\n");
    std::printf("  -c FILE    the configuration file (else nimbulog.conf,\n");
    std::printf("             /usr/local/etc/nimbulog.conf, /etc/nimbulog.conf)\n");
    std::printf("  --once     send what is pending, then exit\n");
    std::printf("  --help     this help\n");
    std::printf("  --version  the release\n\n");
    std::printf("Exit status: 0 stopped by SIGTERM or SIGINT, or with --once every row on the\n");
    std::printf("server; 1 a configuration, archive or server failure; 2 usage error or a\n");
    std::printf("configuration file that cannot be read.\n");
}

int usage_error(const std::string &problem) {
    std::fprintf(stderr, "%s: %s\nusage: %s [-c FILE] [--once] (see --help)\n", pgsync::PROGRAM,
                 problem.c_str(), pgsync::PROGRAM);
    return EXIT_USAGE;
}

struct invocation {
    std::string config_path;
    pgsync::options options;
    bool help = false;
    bool version = false;
};

// Returns what is wrong with the command line, or an empty string.
std::string parse_arguments(int argc, char **argv, invocation &inv) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-c") {
            if (i + 1 >= argc || !*argv[i + 1]) return "-c needs a file";
            inv.config_path = argv[++i];
        } else if (word == "--once") {
            inv.options.once = true;
        } else if (word == "--help" || word == "-h") {
            inv.help = true;
        } else if (word == "--version") {
            inv.version = true;
        } else {
            return "unknown argument '" + word + "'";
        }
    }
    return "";
}

}  // namespace

int main(int argc, char **argv) {
    invocation inv;
    if (const std::string problem = parse_arguments(argc, argv, inv); !problem.empty())
        return usage_error(problem);
    if (inv.help) {
        print_help();
        return 0;
    }
    if (inv.version) {
        std::printf("%s %s\n", pgsync::PROGRAM, NIMBULOG_VERSION);
        return 0;
    }
    // A file named on the command line must be the one read: the standard
    // places are only for when none is named.
    if (!inv.config_path.empty()) {
        std::FILE *file = std::fopen(inv.config_path.c_str(), "r");
        if (!file) {
            std::fprintf(stderr, "%s: cannot read %s: %s\n", pgsync::PROGRAM,
                         inv.config_path.c_str(), std::strerror(errno));
            return EXIT_USAGE;
        }
        std::fclose(file);
    }
    static config_record config;
    if (get_configuration(&config, inv.config_path.c_str()) == CONFIG_ERROR) return 1;
    handle_stop_signals();
    return pgsync::run(config, inv.options, stop_requested);
}
