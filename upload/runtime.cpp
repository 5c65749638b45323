// What nimbulog-upload shares with the other programs around the archive:
// the configuration file, the stop signals, "is the archive on", and its
// messages.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "upload/upload_internal.h"

namespace upload::detail {

namespace {

constexpr int EXIT_CONFIGURATION = 1;
constexpr int EXIT_USAGE = 2;

volatile std::sig_atomic_t *stop_flag = nullptr;

extern "C" void request_stop(int) {
    if (stop_flag) *stop_flag = 1;
}

}  // namespace

void report(const std::string &text) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", PROGRAM, text.c_str());
}

int read_configuration(const char *path, config_record &config) {
    if (path) {
        std::FILE *file = std::fopen(path, "r");
        if (!file) {
            std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, path, std::strerror(errno));
            return EXIT_USAGE;
        }
        std::fclose(file);
    }
    if (get_configuration(&config, path ? path : "") == CONFIG_ERROR) return EXIT_CONFIGURATION;
    return -1;
}

bool archive_is_on(const config_record &config) {
    if (std::string_view(config.archive_database) != archive::DISABLED) return true;
    report(std::string("ARCHIVE_DATABASE is ") + archive::DISABLED + ": there are no rows to send");
    return false;
}

void handle_stop_signals(volatile std::sig_atomic_t &stop) {
    stop_flag = &stop;
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace upload::detail
