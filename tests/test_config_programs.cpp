// Configuration mistakes as every program meets them at start: a number
// that is not one or out of its range, and a connection string split by
// blanks, refuse the file with "FILE:LINE: KEY ..." and status 1; a key set
// twice is named once and the later line holds.  nimbulog-ctl config lists
// each of them with status 1.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/station_fixture.h"

namespace {

struct mistake {
    const char *what;
    std::string line;     // line 4 of the file
    std::string message;  // the reader's note about line 4
    bool refused;
};

// Each program as a user starts it; the logger reads nimbulog.conf in its
// working directory, the others the file named with -c.
struct program {
    const char *name;
    std::vector<std::string> words;  // after -c FILE
    int status_when_read;            // its status once past the configuration
    const char *when_read;           // what it says then (ARCHIVE_DATABASE none, no station)
};

const program programs[] = {
    {"nimbulog", {}, 1, "/no-such-line: No such file or directory"},
    {"nimbulog-ctl", {"archive", "info"}, 1, "nimbulog-ctl: the archive is turned off"},
    {"nimbulog-web", {}, 1, "nimbulog-web: ARCHIVE_DATABASE is none"},
    {"nimbulog-sync", {"--once"}, 1, "nimbulog-sync: the archive is turned off"},
    {"nimbulog-mqtt", {}, 0, "nimbulog-mqtt: MQTT_HOST is not set"},
};

const mistake mistakes[] = {
    {"key set twice", "ARCHIVE_DATABASE none",
     "ARCHIVE_DATABASE is set twice, on lines 3 and 4; the later line, 4, holds", false},
    {"a number in exponent form", "WEB_PORT 4.5e4",
     "WEB_PORT \"4.5e4\" is not a whole number; it takes one from 0 to 65535", true},
    {"a word for a number", "MQTT_PORT abc",
     "MQTT_PORT \"abc\" is not a whole number; it takes one from 1 to 65535", true},
    {"a port out of range", "MQTT_PORT 70000",
     "MQTT_PORT 70000 is out of range; it takes a whole number from 1 to 65535", true},
    {"a connection string in libpq's blank-separated form",
     "PGSQL_CONNECT host=db.example port=5432 dbname=weather",
     "PGSQL_CONNECT holds blanks: the value is one word; join the settings without blanks "
     "(host='db.example'port='5432') or write a postgresql:// URI",
     true},
};

std::size_t count_of(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class ConfigurationMistakes : public ::testing::Test {
  protected:
    // Lines 1 to 3 let every program get past the configuration quickly: no
    // station, no broker, and (by line 4 of the duplicate case) no archive.
    std::string write_file(const mistake &m) const {
        const std::string text = "SERIAL_DEVICE " + dir_.file("no-such-line") +
                                 "\nOUTPUT_DIRECTORY " + dir_.path() + "\nARCHIVE_DATABASE " +
                                 dir_.file("archive.sdb") + "\n" + m.line + "\n";
        dir_.write("nimbulog.conf", text);
        return dir_.file("nimbulog.conf");
    }

    temp_dir dir_;
};

TEST_F(ConfigurationMistakes, EveryProgramRefusesOrNamesThemAtStart) {
    for (const mistake &m : mistakes) {
        const std::string file = write_file(m);
        for (const program &p : programs) {
            SCOPED_TRACE(std::string(m.what) + ", " + p.name);
            const bool logger = std::string(p.name) == "nimbulog";
            std::vector<std::string> argv{built_program(p.name)};
            if (!logger) argv.insert(argv.end(), {"-c", file});
            argv.insert(argv.end(), p.words.begin(), p.words.end());
            const program_result r = run_program(argv, dir_.path(), 20);
            const std::string note =
                (logger ? "nimbulog: nimbulog.conf" : file) + ":4: " + m.message + "\n";
            if (m.refused) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, note);
            } else {
                EXPECT_EQ(r.status, p.status_when_read);
                EXPECT_EQ(count_of(r.err, note), 1u) << r.err;
                EXPECT_NE(r.err.find(p.when_read), std::string::npos) << r.err;
            }
        }
    }
}

TEST_F(ConfigurationMistakes, CtlConfigListsEachWithStatusOne) {
    for (const mistake &m : mistakes) {
        SCOPED_TRACE(m.what);
        const std::string file = write_file(m);
        const program_result r =
            run_program({built_program("nimbulog-ctl"), "-c", file, "config"}, dir_.path(), 20);
        EXPECT_EQ(r.status, 1);
        const std::string heading = m.refused ? "errors:\n" : "warnings:\n";
        const std::size_t listed = r.out.find(heading + "  " + file + ":4: " + m.message + "\n");
        EXPECT_NE(listed, std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("settings: none: the file is refused") != std::string::npos, m.refused)
            << r.out;
    }
}

// The logger prints, once at start, every warning about the file that
// nimbulog-ctl config gives, each line prefixed "nimbulog: ".
TEST_F(ConfigurationMistakes, TheLoggerPrintsTheWarningsCtlConfigGives) {
    const std::string text = "SERIAL_DEVICE " + dir_.file("no-such-line") + "\nOUTPUT_DIRECTORY " +
                             dir_.path() + "\nARCHIVE_DATABASE none\nTEMPERATURE celsius\n" +
                             "PRESURE hPa\nTIMEZONE 2\nTIMEZONE 3 hours\n";
    dir_.write("nimbulog.conf", text);
    const program_result config =
        run_program({built_program("nimbulog-ctl"), "-c", "nimbulog.conf", "config"}, dir_.path());
    std::vector<std::string> warnings;  // those about lines of the file
    std::istringstream listed(config.out);
    for (std::string line; std::getline(listed, line);)
        if (line.starts_with("  nimbulog.conf:")) warnings.push_back(line.substr(2));
    ASSERT_EQ(warnings.size(), 4u) << config.out;

    const program_result logger = run_program({built_program("nimbulog")}, dir_.path(), 20);
    EXPECT_EQ(logger.status, 1);
    std::string expected;
    for (const std::string &w : warnings) expected += "nimbulog: " + w + "\n";
    EXPECT_TRUE(logger.err.starts_with(expected)) << logger.err;
    EXPECT_NE(logger.err.find("TEMPERATURE \"celsius\" is not one of C, F"), std::string::npos);
    EXPECT_EQ(count_of(logger.err, "nimbulog: "), warnings.size()) << logger.err;
}

}  // namespace
