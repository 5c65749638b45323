// The companion runtime: the command line every companion shares, the
// configuration from the named file or the standard places, whether the
// archive is on, the stop signals, and an outage reported once each way
// with a pause that grows.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "companion/companion.h"
#include "nimbulog/version.h"
#include "tests/support/fake_time.h"
#include "tests/support/station_fixture.h"

namespace {

// Runs the parser on `words` as if typed after the program's name, with `--once` as the one extra
// word this program accepts. The words are taken by value because argv needs writable characters.
companion::command_line parsed(std::vector<std::string> words) {
    // The name goes in before any pointer is taken: inserting later would move the strings and
    // leave argv dangling. The pointers last until this function returns, and no null entry
    // follows them, so the parser has to stop at argc.
    words.insert(words.begin(), "nimbulog-test");
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    return companion::parse(static_cast<int>(argv.size()), argv.data(), {"--once"});
}

TEST(CompanionCommandLine, ReadsTheSharedWordsAndTheProgramsOwn) {
    struct {
        std::vector<std::string> words;
        std::string config_path;
        bool once, help, version;
        std::string problem;
    } cases[] = {
        {{}, "", false, false, false, ""},
        {{"-c", "/etc/x.conf", "--once"}, "/etc/x.conf", true, false, false, ""},
        {{"--help"}, "", false, true, false, ""},
        {{"-h"}, "", false, true, false, ""},
        {{"--version"}, "", false, false, true, ""},
        {{"-c"}, "", false, false, false, "-c needs a file"},
        {{"-c", ""}, "", false, false, false, "-c needs a file"},
        {{"--twice"}, "", false, false, false, "unknown argument '--twice'"},
        // The first problem stands; what follows it is not read.
        {{"--bogus", "-c"}, "", false, false, false, "unknown argument '--bogus'"},
    };
    // A problem leaves the other fields as they were before the faulty word, so these rows expect
    // an empty path and no flags beside the message.
    for (const auto &c : cases) {
        const companion::command_line cl = parsed(c.words);
        const std::string shown = c.words.empty() ? "(none)" : c.words[0];
        EXPECT_EQ(cl.config_path, c.config_path) << shown;
        EXPECT_EQ(cl.has("--once"), c.once) << shown;
        EXPECT_EQ(cl.help, c.help) << shown;
        EXPECT_EQ(cl.version, c.version) << shown;
        EXPECT_EQ(cl.problem, c.problem) << shown;
    }
}

void help_text() { std::printf("Usage: nimbulog-test [-c FILE] [--once]\n"); }
// The usage line expected below is put together from the first two fields, the name and the
// argument summary; `--help` prints through the function in the third.
constexpr companion::program test_program{"nimbulog-test", "[-c FILE] [--once]", help_text};

// A status of -1 means nothing was answered and the program should carry on; any other is its exit
// status, 0 after help or version. A usage problem goes to standard error and leaves standard
// output empty, while help and version do the reverse.
TEST(CompanionCommandLine, AnswersProblemsHelpAndVersionBeforeAnyConfiguration) {
    struct {
        std::vector<std::string> words;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--twice"},
         companion::EXIT_USAGE,
         "",
         "nimbulog-test: unknown argument '--twice'\n"
         "usage: nimbulog-test [-c FILE] [--once] (see --help)\n"},
        {{"--help"}, 0, "Usage: nimbulog-test [-c FILE] [--once]\n", ""},
        {{"--version"}, 0, std::string("nimbulog-test ") + NIMBULOG_VERSION + "\n", ""},
        {{"--once"}, -1, "", ""},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = companion::answer(parsed(c.words), test_program);
        // Both captures are ended before the status is checked, so a failed check's own message is
        // not swallowed by them.
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.words[0];
        EXPECT_EQ(out, c.out) << c.words[0];
        EXPECT_EQ(status, c.status) << c.words[0];
    }
}

