// The configuration reader: defaults, the search for the file, the line
// scanner and every key, read from real files in a scratch directory.

#include "rw2300/rw2300.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

template <auto member>
std::span<const char> field(const config_record &config) {
    return config.*member;
}

struct text_key {
    const char *key;
    std::span<const char> (*field)(const config_record &);
    const char *default_text;
};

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
};

// The text of a field, never read past its end; a field without its
// terminator fails the test.
std::string text_of(std::span<const char> text) {
    const std::size_t length = strnlen(text.data(), text.size());
    EXPECT_LT(length, text.size()) << "field not terminated";
    return std::string(text.data(), length);
}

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
        if (except_key != entry.key) {
            EXPECT_EQ(text_of(entry.field(config)), entry.default_text) << entry.key;
        }
    }
    ASSERT_EQ(config.aprs_server_count, 2);
    EXPECT_EQ(text_of(config.aprs_servers[0].name), "cwop.aprs.net");
    EXPECT_EQ(config.aprs_servers[0].port, 23);
    EXPECT_EQ(text_of(config.aprs_servers[1].name), "rotate.aprs.net");
    EXPECT_EQ(config.aprs_servers[1].port, 23);
    for (int i = 2; i < MAX_APRS_HOSTS; ++i) {
        EXPECT_EQ(text_of(config.aprs_servers[i].name), "") << "entry " << i;
        EXPECT_EQ(config.aprs_servers[i].port, 0) << "entry " << i;
    }
    EXPECT_EQ(config.wind_factor, 1.0);
    EXPECT_EQ(config.temperature_unit, 0);
    EXPECT_EQ(config.rain_factor, 1.0);
    EXPECT_EQ(config.pressure_factor, 1.0);
    EXPECT_EQ(config.mysql_port, 0);
}

// A record whose every byte is garbage, as a reused record would be.
config_record canary_record() {
    config_record config;
    std::memset(&config, 0xA5, sizeof config);
    return config;
}

// `start` padded with blanks to `length` characters.
std::string padded_line(const std::string &start, std::size_t length) {
    return start + std::string(length - start.size(), ' ');
}

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/nimbulog_config_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }

    void TearDown() override {
        if (!saved_cwd_.empty()) {
            EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
        }
        for (const std::string &file : files_) {
            std::remove(file.c_str());
        }
        rmdir(dir_.c_str());
    }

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

    config_record read(const std::string &text) {
        const std::string path = write("station.conf", text);
        config_record config = canary_record();
        EXPECT_EQ(get_configuration(&config, path.c_str()), 0);
        return config;
    }

    // Makes the scratch directory the working directory until the test ends.
    void enter_dir() {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd_ = cwd;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }

    std::string dir_;
    std::string saved_cwd_;
    std::vector<std::string> files_;
};

TEST_F(ConfigFile, FileWithoutSettingsLeavesEveryDefaultInAUsedRecord) {
    for (const char *text : {"", "\n\n\n", "# only comments\n#SERIAL_DEVICE /dev/ttyUSB0\n"}) {
        SCOPED_TRACE(::testing::PrintToString(text));
        expect_defaults(read(text));
    }
}

