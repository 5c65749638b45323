// nimbulog-emulator: a station on a pseudo-terminal, with weather.
//
// Prints the path of the line to open on its own line, then serves the
// station there and moves its weather on about once a second until SIGINT
// or SIGTERM; then it saves the memory image if asked and exits with 0.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulator/pty_link.h"
#include "emulator/station.h"
#include "emulator/weather.h"
#include "nimbulog/version.h"

namespace {

constexpr std::size_t image_bytes = emulator::MEMORY_NIBBLES / 2;
constexpr const char *usage_line =
    "usage: nimbulog-emulator [--line-rate] [--load FILE] [--save FILE] [--seed N] [--help] "
    "[--version]\n";

constexpr const char *help_text =
    "\n"
    "Serves an emulated weather station on a new pseudo-terminal and prints the\n"
    "terminal's path on the first line; point SERIAL_DEVICE at it.  The readings\n"
    "move like weather and the history ring fills.  SIGINT or SIGTERM (Ctrl-C)\n"
    "stop it.\n"
    "\n"
    "Options:\n"
    "  --line-rate  pace every byte as the station's 2400-baud line does (the\n"
    "               logger's wind window then samples at the real rate)\n"
    "  --load FILE  start from a memory image saved with --save\n"
    "  --save FILE  save the memory image when stopped\n"
    "  --seed N     seed of the weather model (default 1)\n"
    "  --help       this help\n"
    "  --version    the release\n"
    "\n"
    "For nimbulog-ctl, in one shell:\n"
    "  nimbulog-emulator\n"
    "and in another, with the path it printed:\n"
    "  echo 'SERIAL_DEVICE /dev/pts/N' > emulator.conf\n"
    "  nimbulog-ctl -c emulator.conf now\n";

struct Options {
    bool line_rate = false;
    bool help = false;
    bool version = false;
    std::string load;
    std::string save;
    std::uint64_t seed = 1;
};

bool parse_seed(const char *text, std::uint64_t &seed) {
    if (*text == '\0' || *text == '-') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    seed = value;
    return true;
}

// The options, or nothing when the command line is not understood.
std::optional<Options> parse_options(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool takes_value = arg == "--load" || arg == "--save" || arg == "--seed";
        if (takes_value && i + 1 >= argc) return std::nullopt;
        if (arg == "--line-rate") {
            o.line_rate = true;
        } else if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--version") {
            o.version = true;
        } else if (arg == "--load") {
            o.load = argv[++i];
        } else if (arg == "--save") {
            o.save = argv[++i];
        } else if (arg == "--seed") {
            if (!parse_seed(argv[++i], o.seed)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return o;
}

bool load_image(const std::string &path, emulator::station &station) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (image.size() != image_bytes) return false;
    station.load_image(image);
    return true;
}

bool save_image(const std::string &path, const emulator::station &station) {
    std::vector<uint8_t> image = station.image();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(image.data()),
              static_cast<std::streamsize>(image.size()));
    out.close();
    return static_cast<bool>(out);
}

double seconds_since(const timespec &start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Runs the station until SIGINT or SIGTERM arrives.  The signals are blocked
// in every thread and taken here synchronously, so no handler runs at all.
void serve(emulator::station &station, const Options &o, const sigset_t &stop_signals) {
    emulator::pty_link link(station, o.line_rate);
    emulator::weather_model weather(o.seed);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    weather.start(station, std::time(nullptr), o.load.empty());
    // Ready: the memory holds a full set of readings.
    std::printf("%s\n", link.slave_path().c_str());
    std::fflush(stdout);
    const timespec tick{1, 0};
    for (;;) {
        int signal = sigtimedwait(&stop_signals, nullptr, &tick);
        if (signal == SIGINT || signal == SIGTERM) return;
        weather.update(station, seconds_since(start), std::time(nullptr));
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::optional<Options> options = parse_options(argc, argv);
    if (!options) {
        std::fputs(usage_line, stderr);
        return 2;
    }
    if (options->help) {
        std::fputs(usage_line, stdout);
        std::fputs(help_text, stdout);
        return 0;
    }
    if (options->version) {
        std::printf("nimbulog-emulator %s\n", NIMBULOG_VERSION);
        return 0;
    }

    // Blocked before the line's thread starts, so that it inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    emulator::station station;
    // Nothing reads the log of what was served, and a station that serves
    // for days must not grow: keep none.
    station.set_log_limit(0);
    if (!options->load.empty() && !load_image(options->load, station)) {
        std::fprintf(stderr, "nimbulog-emulator: cannot load a memory image of %zu bytes from %s\n",
                     image_bytes, options->load.c_str());
        return 1;
    }
    // The station clock starts from the host's local time and runs with it.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    station.set_clock(local);
    station.set_clock_running(true);

    try {
        serve(station, *options, stop_signals);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "nimbulog-emulator: %s\n", e.what());
        return 1;
    }

    if (!options->save.empty() && !save_image(options->save, station)) {
        std::fprintf(stderr, "nimbulog-emulator: cannot save the memory image to %s\n",
                     options->save.c_str());
        return 1;
    }
    return 0;
}
