// The five files the logger rewrites every minute and nimbulog-ctl upload
// reads back: the one table of their directory setting, names, keys,
// decimals and the marks for a wind that was not measured, shared by the
// writer and every reader.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "rw2300/rw2300.h"

namespace output_files {

// The configuration setting that names their directory, and its default.
inline constexpr std::string_view directory_setting = "OUTPUT_DIRECTORY";
inline constexpr const char *default_directory = "/tmp";

// The files, in the order the logger writes them and an upload checks them.
enum file_index : std::size_t { indoor, outdoor, rain, wind, upload };
inline constexpr std::array<const char *, 5> names{"indoor.dat", "outdoor.dat", "rain.dat",
                                                   "wind.dat", "upload.dat"};
inline constexpr std::size_t count = names.size();

// One value: the key before its "=" and the decimals it is written with.
struct value_fact {
    std::string_view key;
    int decimals;
};

// indoor.dat
inline constexpr value_fact indoor_temperature{"Belso_homerseklet", 1};
inline constexpr value_fact indoor_humidity{"Belso_paratartalom", 0};
inline constexpr value_fact absolute_pressure{"Abszolut_legnyomas", 4};
inline constexpr value_fact relative_pressure{"Relativ_legnyomas", 4};
// outdoor.dat
inline constexpr value_fact outdoor_temperature{"Kulso_homerseklet", 1};
inline constexpr value_fact outdoor_humidity{"Relativ_paratartalom", 0};
// rain.dat
inline constexpr value_fact rain_1h{"Csapadek_1h", 2};
inline constexpr value_fact rain_24h{"Csapadek_24h", 2};
inline constexpr value_fact rain_total{"Csapadek_total", 2};
// wind.dat; the vector line holds two values, "x,y"
inline constexpr value_fact wind_average{"Atlagos_szelero", 0};
inline constexpr value_fact wind_gust{"Max_szellokes", 0};
inline constexpr value_fact wind_direction{"Atlagos_szelirany", 0};
inline constexpr value_fact wind_samples{"Meresek_szama", 0};
inline constexpr value_fact wind_vector{"Xv,Yv", 1};

// upload.dat: one query fragment "&KEY=value..." with no line end, each
// value at single precision.
inline constexpr value_fact upload_indoor_temperature{"inhom", 1};
inline constexpr value_fact upload_indoor_humidity{"inrh", 0};
inline constexpr value_fact upload_relative_pressure{"p", 1};
inline constexpr value_fact upload_absolute_pressure{"ap", 1};
inline constexpr value_fact upload_outdoor_temperature{"hom", 1};
inline constexpr value_fact upload_outdoor_humidity{"rh", 0};
inline constexpr value_fact upload_wind_speed{"szelero", 1};  // the latest sample's
inline constexpr value_fact upload_wind_direction{"szelirany", 0};
inline constexpr value_fact upload_rain_1h{"csap1h", 1};
inline constexpr value_fact upload_rain_24h{"csap", 1};
inline constexpr value_fact upload_rain_total{"csaptotal", 1};
inline constexpr value_fact upload_wind_gust{"szellokes", 1};

// The average speed of a window without samples (no sample has this speed),
// and the speed of a sample the station could not measure.
inline constexpr double no_wind_samples = -5.0;
inline constexpr double invalid_wind = INVALID_WIND;

}  // namespace output_files
