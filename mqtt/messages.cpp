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
// An angle: Home Assistant averages it as a direction (350° and 10° give
// 0°, not 180°).
constexpr const char *MEASUREMENT_ANGLE = "measurement_angle";
// A counter that only grows, except when it is reset: Home Assistant then
// starts a new cycle of its statistics instead of counting a fall.
constexpr const char *TOTAL_INCREASING = "total_increasing";
constexpr const char *MANUFACTURER = "nimbulog";
constexpr const char *MODEL = "nimbulog";

// How Home Assistant is to show a quantity: its device class (null for
// those it has none for, such as a count) and state class.  A column gets
// its quantity's, so a new column of a known quantity needs nothing here.
struct quantity_fact {
    archive::quantity kind;
    const char *device_class;
    const char *state_class;
};

constexpr quantity_fact quantity_facts[] = {
    {archive::quantity::temperature, "temperature", MEASUREMENT},
    {archive::quantity::humidity, "humidity", MEASUREMENT},
    {archive::quantity::pressure, "atmospheric_pressure", MEASUREMENT},
    {archive::quantity::wind_speed, "wind_speed", MEASUREMENT},
    {archive::quantity::wind_direction, "wind_direction", MEASUREMENT_ANGLE},
    {archive::quantity::rain, "precipitation", MEASUREMENT},
    {archive::quantity::rain_rate, "precipitation_intensity", MEASUREMENT},
    {archive::quantity::height, "distance", MEASUREMENT},
    {archive::quantity::count, nullptr, MEASUREMENT},
};

const quantity_fact &fact_of(archive::quantity kind) {
    for (const quantity_fact &f : quantity_facts)
        if (f.kind == kind) return f;
    return quantity_facts[std::size(quantity_facts) - 1];
}

// Each value column's sensor name, and a state class where it is not its
// quantity's.
struct sensor_fact {
    std::string_view column;
    const char *name;
    const char *state_class = nullptr;
};

constexpr std::array<sensor_fact, archive::value_columns.size()> sensors{{
    {"barometer", "Relative pressure"},
    {"pressure", "Absolute pressure"},
    {"inTemp", "Indoor temperature"},
    {"outTemp", "Outdoor temperature"},
    {"inHumidity", "Indoor humidity"},
    {"outHumidity", "Outdoor humidity"},
    {"windSpeed", "Wind speed"},
    {"windGust", "Wind gust"},
    {"windDir", "Wind direction"},
    {"rain", "Rain"},
    {"rainRate", "Rain rate"},
    {"dewpoint", "Dew point"},
    {"windchill", "Wind chill"},
    {"windSamples", "Wind samples"},
    {"rainTotal", "Rain total", TOTAL_INCREASING},
    {"heatindex", "Heat index"},
    {"appTemp", "Apparent temperature"},
    {"humidex", "Humidex"},
    {"cloudbase", "Cloud base"},
}};

constexpr bool sensors_follow_the_table() {
    for (std::size_t i = 0; i < sensors.size(); ++i)
        if (sensors[i].column != archive::value_columns[i].name) return false;
    return true;
}
static_assert(sensors_follow_the_table(), "one sensor per value column, in the table's order");

// Figures of the state that no column holds, derived from the row as a
// whole; each has its sensor after the columns' ones.
struct figure_fact {
    const char *key;
    const char *name;
    archive::quantity kind;
    std::optional<double> (*of)(const archive::row &);
};

constexpr std::array<figure_fact, 1> figures{{
    {"feelsLike", "Feels like", archive::quantity::temperature, archive::feels_like},
}};

json device(const config_record &config) {
    return {{"identifiers", json::array({station_id(config)})},
            {"name", config.mqtt_topic},
            {"manufacturer", MANUFACTURER},
            {"model", MODEL},
            {"sw_version", NIMBULOG_VERSION}};
}

// Who publishes the discovery, for Home Assistant's log.
json origin() { return {{"name", MANUFACTURER}, {"sw_version", NIMBULOG_VERSION}}; }

// A sensor of the state's `key`, of quantity `kind`, with the quantity's
// state class unless `state_class` names another.
json sensor_config(const config_record &config, const char *key, archive::quantity kind,
                   const char *name, const char *state_class) {
    const archive::display_unit unit = archive::unit_of(kind, config);
    const quantity_fact &fact = fact_of(kind);
    json sensor{{"name", name},
                {"unique_id", station_id(config) + "_" + key},
                {"device", device(config)},
                {"origin", origin()},
                {"state_class", state_class ? state_class : fact.state_class},
                {"state_topic", state_topic(config)},
                {"value_template", std::string("{{ value_json.") + key + " }}"},
                {"availability_topic", status_topic(config)},
                {"payload_available", ONLINE},
                {"payload_not_available", OFFLINE},
                {"suggested_display_precision", unit.decimals},
                {"expire_after", EXPIRE_AFTER_SECONDS}};
    // The display unit's symbol is the spelling Home Assistant accepts for
    // its class ("°C", "hPa", "inHg", "km/h", "mm/h", "°").
    if (fact.device_class) sensor["device_class"] = fact.device_class;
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

std::string announcement_topic(const config_record &config) {
    if (std::string_view(config.mqtt_discovery) == NO_DISCOVERY) return "";
    return std::string(config.mqtt_discovery) + "/status";
}

std::vector<message> discovery_messages(const config_record &config) {
    std::vector<message> messages;
    if (std::string_view(config.mqtt_discovery) == NO_DISCOVERY) return messages;
    const auto add = [&](const char *key, archive::quantity kind, const char *name,
                         const char *state_class) {
        const std::string topic = std::string(config.mqtt_discovery) + "/sensor/" +
                                  station_id(config) + "_" + key + "/config";
        messages.push_back({topic, sensor_config(config, key, kind, name, state_class).dump()});
    };
    for (std::size_t i = 0; i < archive::value_columns.size(); ++i) {
        const archive::column &c = archive::value_columns[i];
        add(c.name, c.kind, sensors[i].name, sensors[i].state_class);
    }
    for (const figure_fact &f : figures) add(f.key, f.kind, f.name, nullptr);
    return messages;
}

// Each value in its display unit, at the precision it is shown with.
message state_message(const archive::row &stored, const config_record &config) {
    json state{{"time", timekeeping::format_utc(stored.date_time)},
               {"dateTime", stored.date_time},
               {"interval", stored.interval}};
    for (const archive::column &c : archive::value_columns) {
        const std::optional<double> &value = stored.*c.member;
        state[c.name] = value ? json(archive::shown_value(c.kind, *value, config)) : json(nullptr);
    }
    for (const figure_fact &f : figures) {
        const std::optional<double> value = archive::to_display(f.kind, f.of(stored), config);
        state[f.key] = value ? json(*value) : json(nullptr);
    }
    return {state_topic(config), state.dump()};
}

}  // namespace mqtt
