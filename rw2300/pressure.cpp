// Pressure in hectopascals with one decimal, its recorded extremes, and the
// station's outlook words.
#include <array>
#include <cstring>
#include <span>
#include <string_view>

#include "rw2300/nibble.h"
#include "rw2300/rw2300.h"
#include "rw2300/transaction_internal.h"
#include "rw2300/units.h"

namespace {

// The correction is held with this offset so that it is never negative.
constexpr double correction_offset = 1000.0;

// Five nibbles from k: tenths, units, tens, hundreds, thousands.
double decode_pressure(std::span<const unsigned char> block, int k) {
    double value = nibble::decimal(block, k + 1, 4);
    value += nibble::at(block, k) / 10.0;
    return value;
}

double read_current(station_fd ws, int address) {
    std::array<unsigned char, station_map::pressure_current_bytes> block{};
    read_block(ws, address, static_cast<int>(block.size()), block.data());
    return decode_pressure(block, 0);
}

// The extremes come in two reads: the values from the block of the one kind
// of pressure, then the times, which both kinds share.  The values are
// stored before the second read starts.
void read_extremes(station_fd ws, int min_address, int max_address, double pressure_conv_factor,
                   double *pres_min, double *pres_max, station_timestamp *time_min,
                   station_timestamp *time_max) {
    std::array<unsigned char, station_map::pressure_block_bytes> values{};
    read_block(ws, min_address, static_cast<int>(values.size()), values.data());
    *pres_min = units::pressure(decode_pressure(values, 0), pressure_conv_factor);
    *pres_max =
        units::pressure(decode_pressure(values, max_address - min_address), pressure_conv_factor);

    std::array<unsigned char, station_map::pressure_times_bytes> times{};
    read_block(ws, station_map::pressure_time_min, static_cast<int>(times.size()), times.data());
    *time_min = nibble::timestamp(times, 0);
    *time_max =
        nibble::timestamp(times, station_map::pressure_time_max - station_map::pressure_time_min);
}

// Tendency words at the tendency code, forecast words at 3 + the forecast
// code.
constexpr std::array<std::string_view, 6> outlook_words{"Steady", "Rising", "Falling",
                                                        "Rainy",  "Cloudy", "Sunny"};
constexpr int outlook_codes = 3;  // codes 0 to 2 of each kind
constexpr int tendency_words = 0;
constexpr int forecast_words = 3;
constexpr std::string_view unknown_word = "Unknown";

// Nibble offsets in the outlook byte.
constexpr int forecast_at = 0;
constexpr int tendency_at = 1;

constexpr bool words_fit() {
    for (std::string_view word : outlook_words)
        if (word.size() >= OUTLOOK_WORD_SIZE) return false;
    return unknown_word.size() < OUTLOOK_WORD_SIZE;
}
static_assert(words_fit(), "every word and its terminator fit the caller's buffer");

// The word of `code` among the codes of its kind; a code the station does not
// define gives "Unknown" rather than a word of the other kind.
std::string_view outlook_word(int code, int first_word) {
    if (code < 0 || code >= outlook_codes) return unknown_word;
    return outlook_words[static_cast<size_t>(first_word + code)];
}

void copy_word(std::string_view word, char *out) {
    std::memcpy(out, word.data(), word.size());
    out[word.size()] = '\0';
}

}  // namespace

double abs_pressure(station_fd ws, double pressure_conv_factor) {
    return units::pressure(read_current(ws, station_map::abs_pressure), pressure_conv_factor);
}

double rel_pressure(station_fd ws, double pressure_conv_factor) {
    return units::pressure(read_current(ws, station_map::rel_pressure), pressure_conv_factor);
}

double pressure_correction(station_fd ws, double pressure_conv_factor) {
    return units::pressure(read_current(ws, station_map::pressure_correction) - correction_offset,
                           pressure_conv_factor);
}

void abs_pressure_minmax(station_fd ws, double pressure_conv_factor, double *pres_min,
                         double *pres_max, station_timestamp *time_min,
                         station_timestamp *time_max) {
    read_extremes(ws, station_map::abs_pressure_min, station_map::abs_pressure_max,
                  pressure_conv_factor, pres_min, pres_max, time_min, time_max);
}

void rel_pressure_minmax(station_fd ws, double pressure_conv_factor, double *pres_min,
                         double *pres_max, station_timestamp *time_min,
                         station_timestamp *time_max) {
    read_extremes(ws, station_map::rel_pressure_min, station_map::rel_pressure_max,
                  pressure_conv_factor, pres_min, pres_max, time_min, time_max);
}

void tendency_forecast(station_fd ws, char *tendency, char *forecast) {
    std::array<unsigned char, 1> block{};
    read_block(ws, station_map::outlook, static_cast<int>(block.size()), block.data());
    copy_word(outlook_word(nibble::at(block, tendency_at), tendency_words), tendency);
    copy_word(outlook_word(nibble::at(block, forecast_at), forecast_words), forecast);
}
