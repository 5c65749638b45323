// The readings the logger's checks refused in its latest cycle are left out
// of an upload: the output files keep the station's reading, the archive's
// qc table says which of them did not pass.
#include <cstring>
#include <string_view>

#include "archive/archive.h"
#include "ctl/upload.h"

namespace ctl {

namespace {

// The readings of the files that each archive column stands for; rain
// stands for the rain figures too.
struct refused_reading {
    std::string_view column;
    maybe logger_readings::*first;
    maybe logger_readings::*second;
};

constexpr refused_reading refusable[] = {
    {"inTemp", &logger_readings::temperature_indoor, nullptr},
    {"inHumidity", &logger_readings::humidity_indoor, nullptr},
    {"barometer", &logger_readings::pressure_relative, nullptr},
    {"outTemp", &logger_readings::temperature_outdoor, nullptr},
    {"outHumidity", &logger_readings::humidity_outdoor, nullptr},
    {"windSpeed", &logger_readings::wind_speed, nullptr},
    {"windGust", &logger_readings::wind_gust, nullptr},
    {"rain", &logger_readings::rain_1h, &logger_readings::rain_24h},
};

}  // namespace

void leave_out_refused(const config_record &config, std::time_t now, logger_readings *readings) {
    const char *name = config.archive_database;
    if (name[0] == '\0' || std::strcmp(name, archive::DISABLED) == 0) return;
    try {
        archive::reader r(name);
        const std::optional<archive::row> newest = r.newest();
        if (!newest || now - newest->date_time > LOGGER_FILE_MAX_AGE_SECONDS) return;
        for (const archive::rejection &q : r.rejections(newest->date_time, newest->date_time))
            for (const refused_reading &f : refusable)
                if (f.column == q.quantity) {
                    (readings->*f.first).reset();
                    if (f.second) (readings->*f.second).reset();
                }
    } catch (const archive::error &) {
        // No archive to ask: the files' readings go as they are.
    }
}

}  // namespace ctl
