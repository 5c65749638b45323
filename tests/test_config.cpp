// The configuration reader: defaults, the search for the file, the line
// scanner and every key, read from real files in a scratch directory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "rw2300/rw2300.h"
#include "tests/support/station_fixture.h"

namespace {

// Turns a member pointer into a function that views that field as characters. The span carries the
// array's own length, so code that loops over many fields can learn each field's capacity without
// naming it. Every instance has the same signature, which lets fields of different lengths stand
// in one table.
template <auto member>
std::span<const char> field(const config_record &config) {
    return config.*member;
}

// One row ties a key as written in the file to the field it fills and to the text that field holds
// when no line sets it.
struct text_key {
    const char *key;
    // A plain function pointer, filled with an instance of field<>, so the row type does not
    // depend on the length of the array behind it.
    std::span<const char> (*field)(const config_record &);
    const char *default_text;
};

// Several tests loop over this table: the default check, the longest-value test and the listing
// test. A text key added to the reader needs a row here, or the listing test finds more settings
// than it counts. An empty default means the field must be an empty string, not that the check is
// skipped.
const text_key text_keys[] = {
    {"SERIAL_DEVICE", field<&config_record::serial_device>, "/dev/ttyS0"},
    {"CITIZEN_WEATHER_ID", field<&config_record::citizen_weather_id>, "CW0000"},
    {"CITIZEN_WEATHER_LATITUDE", field<&config_record::citizen_weather_latitude>, "5540.12N"},
    {"CITIZEN_WEATHER_LONGITUDE", field<&config_record::citizen_weather_longitude>, "01224.60E"},
    {"WEATHER_UNDERGROUND_ID", field<&config_record::weather_underground_id>, "WUID"},
    {"WEATHER_UNDERGROUND_PASSWORD", field<&config_record::weather_underground_password>,
     "RgStoneFox"},
    {"TIMEZONE", field<&config_record::timezone>, "1"},
    {"MYSQL_HOST", field<&config_record::mysql_host>, "localhost"},
    {"MYSQL_USERNAME", field<&config_record::mysql_username>, "nimbulog"},
    {"MYSQL_PASSWORD", field<&config_record::mysql_password>, "dbkey4817"},
    {"MYSQL_DATABASE", field<&config_record::mysql_database>, "nimbulog"},
    {"PGSQL_CONNECT", field<&config_record::pgsql_connect>,
     "hostaddr='127.0.0.1'dbname='nimbulog'user='postgres'"},
    {"PGSQL_TABLE", field<&config_record::pgsql_table>, "weather"},
    {"PGSQL_STATION", field<&config_record::pgsql_station>, "nimbulog"},
    {"OUTPUT_DIRECTORY", field<&config_record::output_directory>, "/tmp"},
    {"ARCHIVE_DATABASE", field<&config_record::archive_database>, "/var/lib/nimbulog/archive.sdb"},
    {"WEB_ADDRESS", field<&config_record::web_address>, "127.0.0.1"},
    {"MQTT_HOST", field<&config_record::mqtt_host>, ""},
    {"MQTT_USERNAME", field<&config_record::mqtt_username>, ""},
    {"MQTT_PASSWORD", field<&config_record::mqtt_password>, ""},
    {"MQTT_TOPIC", field<&config_record::mqtt_topic>, "nimbulog"},
    {"MQTT_TLS_CA", field<&config_record::mqtt_tls_ca>, ""},
    {"MQTT_DISCOVERY", field<&config_record::mqtt_discovery>, "homeassistant"},
    {"WEATHER_UNDERGROUND_URL", field<&config_record::weather_underground_url>,
     "https://weatherstation.wunderground.com/weatherstation/updateweatherstation.php"},
    {"PWSWEATHER_ID", field<&config_record::pwsweather_id>, ""},
    {"PWSWEATHER_PASSWORD", field<&config_record::pwsweather_password>, ""},
    {"PWSWEATHER_URL", field<&config_record::pwsweather_url>,
     "https://pwsupdate.pwsweather.com/api/v1/submitwx"},
    {"WOW_SITE_ID", field<&config_record::wow_site_id>, ""},
    {"WOW_AUTHENTICATION_KEY", field<&config_record::wow_authentication_key>, ""},
    {"WOW_URL", field<&config_record::wow_url>, "https://wow.metoffice.gov.uk/automaticreading"},
    {"WINDY_API_KEY", field<&config_record::windy_api_key>, ""},
    {"WINDY_STATION", field<&config_record::windy_station>, "0"},
    {"WINDY_URL", field<&config_record::windy_url>, "https://stations.windy.com/pws/update"},
    {"UPLOAD_DATABASE", field<&config_record::upload_database>, ""},
    {"UPLOAD_CA_FILE", field<&config_record::upload_ca_file>, ""},
    {"STATION_NAME", field<&config_record::station_name>, ""},
    {"DEGREE_DAY_BASE", field<&config_record::degree_day_base>, "18.3"},
};

// The text of a field, never read past its end; a field without its
// terminator fails the test.
std::string text_of(std::span<const char> text) {
    // strnlen stops at the field's size, so a field full of garbage gives a length equal to the
    // size. The check below then fails, and the string is still built only from bytes inside the
    // field.
    const std::size_t length = strnlen(text.data(), text.size());
    EXPECT_LT(length, text.size()) << "field not terminated";
    return std::string(text.data(), length);
}

// Looks a field up by its key for tests that carry the key as data. Only text keys are found;
// asking for a numeric or unit key such as MYSQL_PORT fails the test and gives an empty string.
std::string text_of(const config_record &config, const std::string &key) {
    for (const text_key &entry : text_keys) {
        if (key == entry.key) {
            return text_of(entry.field(config));
        }
    }
    ADD_FAILURE() << "no text key " << key;
    return {};
}

// Every field holds its default, except the text field of `except_key`.
void expect_defaults(const config_record &config, const std::string &except_key = "") {
    for (const text_key &entry : text_keys) {
        // The empty default of except_key equals no key in the table, so a call without it checks
        // every text field.
        if (except_key != entry.key) {
            EXPECT_EQ(text_of(entry.field(config)), entry.default_text) << entry.key;
        }
    }
    // The assertion leaves only this function when it fails; the calling test goes on.
    ASSERT_EQ(config.aprs_server_count, 2);
    EXPECT_EQ(text_of(config.aprs_servers[0].name), "cwop.aprs.net");
    EXPECT_EQ(config.aprs_servers[0].port, 23);
    EXPECT_EQ(text_of(config.aprs_servers[1].name), "rotate.aprs.net");
    EXPECT_EQ(config.aprs_servers[1].port, 23);
    // The slots after the two built-in servers must be cleared too. The record starts as garbage,
    // so a reader that only set the count would leave unterminated names here.
    for (int i = 2; i < MAX_APRS_HOSTS; ++i) {
        EXPECT_EQ(text_of(config.aprs_servers[i].name), "") << "entry " << i;
        EXPECT_EQ(config.aprs_servers[i].port, 0) << "entry " << i;
    }
    // A factor of 1.0 stands for the units m/s, mm and hPa, and temperature unit 0 for C, as the
    // unit word test shows. The values are compared exactly because nothing is computed on the
    // way.
    EXPECT_EQ(config.wind_factor, 1.0);
    EXPECT_EQ(config.temperature_unit, 0);
    EXPECT_EQ(config.rain_factor, 1.0);
    EXPECT_EQ(config.pressure_factor, 1.0);
    EXPECT_EQ(config.mysql_port, 0);
    EXPECT_EQ(config.web_port, 8230);
    EXPECT_EQ(config.mqtt_port, 1883);
}

// A record whose every byte is garbage, as a reused record would be.
config_record canary_record() {
    config_record config;
    // The byte is not zero, so a text field the reader forgets has no terminator and fails in
    // text_of, and a forgotten number differs from its default. A zeroed record would hide both,
    // as many defaults are empty or 0.
    std::memset(&config, 0xA5, sizeof config);
    return config;
}

// `start` padded with blanks to `length` characters.
std::string padded_line(const std::string &start, std::size_t length) {
    // The start must not be longer than the length asked for, since the unsigned subtraction would
    // wrap to a huge count. For "TIMEZONE 5" and 1000 it adds 990 blanks to the 10 characters.
    return start + std::string(length - start.size(), ' ');
}

// Gives each test its own scratch directory and removes it afterwards. Files made through write()
// are recorded and deleted by TearDown. Anything else a test puts in the directory it must delete
// itself, because rmdir removes only an empty directory.
class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/nimbulog_config_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }

    void TearDown() override {
        // An empty name means enter_dir() was not called. The old directory is restored before the
        // scratch directory goes, because the working directory belongs to the whole process and
        // later tests would otherwise start in a removed one.
        if (!saved_cwd_.empty()) {
            EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
        }
        // A path can stand here several times, since read() writes the same station.conf for each
        // case. The repeated removals fail and their result is ignored.
        for (const std::string &file : files_) {
            std::remove(file.c_str());
        }
        rmdir(dir_.c_str());
    }

    // Writes exactly the bytes given, with no line end added or changed, so cases can test CR LF
    // and a last line without an end. A file of the same name is replaced. The returned path is
    // absolute and stays valid after enter_dir().
    std::string write(const std::string &name, const std::string &text) {
        const std::string path = dir_ + "/" + name;
        std::FILE *file = std::fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        if (file != nullptr) {
            std::fwrite(text.data(), 1, text.size(), file);
            std::fclose(file);
        }
        files_.push_back(path);
        return path;
    }

    // Reads a text that must be accepted. Starting from the garbage record makes each such test
    // also check that the reader sets the fields looked at and does not rely on a cleared record.
    config_record read(const std::string &text) {
        path_ = write("station.conf", text);
        config_record config = canary_record();
        EXPECT_EQ(get_configuration(&config, path_.c_str()), 0);
        return config;
    }

    // What is left of a refused read. The record is kept because the tests check which fields were
    // emptied and which still hold their defaults.
    struct refusal {
        config_record config;
        std::string err;  // what the reader printed
    };

    // Reads a file the reader must refuse.
    refusal read_refused(const std::string &text) {
        path_ = write("station.conf", text);
        // The inner braces start the error text as empty; it is filled once the capture has ended.
        refusal out{canary_record(), {}};
        ::testing::internal::CaptureStderr();
        // Only this call runs while standard error is captured, so the text taken afterwards can
        // be compared in full with the expected messages.
        EXPECT_EQ(get_configuration(&out.config, path_.c_str()), CONFIG_ERROR);
        out.err = ::testing::internal::GetCapturedStderr();
        return out;
    }

    // Makes the scratch directory the working directory until the test ends.
    void enter_dir() {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        // Stored before the change of directory, as TearDown uses it both as the place to return
        // to and as the sign that a return is needed.
        saved_cwd_ = cwd;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }

    std::string dir_;
    std::string path_;  // the file read() and read_refused() wrote
    std::string saved_cwd_;
    // Holds what write() made. FIFOs and directories made by a test are not entered here.
    std::vector<std::string> files_;
};

