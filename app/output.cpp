// The five output files: formatted into a fixed buffer, then each put in
// place atomically, so a reader finds either the previous cycle's file or
// this one's, never a half-written one.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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

// Tries this many temporary names before giving a file up for the cycle.
constexpr int temporary_name_attempts = 16;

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

// Numbers the temporary names of this process.
unsigned temporary_serial = 0;

bool write_all(int fd, const char *data, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Creates a new, hidden file beside `name` under a name nobody else holds.
// Exclusive creation never follows a link or opens an existing file.
int create_temporary(char (&path)[PATH_MAX], const char *directory, const char *name) {
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        int n = snprintf(path, sizeof path, "%s/.%s.%ld.%u", directory, name,
                         static_cast<long>(getpid()), temporary_serial++);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return -1;
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes the content to a temporary file and renames it over `name`, which
// replaces whatever was there (a link included) without touching it.  On any
// failure the temporary file is removed and `name` keeps its old content.
void replace_file(const char *directory, const char *name, const text_buffer &content) {
    char target[PATH_MAX];
    int n = snprintf(target, sizeof target, "%s/%s", directory, name);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) return;
    char temporary[PATH_MAX];
    int fd = create_temporary(temporary, directory, name);
    if (fd < 0) return;
    bool written = write_all(fd, content.bytes, content.length);
    if (close(fd) != 0) written = false;
    if (!written || rename(temporary, target) != 0) unlink(temporary);
}

}  // namespace

void write_outputs(const char *directory) {
    for (const output_file &file : output_files) {
        text_buffer content;
        file.format(content);
        if (!content.overflow) replace_file(directory, file.name, content);
    }
}
