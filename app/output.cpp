// The five output files: formatted into a fixed buffer, then each put in
// place atomically, so a reader finds either the previous cycle's file or
// this one's, never a half-written one.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "app/logger.h"
#include "rw2300/output_files.h"

namespace {

// Longest fixed-point text of a double with at most four decimals: sign,
// 309 integer digits, point, decimals.
constexpr std::size_t max_number_chars = 1 + 309 + 1 + 4;
constexpr std::size_t max_values_per_file = 12;
constexpr std::size_t max_text_per_file = 256;  // keys, separators and line ends
constexpr std::size_t output_buffer_size = 4096;
static_assert(max_values_per_file * max_number_chars + max_text_per_file <= output_buffer_size,
              "every file fits its buffer whatever the values");

// Readable by everyone, writable by the logger's user only, whatever the
// umask leaves open: nimbulog-ctl refuses a file that others could write.
constexpr mode_t output_file_mode = 0644;

struct text_buffer {
    char bytes[output_buffer_size];
    std::size_t length = 0;
    bool overflow = false;
};

void put(text_buffer &out, std::string_view text) {
    if (text.size() > output_buffer_size - out.length) {
        out.overflow = true;
        return;
    }
    std::memcpy(out.bytes + out.length, text.data(), text.size());
    out.length += text.size();
}

// Fixed-point with `precision` decimals, as "%.*f" prints it in the "C"
// locale: always a full stop, no grouping, whatever the process's locale.
void put_number(text_buffer &out, double value, int precision) {
    char *end = out.bytes + output_buffer_size;
    auto result =
        std::to_chars(out.bytes + out.length, end, value, std::chars_format::fixed, precision);
    if (result.ec != std::errc{}) {
        out.overflow = true;
        return;
    }
    out.length = static_cast<std::size_t>(result.ptr - out.bytes);
}

namespace files = output_files;

// "KEY=value" and a line end.
void put_line(text_buffer &out, const files::value_fact &fact, double value) {
    put(out, fact.key);
    put(out, "=");
    put_number(out, value, fact.decimals);
    put(out, "\n");
}

// "&KEY=value": the upload fragment shows each reading at single precision.
void put_field(text_buffer &out, const files::value_fact &fact, double value) {
    put(out, "&");
    put(out, fact.key);
    put(out, "=");
    put_number(out, static_cast<double>(static_cast<float>(value)), fact.decimals);
}

void format_indoor(text_buffer &out, const logger_state &s) {
    put_line(out, files::indoor_temperature, s.t_in);
    put_line(out, files::indoor_humidity, s.rh_in);
    put_line(out, files::absolute_pressure, s.a_p);
    put_line(out, files::relative_pressure, s.r_p);
}

void format_outdoor(text_buffer &out, const logger_state &s) {
    put_line(out, files::outdoor_temperature, s.t_out);
    put_line(out, files::outdoor_humidity, s.rh_out);
}

void format_rain(text_buffer &out, const logger_state &s) {
    put_line(out, files::rain_1h, s.r_1h);
    put_line(out, files::rain_24h, s.r_24h);
    put_line(out, files::rain_total, s.r_total);
}

void format_wind(text_buffer &out, const logger_state &s) {
    put_line(out, files::wind_average, s.avg_wind);
    put_line(out, files::wind_gust, s.max_wind);
    put_line(out, files::wind_direction, s.w_dir);
    put_line(out, files::wind_samples, s.all_wind);
    // The vector of the latest sample, also when it was a dropped repeat.
    put(out, files::wind_vector.key);
    put(out, "=");
    put_number(out, s.wind_x, files::wind_vector.decimals);
    put(out, ",");
    put_number(out, s.wind_y, files::wind_vector.decimals);
    put(out, "\n");
}

// One query fragment with no line end after it.
void format_upload(text_buffer &out, const logger_state &s) {
    put_field(out, files::upload_indoor_temperature, s.t_in);
    put_field(out, files::upload_indoor_humidity, s.rh_in);
    put_field(out, files::upload_relative_pressure, s.r_p);
    put_field(out, files::upload_absolute_pressure, s.a_p);
    put_field(out, files::upload_outdoor_temperature, s.t_out);
    put_field(out, files::upload_outdoor_humidity, s.rh_out);
    put_field(out, files::upload_wind_speed, s.wind);  // the latest sample, not the average
    put_field(out, files::upload_wind_direction, s.w_dir);
    put_field(out, files::upload_rain_1h, s.r_1h);
    put_field(out, files::upload_rain_24h, s.r_24h);
    put_field(out, files::upload_rain_total, s.r_total);
    put_field(out, files::upload_wind_gust, s.max_wind);
}

// The formatter of each file, in the table's order.
using formatter = void (*)(text_buffer &, const logger_state &);
constexpr std::array<formatter, files::count> formatters{
    format_indoor, format_outdoor, format_rain, format_wind, format_upload,
};
static_assert(files::indoor == 0 && files::outdoor == 1 && files::rain == 2 && files::wind == 3 &&
                  files::upload == 4,
              "formatters follow the files' order");

constexpr std::size_t output_file_count = files::count;

bool write_all(int fd, const char *data, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ENOSPC;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Why a file could not be replaced: the step that failed, the path it
// failed on (none for the rename onto the file itself) and the system's
// error.
struct failure {
    const char *step;
    const char *path;
    int error;
};

constexpr failure no_failure{nullptr, nullptr, 0};

// The temporary file has one fixed name per output file, so one left by a
// kill between write and rename is removed by the next cycle, also after a
// restart.  Removing it never follows a link, and the exclusive creation
// never opens what somebody else put there in between.
failure create_temporary(const char *temporary, int *fd) {
    if (unlink(temporary) != 0 && errno != ENOENT) return {"remove", temporary, errno};
    *fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, output_file_mode);
    if (*fd < 0) return {"create", temporary, errno};
    return no_failure;
}

// Writes the content to the temporary file and renames it over `target`,
// which replaces whatever was there (a link included) without touching it.
// On any failure the temporary file is removed and `target` keeps its old
// content.
failure replace_file(const char *target, const char *temporary, const text_buffer &content) {
    int fd = -1;
    if (failure f = create_temporary(temporary, &fd); f.step != nullptr) return f;
    failure f = no_failure;
    if (!write_all(fd, content.bytes, content.length)) f = {"write", temporary, errno};
    if (close(fd) != 0 && f.step == nullptr) f = {"write", temporary, errno};
    if (f.step == nullptr && rename(temporary, target) != 0) f = {"rename", nullptr, errno};
    if (f.step != nullptr) unlink(temporary);
    return f;
}

// One line on standard error when a file's failure starts and one when it
// ends.
void report(std::array<bool, output_file_count> &failing, std::size_t index, const char *target,
            const failure &f) {
    const bool failed = f.step != nullptr;
    if (failed == failing[index]) return;
    failing[index] = failed;
    if (failed)
        std::fprintf(stderr, "nimbulog: cannot replace %s (%s%s%s): %s\n", target, f.step,
                     f.path ? " " : "", f.path ? f.path : "", std::strerror(f.error));
    else
        std::fprintf(stderr, "nimbulog: %s is replaced again\n", target);
}

// The paths of one output file in `directory`; false when they do not fit.
bool output_paths(const char *directory, const char *name, char (&target)[PATH_MAX],
                  char (&temporary)[PATH_MAX]) {
    int n = snprintf(target, sizeof target, "%s/%s", directory, name);
    int m = snprintf(temporary, sizeof temporary, "%s/.%s.tmp", directory, name);
    return n >= 0 && static_cast<std::size_t>(n) < sizeof target && m >= 0 &&
           static_cast<std::size_t>(m) < sizeof temporary;
}

}  // namespace

void write_outputs(logger_state &s, const char *directory) {
    for (std::size_t i = 0; i < output_file_count; ++i) {
        const char *name = files::names[i];
        text_buffer content;
        formatters[i](content, s);
        char target[PATH_MAX], temporary[PATH_MAX];
        if (content.overflow) continue;
        if (!output_paths(directory, name, target, temporary)) {
            report(s.failing_outputs, i, directory, {"name", name, ENAMETOOLONG});
            continue;
        }
        report(s.failing_outputs, i, target, replace_file(target, temporary, content));
    }
}
