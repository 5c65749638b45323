// The companion runtime: what every program around the archive (nimbulog-ctl,
// nimbulog-web, nimbulog-sync, nimbulog-mqtt and nimbulog-upload) does the
// same way.  Its command line with "-c FILE", "--help" and "--version"; the
// configuration from the named file or the standard places; whether the
// archive is on; the stop signals; and a peer's outage, reported once when
// it starts and once when it ends, with a pause between attempts that grows.
//
// A program adopts it in its main():
//
//     const companion::command_line cl = companion::parse(argc, argv, {"--once"});
//     if (const int status = companion::answer(cl, program); status >= 0) return status;
//     static config_record config;
//     if (const int status = companion::read_configuration(program.name, cl, config);
//         status >= 0)
//         return status;
//     if (!companion::archive_on(config)) ... say why, in the program's words ...
//     const std::atomic<bool> &stop = companion::handle_stop_signals();
//
// and keeps one companion::outage per peer it waits for.
#pragma once

#include <atomic>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbulog/station_types.h"

namespace companion {

// Exit status of a command line the program does not take, or of a named
// configuration file that cannot be read.
inline constexpr int EXIT_USAGE = 2;
// Exit status of a faulty configuration.
inline constexpr int EXIT_CONFIGURATION = 1;

// ---------------------------------------------------------------------------
// Command line

// What a companion's command line said.
struct command_line {
    std::string config_path;         // -c FILE; empty: the standard places
    std::vector<std::string> flags;  // the program's own flags that were given
    bool help = false;               // --help or -h
    bool version = false;            // --version
    std::string problem;             // what is wrong; empty when nothing is

    bool has(std::string_view flag) const;
};

// Reads "-c FILE" (FILE must not be empty), "--help" or "-h", "--version",
// and the program's own `flags` (words without a value).  Anything else
// is a problem: "unknown argument 'WORD'", or `missing_file` for a -c
// without its file.
command_line parse(int argc, char **argv, std::initializer_list<std::string_view> flags = {},
                   std::string_view missing_file = "-c needs a file");

// How a program names itself on the command line.
struct program {
    const char *name;      // "nimbulog-sync"
    const char *synopsis;  // its options, "[-c FILE] [--once]"
    void (*print_help)();  // its --help text, on standard output
};

// Answers what needs no configuration: a problem (the usage error, on
// standard error: "NAME: PROBLEM", then "usage: NAME SYNOPSIS (see
// --help)"; EXIT_USAGE), --help (its text; 0) or --version ("NAME
// VERSION"; 0).  Returns the exit status when the program is to end now,
// -1 when it is to go on.
int answer(const command_line &cl, const program &p);

// Prints the --help text in the layout every companion shares: "Usage: NAME
// SYNOPSIS", what the program does (`about`, lines ending in newlines), its
// options ("-c FILE", then its own `options` lines, then "--help" and
// "--version") and its exit statuses (`exit_status`, after "Exit status: ").
void print_help(const char *name, const char *synopsis, const char *about, const char *options,
                const char *exit_status);

// Makes every thread allocate from the one heap.  By default glibc gives
// each thread that allocates a heap of its own, which keeps what its thread
// freed for that thread's reuse (after a large block is freed, blocks of
// its size stay in the heap too): a program whose threads answer a large
// question now and then grows by a megabyte or two a thread over its first
// days.  With one heap what any thread freed serves them all; small blocks
// still come from each thread's own cache, so the threads seldom wait.
void keep_memory_steady();

// ---------------------------------------------------------------------------
// Configuration and the archive

// Reads the configuration into `config`: the file that -c named, which must
// be readable ("NAME: cannot read FILE: REASON", EXIT_USAGE), or else the
// first of the standard places that exists (the built-in defaults when
// none does).  A faulty configuration is EXIT_CONFIGURATION, after the
// configuration reader has said why.  Returns the exit status when the
// program cannot go on, -1 when it can.
int read_configuration(const char *name, const command_line &cl, config_record &config);

// Whether the configuration keeps an archive (ARCHIVE_DATABASE is neither
// empty nor "none"); archive::enabled.
bool archive_on(const config_record &config);

// ---------------------------------------------------------------------------
// Stop signals

// SIGTERM and SIGINT set the flag returned (the calls they interrupt
// return, so a pause is cut short); SIGPIPE is ignored, so that a broken
// connection is a failed write, not the end of the process.
const std::atomic<bool> &handle_stop_signals();

// For a program that waits for the signals in one thread: blocks SIGTERM
// and SIGINT in this thread and in every thread it starts after this, and
// ignores SIGPIPE.  wait_for_stop then returns on either signal.
void block_stop_signals();
void wait_for_stop();

// ---------------------------------------------------------------------------
// Outages

// Pauses between attempts: `first_ms` after the first failure, doubled
// after each further one up to `longest_ms`, and the first again after a
// success.
class growing_pause {
  public:
    growing_pause(int first_ms, int longest_ms);
    // The pause to wait now, in milliseconds; the next one is longer.
    int next();
    void reset() { next_ms_ = first_ms_; }

  private:
    int first_ms_;
    int longest_ms_;
    int next_ms_;
};

// The program's words for an outage of one peer.
struct outage_words {
    // What follows "PROBLEM; trying again" when the outage starts (" with a
    // growing pause"); none: the program does not try again and says only
    // "PROBLEM".
    std::optional<std::string> retrying;
    // What follows the peer's name when the outage ends (": back"), before
    // " after N s and K failed attempts".
    std::string back;
};

// A peer that can be gone: its outage is reported on standard error once
// when it starts ("NAME: PROBLEM; trying again ...") and once when it ends
// ("NAME: PEER back after N s and K failed attempts"), with `secret` (when
// not empty) blanked out wherever it appears; attempts are spaced by a
// growing_pause.
class outage {
  public:
    outage(std::string program, std::string peer, outage_words words, growing_pause pause,
           std::string secret = "");

    // An attempt failed for `problem`, a text that names the peer: reports
    // the start of an outage (not the failures within one) and starts the
    // next, longer pause.
    void failed(const std::string &problem);
    // An attempt succeeded: reports the end of an outage, if there was one,
    // and the pause starts again from the first.
    void succeeded();
    // Whether the pause after the last failure is over.
    bool due() const { return pause_left_ms_ <= 0; }
    // Counts `ms` of waiting towards the pause.
    void waited(int ms) { pause_left_ms_ -= ms; }
    // The pause that the last failure started, in milliseconds.
    int pause_ms() const { return pause_ms_; }
    bool ongoing() const { return ongoing_; }
    const std::string &peer() const { return peer_; }

  private:
    std::string program_;
    std::string peer_;
    outage_words words_;
    growing_pause pause_;
    std::string secret_;
    bool ongoing_ = false;
    long long since_ = 0;
    int failures_ = 0;
    int pause_ms_ = 0;
    int pause_left_ms_ = 0;
};

// Writes "PROGRAM: TEXT" and a line end on standard error, with `secret`
// (when not empty) blanked out wherever it appears.
void report(const std::string &program, const std::string &text, const std::string &secret = "");

}  // namespace companion
