// nimbulog-ctl: the station library's operations from the command line.
//
// The whole command line is checked before the configuration is read and
// the line is opened, so a mistyped command never reaches the station.
#include <array>
#include <cstdio>
#include <cstring>

#include "ctl/ctl.h"
#include "linux2300/linux2300.h"
#include "nimbulog/version.h"

namespace ctl {

namespace {

// Turns the command line into a single call of a command's run function. Each row of the table
// carries a command's help texts, its check and run functions and, as closing flags, whether it
// needs the station's line and whether it reports on the configuration itself. main deals with
// help and version first; then parse_words fills an invocation, find_command picks the row, and
// the row's check must accept the words before its run function is called. The run functions rely
// on that order, since they use the words without testing them again.
constexpr std::array<command, 8> commands{{
    {"now", "now [--json]", "every current reading", check_now, run_now, true},
    {"minmax", "minmax [--json]", "every recorded minimum and maximum with its time", check_minmax,
     run_minmax, true},
    {"reset", "reset QUANTITY [min|max|both] | reset RAIN_COUNTER",
     "restart recorded extremes (default both), or clear a rain counter", check_reset, run_reset,
     true},
    {"light", "light on|off", "switch the display light", check_light, run_light, true},
    {"history", "history info [--json] | history dump [--csv|--json]",
     "the history ring's bookkeeping, or its records from the oldest", check_history, run_history,
     true},
    {"upload", "upload wu|cwop [--dry-run] | upload status [--json]",
     "send the logger's latest readings to Weather Underground or to CWOP;\n"
     "      with --dry-run, show what would be sent and where, and send nothing;\n"
     "      status: what nimbulog-upload has delivered to each network",
     check_upload_command, run_upload_command, false},
    {"config", "config [--json] | config device",
     "the configuration file read, every setting, and what would keep them from working;\n"
     "      config device: whether the logger's service may start (its condition)",
     check_config, run_config, false, true},
    {"archive",
     "archive info [--json] | archive export [--from TIME] [--to TIME] [--csv|--json] | "
     "archive import | archive qc [--from TIME] [--to TIME] [--json] | "
     "archive records [--to TIME] [--json] | archive climate YYYY-MM|YYYY [--json]",
     "the logger's archive: its extent, its rows in the configured units, the station's "
     "history stored in it while the logger is stopped, the readings its checks refused, "
     "the records (as at TIME), or a month's or year's climate summary",
     check_archive, run_archive, false},
}};

// Matches the whole name, so abbreviations are unknown commands. The pointer leads into the
// constant table and stays valid for the whole run; "help" has no row, because wants_help answers
// it earlier.
const command *find_command(const std::string &name) {
    for (const command &c : commands)
        if (name == c.name) return &c;
    return nullptr;
}

void print_help() {
    std::printf("Usage: %s [-c FILE] COMMAND [ARGS] [--json]\n\n", PROGRAM);
    std::printf("Runs one operation on the weather station of the configuration.\n");
    std::printf("The logger holds the station's line while it runs; stop it first.\n");
    std::printf("upload needs no line: it sends the readings of the running logger's\n");
    std::printf("files in OUTPUT_DIRECTORY (/tmp by default), and refuses when they are\n");
    std::printf("missing, older than five minutes or not the logger's own.\n\n");
    std::printf("Commands:\n");
    // Only the first line of a description is indented here; a description with a second line,
    // such as upload's, has to bring its own six spaces after the line break.
    for (const command &c : commands) std::printf("  %s\n      %s\n", c.synopsis, c.description);
    // The quantity names come from the tables that reset itself searches, so a new row there
    // appears in the help without a change here.
    std::printf("\nQUANTITY:\n  %s\n", reset_quantities(false).c_str());
    std::printf("RAIN_COUNTER:\n  %s\n", reset_quantities(true).c_str());
    std::printf("\nOptions:\n");
    std::printf("  -c FILE     the configuration file, the only one read; without it the\n");
    std::printf("              first of nimbulog.conf, /usr/local/etc/nimbulog.conf,\n");
    std::printf("              /etc/nimbulog.conf\n");
    std::printf("  --json      now, minmax, history, config, archive and upload status as JSON\n");
    std::printf("  --csv       history dump and archive export as CSV\n");
    std::printf("  --from TIME, --to TIME\n");
    std::printf("              the rows archive export prints: seconds since 1970, or\n");
    std::printf("              YYYY-MM-DD[ HH:MM[:SS]] in local time (Z or +HH:MM for\n");
    std::printf("              another zone); a date alone as --to takes in that whole day;\n");
    std::printf("              archive records --to TIME: the records as at TIME\n");
    std::printf("  --dry-run   upload: what would be sent and where, without connecting\n");
    std::printf("  -h, --help  this help, as the command help prints it\n");
    std::printf("  --version   the release\n\n");
    std::printf("Values are in the configured units; times are YYYY-MM-DD HH:MM.\n");
    std::printf("Exit status: 0 done, 1 configuration, line or station failure, an upload\n");
    std::printf("not taken, or warnings from config, 2 usage error or a -c FILE that cannot\n");
    std::printf("be read.\n");
}

// Writes to standard error and returns the exit status, so that a caller can report and leave in
// one statement. `c` is null as long as no command has been recognised.
int usage_error(const std::string &problem, const command *c) {
    std::fprintf(stderr, "%s: %s\n", PROGRAM, problem.c_str());
    // With a known command its own synopsis is shown. The general line spells the command names
    // out, so it has to be kept in step with the table by hand.
    if (c)
        std::fprintf(stderr, "usage: %s [-c FILE] %s\n", PROGRAM, c->synopsis);
    else
        std::fprintf(stderr,
                     "usage: %s [-c FILE] now|minmax|reset|light|history|upload|config|archive "
                     "[ARGS] [--json] (see --help)\n",
                     PROGRAM);
    return EXIT_USAGE;
}

// Splits the words into options, the command and its own words.  Returns
// what is wrong, or an empty string.
std::string parse_words(int argc, char **argv, invocation &inv) {
    // Both flags are held until all words are read, so the conflict is found in whichever order
    // they stand, and repeating one of them does no harm.
    bool json = false, csv = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-c") {
            // The next word is taken as the file whatever it looks like: `-c --json now` names a
            // file "--json". An empty word is refused, and of several -c options the last one
            // counts.
            if (i + 1 >= argc || !*argv[i + 1]) return "-c needs a file";
            inv.config_path = argv[++i];
        } else if (word == "--json") {
            json = true;
        } else if (word == "--csv") {
            csv = true;
        } else if (word == "--from" || word == "--to") {
            // Kept with its time among the command's words.
            if (i + 1 >= argc) return word + " needs a time";
            // The pair goes through as ordinary arguments, so a command that knows no times
            // refuses it in its own check: `now --from 0` ends with "unexpected argument
            // '--from'".
            inv.args.push_back(word);
            inv.args.push_back(argv[++i]);
        } else if (word == "--dry-run") {
            // Accepted here for every command; main refuses it later, once the command is known.
            inv.dry_run = true;
        } else if (word.size() > 1 && word[0] == '-') {
            // A lone "-" is too short to count as an option and passes as a plain word.
            return "unknown option '" + word + "'";
        } else if (inv.command.empty()) {
            inv.command = word;
        } else {
            inv.args.push_back(word);
        }
    }
    if (json && csv) return "--json and --csv exclude each other";
    inv.format = json ? output_format::json : csv ? output_format::csv : output_format::text;
    // Reached with an empty command when the line held options alone, as in `--json`.
    return inv.command.empty() ? "no command given" : "";
}

