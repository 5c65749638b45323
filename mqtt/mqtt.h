// mqtt: the archive's rows published to an MQTT broker, with the discovery
// messages that let Home Assistant show the station's sensors by itself.
//
// nimbulog-mqtt follows the archive read-only and publishes, all retained:
//
//   TOPIC/status                          "online" once connected; "offline" as the
//                                         will and on a clean stop
//   TOPIC/state                           the newest row as one JSON object, in the
//                                         configured display units
//   DISCOVERY/sensor/<unique id>/config   one per value column, for Home Assistant
//
// TOPIC is MQTT_TOPIC and DISCOVERY is MQTT_DISCOVERY ("none" sends no
// discovery).  A broker that is gone is reconnected with a growing pause;
// each connection publishes the status, the discovery and the newest row
// again, so a broker that lost its retained messages has them back at once.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "rw2300/rw2300.h"

namespace mqtt {

inline constexpr const char *PROGRAM = "nimbulog-mqtt";
// The MQTT_DISCOVERY value that turns discovery off.
inline constexpr const char *NO_DISCOVERY = "none";
inline constexpr const char *ONLINE = "online";
inline constexpr const char *OFFLINE = "offline";

// One message to publish (always retained).
struct message {
    std::string topic;
    std::string payload;
};

// ---------------------------------------------------------------------------
// What is published

// MQTT_TOPIC/state and MQTT_TOPIC/status.
std::string state_topic(const config_record &config);
std::string status_topic(const config_record &config);

// The station's name in identifiers: MQTT_TOPIC with every character
// outside [A-Za-z0-9_-] replaced by "_", so stations that publish under
// different topics get different identifiers.
std::string station_id(const config_record &config);
// The unique id of a column's sensor: station_id, "_", the column's name.
std::string unique_id(const config_record &config, const archive::column &c);

// The Home Assistant config message of every value column, in the table's
// order; none when MQTT_DISCOVERY is "none".
std::vector<message> discovery_messages(const config_record &config);

// `stored` (in the table's units) as the state message: "time" in ISO 8601
// UTC, "dateTime", "interval" and every value column in the configured
// display units, a missing value as null.
message state_message(const archive::row &stored, const config_record &config);

// ---------------------------------------------------------------------------
// The service

// What is wrong with the MQTT settings (a port out of range, a topic or
// prefix that cannot be published to, a CA file that cannot be read); an
// empty string when they can be used.  MQTT_HOST is not looked at.
std::string check_settings(const config_record &config);

// Publishes until `stop` is set (by a SIGTERM or SIGINT handler): connects
// to MQTT_HOST, follows the archive and publishes each new row, reconnects
// after an outage with a growing pause, and on stop publishes "offline" and
// disconnects.  Broker and archive outages are reported on standard error
// once when they start and once when they end; the password is never
// shown.  Returns the exit status: 0 after a stop, 1 when the client cannot
// be set up.  Never ends the process itself.
int run(const config_record &config, const volatile std::sig_atomic_t &stop);

}  // namespace mqtt