TEST(CompanionConfiguration, ANamedFileMustBeReadAndAFaultyOneStops) {
    temp_dir dir;
    dir.write("good.conf", "ARCHIVE_DATABASE " + dir.file("a.sdb") + "\n");
    dir.write("bad.conf", "ARCHIVE_DATABASE " + std::string(200, 'v') + "\n");  // too long
    // One record serves all three reads, in this order: the good file's values are checked before
    // the bad file is read into it.
    static config_record config;

    testing::internal::CaptureStderr();
    // A named file that cannot be opened counts as a mistake on the command line, hence the usage
    // status; a file that opens but holds a faulty value gives the configuration status instead.
    EXPECT_EQ(companion::read_configuration("nimbulog-test",
                                            parsed({"-c", dir.file("absent.conf")}), config),
              companion::EXIT_USAGE);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "nimbulog-test: cannot read " + dir.file("absent.conf") + ": No such file or directory\n");

    EXPECT_EQ(companion::read_configuration("nimbulog-test", parsed({"-c", dir.file("good.conf")}),
                                            config),
              -1);
    EXPECT_EQ(std::string(config.archive_database), dir.file("a.sdb"));
    // The record also keeps the path it was read from.
    EXPECT_EQ(std::string(config.config_file), dir.file("good.conf"));

    testing::internal::CaptureStderr();
    EXPECT_EQ(companion::read_configuration("nimbulog-test", parsed({"-c", dir.file("bad.conf")}),
                                            config),
              companion::EXIT_CONFIGURATION);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "") << "the reader says why";
}

TEST(CompanionConfiguration, AnEmptyArchiveNameIsOffAsNoneIs) {
    struct {
        const char *database;
        bool on;
    } cases[] = {
        {"", false}, {"none", false}, {"/var/lib/nimbulog/archive.sdb", true}, {"none.sdb", true}};
    // The whole name has to be "none" to switch the archive off: "none.sdb" merely begins with it
    // and stays on.
    for (const auto &c : cases) {
        config_record config{};
        std::snprintf(config.archive_database, sizeof config.archive_database, "%s", c.database);
        EXPECT_EQ(companion::archive_on(config), c.on) << "'" << c.database << "'";
    }
}

TEST(CompanionSignals, TermAndIntSetTheStopFlagAndPipeIsIgnored) {
    // A reference, not a copy, so the checks below see what the signal handler stores. The flag
    // must still be clear here, before anything has been raised.
    const std::atomic<bool> &stop = companion::handle_stop_signals();
    EXPECT_FALSE(stop);
    raise(SIGPIPE);  // would end the process if it were not ignored
    EXPECT_FALSE(stop);
    // raise() returns only after the handler has run in this thread, so the flag can be checked at
    // once without waiting.
    raise(SIGTERM);
    EXPECT_TRUE(stop);
}

TEST(CompanionOutage, ReportedOnceEachWayInTheProgramsWordsWithAGrowingPause) {
    fake_time::reset();
    const auto start = static_cast<std::time_t>(fake_time::now());
    // The last argument is text to hide: where it occurs in a failure's message, the report shows
    // asterisks instead.
    companion::outage o("nimbulog-test", "server s:1", {" with pauses growing", ": back"},
                        companion::growing_pause(1000, 4000), "Pw-hidden");
    EXPECT_TRUE(o.due());
    EXPECT_FALSE(o.ongoing());
    testing::internal::CaptureStderr();
    std::vector<int> pauses;
    // After a failure the next attempt is not due until the pause has been waited out. The pause
    // doubles from 1000 ms and stops at the 4000 ms limit, giving 1000, 2000, 4000, 4000. Four
    // failures go in, but the report expected below holds just the first.
    for (int failure = 0; failure < 4; ++failure) {
        o.failed("server s:1: refused (Pw-hidden)");
        pauses.push_back(o.pause_ms());
        EXPECT_FALSE(o.due());
        o.waited(o.pause_ms());
        EXPECT_TRUE(o.due());
    }
    EXPECT_EQ(pauses, (std::vector<int>{1000, 2000, 4000, 4000}));
    // The clock is set outright to 95 s past the first failure, so the reported length is 95 s
    // whatever the pauses add up to.
    fake_time::set(start + 95);
    o.succeeded();
    o.succeeded();  // no outage to end
    // The success closed the earlier outage, so this failure opens a new one: it is reported again
    // and its pause is back at the first step.
    o.failed("server s:1: lost");
    EXPECT_EQ(o.pause_ms(), 1000) << "the pause starts again after a success";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "nimbulog-test: server s:1: refused (********); trying again with pauses growing\n"
              "nimbulog-test: server s:1: back after 95 s and 4 failed attempts\n"
              "nimbulog-test: server s:1: lost; trying again with pauses growing\n");

    // A program that does not try again says only what failed.
    companion::outage once("nimbulog-test", "the archive", {std::nullopt, " back"},
                           companion::growing_pause(1000, 1000));
    // With no first phrase given, the failure line ends after the message, without the "; trying
    // again" part.
    testing::internal::CaptureStderr();
    once.failed("archive a.sdb: no such file");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "nimbulog-test: archive a.sdb: no such file\n");
}

}  // namespace
