// nimbulog-sync: copies the station's archive to a PostgreSQL server that
// many stations share, for ever or (--once) until nothing is pending.
#include <cstdio>

#include "companion/companion.h"
#include "sync/sync.h"

namespace {

constexpr const char *synopsis = "[-c FILE] [--once]";

void print_help() {
    char about[512];
    // The pause limit is held in seconds and divided as an integer, so 90 would print as 1 min.
    // Text beyond 511 characters is cut without an error, so a longer help needs a larger buffer.
    std::snprintf(about, sizeof about,
                  R"(Copies the station's archive (ARCHIVE_DATABASE) to the PostgreSQL table
PGSQL_TABLE of the server PGSQL_CONNECT, as the rows of station PGSQL_STATION.
It resumes after the newest row the server holds for the station, sends at
most %zu rows per transaction, and then follows the archive, sending each new
row within seconds.  A server that is down is tried again with pauses growing
from %u s to %u min.
)",
                  pgsync::BATCH_ROWS, pgsync::FIRST_PAUSE_S, pgsync::LONGEST_PAUSE_S / 60);
    companion::print_help(pgsync::PROGRAM, synopsis, about,
                          "  --once     send what is pending, then exit\n",
                          R"(0 stopped by SIGTERM or SIGINT, or with --once every row on the
server; 1 a configuration, archive or server failure; 2 usage error or a
configuration file that cannot be read.
)");
}

constexpr companion::program program{pgsync::PROGRAM, synopsis, print_help};

}  // namespace

int main(int argc, char **argv) {
    companion::keep_memory_steady();
    const companion::command_line cl = companion::parse(argc, argv, {"--once"});
    // Zero or more is an exit status, so 0 ends the program too; a negative value lets it go on.
    if (const int status = companion::answer(cl, program); status >= 0) return status;
    // The session keeps a reference to this record, so it must outlive the run.
    static config_record config;
    if (const int status = companion::read_configuration(pgsync::PROGRAM, cl, config); status >= 0)
        return status;
    pgsync::options options;
    options.once = cl.has("--once");
    // The stop flag is obtained before run() starts connecting. Once set, it ends the endless loop
    // with 0, but a --once copy still unfinished with 1.
    return pgsync::run(config, options, companion::handle_stop_signals());
}