TEST_F(ConfigFile, FileWithoutSettingsLeavesEveryDefaultInAUsedRecord) {
    // Three ways for a file to set nothing: no bytes at all, only line ends, and only comments,
    // one of which holds a setting that must not take effect.
    for (const char *text : {"", "\n\n\n", "# only comments\n#SERIAL_DEVICE /dev/ttyUSB0\n"}) {
        // PrintToString shows line ends as escapes, so a failing case can be told apart in the
        // output.
        SCOPED_TRACE(::testing::PrintToString(text));
        expect_defaults(read(text));
    }
}

TEST_F(ConfigFile, ScanningRules) {
    // Each row is a whole file and the one field to look at afterwards. Where the expected text is
    // the default, "/dev/ttyS0" or "1", the row shows that the line had no effect.
    struct scan_case {
        const char *what;
        // A string and not a pointer, because some rows build lines of hundreds of characters.
        std::string text;
        const char *key;
        const char *expected;
    };
    // The rows on long lines rest on a limit of 999 characters. "PGSQL_CONNECT" padded to 990
    // leaves room for 9 more, so of "abcdefghijkl" only "abcdefghi" is read. A line of exactly 999
    // is not cut, and the next line is read as usual. The rest of a longer line is dropped up to
    // its line end, so a "TIMEZONE 7" in it never counts as a new line. A key alone must not take
    // the first word of the next line as its value, which a pair of rows checks from both sides.
    const scan_case cases[] = {
        {"blank separator", "SERIAL_DEVICE /dev/ttyUSB0\n", "SERIAL_DEVICE", "/dev/ttyUSB0"},
        {"tab separator", "SERIAL_DEVICE\t/dev/ttyUSB0\n", "SERIAL_DEVICE", "/dev/ttyUSB0"},
        {"equals separator", "SERIAL_DEVICE=/dev/ttyUSB0\n", "SERIAL_DEVICE", "/dev/ttyUSB0"},
        {"mixed separators", "SERIAL_DEVICE \t= =\t/dev/ttyUSB0\n", "SERIAL_DEVICE",
         "/dev/ttyUSB0"},
        {"last line without line end", "TIMEZONE 3", "TIMEZONE", "3"},
        {"other white space before the value", "TIMEZONE \v\f3\n", "TIMEZONE", "3"},
        {"equals and commas belong to the value", "PGSQL_CONNECT dbname=a,user=b\n",
         "PGSQL_CONNECT", "dbname=a,user=b"},
        {"lower-case key", "serial_device /dev/ttyUSB0\n", "SERIAL_DEVICE", "/dev/ttyS0"},
        {"comment holding a setting", "#SERIAL_DEVICE /dev/ttyUSB0\n", "SERIAL_DEVICE",
         "/dev/ttyS0"},
        {"comment mark then blank", "# SERIAL_DEVICE /dev/ttyUSB0\n", "SERIAL_DEVICE",
         "/dev/ttyS0"},
        {"comment after the value", "SERIAL_DEVICE /dev/ttyUSB0 # the adapter\n", "SERIAL_DEVICE",
         "/dev/ttyUSB0"},
        {"key alone", "SERIAL_DEVICE\nTIMEZONE 3\n", "SERIAL_DEVICE", "/dev/ttyS0"},
        {"line after a key alone", "SERIAL_DEVICE\nTIMEZONE 3\n", "TIMEZONE", "3"},
        {"key and blanks", "SERIAL_DEVICE \t \nTIMEZONE 3\n", "SERIAL_DEVICE", "/dev/ttyS0"},
        {"key and equals", "SERIAL_DEVICE=\nTIMEZONE 3\n", "SERIAL_DEVICE", "/dev/ttyS0"},
        {"later line overrides", "TIMEZONE 2\nTIMEZONE -5\n", "TIMEZONE", "-5"},
        {"empty lines at the start", "\n\n\nTIMEZONE 3\n", "TIMEZONE", "3"},
        {"first line indented by a blank", " TIMEZONE 3\n", "TIMEZONE", "1"},
        {"first line indented by a tab", "\tTIMEZONE 3\n", "TIMEZONE", "1"},
        {"indented line after empty start lines", "\n\n  TIMEZONE 3\n", "TIMEZONE", "1"},
        {"later line indented", "TIMEZONE 2\n  \tSERIAL_DEVICE /dev/ttyUSB0\n", "SERIAL_DEVICE",
         "/dev/ttyUSB0"},
        {"blank lines between", "TIMEZONE 2\n\n \t\n\nSERIAL_DEVICE /dev/ttyUSB0\n",
         "SERIAL_DEVICE", "/dev/ttyUSB0"},
        {"CR LF line ends, value", "TIMEZONE 3\r\nSERIAL_DEVICE /dev/ttyUSB0\r\n", "TIMEZONE", "3"},
        {"CR LF line ends, next line", "TIMEZONE 3\r\nSERIAL_DEVICE /dev/ttyUSB0\r\n",
         "SERIAL_DEVICE", "/dev/ttyUSB0"},
        {"third token of 100 characters", "TIMEZONE 3 " + std::string(100, 'x') + "\n", "TIMEZONE",
         "3"},
        {"third token of 900 characters", "SERIAL_DEVICE /dev/ttyUSB0 " + std::string(900, 'x'),
         "SERIAL_DEVICE", "/dev/ttyUSB0"},
        {"quotes kept in the value", "SERIAL_DEVICE \"/dev/ttyUSB0\"\n", "SERIAL_DEVICE",
         "\"/dev/ttyUSB0\""},
        {"rest of a long line dropped", padded_line("TIMEZONE 5", 1000) + "TIMEZONE 7\n",
         "TIMEZONE", "5"},
        {"long line cut at 999", padded_line("PGSQL_CONNECT", 990) + "abcdefghijkl\n",
         "PGSQL_CONNECT", "abcdefghi"},
        {"line of 999 then another", padded_line("TIMEZONE 5", 999) + "\nTIMEZONE 8\n", "TIMEZONE",
         "8"},
        {"line after a long line", padded_line("TIMEZONE 5", 1500) + "TIMEZONE 7\nTIMEZONE 8\n",
         "TIMEZONE", "8"},
    };
    // An indent is refused only before the first line with content: empty lines at the start do
    // not end that rule, while an indented line after a setting is read.
    for (const scan_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text_of(read(c.text), c.key), c.expected);
    }
}

