// nimbulog: samples the station's wind for a minute, reads its other values
// and leaves them in five files in the output directory, for ever.
#include <cstdio>
#include <cstring>

#include "app/logger.h"
#include "nimbulog/version.h"

namespace {

constexpr int exit_usage = 2;

void print_help() {
    std::printf(
        "Usage: nimbulog [--help | --version]\n"
        "\n"
        "Logs the weather station on the configured serial line: every minute the\n"
        "wind of a 60-second window and every other reading, in five files in\n"
        "OUTPUT_DIRECTORY (default /tmp): indoor.dat, outdoor.dat, rain.dat,\n"
        "wind.dat and upload.dat.  Runs until it is stopped.\n"
        "\n"
        "The configuration is the first of nimbulog.conf (in the working\n"
        "directory), /usr/local/etc/nimbulog.conf and /etc/nimbulog.conf that\n"
        "exists; without one the built-in defaults stand (SERIAL_DEVICE /dev/ttyS0).\n"
        "Messages go to standard error; under systemd, journalctl -u nimbulog.\n"
        "\n"
        "Exit status: 1 when the configuration is faulty or the line or the station\n"
        "fails, 2 for an argument it does not know.\n"
        "See nimbulog(1), nimbulog-ctl(1) and nimbulog-emulator(1).\n");
}

bool is_help(const char *word) {
    return std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0;
}
bool is_version(const char *word) { return std::strcmp(word, "--version") == 0; }

// The two arguments the logger knows, alone; anything else is refused
// before the line is touched, so a mistyped option never starts a logger.
int answer_arguments(int argc, char **argv) {
    if (argc == 2 && is_version(argv[1])) {
        std::printf("nimbulog %s\n", NIMBULOG_VERSION);
        return 0;
    }
    if (argc == 2 && is_help(argv[1])) {
        print_help();
        return 0;
    }
    int unknown = 1;
    while (unknown < argc - 1 && (is_help(argv[unknown]) || is_version(argv[unknown]))) ++unknown;
    std::fprintf(stderr,
                 "nimbulog: unexpected argument '%s'\nusage: nimbulog [--help | --version]\n",
                 argv[unknown]);
    return exit_usage;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1) return answer_arguments(argc, argv);
    // The logger's whole state, made once and kept for the process's life.
    static logger_state state;
    start_logger(state);
    for (;;) run_cycle(state);
}
