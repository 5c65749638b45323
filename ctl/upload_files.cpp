// The uploads' reading of the logger's output files: opened without
// following a link or waiting on a FIFO, checked to be the logger's own
// and recent, and parsed by the keys the logger writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>

#include "ctl/upload.h"
#include "ctl/upload_internal.h"
#include "rw2300/output_files.h"

namespace ctl {

namespace {

using namespace upload_detail;
namespace outputs = output_files;

// No file of the logger comes near this; a longer one is read up to here.
constexpr std::size_t LOGGER_FILE_MAX_BYTES = 4096;

// A value an upload takes, and where it goes.
struct line_key {
    std::string_view key;
    maybe logger_readings::*field;
};

constexpr line_key indoor_keys[] = {
    {outputs::indoor_temperature.key, &logger_readings::temperature_indoor},
    {outputs::indoor_humidity.key, &logger_readings::humidity_indoor},
    {outputs::relative_pressure.key, &logger_readings::pressure_relative},
};
constexpr line_key outdoor_keys[] = {
    {outputs::outdoor_temperature.key, &logger_readings::temperature_outdoor},
    {outputs::outdoor_humidity.key, &logger_readings::humidity_outdoor},
};
constexpr line_key rain_keys[] = {
    {outputs::rain_1h.key, &logger_readings::rain_1h},
    {outputs::rain_24h.key, &logger_readings::rain_24h},
};
constexpr line_key wind_keys[] = {
    {outputs::wind_average.key, &logger_readings::wind_speed},
    {outputs::wind_gust.key, &logger_readings::wind_gust},
    {outputs::wind_direction.key, &logger_readings::wind_direction},
};

// The keys taken from each file, in the table's order; upload.dat only
// counts by its presence and age.
constexpr std::array<std::span<const line_key>, outputs::count> file_keys{
    indoor_keys, outdoor_keys, rain_keys, wind_keys, {}};
static_assert(outputs::indoor == 0 && outputs::outdoor == 1 && outputs::rain == 2 &&
                  outputs::wind == 3 && outputs::upload == 4,
              "the keys follow the files' order");

// The whole text as a number, or missing.
maybe parse_number(std::string_view text) {
    double v = 0;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return finite(v);
}

void parse_lines(std::string_view text, std::span<const line_key> keys, logger_readings *out) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        for (const line_key &k : keys)
            if (line.substr(0, equals) == k.key)
                out->*k.field = parse_number(line.substr(equals + 1));
    }
}

// A file the logger dates later than this is not the logger's: its clock
// does not run ahead of the one nimbulog-ctl reads.
constexpr long LOGGER_FILE_MAX_AHEAD_SECONDS = 60;

// One of the logger's files, opened.
struct opened_file {
    std::string path;
    int fd = -1;
    struct stat info {};
    opened_file() = default;
    opened_file(const opened_file &) = delete;
    opened_file &operator=(const opened_file &) = delete;
    ~opened_file() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens one file without following a link and without waiting on a FIFO,
// and checks that it can be what the logger left: a regular file that only
// its owner can write, neither stale nor dated in the future.  What is
// wrong, or empty.
std::string open_logger_file(opened_file &file, std::time_t now) {
    const std::string &path = file.path;
    file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0) {
        if (errno == ENOENT) return path + " is missing: the logger is not running";
        if (errno == ELOOP) return path + " is a symbolic link, not the logger's file: remove it";
        return path + " cannot be read: " + std::strerror(errno);
    }
    if (::fstat(file.fd, &file.info) != 0) return path + " cannot be read: " + std::strerror(errno);
    const struct stat &info = file.info;
    if (!S_ISREG(info.st_mode)) return path + " is not a regular file: remove it";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return path + " is writable by group or others, not the logger's file: remove it";
    const long age = static_cast<long>(now - info.st_mtime);
    if (age < -LOGGER_FILE_MAX_AHEAD_SECONDS)
        return path + " is dated " + std::to_string(-age) +
               " seconds in the future: remove it, or check the clock";
    if (age > LOGGER_FILE_MAX_AGE_SECONDS)
        return path + " is " + std::to_string(age / 60) + " minutes old: the logger is not running";
    return "";
}

// The first file whose owner is not the one most of the files share, or
// outputs::count when they all have one owner.
std::size_t odd_owner(const opened_file (&files)[outputs::count]) {
    std::size_t common = 0;
    long most = 0;
    for (std::size_t i = 0; i < outputs::count; ++i) {
        const long sharing = std::count_if(std::begin(files), std::end(files), [&](auto &f) {
            return f.info.st_uid == files[i].info.st_uid;
        });
        if (sharing > most) {
            most = sharing;
            common = i;
        }
    }
    for (std::size_t i = 0; i < outputs::count; ++i)
        if (files[i].info.st_uid != files[common].info.st_uid) return i;
    return outputs::count;
}

// The start of an opened file; what is wrong, or empty.
std::string read_content(const opened_file &file, std::string *content) {
    char buffer[LOGGER_FILE_MAX_BYTES];
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) return file.path + " cannot be read: " + std::strerror(errno);
    content->assign(buffer, static_cast<std::size_t>(n));
    return "";
}

// Without a measured average the gust and the direction of the window are
// the logger's start values, not measurements.
void drop_unmeasured_wind(logger_readings *r) {
    if (!r->wind_speed || *r->wind_speed == outputs::no_wind_samples ||
        *r->wind_speed == outputs::invalid_wind) {
        r->wind_speed.reset();
        r->wind_gust.reset();
        r->wind_direction.reset();
    }
    if (r->wind_gust && *r->wind_gust == outputs::invalid_wind) r->wind_gust.reset();
}

}  // namespace

std::string read_logger_files(const std::string &directory, std::time_t now,
                              logger_readings *readings) {
    *readings = {};
    opened_file files[outputs::count];
    for (std::size_t i = 0; i < outputs::count; ++i) {
        files[i].path = directory + "/" + outputs::names[i];
        if (std::string problem = open_logger_file(files[i], now); !problem.empty()) return problem;
    }
    if (const std::size_t odd = odd_owner(files); odd < outputs::count)
        return files[odd].path + " has another owner than the other files: remove it";
    for (std::size_t i = 0; i < outputs::count; ++i) {
        std::string content;
        if (std::string problem = read_content(files[i], &content); !problem.empty())
            return problem;
        parse_lines(content, file_keys[i], readings);
    }
    drop_unmeasured_wind(readings);
    return "";
}

}  // namespace ctl