// The longest value a field takes is used; one character more refuses the
// file, names the key and the line on standard error, and leaves that field
// empty rather than at its default.
TEST_F(ConfigFile, TextValuesFillTheirFieldAndALongerOneRefusesTheFile) {
    // Used only for the sizes of its fields; its contents are never looked at.
    const config_record shape{};
    for (const text_key &entry : text_keys) {
        SCOPED_TRACE(entry.key);
        // One place is kept for the terminator, so a field of 100 characters takes a value of at
        // most 99.
        const std::size_t longest = entry.field(shape).size() - 1;
        const std::string fits(longest, 'v');
        const config_record taken = read(std::string(entry.key) + " " + fits + "\n");
        EXPECT_EQ(text_of(entry.field(taken)), fits);
        // The other fields are checked as well, so a full-length value that ran over into a
        // neighbour would show.
        expect_defaults(taken, entry.key);

        const refusal refused =
            read_refused("# a comment\n" + std::string(entry.key) + " " + fits + "w\n");
        EXPECT_EQ(refused.err, path_ + ":2: " + entry.key + " value is longer than " +
                                   std::to_string(longest) + " characters\n");
        // An empty field keeps a cut-off value or the default from being mistaken for what the
        // file asked for.
        EXPECT_EQ(text_of(entry.field(refused.config)), "");
        expect_defaults(refused.config, entry.key);
    }
}

TEST_F(ConfigFile, LongSettingsAreUsedOrRefusedNeverReplacedByADefault) {
    const std::string by_id = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    // The fixed start has 20 characters, so 79 more make 99, the longest path the device field
    // takes. The refused row adds an "x" to reach 100.
    const std::string path99 = "/dev/serial/by-path/" + std::string(99 - 20, 'p');
    struct long_case {
        const char *what;
        std::string text;
        // Written without the file's path, which the loop puts before each line. A text that is
        // not empty must end in a line end.
        std::string error;  // empty: the file is taken
        const char *key;
        std::string expected;
    };
    // The row with two long values expects two messages: the reader goes on after the first error,
    // so one run names them all. The row for a server's host looks at SERIAL_DEVICE, since servers
    // have no entry among the text keys; it shows that the refusal left an unrelated field at its
    // default.
    const long_case cases[] = {
        {"a by-id device path", "SERIAL_DEVICE " + by_id + "\n", "", "SERIAL_DEVICE", by_id},
        {"a 99-character device path", "SERIAL_DEVICE " + path99 + "\n", "", "SERIAL_DEVICE",
         path99},
        {"a 100-character device path", "TIMEZONE 2\n\nSERIAL_DEVICE " + path99 + "x\n",
         ":3: SERIAL_DEVICE value is longer than 99 characters\n", "SERIAL_DEVICE", ""},
        {"a 50-character password",
         "WEATHER_UNDERGROUND_ID IXYZ1\nWEATHER_UNDERGROUND_PASSWORD " + std::string(50, 'k') +
             "\n",
         ":2: WEATHER_UNDERGROUND_PASSWORD value is longer than 49 characters\n",
         "WEATHER_UNDERGROUND_PASSWORD", ""},
        {"every long value is named",
         "MYSQL_PASSWORD " + std::string(25, 'k') + "\nTIMEZONE 1234567890123\n",
         ":1: MYSQL_PASSWORD value is longer than 24 characters\n"
         ":2: TIMEZONE value is longer than 11 characters\n",
         "TIMEZONE", ""},
        {"a value over a hundred characters", "PGSQL_CONNECT " + std::string(128, 'c') + "\n",
         ":1: PGSQL_CONNECT value is longer than 127 characters\n", "PGSQL_CONNECT", ""},
        {"a long trailing token is ignored",
         "SERIAL_DEVICE " + by_id + " " + std::string(300, 't') + "\n", "", "SERIAL_DEVICE", by_id},
        {"an over-long host of an APRS server", "APRS_SERVER " + std::string(52, 'h') + " 14580\n",
         ":1: APRS_SERVER value is longer than 51 characters\n", "SERIAL_DEVICE", "/dev/ttyS0"},
    };
    for (const long_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Accepted files go through read(), which also stores path_. The loop below uses that path
        // before read_refused() sets it, so an accepted row has to come before the first refused
        // one.
        if (c.error.empty()) {
            EXPECT_EQ(text_of(read(c.text), c.key), c.expected);
            continue;
        }
        std::string error;
        // Puts the path before each expected line: ":1: A\n:2: B\n" becomes the path and ":1: A",
        // then the path and ":2: B". Adding 1 to the position keeps the line end in the piece.
        // Without a final line end the search would give npos, the sum would wrap to 0 and the
        // loop would never finish.
        for (std::size_t start = 0; start < c.error.size();) {
            const std::size_t end = c.error.find('\n', start) + 1;
            error += path_ + c.error.substr(start, end - start);
            start = end;
        }
        const refusal refused = read_refused(c.text);
        EXPECT_EQ(refused.err, error);
        EXPECT_EQ(text_of(refused.config, c.key), c.expected);
    }
}

