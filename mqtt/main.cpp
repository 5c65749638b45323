// nimbulog-mqtt: publishes the archive's rows to an MQTT broker, with Home
// Assistant's discovery, until SIGTERM or SIGINT.
#include <cstdio>
#include <string>

#include "companion/companion.h"
#include "mqtt/mqtt.h"

namespace {

constexpr const char *synopsis = "[-c FILE]";
constexpr const char *about =
    R"(Follows the nimbulog archive and publishes each new row to the MQTT broker
MQTT_HOST, with Home Assistant discovery, until SIGTERM or SIGINT.
)";
constexpr const char *exit_status = R"(0 stopped, or no MQTT_HOST set; 1 configuration error;
2 usage error or a configuration file that cannot be read.
)";

void print_help() { companion::print_help(mqtt::PROGRAM, synopsis, about, "", exit_status); }

constexpr companion::program program{mqtt::PROGRAM, synopsis, print_help};

// Whether the configuration asks for a broker that can be used.  Returns
// the exit status when the program is to end, -1 when it is to run.
int check_configuration(const config_record &config) {
    if (!*config.mqtt_host) {
        std::fprintf(stderr, "%s: MQTT_HOST is not set%s%s: nothing to publish to\n", mqtt::PROGRAM,
                     *config.config_file ? " in " : "", config.config_file);
        return 0;
    }
    if (!companion::archive_on(config)) {
        std::fprintf(stderr, "%s: ARCHIVE_DATABASE is none: there are no rows to publish\n",
                     mqtt::PROGRAM);
        return companion::EXIT_CONFIGURATION;
    }
    if (const std::string problem = mqtt::check_settings(config); !problem.empty()) {
        std::fprintf(stderr, "%s: %s\n", mqtt::PROGRAM, problem.c_str());
        return companion::EXIT_CONFIGURATION;
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    companion::keep_memory_steady();
    const companion::command_line cl = companion::parse(argc, argv);
    if (const int status = companion::answer(cl, program); status >= 0) return status;
    static config_record config;
    if (const int status = companion::read_configuration(mqtt::PROGRAM, cl, config); status >= 0)
        return status;
    if (const int status = check_configuration(config); status >= 0) return status;
    const std::atomic<bool> &stop = companion::handle_stop_signals();
    std::fprintf(stderr, "%s: publishing %s to %s:%d under %s\n", mqtt::PROGRAM,
                 config.archive_database, config.mqtt_host, config.mqtt_port, config.mqtt_topic);
    return mqtt::run(config, stop);
}
