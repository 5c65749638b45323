// The table of networks: for each, where it is reached, its account, the
// fields it takes in its units, and how its answer is read.
#include <cstring>
#include <filesystem>

#include "ctl/upload.h"
#include "upload/upload.h"

namespace upload {

namespace {

// Reads a fixed-size character field up to its first NUL or its end, whichever comes first, so a
// field filled to the last byte with no terminator is still read within its bounds.
template <std::size_t N>
std::string text_of(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// The field is a template argument, not a run-time one, so each setting gets a plain function
// whose address fits the `value` and `endpoint` pointers of the table.
template <auto Field>
std::string setting_text(const config_record &config) {
    return text_of(config.*Field);
}

// The imperial fields that Weather Underground defined and PWSweather and
// WOW take alike.
constexpr field imperial_fields[] = {
    {"tempf", source::out_temp, unit::fahrenheit, 1},
    {"humidity", source::out_humidity, unit::same, 0},
    {"dewptf", source::dewpoint, unit::fahrenheit, 1},
    {"windspeedmph", source::wind_speed, unit::miles_per_hour, 1},
    {"windgustmph", source::wind_gust, unit::miles_per_hour, 1},
    {"winddir", source::wind_dir, unit::same, 0},
    {"rainin", source::rain_hour, unit::inches, 2},
    {"dailyrainin", source::rain_today, unit::inches, 2},
    {"baromin", source::barometer, unit::inches_of_mercury, 3},
    {"indoortempf", source::in_temp, unit::fahrenheit, 1},
    {"indoorhumidity", source::in_humidity, unit::same, 0},
};

// These go out in the archive's own units except the pressure: 1013.2 hPa is sent as 101320.
constexpr field windy_fields[] = {
    {"temp", source::out_temp, unit::same, 1},
    {"wind", source::wind_speed, unit::same, 1},
    {"gust", source::wind_gust, unit::same, 1},
    {"winddir", source::wind_dir, unit::same, 0},
    {"humidity", source::out_humidity, unit::same, 0},
    {"dewpoint", source::dewpoint, unit::same, 1},
    {"pressure", source::barometer, unit::pascals, 0},
    {"precip", source::rain_hour, unit::same, 1},
};

// The table keeps only a span over this array, so it must live as long as `networks` does. The
// last member is left out, so both parts are required.
constexpr credential wu_account[] = {
    {"ID", "WEATHER_UNDERGROUND_ID", setting_text<&config_record::weather_underground_id>, false},
    {"PASSWORD", "WEATHER_UNDERGROUND_PASSWORD",
     setting_text<&config_record::weather_underground_password>, true},
};
constexpr credential pws_account[] = {
    {"ID", "PWSWEATHER_ID", setting_text<&config_record::pwsweather_id>, false},
    {"PASSWORD", "PWSWEATHER_PASSWORD", setting_text<&config_record::pwsweather_password>, true},
};
constexpr credential wow_account[] = {
    {"siteid", "WOW_SITE_ID", setting_text<&config_record::wow_site_id>, false},
    {"siteAuthenticationKey", "WOW_AUTHENTICATION_KEY",
     setting_text<&config_record::wow_authentication_key>, true},
};
// Windy takes its key as the last step of the endpoint's path.
constexpr credential windy_account[] = {
    {nullptr, "WINDY_API_KEY", setting_text<&config_record::windy_api_key>, true},
    {"station", "WINDY_STATION", setting_text<&config_record::windy_station>, false, false},
};
// The null parameter puts nothing in a path here: request_for() returns for APRS before it reads
// the account. The entry is there for configured() and settings_problem().
constexpr credential cwop_account[] = {
    {nullptr, "CITIZEN_WEATHER_ID", setting_text<&config_record::citizen_weather_id>, false},
};

// Matched in any letter case and anywhere in the answer's first line. judge() looks for them
// before it checks for a 2xx status, so a 200 answer holding one is still a refusal.
constexpr const char *wu_refusals[] = {"INVALIDPASSWORDID", "unauthorized"};
// Not empty, whatever the name says: an answer with "unauthorized" in its first line counts as a
// refusal for these networks too.
constexpr const char *no_refusals[] = {"unauthorized"};

// Fills the `endpoint` pointer of a network without a URL. Both callers here test the transport
// before they call it.
std::string no_endpoint(const config_record &) { return ""; }

}  // namespace

// The members are set by position, so a new member in `network` must be added at the same place in
// each entry. The first text is also the key of the network's delivery record: change it and the
// network has no record, and starts again with the newest row.
const std::array<network, 5> networks{{
    {"wu", "Weather Underground", transport::http, "WEATHER_UNDERGROUND_URL",
     setting_text<&config_record::weather_underground_url>, wu_account, "action=updateraw",
     "dateutc", time_format::utc_date_time, imperial_fields, true, 0,
     "WEATHER_UNDERGROUND_BACKFILL_HOURS", &config_record::weather_underground_backfill_hours,
     "success", wu_refusals},
    {"pwsweather", "PWSweather", transport::http, "PWSWEATHER_URL",
     setting_text<&config_record::pwsweather_url>, pws_account, "", "dateutc",
     time_format::utc_date_time, imperial_fields, true, 0, "PWSWEATHER_BACKFILL_HOURS",
     &config_record::pwsweather_backfill_hours, nullptr, no_refusals},
    {"wow", "Met Office WOW", transport::http, "WOW_URL", setting_text<&config_record::wow_url>,
     wow_account, "", "dateutc", time_format::utc_date_time, imperial_fields, true, 0,
     "WOW_BACKFILL_HOURS", &config_record::wow_backfill_hours, nullptr, no_refusals},
    // Windy keeps a reading every five minutes at most.
    {"windy", "Windy", transport::http, "WINDY_URL", setting_text<&config_record::windy_url>,
     windy_account, "", "ts", time_format::unix_seconds, windy_fields, false, 5 * 60,
     "WINDY_BACKFILL_HOURS", &config_record::windy_backfill_hours, nullptr, no_refusals},
    // APRS-IS ignores a report's time: only the newest row, one every five
    // minutes at most.
    {"cwop",
     "CWOP",
     transport::aprs,
     "",
     no_endpoint,
     cwop_account,
     "",
     "",
     time_format::unix_seconds,
     {},
     false,
     5 * 60,
     nullptr,
     nullptr,
     nullptr,
     {}},
}};

// The match is exact, letter case included. The pointer leads into the constant table, so it stays
// valid and is not to be freed.
const network *find_network(const std::string &name) {
    for (const network &net : networks)
        if (name == net.name) return &net;
    return nullptr;
}

bool configured(const network &net, const config_record &config) {
    for (const credential &part : net.account) {
        if (!part.required) continue;
        const std::string value = part.value(config);
        if (value.empty()) return false;
        // A placeholder counts only under its own setting's name; the same text in another setting
        // is taken as a real value.
        for (const ctl::placeholder_identity &identity : ctl::PLACEHOLDER_IDENTITIES)
            if (std::strcmp(identity.key, part.setting) == 0 && value == identity.placeholder)
                return false;
    }
    return true;
}

// Sorts the required parts into those set and those not. Only a mix is a problem, since an account
// with nothing set is simply a network not in use.
std::string settings_problem(const network &net, const config_record &config) {
    std::string set, unset;
    const auto add = [](std::string &list, const char *key) {
        list += (list.empty() ? "" : ", ") + std::string(key);
    };
    for (const credential &part : net.account)
        if (part.required) add(part.value(config).empty() ? unset : set, part.setting);
    if (!set.empty() && !unset.empty())
        return std::string(net.title) + ": " + set + " is set but " + unset +
               " is not: nothing is sent to it";
    // rfind() from position 0 tests only the start of the URL. A network that is off gives no
    // warning, as nothing would be sent to it.
    if (configured(net, config) && net.how == transport::http &&
        net.endpoint(config).rfind("https://", 0) != 0)
        return std::string(net.title) + ": " + net.endpoint_setting +
               " is not HTTPS: its account crosses the network in clear";
    return "";
}

// A result of 0 puts next_row() in its newest-row-only mode. A network without the setting gets
// it, and so does a setting of 0 or less.
unix_time backfill_seconds(const network &net, const config_record &config) {
    if (!net.backfill_hours) return 0;
    const int hours = config.*net.backfill_hours;
    // The cast comes first so that the product is worked out in unix_time, not int: 24 hours give
    // 86400.
    return hours > 0 ? static_cast<unix_time>(hours) * 3600 : 0;
}

// With the archive at /data/archive.sdb this gives /data/upload.sdb. An archive named without a
// directory has an empty parent path, so the result is relative to the working directory as well.
std::string database_path(const config_record &config) {
    const std::string set = text_of(config.upload_database);
    if (!set.empty()) return set;
    const std::filesystem::path archive_path = text_of(config.archive_database);
    return (archive_path.parent_path() / DEFAULT_DATABASE_NAME).string();
}

}  // namespace upload
