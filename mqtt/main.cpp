// nimbulog-mqtt: publishes the archive's rows to an MQTT broker, with Home
// Assistant's discovery, until SIGTERM or SIGINT.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "mqtt/mqtt.h"
#include "nimbulog/version.h"

namespace {

constexpr int EXIT_CONFIGURATION = 1;
constexpr int EXIT_USAGE = 2;

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int) { stop_requested = 1; }

// SIGTERM and SIGINT only set the flag; the calls they interrupt return, so
// the loop sees it at once.  A broken connection is a failed write, not a
// signal that ends the process.
void handle_signals() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void print_help() {
    std::printf("Usage: %s [-c FILE]\n\n", mqtt::PROGRAM);
    std::printf("Follows the nimbulog archive and publishes each new row to the MQTT broker\n");
    std::printf("MQTT_HOST, with Home Assistant discovery, until SIGTERM or SIGINT.\n\n");
    std::printf("  -c FILE    the configuration file (default: nimbulog.conf,\n");
    std::printf("             /usr/local/etc/nimbulog.conf, /etc/nimbulog.conf)\n");
    std::printf("  --help     this help\n");
    std::printf("  --version  the release\n\n");
    std::printf("Exit status: 0 stopped, or no MQTT_HOST set; 1 configuration error;\n");
    std::printf("2 usage error or a configuration file that cannot be read.\n");
}

int usage_error(const std::string &problem) {
    std::fprintf(stderr, "%s: %s\nusage: %s [-c FILE] (see --help)\n", mqtt::PROGRAM,
                 problem.c_str(), mqtt::PROGRAM);
    return EXIT_USAGE;
}

// Reads the configuration: the named file, which must open, or the first
// of the standard places.  Returns the exit status when the program cannot
// go on, -1 when it can.
int read_configuration(const char *path, config_record &config) {
    if (path) {
        std::FILE *file = std::fopen(path, "r");
        if (!file) {
            std::fprintf(stderr, "%s: %s: %s\n", mqtt::PROGRAM, path, std::strerror(errno));
            return EXIT_USAGE;
        }
        std::fclose(file);
    }
    if (get_configuration(&config, path ? path : "") == CONFIG_ERROR) return EXIT_CONFIGURATION;
    return -1;
}

// Whether the configuration asks for a broker that can be used.  Returns
// the exit status when the program is to end, -1 when it is to run.
int check_configuration(const config_record &config) {
    if (!*config.mqtt_host) {
        std::fprintf(stderr, "%s: MQTT_HOST is not set%s%s: nothing to publish to\n", mqtt::PROGRAM,
                     *config.config_file ? " in " : "", config.config_file);
        return 0;
    }
    if (std::string_view(config.archive_database) == archive::DISABLED) {
        std::fprintf(stderr, "%s: ARCHIVE_DATABASE is %s: there are no rows to publish\n",
                     mqtt::PROGRAM, archive::DISABLED);
        return EXIT_CONFIGURATION;
    }
    if (const std::string problem = mqtt::check_settings(config); !problem.empty()) {
        std::fprintf(stderr, "%s: %s\n", mqtt::PROGRAM, problem.c_str());
        return EXIT_CONFIGURATION;
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    const char *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--help" || word == "-h") {
            print_help();
            return 0;
        }
        if (word == "--version") {
            std::printf("%s %s\n", mqtt::PROGRAM, NIMBULOG_VERSION);
            return 0;
        }
        if (word != "-c") return usage_error("unknown argument '" + std::string(word) + "'");
        if (i + 1 >= argc || !*argv[i + 1]) return usage_error("-c needs a file");
        path = argv[++i];
    }
    static config_record config;
    if (const int status = read_configuration(path, config); status >= 0) return status;
    if (const int status = check_configuration(config); status >= 0) return status;
    handle_signals();
    std::fprintf(stderr, "%s: publishing %s to %s:%d under %s\n", mqtt::PROGRAM,
                 config.archive_database, config.mqtt_host, config.mqtt_port, config.mqtt_topic);
    return mqtt::run(config, stop_requested);
}