// Unit words are matched by exact case, and a word that is not listed leaves the earlier setting
// alone instead of going back to the default. Rows that set a unit and then its default word show
// that a return to 1.0 comes from the second line.
TEST_F(ConfigFile, UnitWords) {
    struct unit_case {
        const char *what;
        const char *text;
        double wind;
        int temperature;
        double rain;
        double pressure;
    };
    // The factors do not all point the same way: 3.6 is the number of km/h in one m/s, while 25.4
    // is the number of mm in one inch and 33.8638864 the number of hPa in one inch of mercury.
    // Each row gives all four values, so a word that changed another unit's field would fail.
    const unit_case cases[] = {
        {"km/h", "WIND_SPEED km/h\n", 3.6, 0, 1.0, 1.0},
        {"MPH", "WIND_SPEED MPH\n", 2.23693629, 0, 1.0, 1.0},
        {"m/s after km/h", "WIND_SPEED km/h\nWIND_SPEED m/s\n", 1.0, 0, 1.0, 1.0},
        {"mph in lower case", "WIND_SPEED mph\n", 1.0, 0, 1.0, 1.0},
        {"unlisted word keeps earlier", "WIND_SPEED km/h\nWIND_SPEED kmh\n", 3.6, 0, 1.0, 1.0},
        {"F", "TEMPERATURE F\n", 1.0, 1, 1.0, 1.0},
        {"f in lower case", "TEMPERATURE f\n", 1.0, 0, 1.0, 1.0},
        {"C after F", "TEMPERATURE F\nTEMPERATURE C\n", 1.0, 0, 1.0, 1.0},
        {"IN", "RAIN IN\n", 1.0, 0, 25.4, 1.0},
        {"in in lower case", "RAIN in\n", 1.0, 0, 1.0, 1.0},
        {"mm after IN", "RAIN IN\nRAIN mm\n", 1.0, 0, 1.0, 1.0},
        {"INHG", "PRESSURE INHG\n", 1.0, 0, 1.0, 33.8638864},
        {"inHg in mixed case", "PRESSURE inHg\n", 1.0, 0, 1.0, 1.0},
        {"mb after INHG", "PRESSURE INHG\nPRESSURE mb\n", 1.0, 0, 1.0, 1.0},
        {"hPa after INHG", "PRESSURE INHG\nPRESSURE hPa\n", 1.0, 0, 1.0, 1.0},
        {"HPA in upper case", "PRESSURE INHG\nPRESSURE HPA\n", 1.0, 0, 1.0, 33.8638864},
        {"all four", "WIND_SPEED=MPH\nTEMPERATURE=F\nRAIN=IN\nPRESSURE=INHG\n", 2.23693629, 1, 25.4,
         33.8638864},
    };
    for (const unit_case &c : cases) {
        SCOPED_TRACE(c.what);
        const config_record config = read(c.text);
        // Exact comparison of doubles works here because the reader has to store these very
        // constants, not a result worked out from them.
        EXPECT_EQ(config.wind_factor, c.wind);
        EXPECT_EQ(config.temperature_unit, c.temperature);
        EXPECT_EQ(config.rain_factor, c.rain);
        EXPECT_EQ(config.pressure_factor, c.pressure);
    }
}

// A number is a whole number in the range of its key, or the file is
// refused with the key, the line and the range; the setting keeps its
// default, never the number's leading digits.
TEST_F(ConfigFile, NumbersAreWholeNumbersInTheirRangeOrRefuseTheFile) {
    struct number_case {
        // For a server this also holds the host, so that the value under test is the port that
        // follows it.
        const char *key;
        const char *value;
        int expected;       // the value taken, or 0 when refused
        const char *error;  // what follows "FILE:2: ", or null when taken
    };
    // The rows separate two refusals. Text that reads as a number but lies outside the range, such
    // as -7 or 70000, is quoted bare with "out of range". Text with other characters, a lone sign
    // or two signs, and a number of 26 digits, is put in quotes as "not a whole number". Port 0 is
    // taken for MYSQL_PORT and WEB_PORT but not for MQTT_PORT, whose range starts at 1.
    const number_case cases[] = {
        {"MYSQL_PORT", "3306", 3306, nullptr},
        {"MYSQL_PORT", "+3306", 3306, nullptr},
        {"MYSQL_PORT", "0", 0, nullptr},
        {"WEB_PORT", "0", 0, nullptr},
        {"WEB_PORT", "65535", 65535, nullptr},
        {"MQTT_PORT", "1", 1, nullptr},
        {"MQTT_PORT", "0", 0,
         "MQTT_PORT 0 is out of range; it takes a whole number from 1 to 65535"},
        {"WEB_PORT", "4.5e4", 0,
         "WEB_PORT \"4.5e4\" is not a whole number; it takes one from 0 to 65535"},
        {"WEB_PORT", "45000.0", 0,
         "WEB_PORT \"45000.0\" is not a whole number; it takes one from 0 to 65535"},
        {"MQTT_PORT", "abc", 0,
         "MQTT_PORT \"abc\" is not a whole number; it takes one from 1 to 65535"},
        {"MQTT_PORT", "70000", 0,
         "MQTT_PORT 70000 is out of range; it takes a whole number from 1 to 65535"},
        {"MYSQL_PORT", "3306x", 0,
         "MYSQL_PORT \"3306x\" is not a whole number; it takes one from 0 to 65535"},
        {"MYSQL_PORT", "-7", 0,
         "MYSQL_PORT -7 is out of range; it takes a whole number from 0 to 65535"},
        {"MYSQL_PORT", "-", 0,
         "MYSQL_PORT \"-\" is not a whole number; it takes one from 0 to 65535"},
        {"MYSQL_PORT", "+-5", 0,
         "MYSQL_PORT \"+-5\" is not a whole number; it takes one from 0 to 65535"},
        {"WEB_PORT", "99999999999999999999999999", 0,
         "WEB_PORT \"99999999999999999999999999\" is not a whole number; it takes one from 0 to "
         "65535"},
        {"APRS_SERVER aprs.example", "port", 0,
         "APRS_SERVER port \"port\" is not a whole number; it takes one from 1 to 65535"},
        {"APRS_SERVER aprs.example", "14580abc", 0,
         "APRS_SERVER port \"14580abc\" is not a whole number; it takes one from 1 to 65535"},
        {"APRS_SERVER aprs.example", "99999", 0,
         "APRS_SERVER port 99999 is out of range; it takes a whole number from 1 to 65535"},
    };
    for (const number_case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        const std::string text = std::string("# numbers\n") + c.key + " " + c.value + "\n";
        // Cuts the host off a server's key. A key without a blank gives npos, and substr then
        // keeps the whole text.
        const std::string key = std::string(c.key).substr(0, std::string(c.key).find(' '));
        if (c.error == nullptr) {
            const config_record config = read(text);
            // The last branch stands for MQTT_PORT, so an accepted row for another key would need
            // a branch of its own.
            const int taken = key == "MYSQL_PORT" ? config.mysql_port
                              : key == "WEB_PORT" ? config.web_port
                                                  : config.mqtt_port;
            EXPECT_EQ(taken, c.expected);
            continue;
        }
        const refusal r = read_refused(text);
        EXPECT_EQ(r.err, path_ + ":2: " + c.error + "\n");
        // A refused number leaves its default in place, unlike a refused text value, which leaves
        // its field empty. A server with a bad port is not added, so the count stays at 2.
        EXPECT_EQ(r.config.mysql_port, 0);
        EXPECT_EQ(r.config.web_port, 8230);
        EXPECT_EQ(r.config.mqtt_port, 1883);
        EXPECT_EQ(r.config.aprs_server_count, 2);
    }
}

TEST_F(ConfigFile, AprsServersAppendAfterTheBuiltInOnes) {
    struct server {
        std::string name;
        int port;
    };
    struct aprs_case {
        const char *what;
        std::string text;
        // Only the servers expected after the two built-in ones; an empty list means the line
        // added nothing.
        std::vector<server> added;
    };
    const std::string name51(51, 'n');
    // The host ends at a blank or tab, and a comma or equals sign inside it does not split it. So
    // "aprs.example,14580" is a host without a port and adds nothing, and "aprs.example, 14580"
    // keeps the comma in the name. Commas that come before the port, after a blank, are skipped.
    // In the last row 2 built-in and 4 added servers fill the 6 places, so the lines for "e" and
    // "f" are passed over.
    const aprs_case cases[] = {
        {"blank between", "APRS_SERVER aprs.example 14580\n", {{"aprs.example", 14580}}},
        {"tabs", "APRS_SERVER\taprs.example\t14580\n", {{"aprs.example", 14580}}},
        {"comma joined is one token", "APRS_SERVER aprs.example,14580\n", {}},
        {"comma then blank stays on the host",
         "APRS_SERVER aprs.example, 14580\n",
         {{"aprs.example,", 14580}}},
        {"blank then comma", "APRS_SERVER aprs.example ,14580\n", {{"aprs.example", 14580}}},
        {"blank comma blank", "APRS_SERVER aprs.example , 14580\n", {{"aprs.example", 14580}}},
        {"equals joined is one token", "APRS_SERVER=aprs.example=14580\n", {}},
        {"no port", "APRS_SERVER aprs.example\n", {}},
        {"comment after the port",
         "APRS_SERVER aprs.example 14580 # backup\n",
         {{"aprs.example", 14580}}},
        {"lower-case key", "aprs_server aprs.example 14580\n", {}},
        {"longest name", "APRS_SERVER " + name51 + " 1\n", {{name51, 1}}},
        {"fifth added line ignored",
         "APRS_SERVER a 1\nAPRS_SERVER b 2\nAPRS_SERVER c 3\nAPRS_SERVER d 4\n"
         "APRS_SERVER e 5\nAPRS_SERVER f 6\n",
         {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}},
    };
    for (const aprs_case &c : cases) {
        SCOPED_TRACE(c.what);
        const config_record config = read(c.text);
        // Fatal within the test, because a wrong count would make the comparisons below look at
        // the wrong entries.
        ASSERT_EQ(config.aprs_server_count, 2 + static_cast<int>(c.added.size()));
        EXPECT_EQ(text_of(config.aprs_servers[0].name), "cwop.aprs.net");
        EXPECT_EQ(config.aprs_servers[0].port, 23);
        EXPECT_EQ(text_of(config.aprs_servers[1].name), "rotate.aprs.net");
        EXPECT_EQ(config.aprs_servers[1].port, 23);
        // Entries 0 and 1 are the built-in servers, so the first added one is at index 2, in the
        // order of the file.
        for (std::size_t i = 0; i < c.added.size(); ++i) {
            EXPECT_EQ(text_of(config.aprs_servers[2 + i].name), c.added[i].name);
            EXPECT_EQ(config.aprs_servers[2 + i].port, c.added[i].port);
        }
        // A line that was passed over must not leave part of its host in the next free entry.
        for (int i = config.aprs_server_count; i < MAX_APRS_HOSTS; ++i) {
            EXPECT_EQ(text_of(config.aprs_servers[i].name), "") << "entry " << i;
        }
    }
}

