#include "emulator/weather.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>
#include <vector>

#include "rw2300/rw2300.h"

namespace emulator {

namespace {

namespace map = station_map;

constexpr double two_pi = 2.0 * std::numbers::pi;
constexpr int history_info_count = map::history_info + 18;
constexpr int history_info_latest = map::history_info + 16;
constexpr int history_info_time = map::history_info + 6;
constexpr int history_info_countdown = map::history_info + 3;
constexpr int max_history_number = 0xFFF;  // the 12-bit fields of the ring
constexpr double history_rain_step_mm = 0.518;

// Fields of the station memory, in its encodings.

void put_decimal(Station &s, int address, long value, int digits) {
    std::array<uint8_t, 8> n{};
    for (int i = 0; i < digits; ++i, value /= 10) n[i] = static_cast<uint8_t>(value % 10);
    s.set_nibbles(address, std::span(n.data(), static_cast<size_t>(digits)));
}

void put_binary(Station &s, int address, unsigned long value, int count) {
    std::array<uint8_t, 8> n{};
    for (int i = 0; i < count; ++i, value >>= 4) n[i] = static_cast<uint8_t>(value & 0xF);
    s.set_nibbles(address, std::span(n.data(), static_cast<size_t>(count)));
}

long get_decimal(const Station &s, int address, int digits) {
    long value = 0;
    std::vector<uint8_t> n = s.nibbles(address, digits);
    for (int i = digits - 1; i >= 0; --i) value = value * 10 + n[i];
    return value;
}

unsigned long get_binary(const Station &s, int address, int count) {
    unsigned long value = 0;
    std::vector<uint8_t> n = s.nibbles(address, count);
    for (int i = count - 1; i >= 0; --i) value = (value << 4) | n[i];
    return value;
}

// Minute, hour, day, month and year within the century, two digits each,
// units first: the ten nibbles the station copies from its clock.
void put_timestamp(Station &s, int address, const std::tm &t) {
    const int fields[] = {t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon + 1, t.tm_year % 100};
    std::array<uint8_t, TIMESTAMP_NIBBLES> n{};
    for (int i = 0; i < 5; ++i) {
        n[2 * i] = static_cast<uint8_t>(fields[i] % 10);
        n[2 * i + 1] = static_cast<uint8_t>(fields[i] / 10 % 10);
    }
    s.set_nibbles(address, n);
}

// The clock moved by `seconds` (negative: into the past).
std::tm clock_shifted(const std::tm &clock, double seconds) {
    std::tm t = clock;
    t.tm_sec += static_cast<int>(std::lround(seconds));
    std::time_t flat = timegm(&t);
    std::tm out{};
    gmtime_r(&flat, &out);
    return out;
}

// Temperature: hundredths of a degree above -30, four digits.
long temperature_code(double celsius) {
    return std::clamp(std::lround((celsius + 30.0) * 100.0), 0L, 9999L);
}

// Pressure: tenths of a hectopascal, five digits.
long pressure_code(double hpa) { return std::clamp(std::lround(hpa * 10.0), 0L, 99999L); }

// Wind extremes: 1/360 m/s in 16 bits.
unsigned long wind_extreme_code(int tenths) {
    return std::min<unsigned long>(static_cast<unsigned long>(tenths) * 36, 0xFFFF);
}

// The history record's pressure keeps four digits of tenths: 1000 hPa and
// above as (p - 1000) * 10 up to 1502.1, below as p * 10 from 502.2.
unsigned long history_pressure_code(double hpa) {
    long tenths = std::clamp(std::lround(hpa * 10.0), 5022L, 15021L);
    return static_cast<unsigned long>(tenths >= 10000 ? tenths - 10000 : tenths);
}

// The derived values the station shows, from degrees Celsius, percent and
// metres per second.
double dew_point(double t, int humidity) {
    double b = t > 0.0 ? 237.3 : 265.5;
    double g = 17.2694 * t / (b + t) + std::log(humidity / 100.0);
    return b * g / (17.2694 - g);
}

// Wind only ever cools: in warm air the formula would rise above the
// temperature, and the station shows the temperature itself.
double wind_chill(double t, double speed_ms) {
    double v = speed_ms * 3.6;
    if (v <= 4.8) return t;
    double vp = std::pow(v, 0.16);
    return std::min(t, 13.12 + 0.6215 * t - 11.37 * vp + 0.3965 * t * vp);
}

// One decimal extreme pair (minimum, maximum and their times): a value below
// the minimum or above the maximum takes its place, stamped with the clock.
void keep_decimal_extremes(Station &s, int min, int max, int time_min, int time_max, int digits,
                           long code, const std::tm &clock, bool reset) {
    if (reset || code < get_decimal(s, min, digits)) {
        put_decimal(s, min, code, digits);
        put_timestamp(s, time_min, clock);
    }
    if (reset || code > get_decimal(s, max, digits)) {
        put_decimal(s, max, code, digits);
        put_timestamp(s, time_max, clock);
    }
}

// The current value, and its extremes kept.
void write_temperature(Station &s, const map::temperature_layout &l, double celsius,
                       const std::tm &clock, bool reset) {
    long code = temperature_code(celsius);
    put_decimal(s, l.current, code, 4);
    keep_decimal_extremes(s, l.block, l.max, l.time_min, l.time_max, 4, code, clock, reset);
}

void write_humidity(Station &s, const map::humidity_layout &l, int humidity, const std::tm &clock,
                    bool reset) {
    put_decimal(s, l.current, humidity, 2);
    keep_decimal_extremes(s, l.min, l.max, l.time_min, l.time_max, 2, humidity, clock, reset);
}

// Absolute and relative pressure share the times of their extremes.
void keep_pressure_extremes(Station &s, long abs_code, long rel_code, const std::tm &clock,
                            bool reset) {
    bool lower = false, higher = false;
    const std::pair<int, long> mins[] = {{map::abs_pressure_min, abs_code},
                                         {map::rel_pressure_min, rel_code}};
    for (auto [address, code] : mins) {
        if (reset || code < get_decimal(s, address, 5)) {
            put_decimal(s, address, code, 5);
            lower = true;
        }
    }
    const std::pair<int, long> maxs[] = {{map::abs_pressure_max, abs_code},
                                         {map::rel_pressure_max, rel_code}};
    for (auto [address, code] : maxs) {
        if (reset || code > get_decimal(s, address, 5)) {
            put_decimal(s, address, code, 5);
            higher = true;
        }
    }
    if (lower) put_timestamp(s, map::pressure_time_min, clock);
    if (higher) put_timestamp(s, map::pressure_time_max, clock);
}

void keep_wind_extremes(Station &s, int tenths, const std::tm &clock, bool reset) {
    unsigned long code = wind_extreme_code(tenths);
    if (reset || code < get_binary(s, map::wind_block, 4)) {
        put_binary(s, map::wind_block, code, 4);
        put_timestamp(s, map::wind_time_min, clock);
    }
    if (reset || code > get_binary(s, map::wind_max, 4)) {
        put_binary(s, map::wind_max, code, 4);
        put_timestamp(s, map::wind_time_max, clock);
    }
}

// A process that wanders around 0 with deviation `sigma` and forgets its
// past over `tau` minutes; one step is one minute.
void wander(double &x, Noise &noise, double tau, double sigma) {
    x += -x / tau + sigma * std::sqrt(2.0 / tau) * noise.gaussian();
}

int minute_slot(long minute, int size) {
    return static_cast<int>(((minute % size) + size) % size);
}

}  // namespace

std::uint64_t Noise::next() {
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

double Noise::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double Noise::gaussian() {
    double u1 = 1.0 - uniform();
    double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(two_pi * u2);
}

WeatherModel::WeatherModel(std::uint64_t seed, int history_interval_minutes)
    : noise_(seed),
      interval_(std::clamp(history_interval_minutes, 1, max_history_number + 1)) {
    outdoor_mean_ = 6.0 + 10.0 * noise_.uniform();
    outdoor_swing_ = 4.0 + 4.0 * noise_.uniform();
    pressure_mean_ = 995.0 + 15.0 * noise_.uniform();
    pressure_hpa_ = pressure_mean_ + 4.0 * noise_.gaussian();
    wind_mean_ = 2.0 + 3.0 * noise_.uniform();
    prevailing_deg_ = 360.0 * noise_.uniform();
}

Weather WeatherModel::sample(std::time_t wall) {
    std::tm local{};
    localtime_r(&wall, &local);
    double hour = local.tm_hour + local.tm_min / 60.0 + local.tm_sec / 3600.0;

    Weather w;
    // Warmest in mid-afternoon outdoors, in the evening indoors.
    w.outdoor_c = outdoor_mean_ + outdoor_swing_ * std::cos(two_pi * (hour - 15.0) / 24.0) +
                  outdoor_drift_ - (raining_ ? 1.5 : 0.0);
    w.outdoor_c = std::clamp(w.outdoor_c, -29.9, 69.9);
    w.indoor_c = 21.0 + 0.4 * std::cos(two_pi * (hour - 19.0) / 24.0) + indoor_drift_;
    // Humidity falls as the air warms and rises in rain.
    double rh = 62.0 - 3.0 * (w.outdoor_c - outdoor_mean_) + humidity_drift_ + (raining_ ? 18 : 0);
    w.humidity_out = static_cast<int>(std::clamp(std::lround(rh), 20L, 99L));
    w.humidity_in = static_cast<int>(
        std::clamp(std::lround(44.0 + 0.15 * (w.humidity_out - 62) - 2.0 * indoor_drift_), 30L, 65L));

    // A gust around the mean wind, from around the prevailing direction.
    double gust = std::max(0.0, wind_mean_ * (1.0 + 0.35 * noise_.gaussian()));
    w.wind_tenths = static_cast<int>(std::clamp(std::lround(gust * 10.0), 0L, 400L));
    if (w.wind_tenths == 255 || w.wind_tenths == 511) ++w.wind_tenths;  // the invalid patterns
    double degrees = prevailing_deg_ + 12.0 * noise_.gaussian();
    w.direction = minute_slot(std::lround(degrees / 22.5), 16);

    w.abs_hpa = static_cast<double>(pressure_code(pressure_hpa_)) / 10.0;
    w.rel_hpa = w.abs_hpa + pressure_correction_hpa;

    // Derived from the values as the station shows them.
    double t = static_cast<double>(temperature_code(w.outdoor_c)) / 100.0 - 30.0;
    w.dewpoint_c = std::clamp(dew_point(t, w.humidity_out), -29.9, 69.9);
    w.windchill_c = std::clamp(wind_chill(t, w.wind_tenths / 10.0), -29.9, 69.9);

    // A change of 1.5 hPa or more over three hours sets the tendency.
    int change = pressure_past_[minute_slot(minute_, tendency_minutes)] -
                 pressure_past_[minute_slot(minute_ + 1, tendency_minutes)];
    w.tendency = change >= 15 ? 1 : change <= -15 ? 2 : 0;
    if (w.rel_hpa >= 1020.0 && w.tendency != 2)
        w.forecast = 2;
    else if (w.rel_hpa < 1005.0 || raining_ || (w.tendency == 2 && w.rel_hpa < 1012.0))
        w.forecast = 0;
    else
        w.forecast = 1;
    w.raining = raining_;
    w.rain_1h = now_.rain_1h;
    w.rain_24h = now_.rain_24h;
    return w;
}

void WeatherModel::write_readings(Station &station, const Weather &w, const std::tm &clock) {
    put_decimal(station, map::abs_pressure, pressure_code(w.abs_hpa), 5);
    put_decimal(station, map::rel_pressure, pressure_code(w.rel_hpa), 5);
    put_decimal(station, map::pressure_correction, pressure_code(1000.0 + pressure_correction_hpa), 5);
    station.set_nibble(map::outlook, static_cast<uint8_t>(w.forecast));
    station.set_nibble(map::outlook + 1, static_cast<uint8_t>(w.tendency));

    // Status 0 (valid), speed, direction, then the directions before it.
    std::array<uint8_t, 11> wind{0, 0,
                                 static_cast<uint8_t>(w.wind_tenths & 0xF),
                                 static_cast<uint8_t>((w.wind_tenths >> 4) & 0xF),
                                 static_cast<uint8_t>((w.wind_tenths >> 8) & 0xF),
                                 static_cast<uint8_t>(w.direction)};
    for (size_t i = 0; i < directions_past_.size(); ++i)
        wind[6 + i] = static_cast<uint8_t>(directions_past_[i]);
    station.set_nibbles(map::wind_current, wind);
    std::rotate(directions_past_.rbegin(), directions_past_.rbegin() + 1, directions_past_.rend());
    directions_past_[0] = w.direction;

    write_measured(station, w, clock, false);
}

// Temperatures and humidities with their extremes, and the extremes of
// pressure and wind; on a reset every extreme starts again at the current
// value.
void WeatherModel::write_measured(Station &station, const Weather &w, const std::tm &clock,
                                  bool reset) {
    write_temperature(station, map::temperature_indoor, w.indoor_c, clock, reset);
    write_temperature(station, map::temperature_outdoor, w.outdoor_c, clock, reset);
    write_temperature(station, map::dewpoint, w.dewpoint_c, clock, reset);
    write_temperature(station, map::windchill, w.windchill_c, clock, reset);
    write_humidity(station, map::humidity_indoor, w.humidity_in, clock, reset);
    write_humidity(station, map::humidity_outdoor, w.humidity_out, clock, reset);
    keep_pressure_extremes(station, pressure_code(w.abs_hpa), pressure_code(w.rel_hpa), clock,
                           reset);
    keep_wind_extremes(station, w.wind_tenths, clock, reset);
}

long WeatherModel::rain_since(long first_minute) const {
    long sum = 0;
    for (long m = first_minute; m <= minute_; ++m)
        sum += rain_minutes_[minute_slot(m, minutes_per_day)];
    return sum;
}

// The three counters: the total grows by what fell; the 1-hour and 24-hour
// sums are taken over the rain of their window.  A counter that no longer
// holds what was last written has been cleared by the host, and its sum
// starts afresh from this minute.
void WeatherModel::write_rain(Station &station, long fallen, const std::tm &clock, Weather &w) {
    if (written_1h_ >= 0 && get_decimal(station, map::rain_1h.current, 6) != written_1h_)
        hour_from_ = minute_ + 1;
    if (written_24h_ >= 0 && get_decimal(station, map::rain_24h.current, 6) != written_24h_)
        day_from_ = minute_ + 1;
    w.rain_1h = std::min(rain_since(std::max(minute_ - 59, hour_from_)), 999999L);
    w.rain_24h = std::min(rain_since(std::max(minute_ - (minutes_per_day - 1), day_from_)), 999999L);
    written_1h_ = w.rain_1h;
    written_24h_ = w.rain_24h;

    const std::pair<const map::rain_layout *, long> sums[] = {{&map::rain_1h, w.rain_1h},
                                                              {&map::rain_24h, w.rain_24h}};
    for (auto [layout, value] : sums) {
        put_decimal(station, layout->current, value, 6);
        if (value > get_decimal(station, layout->max, 6)) {
            put_decimal(station, layout->max, value, 6);
            put_timestamp(station, layout->time, clock);
        }
    }
    if (fallen > 0) {
        long total = get_decimal(station, map::rain_total.current, 6) + fallen;
        put_decimal(station, map::rain_total.current, total % 1000000, 6);
    }
}

// A record every interval: both temperatures in tenths above -30 packed as
// outdoor * 1000 + indoor, indoor humidity * 10000 + pressure, outdoor
// humidity, the rain total in steps of 0.518 mm, wind and direction.
void WeatherModel::tick_history(Station &station, const Weather &w, const std::tm &clock) {
    if (--countdown_ <= 0) {
        long count = static_cast<long>(get_binary(station, history_info_count, 2));
        long latest = static_cast<long>(get_binary(station, history_info_latest, 2));
        long slot = count == 0 ? 0 : (latest + 1) % map::history_ring_size;
        int address = map::history_records + map::history_record_nibbles * static_cast<int>(slot);

        unsigned long t_out = static_cast<unsigned long>(
            std::clamp(std::lround((w.outdoor_c + 30.0) * 10.0), 0L, 999L));
        unsigned long t_in = static_cast<unsigned long>(
            std::clamp(std::lround((w.indoor_c + 30.0) * 10.0), 0L, 999L));
        long total = get_decimal(station, map::rain_total.current, 6);
        unsigned long rain_steps =
            static_cast<unsigned long>(static_cast<double>(total) / (history_rain_step_mm * 100.0)) %
            (max_history_number + 1);

        put_binary(station, address, t_out * 1000 + t_in, 5);
        put_binary(station, address + 5,
                   static_cast<unsigned long>(w.humidity_in) * 10000 +
                       history_pressure_code(w.abs_hpa),
                   5);
        put_decimal(station, address + 10, w.humidity_out, 2);
        put_binary(station, address + 12, rain_steps, 3);
        put_binary(station, address + 15, static_cast<unsigned long>(w.wind_tenths), 3);
        station.set_nibble(address + 18, static_cast<uint8_t>(w.direction));

        put_timestamp(station, history_info_time, clock);
        put_binary(station, history_info_latest, static_cast<unsigned long>(slot), 2);
        put_binary(station, history_info_count,
                   static_cast<unsigned long>(std::min<long>(count + 1, map::history_ring_size)), 2);
        countdown_ = interval_;
    }
    put_binary(station, history_info_countdown, static_cast<unsigned long>(countdown_ - 1), 3);
}

// One minute of weather.
void WeatherModel::step(Station &station, std::time_t wall, const std::tm &clock) {
    wander(outdoor_drift_, noise_, 360.0, 1.5);
    wander(indoor_drift_, noise_, 240.0, 0.25);
    wander(humidity_drift_, noise_, 120.0, 4.0);
    // Pressure drifts smoothly: its rate of change wanders over hours and
    // the pressure itself is drawn back to its mean over days.
    wander(pressure_trend_, noise_, 360.0, 0.35);
    pressure_hpa_ += pressure_trend_ / 60.0 - (pressure_hpa_ - pressure_mean_) / (4.0 * 1440.0);
    double wind_offset = wind_mean_ - 3.0;
    wander(wind_offset, noise_, 120.0, 1.4);
    wind_mean_ = std::max(0.2, 3.0 + wind_offset);
    prevailing_deg_ = std::fmod(prevailing_deg_ + 4.0 * noise_.gaussian() + 360.0, 360.0);

    // Showers come about once a day and last most of an hour.
    if (raining_) {
        if (noise_.uniform() < 1.0 / 45.0) raining_ = false;
    } else if (noise_.uniform() < 1.0 / 1200.0) {
        raining_ = true;
        double u = noise_.uniform();
        rain_rate_mm_h_ = 0.6 + 6.0 * u * u;
    }
    long fallen = 0;
    if (raining_) {
        rain_fraction_ += rain_rate_mm_h_ * 100.0 / 60.0;
        fallen = static_cast<long>(rain_fraction_);
        rain_fraction_ -= static_cast<double>(fallen);
    }
    rain_minutes_[minute_slot(minute_, minutes_per_day)] = fallen;
    pressure_past_[minute_slot(minute_, tendency_minutes)] =
        static_cast<int>(pressure_code(pressure_hpa_));

    Weather w = sample(wall);
    write_readings(station, w, clock);
    write_rain(station, fallen, clock, w);
    tick_history(station, w, clock);
    now_ = w;
}

void WeatherModel::catch_up(Station &station, double seconds, std::time_t wall) {
    std::tm clock = station.clock_time();
    long target = static_cast<long>(std::floor(seconds / 60.0));
    while (minute_ < target) {
        ++minute_;
        double lag = seconds - static_cast<double>(minute_) * 60.0;
        step(station, wall - static_cast<std::time_t>(std::lround(lag)), clock_shifted(clock, -lag));
    }
}

void WeatherModel::start(Station &station, std::time_t wall, bool fresh) {
    std::tm clock = station.clock_time();
    if (!fresh) {
        // Carry on from memory: the ring's interval and countdown, and the
        // pressure where it stood.
        minute_ = 0;
        hour_from_ = day_from_ = minute_;
        interval_ = static_cast<int>(get_binary(station, map::history_info, 3)) + 1;
        countdown_ = std::clamp(static_cast<int>(get_binary(station, history_info_countdown, 3)) + 1,
                                1, interval_);
        double stored = static_cast<double>(get_decimal(station, map::abs_pressure, 5)) / 10.0;
        if (stored > 900.0 && stored < 1100.0) pressure_hpa_ = stored;
        pressure_past_.fill(static_cast<int>(pressure_code(pressure_hpa_)));
        update(station, 0.0, wall);
        return;
    }

    // A fresh station has been running for a while: play the weather of the
    // hours before through, so that the ring holds a seeded number of records.
    int records = 24 + static_cast<int>(noise_.next() % 25);
    long lead = static_cast<long>(records) * interval_;
    minute_ = -lead;
    hour_from_ = day_from_ = minute_;
    countdown_ = 1;
    pressure_past_.fill(static_cast<int>(pressure_code(pressure_hpa_)));
    std::tm first = clock_shifted(clock, -60.0 * static_cast<double>(lead));
    std::time_t first_wall = wall - static_cast<std::time_t>(lead * 60);

    put_binary(station, map::history_info, static_cast<unsigned long>(interval_ - 1), 3);
    put_binary(station, history_info_latest, 0, 2);
    put_binary(station, history_info_count, 0, 2);
    put_timestamp(station, history_info_time, first);

    // A total that has been counting for forty days.
    put_decimal(station, map::rain_total.current, 10000 + static_cast<long>(noise_.next() % 40000), 6);
    put_timestamp(station, map::rain_total.time, clock_shifted(first, -40.0 * 86400.0));
    for (const auto *layout : {&map::rain_1h, &map::rain_24h}) {
        put_decimal(station, layout->max, 0, 6);
        put_timestamp(station, layout->time, first);
    }

    Weather w = sample(first_wall);
    write_readings(station, w, first);
    write_measured(station, w, first, true);
    write_rain(station, 0, first, w);
    put_binary(station, history_info_countdown, static_cast<unsigned long>(countdown_ - 1), 3);
    now_ = w;
    catch_up(station, 0.0, wall);
}

void WeatherModel::update(Station &station, double seconds, std::time_t wall) {
    catch_up(station, seconds, wall);
    std::tm clock = station.clock_time();
    Weather w = sample(wall);
    write_readings(station, w, clock);
    write_rain(station, 0, clock, w);
    now_ = w;
}

}  // namespace emulator
