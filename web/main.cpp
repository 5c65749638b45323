// nimbulog-web [-c FILE]: the station's web page and JSON API, served from
// the archive until SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "climate/climate.h"
#include "nimbulog/version.h"
#include "web/web.h"

namespace {

constexpr int max_port = 65535;
constexpr int usage_status = 2;

void print_help() {
    std::printf("Usage: %s [-c FILE]\n\n", web::PROGRAM);
    std::printf("Serves the station's web page (current conditions, today's extremes and\n");
    std::printf("charts) and its JSON API from the archive, read-only, on WEB_ADDRESS and\n");
    std::printf("WEB_PORT of the configuration (default 127.0.0.1 and 8230).\n\n");
    std::printf("  /api/current  /api/series?fields=&from=&to=&points=  /api/day?date=\n");
    std::printf("  /metrics      (Prometheus text format)\n\n");
    std::printf("Options:\n");
    std::printf("  -c FILE    the configuration file, instead of nimbulog.conf,\n");
    std::printf("             /usr/local/etc/nimbulog.conf and /etc/nimbulog.conf\n");
    std::printf("  --help     this help\n");
    std::printf("  --version  the release\n\n");
    std::printf("Exit status: 0 stopped by SIGTERM or SIGINT, 1 configuration or listening\n");
    std::printf("failure, 2 usage error or a configuration file that cannot be read.\n");
}

int usage_error(const std::string &problem) {
    std::fprintf(stderr, "%s: %s (see --help)\n", web::PROGRAM, problem.c_str());
    return usage_status;
}

// The configuration of `path` (or the standard places); returns 0, or the
// exit status of a failure after saying why.
int read_configuration(const std::string &path, config_record &config) {
    if (!path.empty()) {
        std::FILE *file = std::fopen(path.c_str(), "r");
        if (!file) {
            std::fprintf(stderr, "%s: cannot read %s: %s\n", web::PROGRAM, path.c_str(),
                         std::strerror(errno));
            return usage_status;
        }
        std::fclose(file);
    }
    if (get_configuration(&config, path.c_str()) == CONFIG_ERROR) return 1;
    if (std::strcmp(config.archive_database, "none") == 0) {
        std::fprintf(stderr, "%s: ARCHIVE_DATABASE is none: there is no archive to show\n",
                     web::PROGRAM);
        return 1;
    }
    if (config.web_port < 0 || config.web_port > max_port) {
        std::fprintf(stderr, "%s: WEB_PORT %d is not a port (0 to %d)\n", web::PROGRAM,
                     config.web_port, max_port);
        return 1;
    }
    try {
        climate::degree_day_base(config);
    } catch (const climate::bad_setting &e) {
        std::fprintf(stderr, "%s: %s\n", web::PROGRAM, e.what());
        return 1;
    }
    return 0;
}

// Serves until SIGTERM or SIGINT (taken by sigwait, with both blocked in
// every thread) or until serving fails.
int serve(const config_record &config) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    web::server server(config);
    try {
        server.bind();
    } catch (const web::error &e) {
        std::fprintf(stderr, "%s: %s\n", web::PROGRAM, e.what());
        return 1;
    }
    std::fprintf(stderr, "%s: serving %s from %s\n", web::PROGRAM, server.url().c_str(),
                 config.archive_database);
    const pthread_t main_thread = pthread_self();
    bool served = true;
    std::thread serving([&] {
        served = server.run();
        // Wakes the main thread when serving ended by itself.
        pthread_kill(main_thread, SIGTERM);
    });
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
    serving.join();
    if (!served) {
        std::fprintf(stderr, "%s: serving failed\n", web::PROGRAM);
        return 1;
    }
    std::fprintf(stderr, "%s: stopped\n", web::PROGRAM);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--help" || word == "-h") {
            print_help();
            return 0;
        }
        if (word == "--version") {
            std::printf("%s %s\n", web::PROGRAM, NIMBULOG_VERSION);
            return 0;
        }
        if (word != "-c") return usage_error("unknown argument '" + word + "'");
        if (i + 1 == argc) return usage_error("-c needs a FILE");
        path = argv[++i];
    }
    static config_record config;
    if (const int status = read_configuration(path, config); status != 0) return status;
    return serve(config);
}
