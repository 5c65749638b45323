// The emulator's memory writer: the weather's values put into the station's
// nibble memory in the station's own encodings, at the addresses of the
// library's memory map, with the recorded extremes, the rain counters and the
// history ring kept as the station keeps them.  What the weather does lives
// in weather.h; this is only how the station stores it.
#pragma once

#include <ctime>
#include <span>

#include "emulator/station.h"
#include "emulator/weather.h"
#include "rw2300/rw2300.h"

namespace emulator {

// The most a rain counter holds: six digits of hundredths of a millimetre.
inline constexpr long RAIN_COUNTER_LIMIT = 999999;

// Temperature as the station holds it: hundredths of a degree above -30,
// four digits.
long temperature_code(double celsius);
// Pressure as the station holds it: tenths of a hectopascal, five digits.
long pressure_code(double hpa);

// The current readings: both pressures and the correction, the outlook, and
// the wind block (valid status, speed and direction, then the directions
// before it, the most recent first).
void write_current(station &station, const weather_state &w,
                   std::span<const int> directions_before);
// Temperatures and humidities with their extremes, and the extremes of
// pressure and wind: a value past an extreme takes its place, stamped with
// `clock`; on a reset every extreme starts again at the current value.
void write_extremes(station &station, const weather_state &w, const std::tm &clock, bool reset);

// The 1-hour or 24-hour sum or the total as it stands in memory, in
// hundredths of a millimetre.
long rain_counter(const station &station, const station_map::rain_layout &counter);
// The 1-hour and 24-hour sums of `w` (at most RAIN_COUNTER_LIMIT), each with
// its maximum kept, and the total grown by `fallen` hundredths of a
// millimetre, starting again from 0 past the limit.
void write_rain(station &station, const weather_state &w, long fallen, const std::tm &clock);
// A rain total of `total` hundredths, last reset at `total_reset`, and
// maxima of the 1-hour and 24-hour sums cleared at `maxima_time`.
void start_rain(station &station, long total, const std::tm &total_reset,
                const std::tm &maxima_time);

// An empty history ring recording every `interval` minutes, its last
// record time set to `clock`.
void start_history(station &station, int interval, const std::tm &clock);
// The record of `w` in the slot after the latest (slot 0 in an empty ring),
// with the bookkeeping moved on: latest slot, time and number of records.
void write_history_record(station &station, const weather_state &w, const std::tm &clock);
// Minutes to the next record, as the bookkeeping holds them.
void write_history_countdown(station &station, int minutes);
// The recording interval and the countdown the bookkeeping holds, in minutes.
int stored_history_interval(const station &station);
int stored_history_countdown(const station &station);
// The absolute pressure in memory, in hectopascals.
double stored_abs_pressure(const station &station);

}  // namespace emulator
