// The logger as a service: the line it opens under its own reset policy,
// the one line that says it runs and how, and the signs of life that a
// service manager's watchdog waits for.
#include <cstdio>

#include "app/logger.h"
#include "linux2300/linux2300.h"
#include "nimbulog/version.h"

namespace {

// A station that misses this many resets in a row is worth a word: the
// logger goes on trying, and the journal says why no files come.
constexpr int silent_notice_after = 10;

// After each failed reset: the retries are progress, not a hang, so the
// watchdog hears from the logger; after the tenth, one line says what is
// going on.
void reset_failed(const char *device, int failures) {
    notify_service("WATCHDOG=1");
    if (failures == silent_notice_after)
        std::fprintf(stderr,
                     "nimbulog: the station on %s does not answer; the logger keeps trying for "
                     "about six minutes\n",
                     device);
}

void announce_start(const config_record &config) {
    std::fprintf(stderr,
                 "nimbulog: version %s started: configuration %s, device %s, output directory %s\n",
                 NIMBULOG_VERSION, config.config_file[0] ? config.config_file : "built-in defaults",
                 config.serial_device, config.output_directory);
}

}  // namespace

void open_station(logger_state &s) {
    set_reset_policy({RESET_ATTEMPTS, reset_failed, nullptr});
    s.ws2300 = open_weatherstation(s.config.serial_device);
    announce_start(s.config);
    notify_service("READY=1");
}

void run_cycle(logger_state &s) {
    notify_service("WATCHDOG=1");
    wind_window(s);
    sweep(s);
    write_outputs(s, s.config.output_directory);
    store_cycle(s);
}
