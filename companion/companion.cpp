// The companion runtime: command line, configuration, the archive's switch,
// stop signals and outages, the same for every program around the archive.
#include "companion/companion.h"

#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "archive/archive.h"
#include "linux2300/platform_time.h"
#include "nimbulog/version.h"
#include "rw2300/rw2300.h"

namespace companion {

namespace {

constexpr const char *BLANKED = "********";

// Set by the signal handler and read through the reference that handle_stop_signals returns.
// Nothing here clears it, so a stop request stays in force.
std::atomic<bool> stop_requested{false};
// An atomic that used a lock could deadlock if the signal interrupted the thread holding it.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void request_stop(int) { stop_requested = true; }

// Shared by block_stop_signals and wait_for_stop, so the signals waited for are the ones blocked.
sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

// ---------------------------------------------------------------------------
// Command line

bool command_line::has(std::string_view flag) const {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// Stops at the first problem and leaves reporting to answer(). Words other than the built-in
// options must match an entry in flags exactly.
command_line parse(int argc, char **argv, std::initializer_list<std::string_view> flags,
                   std::string_view missing_file) {
    command_line cl;
    for (int i = 1; i < argc && cl.problem.empty(); ++i) {
        const std::string_view word = argv[i];
        if (word == "-c") {
            // The next word is taken as the path whatever it looks like, so "-c --help" names a
            // file. A repeated -c replaces the earlier path.
            if (i + 1 >= argc || !*argv[i + 1])
                cl.problem = missing_file;
            else
                cl.config_path = argv[++i];
        } else if (word == "--help" || word == "-h") {
            cl.help = true;
        } else if (word == "--version") {
            cl.version = true;
        } else if (std::find(flags.begin(), flags.end(), word) != flags.end()) {
            cl.flags.emplace_back(word);
        } else {
            cl.problem = "unknown argument '" + std::string(word) + "'";
        }
    }
    return cl;
}

// Returns an exit status, or -1 to carry on. A problem comes first, so "--help --bogus" gives the
// usage error.
int answer(const command_line &cl, const program &p) {
    if (!cl.problem.empty()) {
        std::fprintf(stderr, "%s: %s\nusage: %s %s (see --help)\n", p.name, cl.problem.c_str(),
                     p.name, p.synopsis);
        return EXIT_USAGE;
    }
    if (cl.help) {
        p.print_help();
        return 0;
    }
    if (cl.version) {
        std::printf("%s %s\n", p.name, NIMBULOG_VERSION);
        return 0;
    }
    return -1;
}

// The options and exit_status texts must bring their own line ends.
void print_help(const char *name, const char *synopsis, const char *about, const char *options,
                const char *exit_status) {
    std::printf("Usage: %s %s\n\n%s\nOptions:\n", name, synopsis, about);
    std::printf(
        "  -c FILE    the configuration file (default: nimbulog.conf,\n"
        "             /usr/local/etc/nimbulog.conf, /etc/nimbulog.conf)\n");
    std::printf("%s", options);
    std::printf(
        "  --help     this help\n"
        "  --version  the release\n\n");
    std::printf("Exit status: %s", exit_status);
}

void keep_memory_steady() {
#ifdef M_ARENA_MAX
    // Limits glibc to one heap arena for all threads, so memory use doesn't grow with an arena per
    // thread.
    mallopt(M_ARENA_MAX, 1);
#endif
}

// ---------------------------------------------------------------------------
// Configuration and the archive

int read_configuration(const char *name, const command_line &cl, config_record &config) {
    // A file named on the command line must be the one read: the standard
    // places are only for when none is named.
    if (!cl.config_path.empty()) {
        // Opened just to test that it can be read, and closed again before the configuration is
        // loaded.
        std::FILE *file = std::fopen(cl.config_path.c_str(), "r");
        if (!file) {
            std::fprintf(stderr, "%s: cannot read %s: %s\n", name, cl.config_path.c_str(),
                         std::strerror(errno));
            return EXIT_USAGE;
        }
        std::fclose(file);
    }
    if (get_configuration(&config, cl.config_path.c_str()) == CONFIG_ERROR)
        return EXIT_CONFIGURATION;
    return -1;
}

bool archive_on(const config_record &config) { return archive::enabled(config); }

// ---------------------------------------------------------------------------
// Stop signals

// Without SA_RESTART, so that a pause or a wait is cut short by the signal.
const std::atomic<bool> &handle_stop_signals() {
    // The empty braces zero sa_flags, which is what leaves SA_RESTART off.
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Writing to a closed pipe or socket then fails with EPIPE instead of ending the program.
    signal(SIGPIPE, SIG_IGN);
    return stop_requested;
}

// Call this before starting threads, which inherit the mask, and then use wait_for_stop. A blocked
// signal stays pending, so one that comes early is not lost.
void block_stop_signals() {
    const sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void wait_for_stop() {
    const sigset_t set = stop_set();
    int signal_number = 0;
    sigwait(&set, &signal_number);
}

// ---------------------------------------------------------------------------
// Outages

growing_pause::growing_pause(int first_ms, int longest_ms)
    : first_ms_(first_ms), longest_ms_(longest_ms), next_ms_(first_ms) {}

// With 1000 and 5000 the pauses are 1000, 2000, 4000, 5000 and then 5000 again.
int growing_pause::next() {
    const int pause = next_ms_;
    next_ms_ = std::min(next_ms_ * 2, longest_ms_);
    return pause;
}

outage::outage(std::string program, std::string peer, outage_words words, growing_pause pause,
               std::string secret)
    : program_(std::move(program)),
      peer_(std::move(peer)),
      words_(std::move(words)),
      pause_(pause),
      secret_(std::move(secret)) {}

// Reports the first failure of an outage and stays quiet for the rest, but counts each one and
// lengthens the pause.
void outage::failed(const std::string &problem) {
    if (!ongoing_) {
        report(program_, words_.retrying ? problem + "; trying again" + *words_.retrying : problem,
               secret_);
        since_ = platform::wall_clock();
    }
    ongoing_ = true;
    ++failures_;
    pause_ms_ = pause_.next();
    pause_left_ms_ = pause_ms_;
}

// Prints how long the outage lasted and how many attempts failed. Without an outage it prints
// nothing, and the reset makes the next one start from the first pause.
void outage::succeeded() {
    if (ongoing_)
        report(program_,
               peer_ + words_.back + " after " + std::to_string(platform::wall_clock() - since_) +
                   " s and " + std::to_string(failures_) + " failed attempt" +
                   (failures_ == 1 ? "" : "s"),
               secret_);
    ongoing_ = false;
    failures_ = 0;
    pause_.reset();
    pause_ms_ = 0;
    pause_left_ms_ = 0;
}

void report(const std::string &program, const std::string &text, const std::string &secret) {
    std::string shown = text;
    // An empty secret would match at every position and the loop would not end.
    if (!secret.empty())
        for (std::size_t at = shown.find(secret); at != std::string::npos;
             at = shown.find(secret, at + std::strlen(BLANKED)))
            shown.replace(at, secret.size(), BLANKED);
    std::fprintf(stderr, "%s: %s\n", program.c_str(), shown.c_str());
}

}  // namespace companion
