// Runs the configuration fuzz target on generated inputs where libFuzzer is
// not available.  argv[1] is the number of inputs; the generator is seeded
// with a fixed value so a failure can be repeated.  Inputs mix key lines
// built from the real keys and separators with random bytes, long tokens
// around the field capacities and the token limit, and lines far longer than
// a line may be.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

const char *const keys[] = {
    "SERIAL_DEVICE",
    "CITIZEN_WEATHER_ID",
    "CITIZEN_WEATHER_LATITUDE",
    "CITIZEN_WEATHER_LONGITUDE",
    "APRS_SERVER",
    "WEATHER_UNDERGROUND_ID",
    "WEATHER_UNDERGROUND_PASSWORD",
    "TIMEZONE",
    "WIND_SPEED",
    "TEMPERATURE",
    "RAIN",
    "PRESSURE",
    "MYSQL_HOST",
    "MYSQL_USERNAME",
    "MYSQL_PASSWORD",
    "MYSQL_DATABASE",
    "MYSQL_PORT",
    "PGSQL_CONNECT",
    "PGSQL_TABLE",
    "PGSQL_STATION",
    "OUTPUT_DIRECTORY",
    "ARCHIVE_DATABASE",
    "WEB_ADDRESS",
    "WEB_PORT",
    "MQTT_HOST",
    "MQTT_PORT",
    "MQTT_PASSWORD",
    "MQTT_DISCOVERY",
    "STATION_NAME",
    "STATION_ALTITUDE",
    "DEGREE_DAY_BASE",
    "#",
    "#APRS_SERVER",
    "aprs_server",
    "Serial_Device",
    "SERIAL_DEVIC",
    "",
};

const char *const words[] = {
    "m/s",  "km/h", "MPH", "C",      "F",          "mm",           "IN",   "hPa",      "mb",
    "INHG", "23",   "-1",  "+14580", "2147483648", "-99999999999", "port", "\"km/h\"", "'secret'"};

// Token lengths around every capacity and the token limit.
const std::size_t lengths[] = {0,  1,  11, 12, 16, 17, 19, 20,  24,  25,  29,  30,  31,
                               32, 49, 50, 51, 52, 98, 99, 100, 127, 128, 129, 500, 1200};

class generator {
  public:
    explicit generator(std::uint32_t seed) : random_(seed) {}

    void make_input(std::string &input) {
        input.clear();
        const std::size_t lines = pick(12);
        for (std::size_t i = 0; i < lines; ++i) {
            add_line(input);
        }
    }

  private:
    std::size_t pick(std::size_t bound) {
        return std::uniform_int_distribution<std::size_t>(0, bound)(random_);
    }

    template <std::size_t N>
    const char *pick_from(const char *const (&list)[N]) {
        return list[pick(N - 1)];
    }

    void add_run(std::string &out, const char *alphabet, std::size_t most) {
        const std::string chars(alphabet);
        for (std::size_t n = pick(most); n > 0; --n) {
            out += chars[pick(chars.size() - 1)];
        }
    }

    void add_token(std::string &out) {
        if (pick(3) == 0) {
            out += pick_from(words);
            return;
        }
        const std::size_t length = lengths[pick(std::size(lengths) - 1)];
        for (std::size_t n = 0; n < length; ++n) {
            out += static_cast<char>('!' + pick(93));
        }
    }

    void add_random_bytes(std::string &out, std::size_t most) {
        for (std::size_t n = pick(most); n > 0; --n) {
            out += static_cast<char>(pick(255));
        }
    }

    void add_line(std::string &out) {
        switch (pick(5)) {
            case 0:
                add_random_bytes(out, 80);
                break;
            case 1:
                add_run(out, "x =\t", 3000);  // far beyond a line
                break;
            default:
                add_run(out, " \t", 2);
                out += pick_from(keys);
                add_run(out, " \t=", 3);
                add_token(out);
                add_run(out, ", \t", 3);
                add_token(out);
                if (pick(3) == 0) {
                    add_run(out, " \t,#=x", 1500);
                }
                break;
        }
        const char *const ends[] = {"\n", "\n", "\r\n", "\n\n \t", ""};
        out += pick_from(ends);
    }

    std::mt19937 random_;
};

}  // namespace

int main(int argc, char **argv) {
    const long iterations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    generator inputs(2300);
    std::string input;
    for (long i = 0; i < iterations; ++i) {
        inputs.make_input(input);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
    }
    std::printf("%ld inputs read\n", iterations);
    return 0;
}
