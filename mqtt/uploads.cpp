// nimbulog-upload's figures for Home Assistant: per configured network its
// rows pending and the time of its last success, on TOPIC/upload, with a
// discovery config for each.
#include <nlohmann/json.hpp>
#include <string_view>

#include "mqtt/mqtt.h"
#include "nimbulog/version.h"
#include "timekeeping/timekeeping.h"
#include "upload/upload.h"

namespace mqtt {

namespace {

using json = nlohmann::ordered_json;

// One figure of a network: its key in the message, its name, and how Home
// Assistant shows it.
struct upload_figure {
    // Used both in the sensor's id and in its value_template, so it must equal the literal key
    // that upload_message writes under the network's name.
    const char *key;
    const char *name;
    // Null leaves the field out of the discovery config, as for the pending count, which has no
    // device class.
    const char *device_class;  // or null
    const char *state_class;   // or null
};

constexpr upload_figure upload_figures[] = {
    {"pending", "rows pending", nullptr, "measurement"},
    {"last_success", "last success", "timestamp", nullptr},
};

}  // namespace

// The discovery configs and the state message both take their topic from here, so the sensors
// listen where the figures are sent.
std::string upload_topic(const config_record &config) {
    return std::string(config.mqtt_topic) + "/upload";
}

std::vector<message> upload_discovery_messages(const config_record &config) {
    std::vector<message> messages;
    // With discovery turned off the list is empty; upload_message does not look at this setting
    // and still gives the figures.
    if (std::string_view(config.mqtt_discovery) == NO_DISCOVERY) return messages;
    for (const upload::network &net : upload::networks) {
        if (!upload::configured(net, config)) continue;
        for (const upload_figure &f : upload_figures) {
            // Station, network and figure together keep the ids apart. The same id is the
            // unique_id and part of the config topic, so changing its form makes Home Assistant
            // see new sensors.
            const std::string id = station_id(config) + "_upload_" + net.name + "_" + f.key;
            json sensor{
                {"name", std::string(net.title) + " " + f.name},
                {"unique_id", id},
                {"device",
                 {{"identifiers", json::array({station_id(config)})},
                  {"name", config.mqtt_topic},
                  {"manufacturer", "nimbulog"},
                  {"model", "nimbulog"},
                  {"sw_version", NIMBULOG_VERSION}}},
                {"state_topic", upload_topic(config)},
                {"value_template", std::string("{{ value_json.") + net.name + "." + f.key + " }}"},
                {"availability_topic", status_topic(config)},
                {"payload_available", ONLINE},
                {"payload_not_available", OFFLINE}};
            if (f.device_class) sensor["device_class"] = f.device_class;
            if (f.state_class) sensor["state_class"] = f.state_class;
            messages.push_back(
                {std::string(config.mqtt_discovery) + "/sensor/" + id + "/config", sensor.dump()});
        }
    }
    return messages;
}

std::optional<message> upload_message(const config_record &config, archive::reader &source,
                                      archive::unix_time now) {
    std::vector<upload::network_status> figures;
    try {
        figures = upload::read_status(config, source, now);
    } catch (const upload::error &) {
        // Only upload::error becomes "no message"; other exceptions pass to the caller.
        return std::nullopt;
    }
    // Without this an empty object would go out on the topic.
    if (figures.empty()) return std::nullopt;
    json state = json::object();
    // Each network gets an object under its name, with pending and last_success. An empty
    // delivered_at gives null rather than a missing key, so the sensor's template still finds it.
    for (const upload::network_status &s : figures)
        state[s.net->name] = {
            {"pending", s.pending},
            {"last_success", s.record.delivered_at
                                 ? json(timekeeping::format_utc(*s.record.delivered_at))
                                 : json(nullptr)}};
    return message{upload_topic(config), state.dump()};
}

}  // namespace mqtt