TEST_F(ConfigFile, GivenPathComesBeforeTheWorkingDirectory) {
    enter_dir();
    // Both files exist and set the same key to different values, so the value read tells which
    // file was used.
    write("nimbulog.conf", "TIMEZONE 2\n");
    const std::string given = write("given.conf", "TIMEZONE 3\n");
    config_record config = canary_record();
    EXPECT_EQ(get_configuration(&config, given.c_str()), 0);
    EXPECT_EQ(text_of(config.timezone), "3");
}

TEST_F(ConfigFile, FallsBackToTheWorkingDirectory) {
    enter_dir();
    write("nimbulog.conf", "TIMEZONE 2\n");
    const std::string missing = dir_ + "/missing.conf";
    // A path to a missing file, an empty path and a null pointer must all lead to the same
    // fallback. The cast gives the null the same type as the other two, without which the list's
    // type could not be deduced.
    for (const char *path : {missing.c_str(), "", static_cast<const char *>(nullptr)}) {
        // The null is replaced before it reaches the trace message, which needs a string.
        SCOPED_TRACE(path == nullptr ? "null path" : path);
        config_record config = canary_record();
        EXPECT_EQ(get_configuration(&config, path), 0);
        EXPECT_EQ(text_of(config.timezone), "2");
    }
}

// Paths that are not regular files, made in the scratch directory; /dev/zero
// stands for a device.
std::vector<std::string> make_special_files(const std::string &dir) {
    // The order of the returned paths matters: callers delete the FIFO at index 0 and the
    // directory at index 1 by themselves, and leave index 2, the device, alone.
    const std::string fifo = dir + "/fifo.conf", directory = dir + "/directory.conf";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(mkdir(directory.c_str(), 0700), 0);
    return {fifo, directory, "/dev/zero"};
}

// A FIFO without a writer would block a plain open for ever; the alarm ends
// the test instead of hanging it.
class NoHang {
  public:
    // If the 20 seconds run out, SIGALRM ends the whole test program by its default action. The
    // time covers everything up to the end of the guard's scope, including all rounds of a loop.
    NoHang() { alarm(20); }
    // Cancels the alarm, as it belongs to the process and would otherwise strike during a later
    // test.
    ~NoHang() { alarm(0); }
};

TEST_F(ConfigFile, AFileThatIsNotRegularIsPassedOverLikeAMissingOne) {
    enter_dir();
    write("nimbulog.conf", "TIMEZONE 2\n");
    const std::vector<std::string> special = make_special_files(dir_);
    // Made after the special files and before the first read, the only step that could block.
    // /dev/zero needs it as well, since reading it never reaches an end.
    const NoHang guard;
    for (const std::string &path : special) {
        SCOPED_TRACE(path);
        config_record config = canary_record();
        EXPECT_EQ(get_configuration(&config, path.c_str()), 0);
        EXPECT_EQ(text_of(config.timezone), "2");
        // The record names the file that was really read, by the relative name it was found under,
        // and not the path that was asked for.
        EXPECT_EQ(text_of(config.config_file), "nimbulog.conf");
    }
    // TearDown knows nothing of these two, and its rmdir would fail while they are still in the
    // directory.
    std::remove(special[0].c_str());
    rmdir(special[1].c_str());
}

TEST_F(ConfigFile, AStandardPlaceThatIsNotRegularIsPassedOver) {
    // A configuration installed on the machine would be found after the working directory is
    // passed over, and the expected -1 could not come. The test is skipped then, as it cannot hide
    // such files.
    for (const char *place : {"/usr/local/etc/nimbulog.conf", "/etc/nimbulog.conf"}) {
        if (access(place, F_OK) == 0) {
            GTEST_SKIP() << place << " exists on this machine";
        }
    }
    enter_dir();
    const NoHang guard;
    const std::string place = dir_ + "/nimbulog.conf";
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "directory");
        // Both kinds use the same name, so each round can create its own only because the round
        // before removed it. A failure to create it ends the test, since the read would then prove
        // nothing.
        ASSERT_EQ(fifo ? mkfifo(place.c_str(), 0600) : mkdir(place.c_str(), 0700), 0);
        config_record config = canary_record();
        EXPECT_EQ(get_configuration(&config, nullptr), -1);
        // Even when no file is read the record is filled with defaults, and the name of the file
        // is left empty and not as garbage.
        expect_defaults(config);
        EXPECT_EQ(text_of(config.config_file), "");
        // The two kinds are removed by different calls, as rmdir does not delete a FIFO.
        fifo ? std::remove(place.c_str()) : rmdir(place.c_str());
    }
}

// A copy of one note with strings of its own, so the tests can look at it after the reader has
// returned.
struct seen_note {
    config_problem problem;
    bool error;
    std::string file;
    int line;
    std::string key;
    std::string message;
    bool named_at_start;
};

// The context must be the address of a vector of seen_note that outlives the read; the cast cannot
// check this. The values in the braces follow the order of the struct's fields.
void collect_note(const config_note &note, void *context) {
    static_cast<std::vector<seen_note> *>(context)->push_back({note.problem, note.error, note.file,
                                                               note.line, std::string(note.key),
                                                               note.message, note.named_at_start});
}

