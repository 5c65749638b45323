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
    auto result = std::to_chars(out.bytes + out.length, end, value, std::chars_format::fixed,
                                precision);
    if (result.ec != std::errc{}) {
        out.overflow = true;
        return;
    }
    out.length = static_cast<std::size_t>(result.ptr - out.bytes);
}

void put_line(text_buffer &out, std::string_view key, double value, int precision) {
    put(out, key);
    put_number(out, value, precision);
    put(out, "\n");
}

// The upload fragment shows each reading at single precision.
void put_field(text_buffer &out, std::string_view name, double value, int precision) {
    put(out, name);
    put_number(out, static_cast<double>(static_cast<float>(value)), precision);
}

void format_indoor(text_buffer &out) {
    put_line(out, "Belso_homerseklet=", t_in, 1);
    put_line(out, "Belso_paratartalom=", rh_in, 0);
    put_line(out, "Abszolut_legnyomas=", a_p, 4);
    put_line(out, "Relativ_legnyomas=", r_p, 4);
}

void format_outdoor(text_buffer &out) {
    put_line(out, "Kulso_homerseklet=", t_out, 1);
    put_line(out, "Relativ_paratartalom=", rh_out, 0);
}

void format_rain(text_buffer &out) {
    put_line(out, "Csapadek_1h=", r_1h, 2);
    put_line(out, "Csapadek_24h=", r_24h, 2);
    put_line(out, "Csapadek_total=", r_total, 2);
}

void format_wind(text_buffer &out) {
    put_line(out, "Atlagos_szelero=", avg_wind, 0);
    put_line(out, "Max_szellokes=", max_wind, 0);
    put_line(out, "Atlagos_szelirany=", w_dir, 0);
    put_line(out, "Meresek_szama=", all_wind, 0);
    // The vector of the latest sample, also when it was a dropped repeat.
    put(out, "Xv,Yv=");
    put_number(out, wind_x, 1);
    put(out, ",");
    put_number(out, wind_y, 1);
    put(out, "\n");
}

// One query fragment with no line end after it.
void format_upload(text_buffer &out) {
    put_field(out, "&inhom=", t_in, 1);
    put_field(out, "&inrh=", rh_in, 0);
    put_field(out, "&p=", r_p, 1);
    put_field(out, "&ap=", a_p, 1);
    put_field(out, "&hom=", t_out, 1);
    put_field(out, "&rh=", rh_out, 0);
    put_field(out, "&szelero=", wind, 1);  // the latest sample, not the average
    put_field(out, "&szelirany=", w_dir, 0);
    put_field(out, "&csap1h=", r_1h, 1);
    put_field(out, "&csap=", r_24h, 1);
    put_field(out, "&csaptotal=", r_total, 1);
    put_field(out, "&szellokes=", max_wind, 1);
}

struct output_file {
    const char *name;
    void (*format)(text_buffer &);
};

constexpr std::array<output_file, 5> output_files{{
    {"indoor.dat", format_indoor},
    {"outdoor.dat", format_outdoor},
    {"rain.dat", format_rain},
    {"wind.dat", format_wind},
    {"upload.dat", format_upload},
}};

constexpr std::size_t output_file_count = output_files.size();

// Whether each file could not be replaced in the last cycle: a failure is
// reported when it starts and when it ends, not every minute.
std::array<bool, output_file_count> failing{};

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
void report(std::size_t index, const char *target, const failure &f) {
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

void write_outputs(const char *directory) {
    for (std::size_t i = 0; i < output_file_count; ++i) {
        const output_file &file = output_files[i];
        text_buffer content;
        file.format(content);
        char target[PATH_MAX], temporary[PATH_MAX];
        if (content.overflow) continue;
        if (!output_paths(directory, file.name, target, temporary)) {
            report(i, directory, {"name", file.name, ENAMETOOLONG});
            continue;
        }
        report(i, target, replace_file(target, temporary, content));
    }
}