TEST_F(ConfigFile, ScanningRules) {
    struct scan_case {
        const char *what;
        std::string text;
        const char *key;
        const char *expected;
    };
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
        {"comment after the value", "SERIAL_DEVICE /dev/ttyUSB0 # the adapter\n",
         "SERIAL_DEVICE", "/dev/ttyUSB0"},
        {"key alone", "SERIAL_DEVICE\nTIMEZONE 3\n", "SERIAL_DEVICE", "/dev/ttyS0"},
        {"line after a key alone", "SERIAL_DEVICE\nTIMEZONE 3\n", "TIMEZONE", "3"},
        {"key and blanks", "SERIAL_DEVICE \t \nTIMEZONE 3\n", "SERIAL_DEVICE", "/dev/ttyS0"},
        {"key and equals", "SERIAL_DEVICE=\nTIMEZONE 3\n", "SERIAL_DEVICE", "/dev/ttyS0"},
        {"later line overrides", "TIMEZONE 2\nTIMEZONE -5\n", "TIMEZONE", "-5"},
        {"empty lines at the start", "\n\n\nTIMEZONE 3\n", "TIMEZONE", "3"},
        {"first line indented by a blank", " TIMEZONE 3\n", "TIMEZONE", "1"},
        {"first line indented by a tab", "\tTIMEZONE 3\n", "TIMEZONE", "1"},
        {"indented line after empty start lines", "\n\n  TIMEZONE 3\n", "TIMEZONE", "1"},
        {"later line indented", "TIMEZONE 2\n  \tSERIAL_DEVICE /dev/ttyUSB0\n",
         "SERIAL_DEVICE", "/dev/ttyUSB0"},
        {"blank lines between", "TIMEZONE 2\n\n \t\n\nSERIAL_DEVICE /dev/ttyUSB0\n",
         "SERIAL_DEVICE", "/dev/ttyUSB0"},
        {"CR LF line ends, value", "TIMEZONE 3\r\nSERIAL_DEVICE /dev/ttyUSB0\r\n", "TIMEZONE",
         "3"},
        {"CR LF line ends, next line", "TIMEZONE 3\r\nSERIAL_DEVICE /dev/ttyUSB0\r\n",
         "SERIAL_DEVICE", "/dev/ttyUSB0"},
        {"third token of 100 characters", "TIMEZONE 3 " + std::string(100, 'x') + "\n",
         "TIMEZONE", "1"},
        {"rest of a long line dropped",
         padded_line("TIMEZONE 5", 1000) + "TIMEZONE 7\n", "TIMEZONE", "5"},
        {"long line cut at 999",
         padded_line("PGSQL_CONNECT", 990) + "abcdefghijkl\n", "PGSQL_CONNECT", "abcdefghi"},
        {"line of 999 then another", padded_line("TIMEZONE 5", 999) + "\nTIMEZONE 8\n",
         "TIMEZONE", "8"},
        {"line after a long line", padded_line("TIMEZONE 5", 1500) + "TIMEZONE 7\nTIMEZONE 8\n",
         "TIMEZONE", "8"},
    };
    for (const scan_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text_of(read(c.text), c.key), c.expected);
    }
}

// The longest value a field takes, and one character more, which leaves the
// whole record at its defaults.  Tokens are limited to 99 characters.
TEST_F(ConfigFile, TextValuesFillTheirFieldAndNeverPassItsEnd) {
    const config_record shape{};
    for (const text_key &entry : text_keys) {
        SCOPED_TRACE(entry.key);
        const std::size_t longest = std::min<std::size_t>(entry.field(shape).size() - 1, 99);
        const std::string fits(longest, 'v');
        const config_record taken = read(std::string(entry.key) + " " + fits + "\n");
        EXPECT_EQ(text_of(entry.field(taken)), fits);
        expect_defaults(taken, entry.key);

        expect_defaults(read(std::string(entry.key) + " " + fits + "w\n"));
    }
}

TEST_F(ConfigFile, UnitWords) {
    struct unit_case {
        const char *what;
        const char *text;
        double wind;
        int temperature;
        double rain;
        double pressure;
    };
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
        {"all four", "WIND_SPEED=MPH\nTEMPERATURE=F\nRAIN=IN\nPRESSURE=INHG\n", 2.23693629, 1,
         25.4, 33.8638864},
    };
    for (const unit_case &c : cases) {
        SCOPED_TRACE(c.what);
        const config_record config = read(c.text);
        EXPECT_EQ(config.wind_factor, c.wind);
        EXPECT_EQ(config.temperature_unit, c.temperature);
        EXPECT_EQ(config.rain_factor, c.rain);
        EXPECT_EQ(config.pressure_factor, c.pressure);
    }
}