TEST_F(ConfigFile, EachLinePassedOverIsNotedOnceWithItsReason) {
    struct note_case {
        const char *what;
        std::string text;
        config_problem problem;
        int line;
        // The key as written in the file, so a lower-case key stays in lower case here while the
        // message names the proper one.
        const char *key;
        const char *message;
    };
    const std::string clean = "# the station\nSERIAL_DEVICE /dev/ttyUSB0\n\nTIMEZONE 1\n";
    // Each file must give exactly one note, so the rows also fix which reason wins. A unit word in
    // quotes is reported for its quotes, not as an unlisted word, and a connection string with
    // blanks as split, not as having extra words. A line that was passed over does not count as
    // setting its key: "RAIN IN" followed by "RAIN inch" gives no duplicate note. Control
    // characters become "?" in the message but stay as they are in the key.
    const note_case cases[] = {
        {"unknown key with a near one", clean + "SERIAL_DEVIC /dev/ttyUSB1\n",
         config_problem::unknown_key, 5, "SERIAL_DEVIC",
         "\"SERIAL_DEVIC\" is not a key; did you mean SERIAL_DEVICE? The line is passed over"},
        {"unknown key with a transposition", clean + "PRESURE hPa\n", config_problem::unknown_key,
         5, "PRESURE", "\"PRESURE\" is not a key; did you mean PRESSURE? The line is passed over"},
        {"unknown key with none near", clean + "COLOUR blue\n", config_problem::unknown_key, 5,
         "COLOUR", "\"COLOUR\" is not a key; the line is passed over"},
        {"unknown key alone", clean + "VERBOSE\n", config_problem::unknown_key, 5, "VERBOSE",
         "\"VERBOSE\" is not a key; the line is passed over"},
        {"key in lower case", clean + "serial_device /dev/ttyUSB1\n", config_problem::key_case, 5,
         "serial_device",
         "\"serial_device\" is not a key: keys are written in upper case, as SERIAL_DEVICE; the "
         "line is passed over"},
        {"key in mixed case", "Timezone 2\n", config_problem::key_case, 1, "Timezone",
         "\"Timezone\" is not a key: keys are written in upper case, as TIMEZONE; the line is "
         "passed over"},
        {"unit word not listed", clean + "WIND_SPEED mph\n", config_problem::unit_word, 5,
         "WIND_SPEED",
         "WIND_SPEED \"mph\" is not one of m/s, km/h, MPH (written exactly so); the line is passed "
         "over"},
        {"pressure word not listed", "PRESSURE HPA\n", config_problem::unit_word, 1, "PRESSURE",
         "PRESSURE \"HPA\" is not one of hPa, mb, INHG (written exactly so); the line is passed "
         "over"},
        {"value in double quotes", "TIMEZONE 1\nSERIAL_DEVICE \"/dev/ttyUSB1\"\n",
         config_problem::quoted_value, 2, "SERIAL_DEVICE",
         "SERIAL_DEVICE value is in quotes; the quotes are taken as part of the value"},
        {"secret in single quotes", "MYSQL_PASSWORD 'hidden-4410'\n", config_problem::quoted_value,
         1, "MYSQL_PASSWORD",
         "MYSQL_PASSWORD value is in quotes; the quotes are taken as part of the value"},
        {"unit word in quotes", "TEMPERATURE \"F\"\n", config_problem::quoted_value, 1,
         "TEMPERATURE",
         "TEMPERATURE value is in quotes; the quotes are taken as part of the value"},
        {"key without a value", clean + "TIMEZONE\n", config_problem::no_value, 5, "TIMEZONE",
         "TIMEZONE has no value; the line is passed over"},
        {"server without a port", "APRS_SERVER aprs.example\n", config_problem::no_value, 1,
         "APRS_SERVER", "APRS_SERVER needs a host and a port; the line is passed over"},
        {"port not a number", "APRS_SERVER aprs.example port\n", config_problem::not_a_number, 1,
         "APRS_SERVER",
         "APRS_SERVER port \"port\" is not a whole number; it takes one from 1 to 65535"},
        {"number with letters", "MYSQL_PORT 3306x\n", config_problem::not_a_number, 1, "MYSQL_PORT",
         "MYSQL_PORT \"3306x\" is not a whole number; it takes one from 0 to 65535"},
        {"number out of range", "WEB_PORT 99999999999\n", config_problem::not_a_number, 1,
         "WEB_PORT",
         "WEB_PORT \"99999999999\" is not a whole number; it takes one from 0 to 65535"},
        {"port out of its range", "MQTT_PORT 70000\n", config_problem::out_of_range, 1, "MQTT_PORT",
         "MQTT_PORT 70000 is out of range; it takes a whole number from 1 to 65535"},
        {"key set twice", clean + "TIMEZONE 2\n", config_problem::duplicate_key, 5, "TIMEZONE",
         "TIMEZONE is set twice, on lines 4 and 5; the later line, 5, holds"},
        {"unit set twice", "RAIN IN\nRAIN mm\n", config_problem::duplicate_key, 2, "RAIN",
         "RAIN is set twice, on lines 1 and 2; the later line, 2, holds"},
        {"a second line passed over does not set again", "RAIN IN\nRAIN inch\n",
         config_problem::unit_word, 2, "RAIN",
         "RAIN \"inch\" is not one of mm, IN (written exactly so); the line is passed over"},
        {"words after a value", "SERIAL_DEVICE /dev/ttyUSB0 hidden-4410\n",
         config_problem::extra_words, 1, "SERIAL_DEVICE",
         "SERIAL_DEVICE takes one word; the words after its value are passed over (a comment "
         "after a value starts with \"#\")"},
        {"a connection string with blanks", "PGSQL_CONNECT host=a port=5 password=hidden-4410\n",
         config_problem::split_connection, 1, "PGSQL_CONNECT",
         "PGSQL_CONNECT holds blanks: the value is one word; join the settings without blanks "
         "(host='db.example'port='5432') or write a postgresql:// URI"},
        {"fifth server",
         "APRS_SERVER a 1\nAPRS_SERVER b 2\nAPRS_SERVER c 3\nAPRS_SERVER d 4\n"
         "APRS_SERVER e 5\n",
         config_problem::list_full, 5, "APRS_SERVER",
         "the list holds 6 APRS servers already; the line is passed over"},
        {"indented first line", " TIMEZONE 3\nSERIAL_DEVICE /dev/ttyUSB0\n", config_problem::no_key,
         1, "",
         "the line does not start with a key (the first line of the file may not be indented); "
         "it is passed over"},
        {"line after empty lines starting with =", "\n\n=TIMEZONE 3\n", config_problem::no_key, 3,
         "",
         "the line does not start with a key (the first line of the file may not be "
         "indented); it is passed over"},
        {"long line with more settings", padded_line("TIMEZONE 5", 999) + "TIMEZONE 7\n",
         config_problem::long_line, 1, "",
         "the line is longer than 999 characters; the rest of it is passed over"},
        {"line numbers count CR LF lines", "TIMEZONE 1\r\n\r\nRAIN inch\r\n",
         config_problem::unit_word, 3, "RAIN",
         "RAIN \"inch\" is not one of mm, IN (written exactly so); the line is passed over"},
        {"control characters shown as ?", "\vKEY\x01 1\n", config_problem::unknown_key, 1,
         "\vKEY\x01", "\"?KEY?\" is not a key; the line is passed over"},
        {"a value too long", clean + "SERIAL_DEVICE /" + std::string(99, 'd') + "\n",
         config_problem::value_too_long, 5, "SERIAL_DEVICE",
         "SERIAL_DEVICE value is longer than 99 characters"},
    };
    for (const note_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write("station.conf", c.text);
        std::vector<seen_note> notes;
        config_record config = canary_record();
        // With given_only the search ends at this file, so no configuration elsewhere on the
        // machine can add to the notes.
        const int result = get_configuration_noting(
            &config, path.c_str(), config_search::given_only, collect_note, &notes);
        // These four reasons refuse the whole file; the others are notes on a file that is still
        // accepted. Extra words are only noted after an ordinary value, but they make a connection
        // string an error.
        const bool error = c.problem == config_problem::value_too_long ||
                           c.problem == config_problem::not_a_number ||
                           c.problem == config_problem::out_of_range ||
                           c.problem == config_problem::split_connection;
        // Besides the errors, only the notes on duplicates and on extra words are expected to have
        // this mark set.
        const bool named = error || c.problem == config_problem::duplicate_key ||
                           c.problem == config_problem::extra_words;
        EXPECT_EQ(result, error ? CONFIG_ERROR : 0);
        ASSERT_EQ(notes.size(), 1u) << notes.front().message;
        EXPECT_EQ(notes[0].problem, c.problem);
        EXPECT_EQ(notes[0].error, error);
        EXPECT_EQ(notes[0].named_at_start, named);
        EXPECT_EQ(notes[0].file, path);
        EXPECT_EQ(notes[0].line, c.line);
        EXPECT_EQ(notes[0].key, c.key);
        EXPECT_EQ(notes[0].message, c.message);
        // Some rows hold this marker in a password, a connection string or the words after a
        // value. The message must name the key without repeating such text, as it may be secret.
        EXPECT_EQ(std::string(notes[0].message).find("hidden-4410"), std::string::npos);
    }
}

