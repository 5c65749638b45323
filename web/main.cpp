// nimbulog-web [-c FILE]: the station's web page and JSON API, served from
// the archive until SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "climate/climate.h"
#include "companion/companion.h"
#include "web/web.h"

namespace {

constexpr int max_port = 65535;

constexpr const char *synopsis = "[-c FILE]";

constexpr const char *about =
    R"(Serves the station's web page (current conditions, today's extremes and
charts) and its JSON API from the archive, read-only, on WEB_ADDRESS and
WEB_PORT of the configuration (default 127.0.0.1 and 8230).

  /api/current  /api/series?fields=&from=&to=&points=  /api/day?date=
  /metrics      (Prometheus text format)
)";
constexpr const char *exit_status = R"(0 stopped by SIGTERM or SIGINT, 1 configuration or listening
failure, 2 usage error or a configuration file that cannot be read.
)";

void print_help() { companion::print_help(web::PROGRAM, synopsis, about, "", exit_status); }

constexpr companion::program program{web::PROGRAM, synopsis, print_help};

// What the configuration needs for serving; returns 0, or 1 after saying
// why not.
int check_configuration(const config_record &config) {
    if (!companion::archive_on(config)) {
        std::fprintf(stderr, "%s: ARCHIVE_DATABASE is none: there is no archive to show\n",
                     web::PROGRAM);
        return 1;
    }
    // Port 0 is let through: the listening code then takes a port the system chooses, and
    // server.url() tells which.
    if (config.web_port < 0 || config.web_port > max_port) {
        std::fprintf(stderr, "%s: WEB_PORT %d is not a port (0 to %d)\n", web::PROGRAM,
                     config.web_port, max_port);
        return 1;
    }
    // Called only for its exception; the value is dropped. A bad setting thus ends the program at
    // the start.
    try {
        climate::degree_day_base(config);
    } catch (const climate::bad_setting &e) {
        std::fprintf(stderr, "%s: %s\n", web::PROGRAM, e.what());
        return 1;
    }
    return 0;
}

// Serves until SIGTERM or SIGINT (blocked in every thread and taken by the
// main one) or until serving fails.
int serve(const config_record &config) {
    // This must precede the creation of any thread, since a new thread inherits its creator's
    // signal mask. A thread with the signals unblocked could take SIGTERM and end the process
    // without the orderly stop below.
    companion::block_stop_signals();
    web::server server(config);
    try {
        // Binding is done here rather than in the serving thread, so a failure ends with status 1
        // before that thread exists, and the message below can show the real port.
        server.bind();
    } catch (const web::error &e) {
        std::fprintf(stderr, "%s: %s\n", web::PROGRAM, e.what());
        return 1;
    }
    std::fprintf(stderr, "%s: serving %s from %s\n", web::PROGRAM, server.url().c_str(),
                 config.archive_database);
    const pthread_t main_thread = pthread_self();
    // Written by the serving thread and read only after join(), which orders the two accesses, so
    // it needs no lock.
    bool served = true;
    std::thread serving([&] {
        served = server.run();
        // Wakes the main thread when serving ended by itself.
        pthread_kill(main_thread, SIGTERM);
    });
    // A SIGTERM sent by the serving thread before this wait begins is not lost: being blocked, it
    // stays pending until it is taken here.
    companion::wait_for_stop();
    // After a signal from outside this makes run() return; when run() has already ended it changes
    // nothing that matters. The join must follow it, or it would wait for a server nobody told to
    // stop.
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
    companion::keep_memory_steady();
    const companion::command_line cl = companion::parse(argc, argv, {}, "-c needs a FILE");
    // A status of 0 or more ends the program with it, and a negative one means go on. The same
    // holds for reading the configuration, but check_configuration uses 0 for going on.
    if (const int status = companion::answer(cl, program); status >= 0) return status;
    static config_record config;
    if (const int status = companion::read_configuration(web::PROGRAM, cl, config); status >= 0)
        return status;
    if (const int status = check_configuration(config); status != 0) return status;
    return serve(config);
}
