#include "emulator/weather.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "emulator/memory_writer.h"
#include "rw2300/rw2300.h"

namespace emulator {

namespace {

namespace map = station_map;

constexpr double two_pi = 2.0 * std::numbers::pi;
// The most minutes the bookkeeping's interval field holds.
constexpr int max_history_interval = 1 << (4 * map::history_interval.nibbles);

// The clock moved by `seconds` (negative: into the past).
std::tm clock_shifted(const std::tm &clock, double seconds) {
    std::tm t = clock;
    t.tm_sec += static_cast<int>(std::lround(seconds));
    std::time_t flat = timegm(&t);
    std::tm out{};
    gmtime_r(&flat, &out);
    return out;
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

// A process that wanders around 0 with deviation `sigma` and forgets its
// past over `tau` minutes; one step is one minute.
void wander(double &x, noise &noise, double tau, double sigma) {
    x += -x / tau + sigma * std::sqrt(2.0 / tau) * noise.gaussian();
}

int minute_slot(long minute, int size) { return static_cast<int>(((minute % size) + size) % size); }

}  // namespace

std::uint64_t noise::next() {
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

double noise::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double noise::gaussian() {
    double u1 = 1.0 - uniform();
    double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(two_pi * u2);
}

weather_model::weather_model(std::uint64_t seed, int history_interval_minutes)
    : noise_(seed), interval_(std::clamp(history_interval_minutes, 1, max_history_interval)) {
    outdoor_mean_ = 6.0 + 10.0 * noise_.uniform();
    outdoor_swing_ = 4.0 + 4.0 * noise_.uniform();
    pressure_mean_ = 995.0 + 15.0 * noise_.uniform();
    pressure_hpa_ = pressure_mean_ + 4.0 * noise_.gaussian();
    wind_mean_ = 2.0 + 3.0 * noise_.uniform();
    prevailing_deg_ = 360.0 * noise_.uniform();
}

weather_state weather_model::sample(std::time_t wall) {
    std::tm local{};
    localtime_r(&wall, &local);
    double hour = local.tm_hour + local.tm_min / 60.0 + local.tm_sec / 3600.0;

    weather_state w;
    // Warmest in mid-afternoon outdoors, in the evening indoors.
    w.outdoor_c = outdoor_mean_ + outdoor_swing_ * std::cos(two_pi * (hour - 15.0) / 24.0) +
                  outdoor_drift_ - (raining_ ? 1.5 : 0.0);
    w.outdoor_c = std::clamp(w.outdoor_c, -29.9, 69.9);
    w.indoor_c = 21.0 + 0.4 * std::cos(two_pi * (hour - 19.0) / 24.0) + indoor_drift_;
    // Humidity falls as the air warms and rises in rain.
    double rh = 62.0 - 3.0 * (w.outdoor_c - outdoor_mean_) + humidity_drift_ + (raining_ ? 18 : 0);
    w.humidity_out = static_cast<int>(std::clamp(std::lround(rh), 20L, 99L));
    w.humidity_in = static_cast<int>(std::clamp(
        std::lround(44.0 + 0.15 * (w.humidity_out - 62) - 2.0 * indoor_drift_), 30L, 65L));

    // A gust around the mean wind, from around the prevailing direction.
    double gust = std::max(0.0, wind_mean_ * (1.0 + 0.35 * noise_.gaussian()));
    w.wind_tenths = static_cast<int>(std::clamp(std::lround(gust * 10.0), 0L, 400L));
    if (w.wind_tenths == 255 || w.wind_tenths == 511) ++w.wind_tenths;  // the invalid patterns
    double degrees = prevailing_deg_ + 12.0 * noise_.gaussian();
    w.direction =
        minute_slot(std::lround(degrees / map::direction_step_degrees), map::direction_count);

    w.abs_hpa = static_cast<double>(pressure_code(pressure_hpa_)) / 10.0;
    w.rel_hpa = w.abs_hpa + PRESSURE_CORRECTION_HPA;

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

// The current readings with the directions before them, then every extreme
// they pass.
void weather_model::write_readings(station &station, const weather_state &w, const std::tm &clock) {
    write_current(station, w, directions_past_);
    std::rotate(directions_past_.rbegin(), directions_past_.rbegin() + 1, directions_past_.rend());
    directions_past_[0] = w.direction;
    write_extremes(station, w, clock, false);
}

long weather_model::rain_since(long first_minute) const {
    long sum = 0;
    for (long m = first_minute; m <= minute_; ++m)
        sum += rain_minutes_[minute_slot(m, minutes_per_day)];
    return sum;
}

// The three counters: the total grows by what fell; the 1-hour and 24-hour
// sums are taken over the rain of their window.  A counter that no longer
// holds what was last written has been cleared by the host, and its sum
// starts afresh from this minute.
void weather_model::count_rain(station &station, long fallen, const std::tm &clock,
                               weather_state &w) {
    if (written_1h_ >= 0 && rain_counter(station, map::rain_1h) != written_1h_)
        hour_from_ = minute_ + 1;
    if (written_24h_ >= 0 && rain_counter(station, map::rain_24h) != written_24h_)
        day_from_ = minute_ + 1;
    w.rain_1h = std::min(rain_since(std::max(minute_ - 59, hour_from_)), RAIN_COUNTER_LIMIT);
    w.rain_24h = std::min(rain_since(std::max(minute_ - (minutes_per_day - 1), day_from_)),
                          RAIN_COUNTER_LIMIT);
    written_1h_ = w.rain_1h;
    written_24h_ = w.rain_24h;
    write_rain(station, w, fallen, clock);
}

// A record every interval, counted down a minute at a time.
void weather_model::tick_history(station &station, const weather_state &w, const std::tm &clock) {
    if (--countdown_ <= 0) {
        write_history_record(station, w, clock);
        countdown_ = interval_;
    }
    write_history_countdown(station, countdown_);
}

// One minute of weather.
void weather_model::step(station &station, std::time_t wall, const std::tm &clock) {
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

    weather_state w = sample(wall);
    write_readings(station, w, clock);
    count_rain(station, fallen, clock, w);
    tick_history(station, w, clock);
    now_ = w;
}

void weather_model::catch_up(station &station, double seconds, std::time_t wall) {
    std::tm clock = station.clock_time();
    long target = static_cast<long>(std::floor(seconds / 60.0));
    while (minute_ < target) {
        ++minute_;
        double lag = seconds - static_cast<double>(minute_) * 60.0;
        step(station, wall - static_cast<std::time_t>(std::lround(lag)),
             clock_shifted(clock, -lag));
    }
}

void weather_model::start(station &station, std::time_t wall, bool fresh) {
    std::tm clock = station.clock_time();
    if (!fresh) {
        // Carry on from memory: the ring's interval and countdown, and the
        // pressure where it stood.
        minute_ = 0;
        hour_from_ = day_from_ = minute_;
        interval_ = stored_history_interval(station);
        countdown_ = std::clamp(stored_history_countdown(station), 1, interval_);
        double stored = stored_abs_pressure(station);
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

    start_history(station, interval_, first);
    // A total that has been counting for forty days.
    long total = 10000 + static_cast<long>(noise_.next() % 40000);
    start_rain(station, total, clock_shifted(first, -40.0 * 86400.0), first);

    weather_state w = sample(first_wall);
    write_readings(station, w, first);
    write_extremes(station, w, first, true);
    count_rain(station, 0, first, w);
    write_history_countdown(station, countdown_);
    now_ = w;
    catch_up(station, 0.0, wall);
}

void weather_model::update(station &station, double seconds, std::time_t wall) {
    catch_up(station, seconds, wall);
    std::tm clock = station.clock_time();
    weather_state w = sample(wall);
    write_readings(station, w, clock);
    count_rain(station, 0, clock, w);
    now_ = w;
}

}  // namespace emulator