TEST_F(ConfigFile, CorrectionsAndLimitsTakeDecimalsAndNoteWhatTheLoggerCannotUse) {
    struct decimal_case {
        const char *line;
        // A row sets either this pointer or the next one and leaves the other null; the loop picks
        // the place to look by that.
        double reading_limits::*limit;     // or
        double reading_correction::*part;  // of the outdoor temperature
        double expected;                   // the value taken, or the default kept
        const char *problem;               // empty: taken without a note
    };
    using rl = reading_limits;
    using rc = reading_correction;
    // A gain, a step and a wind limit must be above 0, and a humidity limit must lie from 0 to
    // 100. A decimal comma is refused as a whole, so "0,4" does not become 0. "1e999" is too large
    // for a double and counts as not a number. After a refusal the default stays, such as 1.0 for
    // a gain.
    const decimal_case cases[] = {
        {"OUTDOOR_TEMPERATURE_OFFSET -0.4", nullptr, &rc::offset, -0.4, ""},
        {"OUTDOOR_TEMPERATURE_OFFSET +1.5", nullptr, &rc::offset, 1.5, ""},
        {"OUTDOOR_TEMPERATURE_GAIN 1.05", nullptr, &rc::gain, 1.05, ""},
        {"OUTDOOR_TEMPERATURE_GAIN 0", nullptr, &rc::gain, 1.0, "is not above 0"},
        {"OUTDOOR_TEMPERATURE_GAIN -1", nullptr, &rc::gain, 1.0, "is not above 0"},
        {"OUTDOOR_TEMPERATURE_OFFSET 0,4", nullptr, &rc::offset, 0.0, "is not a number"},
        {"OUTDOOR_TEMPERATURE_OFFSET abc", nullptr, &rc::offset, 0.0, "is not a number"},
        {"OUTDOOR_TEMPERATURE_OFFSET 1e999", nullptr, &rc::offset, 0.0, "is not a number"},
        {"QC_HUMIDITY_MIN 5", &rl::humidity_min, nullptr, 5.0, ""},
        {"QC_HUMIDITY_MIN -5", &rl::humidity_min, nullptr, 1.0, "is not from 0 to 100"},
        {"QC_HUMIDITY_MAX 101", &rl::humidity_max, nullptr, 100.0, "is not from 0 to 100"},
        {"QC_OUTDOOR_TEMPERATURE_MIN -45.5", &rl::outdoor_temperature_min, nullptr, -45.5, ""},
        {"QC_TEMPERATURE_STEP 0", &rl::temperature_step, nullptr, 3.0, "is not above 0"},
        {"QC_WIND_MAX -1", &rl::wind_max, nullptr, 75.0, "is not above 0"},
    };
    for (const decimal_case &c : cases) {
        SCOPED_TRACE(c.line);
        const std::string path = write("station.conf", std::string("TIMEZONE 1\n") + c.line + "\n");
        std::vector<seen_note> notes;
        config_record config = canary_record();
        // The result is 0 even for the values with a problem: unlike a bad port, a bad correction
        // or limit gives a note and does not refuse the file.
        EXPECT_EQ(get_configuration_noting(&config, path.c_str(), config_search::given_only,
                                           collect_note, &notes),
                  0);
        // A null member pointer counts as false, so a row without a limit is read from the outdoor
        // temperature's correction.
        const double taken =
            c.limit ? config.limits.*c.limit : config.corrections.outdoor_temperature.*c.part;
        EXPECT_EQ(taken, c.expected);
        if (*c.problem == '\0') {
            EXPECT_TRUE(notes.empty()) << notes.front().message;
            continue;
        }
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].problem, config_problem::reading_setting);
        EXPECT_FALSE(notes[0].error) << "a warning for nimbulog-ctl config; the logger refuses it";
        EXPECT_EQ(notes[0].line, 2);
        // The expected message is built from the row itself by cutting at the first blank.
        // "QC_WIND_MAX -1" gives the key QC_WIND_MAX and the value "-1", which the message shows
        // in quotes before the reason.
        const std::string line = c.line;
        const std::string key = line.substr(0, line.find(' '));
        EXPECT_EQ(notes[0].key, key);
        EXPECT_EQ(notes[0].message, key + " \"" + line.substr(line.find(' ') + 1) + "\" " +
                                        c.problem + "; the logger does not start with it");
    }
}

TEST_F(ConfigFile, ACleanFileGivesNoNote) {
    // Holds forms close to those that give a note: an equals sign as separator, a comment after a
    // value, a lone comma before the port, and quotes inside a connection string that does not
    // start with one. The last line is longer than 999 characters, but only blanks are cut off, so
    // nothing is lost and nothing is noted.
    const std::string path =
        write("station.conf",
              "# every kind of setting\n\nSERIAL_DEVICE=/dev/ttyUSB0 # the adapter\n"
              "WIND_SPEED km/h\nTEMPERATURE F\nRAIN IN\nPRESSURE mb\nMYSQL_PORT 3306\n"
              "APRS_SERVER aprs.example , 14580\nPGSQL_CONNECT dbname='w'user='x'\n"
              "CITIZEN_WEATHER_ID DW1234\n" +
                  padded_line("TIMEZONE 2", 1500) + "\n");
    std::vector<seen_note> notes;
    config_record config = canary_record();
    EXPECT_EQ(get_configuration_noting(&config, path.c_str(), config_search::given_only,
                                       collect_note, &notes),
              0);
    // Each stray note becomes a failure of its own, so one run shows all of them with their lines.
    for (const seen_note &note : notes) {
        ADD_FAILURE() << note.line << ": " << note.message;
    }
    EXPECT_EQ(text_of(config.config_file), path);
}

// Runs every unusable path through both ways of searching. With given_only the read ends with -1
// and defaults; with then_places it goes on to the file in the working directory and succeeds.
// Both give the note, so a fallback is never silent.
TEST_F(ConfigFile, AGivenFileAloneIsTriedWhenAsked) {
    enter_dir();
    write("nimbulog.conf", "TIMEZONE 2\n");
    const std::vector<std::string> special = make_special_files(dir_);
    const NoHang guard;
    struct given_case {
        std::string path;
        const char *message;
    };
    // The messages tell the kinds of file apart, and the rows depend on the order in which
    // make_special_files returns its paths.
    const given_case cases[] = {
        {dir_ + "/missing.conf", "does not exist"},
        {special[0], "is a FIFO, not a regular file"},
        {special[1], "is a directory, not a regular file"},
        {special[2], "is a device, not a regular file"},
    };
    for (const given_case &c : cases) {
        SCOPED_TRACE(c.path);
        for (const config_search search : {config_search::given_only, config_search::then_places}) {
            const bool only = search == config_search::given_only;
            std::vector<seen_note> notes;
            config_record config = canary_record();
            EXPECT_EQ(
                get_configuration_noting(&config, c.path.c_str(), search, collect_note, &notes),
                only ? -1 : 0);
            EXPECT_EQ(text_of(config.config_file), only ? "" : "nimbulog.conf");
            EXPECT_EQ(text_of(config.timezone), only ? "1" : "2");
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_EQ(notes[0].problem, config_problem::unreadable_file);
            EXPECT_EQ(notes[0].file, c.path);
            // The trouble lies with the file as a whole, so there is no line to name and the
            // number is 0.
            EXPECT_EQ(notes[0].line, 0);
            // The ending is added only when the search goes on, as the file is then passed over
            // and not the end of the matter.
            EXPECT_EQ(notes[0].message, std::string(c.message) + (only ? "" : "; passed over"));
        }
    }
    std::remove(special[0].c_str());
    rmdir(special[1].c_str());
}

struct seen_setting {
    std::string key;
    std::string value;
    bool built_in;
    bool secret;
};

// Works like collect_note, with a vector of seen_setting as the context.
void collect_setting(const config_setting_view &setting, void *context) {
    static_cast<std::vector<seen_setting> *>(context)->push_back(
        {setting.key, setting.value, setting.built_in, setting.secret});
}