// "-h", "--help" anywhere, or "help" as the command.
bool wants_help(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    // A trial parse finds the command behind any options, as in `-c FILE help`. When the line has
    // a mistake the answer is false, and main's own parse then reports it: `help --bogus` ends as
    // a usage error.
    invocation inv;
    return parse_words(argc, argv, inv).empty() && inv.command == "help";
}

// Looks at the raw words because parse_words does not know --version and would call it an unknown
// option; main must therefore ask this before it parses.
bool wants_version(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) return true;
    return false;
}

}  // namespace

}  // namespace ctl

int main(int argc, char **argv) {
    using namespace ctl;
    if (wants_help(argc, argv)) {
        print_help();
        return 0;
    }
    if (wants_version(argc, argv)) {
        std::printf("%s %s\n", PROGRAM, NIMBULOG_VERSION);
        return 0;
    }
    invocation inv;
    if (const std::string problem = parse_words(argc, argv, inv); !problem.empty())
        return usage_error(problem, nullptr);
    const command *c = find_command(inv.command);
    if (!c) return usage_error("unknown command '" + inv.command + "'", nullptr);
    if (const std::string problem = c->check(inv); !problem.empty()) return usage_error(problem, c);
    // The run function identifies the command. Without this test `light on --dry-run` would ignore
    // the option and really switch the light.
    if (inv.dry_run && c->run != run_upload_command)
        return usage_error("--dry-run is for upload only", c);

    // Static storage keeps the record off the stack and starts it zeroed.
    static config_record config;
    // A command that reports on the configuration gets the record still unread and finds the -c
    // file in `inv`, so a bad file becomes part of its report instead of ending the run below. The
    // -1 stands in for the line.
    if (c->reports_configuration) return c->run(-1, config, inv);
    // Any failure becomes the exit status before the line is opened.
    if (const int status = read_configuration(inv.config_path, config); status != 0) return status;
    if (!c->needs_station) return c->run(-1, config, inv);
    const station_fd ws = open_station_line(config.serial_device);
    // The status is kept so that the line is closed whether the command succeeded or failed.
    const int status = c->run(ws, config, inv);
    close_weatherstation(ws);
    return status;
}
