// nimbulog-sync: copies the station's archive to a PostgreSQL server that
// many stations share, for ever or (--once) until nothing is pending.
#include <cstdio>

#include "companion/companion.h"
#include "sync/sync.h"

namespace {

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

constexpr companion::program program{pgsync::PROGRAM, "[-c FILE] [--once]", print_help};

}  // namespace

int main(int argc, char **argv) {
    const companion::command_line cl = companion::parse(argc, argv, {"--once"});
    if (const int status = companion::answer(cl, program); status >= 0) return status;
    static config_record config;
    if (const int status = companion::read_configuration(pgsync::PROGRAM, cl, config); status >= 0)
        return status;
    pgsync::options options;
    options.once = cl.has("--once");
    return pgsync::run(config, options, companion::handle_stop_signals());
}