// Gathers the listing in the order the callback is called, which the comparison of two listings
// below relies on.
std::vector<seen_setting> listed(const config_record &config) {
    std::vector<seen_setting> out;
    list_configuration(&config, collect_setting, &out);
    return out;
}

TEST_F(ConfigFile, ListingShowsEverySettingOnceAndReadsBackTheSame) {
    const config_record defaults = read("");
    const std::vector<seen_setting> built_in = listed(defaults);
    std::vector<std::string> keys;
    // Nothing was set, so every entry has to be marked as built in. The secret mark must be on
    // exactly the keys named here: one missing could show a password, one too many would hide a
    // harmless value.
    for (const seen_setting &s : built_in) {
        EXPECT_TRUE(s.built_in) << s.key;
        // Passwords, and the networks' keys that stand for one.
        EXPECT_EQ(s.secret, s.key.ends_with("_PASSWORD") || s.key == "WOW_AUTHENTICATION_KEY" ||
                                s.key == "WINDY_API_KEY")
            << s.key;
        keys.push_back(s.key);
    }
    for (const text_key &entry : text_keys) {
        EXPECT_EQ(std::count(keys.begin(), keys.end(), entry.key), 1) << entry.key;
    }
    // The twelve settings with one entry each that are not plain text fields and so are absent
    // from the table above. They are the 12 in the sum below, and the 2 are the built-in servers.
    for (const char *key :
         {"WIND_SPEED", "TEMPERATURE", "RAIN", "PRESSURE", "MYSQL_PORT", "WEB_PORT", "MQTT_PORT",
          "STATION_ALTITUDE", "WEATHER_UNDERGROUND_BACKFILL_HOURS", "PWSWEATHER_BACKFILL_HOURS",
          "WOW_BACKFILL_HOURS", "WINDY_BACKFILL_HOURS"}) {
        EXPECT_EQ(std::count(keys.begin(), keys.end(), key), 1) << key;
    }
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "APRS_SERVER"), 2);
    // The station's altitude, the upload settings' backfill hours, the
    // corrections (offset and gain of eight readings, the vane's offset, the
    // rain gain) and the thirteen quality limits.
    EXPECT_EQ(keys.size(), std::size(text_keys) + 12 + 2 + 18 + 13);

    // Changes settings of several kinds: text, the four units, a port, a server and a secret. The
    // listing has to mark just these as not built in.
    const config_record changed = read(
        "SERIAL_DEVICE /dev/ttyUSB0\nWIND_SPEED MPH\nTEMPERATURE F\nRAIN IN\n"
        "PRESSURE INHG\nAPRS_SERVER aprs.example 14580\nMYSQL_PORT 3306\n"
        "MQTT_HOST broker.lan\nMQTT_PASSWORD hidden\n");
    const std::vector<seen_setting> settings = listed(changed);
    const std::vector<std::string> set_keys{"SERIAL_DEVICE", "WIND_SPEED",   "TEMPERATURE",
                                            "RAIN",          "PRESSURE",     "MYSQL_PORT",
                                            "MQTT_HOST",     "MQTT_PASSWORD"};
    std::string lines;
    for (const seen_setting &s : settings) {
        // APRS_SERVER appears three times in this listing, so the key alone does not tell which
        // entry the file added; its value does.
        const bool set = s.key == "APRS_SERVER"
                             ? s.value == "aprs.example 14580"
                             : std::count(set_keys.begin(), set_keys.end(), s.key) == 1;
        EXPECT_EQ(s.built_in, !set) << s.key << " " << s.value;
        // Built-in servers come back by themselves; an empty value cannot
        // be written.
        if (!(s.key == "APRS_SERVER" && s.built_in) && !s.value.empty()) {
            // Everything else is written out, defaults included, so the second read also tests
            // that each default is listed in a form the reader accepts. A built-in server written
            // here would be appended again and make the list longer.
            lines += s.key + " " + s.value + "\n";
        }
    }
    // Reading the listing back must give the same entries in the same order, units and numbers
    // included. The counts are checked first, as the loop uses one index for both lists.
    const std::vector<seen_setting> again = listed(read(lines));
    ASSERT_EQ(again.size(), settings.size());
    for (std::size_t i = 0; i < settings.size(); ++i) {
        EXPECT_EQ(again[i].key, settings[i].key);
        EXPECT_EQ(again[i].value, settings[i].value);
    }
}

// The example configuration: its settings are the built-in defaults, and
// every line it comments out is a setting that reads without a note.
TEST_F(ConfigFile, TheExampleShowsTheDefaultsAndReadsCleanly) {
    // Found from the path of this source file: two steps up lead from the test to the top
    // directory. The test therefore needs the source tree at the place where it was compiled.
    const std::string example = (std::filesystem::path(__FILE__).parent_path().parent_path() /
                                 "packaging" / "nimbulog.conf.example")
                                    .string();
    std::ifstream in(example);
    ASSERT_TRUE(in) << example;
    std::string text, uncommented, line;
    while (std::getline(in, line)) {
        text += line + "\n";
        // Only a "#" directly followed by a capital letter counts as a commented-out setting, so
        // "#TIMEZONE 1" is turned on while "# some words" stays a comment. Ordinary comments in
        // the example need the blank for this reason.
        const bool setting = line.size() > 1 && line[0] == '#' && line[1] >= 'A' && line[1] <= 'Z';
        // Only the mark is dropped and no line is added or lost, so the line number in a note fits
        // the example file as well.
        uncommented += (setting ? line.substr(1) : line) + "\n";
    }
    for (const std::string *file : {&text, &uncommented}) {
        const std::string path = write("example.conf", *file);
        std::vector<seen_note> notes;
        config_record config = canary_record();
        EXPECT_EQ(get_configuration_noting(&config, path.c_str(), config_search::given_only,
                                           collect_note, &notes),
                  0);
        for (const seen_note &note : notes) {
            ADD_FAILURE() << note.line << ": " << note.message;
        }
        // Compares addresses to tell the two texts apart. Only the example as it stands has to
        // match the defaults; the settings that were turned on may hold sample values.
        if (file == &text) {
            for (const seen_setting &s : listed(config)) {
                EXPECT_TRUE(s.built_in) << s.key << " " << s.value;
            }
        }
    }
}

// The logger itself: a refused file ends it before it opens any line.
TEST_F(ConfigFile, TheLoggerEndsWithStatusOneOnAValueTooLong) {
    // The device path does not exist, so a logger that went on past the refused file would have to
    // deal with a line it cannot open. The password of 50 characters is one more than its field
    // takes.
    write("nimbulog.conf", "SERIAL_DEVICE " + dir_ +
                               "/no-such-line\nWEATHER_UNDERGROUND_PASSWORD " +
                               std::string(50, 'k') + "\n");
    const program_result r = run_program({built_program("nimbulog")}, dir_, 10);
    EXPECT_EQ(r.status, 1);
    // The whole of standard error is compared, so any further message, such as one about the
    // device, fails the test.
    EXPECT_EQ(r.err,
              "nimbulog: nimbulog.conf:2: WEATHER_UNDERGROUND_PASSWORD value is longer than 49 "
              "characters\n");
}

TEST_F(ConfigFile, NothingOpensGivesMinusOneAndDefaults) {
    // Either file would be read in place of the missing one, so the test can run only on a machine
    // that has neither.
    for (const char *place : {"/usr/local/etc/nimbulog.conf", "/etc/nimbulog.conf"}) {
        if (access(place, F_OK) == 0) {
            GTEST_SKIP() << place << " exists on this machine";
        }
    }
    // The scratch directory holds no nimbulog.conf in this test, so the step to the working
    // directory finds nothing either.
    enter_dir();
    const std::string missing = dir_ + "/missing.conf";
    config_record config = canary_record();
    EXPECT_EQ(get_configuration(&config, missing.c_str()), -1);
    expect_defaults(config);
}

}  // namespace
