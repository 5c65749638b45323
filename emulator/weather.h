// The emulator's weather: readings that move as weather does, played
// through minute by minute, with the recorded extremes, the rain counters,
// the outlook and the history ring kept up to date as they would be on a
// real station (memory_writer.h puts them into the station's memory).
// Everything follows from the seed, so a run can be repeated.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>

#include "emulator/station.h"

namespace emulator {

// Relative pressure is the absolute pressure plus this fixed correction; the
// station holds it at 0x5EC with an offset of +1000 hPa.
inline constexpr double PRESSURE_CORRECTION_HPA = 13.2;
inline constexpr int DEFAULT_HISTORY_INTERVAL_MINUTES = 15;

// The readings at one moment, in the station's own units.
struct weather_state {
    double indoor_c = 0;
    double outdoor_c = 0;
    int humidity_in = 0;
    int humidity_out = 0;
    int wind_tenths = 0;  // tenths of a metre per second
    int direction = 0;    // code 0 to 15, 0 north, 4 east
    double abs_hpa = 0;
    double rel_hpa = 0;
    double dewpoint_c = 0;
    double windchill_c = 0;
    long rain_1h = 0;   // hundredths of a millimetre
    long rain_24h = 0;  // hundredths of a millimetre
    bool raining = false;
    int tendency = 0;  // 0 steady, 1 rising, 2 falling
    int forecast = 0;  // 0 rainy, 1 cloudy, 2 sunny
};

// A simple small-random-number source that gives the same sequence for a
// seed on every platform.
class noise {
  public:
    explicit noise(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    double uniform();   // [0, 1)
    double gaussian();  // mean 0, deviation 1

  private:
    std::uint64_t state_;
};

class weather_model {
  public:
    explicit weather_model(std::uint64_t seed,
                           int history_interval_minutes = DEFAULT_HISTORY_INTERVAL_MINUTES);

    // Takes the station over at model time 0.  A fresh station gets the
    // weather of a seeded number of history intervals before it played
    // through: a full set of readings, the extremes of those hours, a rain
    // total with the time of its last reset, and that many history records.
    // Otherwise (a loaded memory image) the extremes, the rain total and the
    // history ring are carried on from memory.
    void start(station &station, std::time_t wall, bool fresh);

    // Moves the weather on to `seconds` of model time since start, with
    // `wall` the host time at that moment (it sets the time of day).  Every
    // whole minute of model time passed since the last call is played
    // through, history records included; then the current readings are
    // written, with a fresh gust of wind.  Times of extremes and of history
    // records come from the station clock.
    void update(station &station, double seconds, std::time_t wall);

    // The readings last written.
    const weather_state &current() const { return now_; }
    int history_interval() const { return interval_; }

  private:
    static constexpr int minutes_per_day = 1440;
    static constexpr int tendency_minutes = 180;

    void step(station &station, std::time_t wall, const std::tm &clock);
    weather_state sample(std::time_t wall);
    void write_readings(station &station, const weather_state &w, const std::tm &clock);
    void count_rain(station &station, long fallen, const std::tm &clock, weather_state &w);
    void tick_history(station &station, const weather_state &w, const std::tm &clock);
    void catch_up(station &station, double seconds, std::time_t wall);
    long rain_since(long first_minute) const;

    noise noise_;
    int interval_;
    long minute_ = 0;  // whole minutes of model time played through

    // Slow parts of the weather.
    double outdoor_mean_;
    double outdoor_swing_;
    double outdoor_drift_ = 0;
    double indoor_drift_ = 0;
    double humidity_drift_ = 0;
    double pressure_hpa_;
    double pressure_mean_;
    double pressure_trend_ = 0;  // hectopascals per hour
    double wind_mean_;
    double prevailing_deg_;
    bool raining_ = false;
    double rain_rate_mm_h_ = 0;
    double rain_fraction_ = 0;  // hundredths of a millimetre not yet counted

    // Rain per minute of the last day, and where the 1-hour and 24-hour sums
    // last started afresh (a counter reset from the host).
    std::array<long, minutes_per_day> rain_minutes_{};
    long hour_from_ = 0;
    long day_from_ = 0;
    long written_1h_ = -1;
    long written_24h_ = -1;

    std::array<int, tendency_minutes> pressure_past_{};  // tenths of a hectopascal
    std::array<int, 5> directions_past_{};
    int countdown_ = 1;  // minutes to the next history record
    weather_state now_;
};

}  // namespace emulator
