// The messages: topics, identifiers, the state object and Home Assistant's
// discovery configs.
#include <nlohmann/json.hpp>
#include <string_view>

#include "mqtt/mqtt.h"
#include "nimbulog/version.h"
#include "timekeeping/timekeeping.h"

namespace mqtt {

namespace {

using json = nlohmann::ordered_json;

constexpr const char *MEASUREMENT = "measurement";
// A counter that only grows, except when it is reset: Home Assistant then
// starts a new cycle of its statistics instead of counting a fall.
constexpr const char *TOTAL_INCREASING = "total_increasing";
constexpr const char *MANUFACTURER = "nimbulog";
constexpr const char *MODEL = "nimbulog";

// How Home Assistant is to show each value column.
struct sensor_fact {
    std::string_view column;
    const char *name;
    const char *state_class;
};

constexpr std::array<sensor_fact, archive::value_columns.size()> sensors{{
    {"barometer", "Relative pressure", MEASUREMENT},
    {"pressure", "Absolute pressure", MEASUREMENT},
    {"inTemp", "Indoor temperature", MEASUREMENT},
    {"outTemp", "Outdoor temperature", MEASUREMENT},
    {"inHumidity", "Indoor humidity", MEASUREMENT},
    {"outHumidity", "Outdoor humidity", MEASUREMENT},
    {"windSpeed", "Wind speed", MEASUREMENT},
    {"windGust", "Wind gust", MEASUREMENT},
    {"windDir", "Wind direction", MEASUREMENT},
    {"rain", "Rain", MEASUREMENT},
    {"rainRate", "Rain rate", MEASUREMENT},
    {"dewpoint", "Dew point", MEASUREMENT},
    {"windchill", "Wind chill", MEASUREMENT},
    {"windSamples", "Wind samples", MEASUREMENT},
    {"rainTotal", "Rain total", TOTAL_INCREASING},
}};

constexpr bool sensors_follow_the_table() {
    for (std::size_t i = 0; i < sensors.size(); ++i)
        if (sensors[i].column != archive::value_columns[i].name) return false;
    return true;
}
static_assert(sensors_follow_the_table(), "one sensor per value column, in the table's order");

// Home Assistant's device class of a quantity; null for those it has none
// for (a direction, a count).
const char *device_class(archive::quantity kind) {
    switch (kind) {
        case archive::quantity::temperature:
            return "temperature";
        case archive::quantity::humidity:
            return "humidity";
        case archive::quantity::pressure:
            return "atmospheric_pressure";
        case archive::quantity::wind_speed:
            return "wind_speed";
        case archive::quantity::rain:
            return "precipitation";
        case archive::quantity::rain_rate:
            return "precipitation_intensity";
        case archive::quantity::wind_direction:
        case archive::quantity::count:
            break;
    }
    return nullptr;
}

json device(const config_record &config) {
    return {{"identifiers", json::array({station_id(config)})},
            {"name", config.mqtt_topic},
            {"manufacturer", MANUFACTURER},
            {"model", MODEL},
            {"sw_version", NIMBULOG_VERSION}};
}

json sensor_config(const config_record &config, std::size_t index) {
    const archive::column &c = archive::value_columns[index];
    const archive::display_unit unit = archive::unit_of(c.kind, config);
    json sensor{{"name", sensors[index].name},
                {"unique_id", unique_id(config, c)},
                {"device", device(config)},
                {"state_class", sensors[index].state_class},
                {"state_topic", state_topic(config)},
                {"value_template", std::string("{{ value_json.") + c.name + " }}"},
                {"availability_topic", status_topic(config)},
                {"payload_available", ONLINE},
                {"payload_not_available", OFFLINE},
                {"suggested_display_precision", unit.decimals}};
    // The display unit's symbol is the spelling Home Assistant accepts for
    // its class ("°C", "hPa", "inHg", "km/h", "mm/h", "°").
    if (const char *dc = device_class(c.kind)) sensor["device_class"] = dc;
    if (*unit.symbol) sensor["unit_of_measurement"] = unit.symbol;
    return sensor;
}

}  // namespace

std::string state_topic(const config_record &config) {
    return std::string(config.mqtt_topic) + "/state";
}

std::string status_topic(const config_record &config) {
    return std::string(config.mqtt_topic) + "/status";
}

std::string station_id(const config_record &config) {
    std::string id = config.mqtt_topic;
    for (char &ch : id) {
        const bool kept = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                          (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
        if (!kept) ch = '_';
    }
    return id;
}

std::string unique_id(const config_record &config, const archive::column &c) {
    return station_id(config) + "_" + c.name;
}

std::vector<message> discovery_messages(const config_record &config) {
    std::vector<message> messages;
    if (std::string_view(config.mqtt_discovery) == NO_DISCOVERY) return messages;
    for (std::size_t i = 0; i < archive::value_columns.size(); ++i) {
        const std::string topic = std::string(config.mqtt_discovery) + "/sensor/" +
                                  unique_id(config, archive::value_columns[i]) + "/config";
        messages.push_back({topic, sensor_config(config, i).dump()});
    }
    return messages;
}

message state_message(const archive::row &stored, const config_record &config) {
    const archive::row shown = archive::display_row(stored, config);
    json state{{"time", timekeeping::format_utc(shown.date_time)},
               {"dateTime", shown.date_time},
               {"interval", shown.interval}};
    for (const archive::column &c : archive::value_columns) {
        const std::optional<double> &value = shown.*c.member;
        state[c.name] = value ? json(*value) : json(nullptr);
    }
    return {state_topic(config), state.dump()};
}

}  // namespace mqtt