TEST_F(ConfigFile, NumbersConvertLikeAtoiAndClamp) {
    struct number_case {
        const char *value;
        int expected;
    };
    const number_case cases[] = {
        {"3306", 3306},          {"+3306", 3306},         {"-7", -7},
        {"3306x", 3306},         {"port", 0},             {"-", 0},
        {"+-5", 0},              {"2147483647", INT_MAX}, {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN}, {"-2147483649", INT_MIN},
        {"99999999999999999999999999", INT_MAX},
    };
    for (const number_case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(read(std::string("MYSQL_PORT ") + c.value + "\n").mysql_port, c.expected);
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
        std::vector<server> added;
    };
    const std::string name51(51, 'n');
    const aprs_case cases[] = {
        {"blank between", "APRS_SERVER aprs.example 14580\n", {{"aprs.example", 14580}}},
        {"tabs", "APRS_SERVER\taprs.example\t14580\n", {{"aprs.example", 14580}}},
        {"comma joined is one token", "APRS_SERVER aprs.example,14580\n", {}},
        {"comma then blank stays on the host", "APRS_SERVER aprs.example, 14580\n",
         {{"aprs.example,", 14580}}},
        {"blank then comma", "APRS_SERVER aprs.example ,14580\n", {{"aprs.example", 14580}}},
        {"blank comma blank", "APRS_SERVER aprs.example , 14580\n", {{"aprs.example", 14580}}},
        {"equals joined is one token", "APRS_SERVER=aprs.example=14580\n", {}},
        {"no port", "APRS_SERVER aprs.example\n", {}},
        {"port not a number", "APRS_SERVER aprs.example port\n", {{"aprs.example", 0}}},
        {"port with trailing letters", "APRS_SERVER aprs.example 14580abc\n",
         {{"aprs.example", 14580}}},
        {"port overflow", "APRS_SERVER aprs.example 99999999999\n", {{"aprs.example", INT_MAX}}},
        {"comment after the port", "APRS_SERVER aprs.example 14580 # backup\n",
         {{"aprs.example", 14580}}},
        {"lower-case key", "aprs_server aprs.example 14580\n", {}},
        {"longest name", "APRS_SERVER " + name51 + " 1\n", {{name51, 1}}},
        {"name too long", "APRS_SERVER " + name51 + "n 1\nAPRS_SERVER b 2\n", {{"b", 2}}},
        {"fifth added line ignored",
         "APRS_SERVER a 1\nAPRS_SERVER b 2\nAPRS_SERVER c 3\nAPRS_SERVER d 4\n"
         "APRS_SERVER e 5\nAPRS_SERVER f 6\n",
         {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}},
    };
    for (const aprs_case &c : cases) {
        SCOPED_TRACE(c.what);
        const config_record config = read(c.text);
        ASSERT_EQ(config.aprs_server_count, 2 + static_cast<int>(c.added.size()));
        EXPECT_EQ(text_of(config.aprs_servers[0].name), "cwop.aprs.net");
        EXPECT_EQ(config.aprs_servers[0].port, 23);
        EXPECT_EQ(text_of(config.aprs_servers[1].name), "rotate.aprs.net");
        EXPECT_EQ(config.aprs_servers[1].port, 23);
        for (std::size_t i = 0; i < c.added.size(); ++i) {
            EXPECT_EQ(text_of(config.aprs_servers[2 + i].name), c.added[i].name);
            EXPECT_EQ(config.aprs_servers[2 + i].port, c.added[i].port);
        }
        for (int i = config.aprs_server_count; i < MAX_APRS_HOSTS; ++i) {
            EXPECT_EQ(text_of(config.aprs_servers[i].name), "") << "entry " << i;
        }
    }
}

TEST_F(ConfigFile, GivenPathComesBeforeTheWorkingDirectory) {
    enter_dir();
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
    for (const char *path : {missing.c_str(), "", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(path == nullptr ? "null path" : path);
        config_record config = canary_record();
        EXPECT_EQ(get_configuration(&config, path), 0);
        EXPECT_EQ(text_of(config.timezone), "2");
    }
}

TEST_F(ConfigFile, NothingOpensGivesMinusOneAndDefaults) {
    for (const char *place : {"/usr/local/etc/nimbulog.conf", "/etc/nimbulog.conf"}) {
        if (access(place, F_OK) == 0) {
            GTEST_SKIP() << place << " exists on this machine";
        }
    }
    enter_dir();
    const std::string missing = dir_ + "/missing.conf";
    config_record config = canary_record();
    EXPECT_EQ(get_configuration(&config, missing.c_str()), -1);
    expect_defaults(config);
}

}  // namespace
