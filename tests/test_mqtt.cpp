// nimbulog-mqtt against a real mosquitto broker that each test starts on
// 127.0.0.1: the discovery Home Assistant reads, a state message per new
// row, the status and its will, reconnection after a broker restart, user
// names and passwords, TLS, and the command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "mqtt/mqtt.h"
#include "mqtt/service_internal.h"
#include "nimbulog/version.h"
#include "tests/support/fake_time.h"
#include "tests/support/loopback.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/station_fixture.h"
#include "timekeeping/timekeeping.h"
#include "upload/upload.h"

namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// A new row is to be published within this time.
constexpr milliseconds ROW_DEADLINE = 2s;
constexpr archive::unix_time NEW_YEAR = 1767225600;  // 2026-01-01T00:00:00Z
// Looked for in the program's output by the login tests, so it must be a text that would not turn
// up there by chance.
constexpr const char *PASSWORD = "Sq2-secret-word";

// ---------------------------------------------------------------------------
// A client that subscribes to everything

struct received {
    std::string topic;
    std::string payload;
    // Whether the publisher asked for the message to be kept, also for messages that arrive live.
    bool retained;
};

// The library's network thread runs the callbacks, which append to messages_ under mutex_ and
// signal changed_; the test thread waits on changed_ or takes copies. Messages stay in order of
// arrival and are never removed, so counts and indexes cover everything since the subscription,
// including what the broker had retained.
class subscriber {
  public:
    struct options {
        std::string username;
        std::string password;
    };

    // Returns only when the broker has confirmed the subscription. A test that creates its
    // subscriber before the program therefore misses nothing the program publishes, and one that
    // comes later still gets the retained messages.
    explicit subscriber(int port, const options &login = {}) {
        mosquitto_lib_init();
        // Without a client id the library makes a random one, so several subscribers can be
        // connected to one broker without pushing each other out. `this` comes back to the
        // callbacks as their `self` pointer.
        client_ = mosquitto_new(nullptr, true, this);
        if (!login.username.empty())
            mosquitto_username_pw_set(client_, login.username.c_str(), login.password.c_str());
        // MQTT 5 shows each message's retain flag as it was published, not
        // only on those the broker keeps for new subscriptions.
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        // Subscribing has to wait until the broker has accepted the connection. If it refuses, the
        // code is not 0, no subscription is made and the constructor ends in the timeout below.
        // "#" matches every topic but those starting with a dollar sign.
        mosquitto_connect_callback_set(client_, [](mosquitto *m, void *, int code) {
            if (code == 0)
                mosquitto_subscribe_v5(m, nullptr, "#", 1, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED,
                                       nullptr);
        });
        mosquitto_subscribe_callback_set(client_,
                                         [](mosquitto *, void *self, int, int, const int *) {
                                             subscriber &s = *static_cast<subscriber *>(self);
                                             // The flag is changed under the same mutex that the
                                             // constructor holds while testing it, otherwise the
                                             // notification could fall between its test and its
                                             // wait and be lost.
                                             std::lock_guard lock(s.mutex_);
                                             s.subscribed_ = true;
                                             s.changed_.notify_all();
                                         });
        mosquitto_message_callback_set(client_, on_message);
        // The callbacks are all set by now. Once the loop starts, its thread may call them at
        // once.
        if (mosquitto_connect(client_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("test client cannot connect");
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, SOON, [this] { return subscribed_; }))
            throw std::runtime_error("test client did not subscribe");
    }
    ~subscriber() {
        // The network thread ends by itself once disconnected; cancelling it
        // could leave a message it is handling behind.
        mosquitto_disconnect(client_);
        // Waits for the network thread to end. Only then may the client and this object's members
        // go, since on_message uses them.
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
        mosquitto_lib_cleanup();
    }

    // Publishes as another client would (Home Assistant announcing itself,
    // or clearing a retained message with an empty one).
    void publish(const std::string &topic, const std::string &payload, bool retain = false) {
        // Success means only that the library has taken the message. Because this client
        // subscribes to everything, its own messages come back to it, and a test that needs the
        // broker to have handled one waits for that.
        if (mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 1, retain) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("test client cannot publish");
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }

    // Whether `done` holds for the messages received within `timeout`.
    bool wait_for(const std::function<bool(const std::vector<received> &)> &done,
                  milliseconds timeout = SOON) {
        std::unique_lock lock(mutex_);
        // `done` is tried at once and then after every message, so messages that came before the
        // call count too. It runs with mutex_ held and must not call on(), under() or count(),
        // which would lock the mutex a second time.
        return changed_.wait_for(lock, timeout, [&] { return done(messages_); });
    }
    // Whether `count` messages on `topic` have come within `timeout`.
    bool wait_for(const std::string &topic, std::size_t count = 1, milliseconds timeout = SOON) {
        // Goes through on_locked() because the lock is already held here. The count includes
        // earlier messages: waiting for the second state message means passing 2, not 1.
        return wait_for(
            [&](const std::vector<received> &) { return on_locked(topic).size() >= count; },
            timeout);
    }
    std::vector<received> on(const std::string &topic) {
        // The result is a copy, so the caller can keep it while the network thread goes on adding
        // messages.
        std::lock_guard lock(mutex_);
        return on_locked(topic);
    }
    // The messages whose topics start with `prefix`.
    std::vector<received> under(const std::string &prefix) {
        std::lock_guard lock(mutex_);
        std::vector<received> found;
        for (const received &m : messages_)
            if (m.topic.starts_with(prefix)) found.push_back(m);
        return found;
    }

  private:
    // For callers that already hold mutex_.
    std::vector<received> on_locked(const std::string &topic) const {
        std::vector<received> found;
        for (const received &m : messages_)
            if (m.topic == topic) found.push_back(m);
        return found;
    }

    // Runs in the network thread. Topic and payload are copied because the library frees the
    // message when the callback returns; the payload is taken by length, as it has no terminating
    // zero.
    static void on_message(mosquitto *, void *self, const mosquitto_message *m) {
        subscriber &s = *static_cast<subscriber *>(self);
        std::lock_guard lock(s.mutex_);
        s.messages_.push_back({m->topic,
                               std::string(static_cast<const char *>(m->payload),
                                           static_cast<std::size_t>(m->payloadlen)),
                               m->retain});
        s.changed_.notify_all();
    }

    mosquitto *client_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<received> messages_;
    bool subscribed_ = false;
};

// The "online" status is the program's readiness: everything it publishes
// on a connection follows it.
bool status_is(subscriber &client, const std::string &topic, const std::string &status,
               milliseconds timeout = SOON) {
    // Only the newest status counts, hence the search from the back: once "offline" has followed
    // "online", waiting for "online" no longer succeeds on the old message. No status at all yet
    // counts as not reached.
    return client.wait_for(
        [&](const std::vector<received> &messages) {
            for (auto m = messages.rbegin(); m != messages.rend(); ++m)
                if (m->topic == topic) return m->payload == status;
            return false;
        },
        timeout);
}

// ---------------------------------------------------------------------------
// The fixture: an archive written as the logger writes it, a configuration

archive::row minute(archive::unix_time t) {
    // A row in metric units with values that convert to round figures: 2.54 mm is 0.1 in and 20 °C
    // is 68 °F. windGust, inHumidity, dewpoint and windchill stay unset on purpose, as
    // expect_imperial_state() requires them to be null. A new value here may need changes there.
    archive::row r;
    r.date_time = t;
    r.out_temp = 20.0;
    r.in_temp = 21.5;
    r.barometer = 1013.25;
    r.pressure = 990.0;
    r.out_humidity = 80.0;
    r.wind_speed = 10.0;
    r.wind_dir = 270.0;
    r.rain = 2.54;
    r.rain_rate = 25.4;
    r.rain_total = 254.0;
    r.wind_samples = 30.0;
    return r;
}

class MqttTest : public ::testing::Test {
  protected:
    void SetUp() override { fake_time::reset(); }

    // A configuration for `b` with `extra` lines; returns its path.
    std::string configure(const test_broker &b, const std::string &extra = "",
                          const std::string &name = "nimbulog.conf") {
        // `name` allows two programs in one test to have a configuration each. Both then read the
        // same archive, the one that store() fills.
        dir.write(name, "MQTT_HOST 127.0.0.1\nMQTT_PORT " + std::to_string(b.port()) +
                            "\nARCHIVE_DATABASE " + dir.file("archive.sdb") + "\n" + extra);
        return dir.file(name);
    }
    std::unique_ptr<child_process> start(const std::string &config) {
        return std::make_unique<child_process>(
            std::vector<std::string>{built_program("nimbulog-mqtt"), "-c", config});
    }
    // A failing ASSERT leaves only this function, so the test itself goes on and reports whatever
    // follows from the missing row.
    void store(const archive::row &r) { ASSERT_EQ(archive_writer.store(r), 1u); }

    // Declared before the writer, which opens its file in this directory. Members are destroyed in
    // reverse, so the database is closed before the directory goes.
    temp_dir dir;
    archive::writer archive_writer{dir.file("archive.sdb"), "test"};
};

const char *IMPERIAL = "TEMPERATURE F\nPRESSURE INHG\nWIND_SPEED MPH\nRAIN IN\n";

// ---------------------------------------------------------------------------
// Discovery

struct sensor_case {
    // The archive's column name. The discovery topic, the unique id and the key in the value
    // template are all built from it.
    const char *column;
    const char *device_class;           // null: none
    // The position matches the unit_settings of the discovery test, so a further setting there
    // needs a further unit in every row.
    std::array<const char *, 3> units;  // metric, imperial, km/h and mb; null: none
    const char *state_class;
};

// Units as Home Assistant accepts them for each device class.
const std::array<sensor_case, 20> sensor_cases{{
    {"barometer", "atmospheric_pressure", {"hPa", "inHg", "hPa"}, "measurement"},
    {"pressure", "atmospheric_pressure", {"hPa", "inHg", "hPa"}, "measurement"},
    {"inTemp", "temperature", {"°C", "°F", "°C"}, "measurement"},
    {"outTemp", "temperature", {"°C", "°F", "°C"}, "measurement"},
    {"inHumidity", "humidity", {"%", "%", "%"}, "measurement"},
    {"outHumidity", "humidity", {"%", "%", "%"}, "measurement"},
    {"windSpeed", "wind_speed", {"m/s", "mph", "km/h"}, "measurement"},
    {"windGust", "wind_speed", {"m/s", "mph", "km/h"}, "measurement"},
    {"windDir", "wind_direction", {"°", "°", "°"}, "measurement_angle"},
    {"rain", "precipitation", {"mm", "in", "mm"}, "measurement"},
    {"rainRate", "precipitation_intensity", {"mm/h", "in/h", "mm/h"}, "measurement"},
    {"dewpoint", "temperature", {"°C", "°F", "°C"}, "measurement"},
    {"windchill", "temperature", {"°C", "°F", "°C"}, "measurement"},
    {"windSamples", nullptr, {nullptr, nullptr, nullptr}, "measurement"},
    {"rainTotal", "precipitation", {"mm", "in", "mm"}, "total_increasing"},
    {"heatindex", "temperature", {"°C", "°F", "°C"}, "measurement"},
    {"appTemp", "temperature", {"°C", "°F", "°C"}, "measurement"},
    {"humidex", "temperature", {"°C", "°F", "°C"}, "measurement"},
    {"cloudbase", "distance", {"m", "m", "m"}, "measurement"},
    {"feelsLike", "temperature", {"°C", "°F", "°C"}, "measurement"},
}};

// Home Assistant's published lists for MQTT sensors: the device classes a
// sensor may have, the units each accepts and the state classes it allows
// (homeassistant/components/sensor/const.py: DEVICE_CLASS_UNITS and
// DEVICE_CLASS_STATE_CLASSES), and the state classes there are.
struct home_assistant_class {
    const char *device_class;
    std::vector<std::string> units;
    std::vector<std::string> state_classes;
};

const std::vector<home_assistant_class> home_assistant_classes{
    {"atmospheric_pressure",
     {"cbar", "bar", "hPa", "mmHg", "inHg", "inH2O", "kPa", "mbar", "Pa", "psi"},
     {"measurement"}},
    {"temperature", {"°C", "°F", "K"}, {"measurement"}},
    {"humidity", {"%"}, {"measurement"}},
    {"wind_speed", {"Beaufort", "ft/s", "km/h", "kn", "m/s", "mph"}, {"measurement"}},
    {"wind_direction", {"°"}, {"measurement_angle"}},
    {"precipitation", {"cm", "in", "mm"}, {"measurement", "total", "total_increasing"}},
    {"precipitation_intensity", {"in/d", "in/h", "mm/d", "mm/h"}, {"measurement"}},
    {"distance",
     {"km", "m", "cm", "mm", "mi", "nmi", "yd", "in", "ft"},
     {"measurement", "total", "total_increasing"}},
};
const std::vector<std::string> home_assistant_state_classes{"measurement", "measurement_angle",
                                                            "total", "total_increasing"};

// An empty value is in none of the lists, so a key that is absent from a config, read as "", fails
// this check instead of throwing.
bool listed(const std::vector<std::string> &list, const std::string &value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A discovery config checked field by field against Home Assistant's lists.
void expect_home_assistant_accepts(const json &config) {
    SCOPED_TRACE(config.dump());
    const std::string state_class = config.value("state_class", "");
    EXPECT_TRUE(listed(home_assistant_state_classes, state_class));
    if (!config.contains("device_class")) {
        // Without a device class only a plain measurement or total is shown.
        EXPECT_NE(state_class, "measurement_angle");
        return;
    }
    const std::string device_class = config.at("device_class");
    const auto known =
        std::find_if(home_assistant_classes.begin(), home_assistant_classes.end(),
                     [&](const home_assistant_class &k) { return k.device_class == device_class; });
    // An ASSERT, because the lines below read through `known`, which must not be the end of the
    // list.
    ASSERT_NE(known, home_assistant_classes.end()) << device_class;
    EXPECT_TRUE(listed(known->units, config.value("unit_of_measurement", "")));
    EXPECT_TRUE(listed(known->state_classes, state_class));
}

void expect_sensor(const received &m, const sensor_case &c, const char *unit) {
    SCOPED_TRACE(c.column);
    // Retained, so that Home Assistant also finds the sensor when it connects after the program
    // has published it.
    EXPECT_TRUE(m.retained);
    const json config = json::parse(m.payload);
    expect_home_assistant_accepts(config);
    EXPECT_FALSE(config.value("name", "").empty());
    EXPECT_EQ(config.value("unique_id", ""), std::string("nimbulog_") + c.column);
    EXPECT_EQ(config.value("state_topic", ""), "nimbulog/state");
    EXPECT_EQ(config.value("availability_topic", ""), "nimbulog/status");
    EXPECT_EQ(config.value("value_template", ""), std::string("{{ value_json.") + c.column + " }}");
    EXPECT_EQ(config.value("state_class", ""), c.state_class);
    // A null in the table means that the key must be absent altogether; an empty text or a null in
    // the config would not do.
    if (c.device_class)
        EXPECT_EQ(config.value("device_class", ""), c.device_class);
    else
        EXPECT_FALSE(config.contains("device_class"));
    if (unit)
        EXPECT_EQ(config.value("unit_of_measurement", ""), unit);
    else
        EXPECT_FALSE(config.contains("unit_of_measurement"));
    // In seconds: 180, the span of three rows a minute apart.
    EXPECT_EQ(config.value("expire_after", 0), 3 * 60);
    // Compared as a whole object, so an additional key fails too.
    EXPECT_EQ(config.at("origin"), json({{"name", "nimbulog"}, {"sw_version", NIMBULOG_VERSION}}));
    const json &device = config.at("device");
    EXPECT_EQ(device.at("identifiers"), json::array({"nimbulog"}));
    EXPECT_EQ(device.value("name", ""), "nimbulog");
    EXPECT_EQ(device.value("manufacturer", ""), "nimbulog");
    EXPECT_EQ(device.value("model", ""), "nimbulog");
    EXPECT_EQ(device.value("sw_version", ""), NIMBULOG_VERSION);
}

TEST_F(MqttTest, DiscoveryCarriesEveryKeyHomeAssistantNeedsInTheDisplayUnits) {
    const std::array<const char *, 3> unit_settings{"", IMPERIAL, "WIND_SPEED km/h\nPRESSURE mb\n"};
    store(minute(NEW_YEAR));
    for (std::size_t units = 0; units < unit_settings.size(); ++units) {
        SCOPED_TRACE(unit_settings[units]);
        // A new broker for each setting. On a shared one the configs retained from the previous
        // setting would be delivered again and counted with the new ones.
        test_broker b;
        subscriber client(b.port());
        auto program = start(configure(b, unit_settings[units]));
        ASSERT_TRUE(status_is(client, "nimbulog/status", "online")) << program->err();
        // The status and twenty configs make 21 messages. The count is enough only because the
        // configs are published ahead of the state message.
        ASSERT_TRUE(client.wait_for(
            [](const std::vector<received> &m) { return m.size() >= 1 + sensor_cases.size(); }));
        const std::vector<received> configs = client.under("homeassistant/");
        ASSERT_EQ(configs.size(), sensor_cases.size());
        // Compared by position: the sensors must be published in the order of the table.
        for (std::size_t i = 0; i < sensor_cases.size(); ++i) {
            EXPECT_EQ(configs[i].topic, std::string("homeassistant/sensor/nimbulog_") +
                                            sensor_cases[i].column + "/config");
            expect_sensor(configs[i], sensor_cases[i], sensor_cases[i].units[units]);
        }
    }
}

std::size_t discovery_configs(const std::vector<received> &messages) {
    // Clearing a retained config sends an empty message to the very same topic, so empty payloads
    // are left out.
    return static_cast<std::size_t>(
        std::count_if(messages.begin(), messages.end(), [](const received &r) {
            return r.topic.starts_with("homeassistant/sensor/") && !r.payload.empty();
        }));
}

TEST_F(MqttTest, DiscoveryAndStateArePublishedAgainWhenHomeAssistantAnnouncesItself) {
    store(minute(NEW_YEAR));
    test_broker b;
    auto program = start(configure(b));
    {
        subscriber first(b.port());
        ASSERT_TRUE(first.wait_for("nimbulog/state")) << program->err();
        // Needs no wait of its own: the state message has come, and the configs go out before it.
        ASSERT_EQ(first.under("homeassistant/sensor/").size(), sensor_cases.size());
        // The broker forgets what was retained, as one without persistence
        // after a restart of Home Assistant's add-on would.
        for (const received &m : first.under("homeassistant/sensor/"))
            first.publish(m.topic, "", true);
        first.publish("nimbulog/state", "", true);
        // Twenty configs and the state were cleared. Once all 21 empty messages have come back,
        // the broker has handled them, and a client that connects from now on gets none of the old
        // ones.
        ASSERT_TRUE(first.wait_for([](const std::vector<received> &m) {
            return std::count_if(m.begin(), m.end(), [](const received &r) {
                       return r.payload.empty();
                   }) == static_cast<long>(sensor_cases.size() + 1);
        }));
    }
    // Rows alone must not bring the discovery back, so a new one is stored before the announcement
    // and the absence of configs is checked after it.
    store(minute(NEW_YEAR + 60));
    subscriber ha(b.port());
    ASSERT_TRUE(ha.wait_for("nimbulog/state")) << program->err();  // the new row
    ASSERT_TRUE(ha.under("homeassistant/sensor/").empty());
    // Only "online" counts.
    ha.publish("homeassistant/status", "offline");
    // Waits for the announcement to come back from the broker, so that the 300 ms below begin
    // after it was distributed.
    ASSERT_TRUE(ha.wait_for("homeassistant/status"));
    EXPECT_FALSE(ha.wait_for(
        [](const std::vector<received> &m) { return discovery_configs(m) > 0; }, 300ms));
    ha.publish("homeassistant/status", "online");
    // The first state message was the new row's, so the second is the answer to the announcement.
    ASSERT_TRUE(ha.wait_for("nimbulog/state", 2)) << program->err();
    ASSERT_TRUE(ha.wait_for([](const std::vector<received> &m) {
        return discovery_configs(m) >= sensor_cases.size();
    })) << program->err();
    const std::vector<received> configs = ha.under("homeassistant/sensor/");
    ASSERT_EQ(configs.size(), sensor_cases.size());
    for (std::size_t i = 0; i < sensor_cases.size(); ++i)
        expect_sensor(configs[i], sensor_cases[i], sensor_cases[i].units[0]);
    // What is published again is the newest row, not the one the program found when it started.
    EXPECT_EQ(json::parse(ha.on("nimbulog/state").back().payload).at("dateTime"), NEW_YEAR + 60);
    // One announcement, one publication.
    const std::size_t before = ha.count();
    // Nothing at all may arrive during half a second, which rules out a second round of configs or
    // state.
    ASSERT_FALSE(
        ha.wait_for([&](const std::vector<received> &m) { return m.size() > before; }, 500ms));
}

TEST_F(MqttTest, TwoStationsOnOneBrokerHaveTheirOwnTopicsAndIdentifiers) {
    store(minute(NEW_YEAR));
    test_broker b;
    subscriber client(b.port());
    auto garden = start(configure(b, "MQTT_TOPIC weather/garden\n", "garden.conf"));
    auto roof = start(configure(b, "MQTT_TOPIC weather/roof.top\n", "roof.conf"));
    ASSERT_TRUE(status_is(client, "weather/garden/status", "online")) << garden->err();
    ASSERT_TRUE(status_is(client, "weather/roof.top/status", "online")) << roof->err();
    ASSERT_TRUE(client.wait_for("weather/garden/state"));
    ASSERT_TRUE(client.wait_for("weather/roof.top/state"));
    // Per station one status, one state and twenty configs, 44 messages in all.
    ASSERT_TRUE(client.wait_for(
        [](const std::vector<received> &m) { return m.size() >= 2 * (2 + sensor_cases.size()); }));

    // Sets drop duplicates, so their sizes show whether the two stations share an identifier.
    std::set<std::string> ids, devices;
    for (const received &m : client.under("homeassistant/sensor/")) {
        const json config = json::parse(m.payload);
        const std::string id = config.at("unique_id");
        // The unique id is also the part of the topic between the prefix and "/config", where a
        // slash would make another topic level. This is why the characters are checked next.
        EXPECT_EQ(m.topic, "homeassistant/sensor/" + id + "/config");
        EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789_-"),
                  std::string::npos)
            << id;
        ids.insert(id);
        devices.insert(config.at("device").at("identifiers").at(0));
        const std::string station =
            id.starts_with("weather_garden_") ? "weather/garden" : "weather/roof.top";
        EXPECT_EQ(config.at("state_topic"), station + "/state") << id;
        EXPECT_EQ(config.at("availability_topic"), station + "/status") << id;
    }
    EXPECT_EQ(ids.size(), 2 * sensor_cases.size());
    // Every character of the topic that is not allowed in an id becomes an underscore, the slash
    // as well as the dot: weather/roof.top gives weather_roof_top.
    EXPECT_EQ(devices, (std::set<std::string>{"weather_garden", "weather_roof_top"}));
}

TEST_F(MqttTest, DiscoveryNoneSendsOnlyStatusAndState) {
    store(minute(NEW_YEAR));
    test_broker b;
    subscriber client(b.port());
    auto program = start(configure(b, "MQTT_DISCOVERY none\n"));
    ASSERT_TRUE(client.wait_for("nimbulog/state")) << program->err();
    // Stopped before counting. The final "offline" is the last message, so when it has come no
    // other can follow and the total is settled.
    EXPECT_EQ(program->stop(SIGTERM), 0);
    ASSERT_TRUE(status_is(client, "nimbulog/status", "offline"));
    EXPECT_TRUE(client.under("homeassistant/").empty());
    EXPECT_EQ(client.under("nimbulog/").size(), 3u) << "online, state, offline";
}

// nimbulog-upload's figures: a pending and a last-success sensor per
// configured network, and the figures on TOPIC/upload with each row.
TEST_F(MqttTest, UploadFiguresArePublishedWithTheirSensors) {
    // Rows of now: the program counts those within the backfill window of
    // its own clock.
    const archive::unix_time now = ::time(nullptr) / 60 * 60;
    // Two rows, of which the delivery record below covers the older one; the newer is the one
    // pending.
    store(minute(now - 60));
    store(minute(now));
    const std::string extra = "PWSWEATHER_ID PWS7\nPWSWEATHER_PASSWORD pws-key\nUPLOAD_DATABASE " +
                              dir.file("upload.sdb") + "\n";
    {
        // The inner block closes the database before the program starts. The arguments after the
        // network are the row's time and the time of its delivery, five seconds later, and it is
        // the second that last_success shows.
        upload::delivery_db db(dir.file("upload.sdb"), false);
        db.delivered("pwsweather", now - 60, now - 55);
    }
    test_broker b;
    subscriber client(b.port());
    auto program = start(configure(b, extra));
    ASSERT_TRUE(client.wait_for("nimbulog/upload")) << program->err();
    json figures = json::parse(client.on("nimbulog/upload")[0].payload);
    EXPECT_EQ(figures.at("pwsweather").at("pending"), 1);
    EXPECT_EQ(figures.at("pwsweather").at("last_success"), timekeeping::format_utc(now - 55));
    EXPECT_FALSE(figures.contains("wu"));  // its account is the placeholder
    for (const char *figure : {"pending", "last_success"}) {
        const std::string topic =
            std::string("homeassistant/sensor/nimbulog_upload_pwsweather_") + figure + "/config";
        // Waited for one by one, so this does not depend on whether the sensors or the figures are
        // published first.
        ASSERT_TRUE(client.wait_for(topic)) << topic;
        const json sensor = json::parse(client.on(topic)[0].payload);
        EXPECT_EQ(sensor.at("state_topic"), "nimbulog/upload");
        EXPECT_EQ(sensor.at("value_template"),
                  std::string("{{ value_json.pwsweather.") + figure + " }}");
    }
    // A new row brings the figures again.
    store(minute(now + 60));
    // The second message on this topic; the first was the one sent at the start.
    ASSERT_TRUE(client.wait_for("nimbulog/upload", 2, ROW_DEADLINE));
    figures = json::parse(client.on("nimbulog/upload")[1].payload);
    // No uploader runs in this test, so nothing is delivered and the new row only adds to the one
    // already waiting.
    EXPECT_EQ(figures.at("pwsweather").at("pending"), 2);
    EXPECT_EQ(program->stop(SIGTERM), 0);
}

// ---------------------------------------------------------------------------
// State

void expect_imperial_state(const received &m, archive::unix_time t, const std::string &time) {
    // Expects the values of minute() in the units of IMPERIAL, so it fits only rows and programs
    // set up with these two.
    SCOPED_TRACE(time);
    EXPECT_TRUE(m.retained);
    const json state = json::parse(m.payload);
    EXPECT_EQ(state.at("time"), time);
    EXPECT_EQ(state.at("dateTime"), t);
    EXPECT_EQ(state.at("interval"), 1);
    // Each value at the precision it is shown with: as a number's text in
    // the payload, no more digits than the unit's decimals.
    const std::pair<const char *, const char *> shown[] = {
        {"outTemp", "68.0"},   {"inTemp", "70.7"},      {"barometer", "29.92"},
        {"pressure", "29.23"}, {"outHumidity", "80.0"}, {"windSpeed", "22.4"},
        {"windDir", "270.0"},  {"rain", "0.1"},         {"rainRate", "1.0"},
        {"rainTotal", "10.0"}, {"windSamples", "30.0"},
    };
    // dump() gives the number as it is written in the payload, which a comparison of doubles would
    // not check. 1013.25 hPa is 29.921 inHg and has to appear as 29.92; 10 m/s is 22.369 mph and
    // has to appear as 22.4.
    for (const auto &[name, text] : shown) EXPECT_EQ(state.at(name).dump(), text) << name;
    EXPECT_NEAR(state.at("feelsLike").get<double>(), 68.0, 1e-9) << "neither cold nor hot: the air";
    // The keys must exist with a null value. at() throws if one is left out.
    for (const char *missing : {"windGust", "inHumidity", "dewpoint", "windchill"})
        EXPECT_TRUE(state.at(missing).is_null()) << missing;
    for (const archive::column &c : archive::value_columns)
        EXPECT_TRUE(state.contains(c.name)) << c.name;
}

TEST_F(MqttTest, TheNewestRowAtStartThenOneStateMessagePerNewRow) {
    // An older row that must not be published: the first state message has to be the newer one,
    // and the total at the end leaves no room for a further message.
    store(minute(NEW_YEAR - 60));
    store(minute(NEW_YEAR));
    test_broker b;
    subscriber client(b.port());
    auto program = start(configure(b, IMPERIAL));
    ASSERT_TRUE(client.wait_for("nimbulog/state")) << program->err();
    expect_imperial_state(client.on("nimbulog/state")[0], NEW_YEAR, "2026-01-01T00:00:00Z");

    for (int i = 1; i <= 3; ++i) {
        store(minute(NEW_YEAR + 60 * i));
        // One message was sent at the start, so after i new rows there must be 1 + i. Waiting
        // after each row keeps two rows from being taken up together.
        ASSERT_TRUE(client.wait_for("nimbulog/state", 1 + i, ROW_DEADLINE))
            << "row " << i << " not published within 2 s";
    }
    EXPECT_EQ(program->stop(SIGTERM), 0);
    // Nothing is published after "offline", so the count of four that follows is final: one at the
    // start and one for each new row.
    ASSERT_TRUE(status_is(client, "nimbulog/status", "offline"));
    const std::vector<received> states = client.on("nimbulog/state");
    ASSERT_EQ(states.size(), 4u);
    expect_imperial_state(states[3], NEW_YEAR + 180, "2026-01-01T00:03:00Z");
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(json::parse(states[i].payload).at("dateTime"), NEW_YEAR + 60 * i);
}

// ---------------------------------------------------------------------------
// Availability

TEST_F(MqttTest, ANewRowGoesOutAsSoonAsTheLoggerCommitsIt) {
    store(minute(NEW_YEAR));
    test_broker b;
    subscriber client(b.port());
    auto program = start(configure(b));
    ASSERT_TRUE(client.wait_for("nimbulog/state")) << program->err();
    std::vector<double> delays;
    for (int i = 1; i <= 7; ++i) {
        // Rows come at random moments of the program's turn.
        std::this_thread::sleep_for(milliseconds(37 * i % 200));
        // Taken before the row is written, so the delay includes the commit itself as well as the
        // way through the broker.
        const auto stored = std::chrono::steady_clock::now();
        store(minute(NEW_YEAR + 60 * i));
        ASSERT_TRUE(client.wait_for("nimbulog/state", 1 + i, ROW_DEADLINE)) << program->err();
        delays.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stored)
                .count());
    }
    // A program that only polled the archive every 250 ms would be half a
    // poll late on the median.
    std::sort(delays.begin(), delays.end());
    // The middle one of seven: up to three slow deliveries on a busy machine do not fail the test.
    EXPECT_LT(delays[delays.size() / 2], 50.0) << "slowest " << delays.back() << " ms";
}

TEST_F(MqttTest, OfflineAfterACleanStopAndAsTheWillAfterAKill) {
    store(minute(NEW_YEAR));
    for (const int signal : {SIGTERM, SIGINT, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        // A new broker for each signal, so that an "offline" retained from the previous round
        // cannot be mistaken for this one's.
        test_broker b;
        subscriber client(b.port());
        auto program = start(configure(b));
        ASSERT_TRUE(status_is(client, "nimbulog/status", "online")) << program->err();
        const int status = program->stop(signal);
        // After SIGKILL the program cannot send anything. Then it is the broker that publishes the
        // will it was given at connection time.
        ASSERT_TRUE(status_is(client, "nimbulog/status", "offline"));
        // A client that comes later finds it retained.
        subscriber later(b.port());
        ASSERT_TRUE(later.wait_for("nimbulog/status"));
        EXPECT_EQ(later.on("nimbulog/status").back().payload, "offline");
        EXPECT_TRUE(later.on("nimbulog/status").back().retained);
        // A killed process has no exit status of its own and no chance to write its closing
        // message, so these two checks apply to the other signals only.
        if (signal != SIGKILL) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(program->count_in_error("stopped"), 1) << program->err();
        }
    }
}

// ---------------------------------------------------------------------------
// Outages

TEST_F(MqttTest, AfterABrokerRestartItReconnectsAndPublishesEverythingAgain) {
    store(minute(NEW_YEAR));
    test_broker b;
    auto program = start(configure(b));
    {
        // The client lives only in this block, so it is gone before the broker stops and does not
        // try to reconnect by itself.
        subscriber client(b.port());
        ASSERT_TRUE(client.wait_for("nimbulog/state")) << program->err();
    }
    b.stop();
    // The row below must be stored during the outage, so the test first waits until the program
    // has noticed it.
    ASSERT_TRUE(program->wait_for_error("connection lost; trying again")) << program->err();
    // A row that comes while the broker is gone is the state it finds.
    store(minute(NEW_YEAR + 60));
    b.start();
    // A new client, whose list starts empty: all that it counts below has come from the broker
    // since the restart.
    subscriber client(b.port());
    // More time than usual, because the program pauses between its attempts and the pauses grow.
    ASSERT_TRUE(status_is(client, "nimbulog/status", "online", 10s)) << program->err();
    ASSERT_TRUE(client.wait_for("nimbulog/state")) << program->err();
    EXPECT_EQ(json::parse(client.on("nimbulog/state").back().payload).at("dateTime"),
              NEW_YEAR + 60);
    ASSERT_TRUE(client.wait_for(
        [](const std::vector<received> &m) { return m.size() >= 2 + sensor_cases.size(); }));
    EXPECT_EQ(client.under("homeassistant/sensor/").size(), sensor_cases.size());
    ASSERT_TRUE(program->wait_for_error(": back after"));
    // Several attempts may have failed, but the outage is reported once when it begins and once
    // when it ends.
    EXPECT_EQ(program->count_in_error("trying again"), 1) << program->err();
    EXPECT_EQ(program->count_in_error(": back after"), 1) << program->err();
}

TEST_F(MqttTest, AnArchiveThatIsNotThereYetIsWaitedFor) {
    test_broker b;
    subscriber client(b.port());
    // Written by hand because configure() names archive.sdb, which the fixture's writer has
    // already opened.
    dir.write("late.conf", "MQTT_HOST 127.0.0.1\nMQTT_PORT " + std::to_string(b.port()) +
                               "\nARCHIVE_DATABASE " + dir.file("late.sdb") + "\n");
    auto program = start(dir.file("late.conf"));
    // The status does not depend on the archive: the program is online while it still waits for
    // the file.
    ASSERT_TRUE(status_is(client, "nimbulog/status", "online")) << program->err();
    ASSERT_TRUE(program->wait_for_error("late.sdb: no such file; trying again"));
    // Creating the writer makes the file, and the row comes just after it. The program may look in
    // between and find an archive without rows, which must not stop it.
    archive::writer late(dir.file("late.sdb"), "test");
    late.store(minute(NEW_YEAR));
    ASSERT_TRUE(client.wait_for("nimbulog/state", 1, 10s)) << program->err();
    EXPECT_EQ(json::parse(client.on("nimbulog/state")[0].payload).at("dateTime"), NEW_YEAR);
    ASSERT_TRUE(program->wait_for_error("late.sdb: back after")) << program->err();
    EXPECT_EQ(program->count_in_error("trying again"), 1) << program->err();
}

// ---------------------------------------------------------------------------
// User name and password

class MqttLoginTest : public MqttTest {
  protected:
    // The password file has to exist before the broker starts with it. A missing mosquitto_passwd
    // tool fails the test by the exception and does not skip it.
    MqttLoginTest() {
        const std::string file = login_dir.file("passwords");
        const std::string command =
            "mosquitto_passwd -b -c '" + file + "' station '" + PASSWORD + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("mosquitto_passwd failed");
        broker =
            std::make_unique<test_broker>("allow_anonymous false\npassword_file " + file + "\n");
    }
    // Declared before the broker, so the password file outlives the broker that was started with
    // it.
    temp_dir login_dir;
    std::unique_ptr<test_broker> broker;
};

TEST_F(MqttLoginTest, TheRightPasswordIsAccepted) {
    store(minute(NEW_YEAR));
    // This broker refuses anonymous clients, so the test's own client has to log in as well.
    subscriber client(broker->port(), {"station", PASSWORD});
    auto program = start(
        configure(*broker, std::string("MQTT_USERNAME station\nMQTT_PASSWORD ") + PASSWORD + "\n"));
    ASSERT_TRUE(client.wait_for("nimbulog/state")) << program->err();
    EXPECT_EQ(program->stop(SIGTERM), 0);
    // Standard output and standard error together: the password may appear in neither, even when
    // all goes well.
    EXPECT_EQ((program->out() + program->err()).find(PASSWORD), std::string::npos);
}

TEST_F(MqttLoginTest, AWrongPasswordIsReportedOnceAndNeverShown) {
    // Begins with the right password, so the search for PASSWORD at the end also finds an output
    // that shows only the first part of the wrong one.
    const std::string wrong = std::string(PASSWORD) + "-wrong";
    auto program =
        start(configure(*broker, "MQTT_USERNAME station\nMQTT_PASSWORD " + wrong + "\n"));
    ASSERT_TRUE(program->wait_for_error("refused the connection: not authorised"))
        << program->err();
    // The next attempt, a pause later, is not reported again.
    ASSERT_TRUE(broker->log().wait_for_error("not authorised", 2, 10s)) << broker->log().err();
    EXPECT_EQ(program->stop(SIGTERM), 0);
    EXPECT_EQ(program->count_in_error("refused the connection"), 1) << program->err();
    const std::string output = program->out() + program->err();
    EXPECT_EQ(output.find(wrong), std::string::npos) << output;
    EXPECT_EQ(output.find(PASSWORD), std::string::npos) << output;
}

// ---------------------------------------------------------------------------
// TLS

// A CA and a broker certificate for "localhost", made with the openssl tool.
bool make_certificates(const temp_dir &d) {
    const std::string in = "cd '" + d.path() + "' && ";
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Every step is joined with &&, so the first failure ends the chain and gives the status that
    // is tested below. The name goes into subjectAltName as well as into the subject, and it is a
    // DNS name only, with no entry for an IP address.
    const std::string commands =
        in + "openssl req -x509 " + key +
        " -keyout ca.key -out ca.crt -days 2 -subj /CN=nimbulog-test-ca && " + "openssl req " +
        key + " -keyout broker.key -out broker.csr -subj /CN=localhost && " +
        "printf 'subjectAltName=DNS:localhost\\n' > san.txt && " +
        "openssl x509 -req -in broker.csr -CA ca.crt -CAkey ca.key -CAcreateserial " +
        "-out broker.crt -days 2 -extfile san.txt";
    // The parentheses make the redirection cover the whole chain and not just its last command.
    return std::system(("(" + commands + ") >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(MqttTest, TlsChecksTheBrokersCertificateAndName) {
    temp_dir certificates;
    if (system("command -v openssl >/dev/null 2>&1") != 0 || !make_certificates(certificates))
        GTEST_SKIP() << "the openssl tool is needed to make test certificates";
    // A plain listener for the test client, a TLS one for the program.
    const int tls_port = free_port();
    // The broker gets a second listener with its own port. The test client stays on the plain one
    // and sees there what the program publishes over TLS.
    test_broker b("allow_anonymous true\nlistener " + std::to_string(tls_port) +
                  " 127.0.0.1\ncafile " + certificates.file("ca.crt") + "\ncertfile " +
                  certificates.file("broker.crt") + "\nkeyfile " + certificates.file("broker.key") +
                  "\n");
    store(minute(NEW_YEAR));
    subscriber client(b.port());
    const std::string tls = "MQTT_PORT " + std::to_string(tls_port) + "\nMQTT_TLS_CA " +
                            certificates.file("ca.crt") + "\n";

    // The certificate names localhost, not 127.0.0.1.
    auto wrong_name = start(configure(b, tls, "wrong-name.conf"));
    // The CA is the right one and only the name differs, so this failure shows that the host name
    // is checked and not just the signature.
    ASSERT_TRUE(wrong_name->wait_for_error("TLS failure")) << wrong_name->err();
    EXPECT_EQ(wrong_name->stop(SIGTERM), 0);
    // Not even an "offline" from a will: the connection never got as far as the MQTT login.
    EXPECT_TRUE(client.on("nimbulog/status").empty());

    dir.write("right-name.conf",
              "MQTT_HOST localhost\n" + tls + "ARCHIVE_DATABASE " + dir.file("archive.sdb") + "\n");
    auto right_name = start(dir.file("right-name.conf"));
    ASSERT_TRUE(client.wait_for("nimbulog/state")) << right_name->err();
    EXPECT_EQ(client.on("nimbulog/status").at(0).payload, "online");
}

// ---------------------------------------------------------------------------
// The retry rule

TEST(MqttOutage, PausesGrowToAMinuteAndTheOutageIsReportedOnceEachWay) {
    fake_time::reset();
    testing::internal::CaptureStderr();
    // The second argument is a secret to be masked: the first failure message contains it, and the
    // expected output shows asterisks in its place.
    mqtt::outage o("broker b:1", "hidden");
    // The first attempt needs no pause.
    EXPECT_TRUE(o.due());
    std::vector<int> pauses;
    for (int failure = 0; failure < 9; ++failure) {
        o.failed("broker b:1: refused (hidden)");
        int waited = 0;
        // Time passes only through waited(), in steps of 250 ms, so the test measures pauses of up
        // to a minute without sleeping. The sum of the steps until due() is true again is the
        // pause.
        for (; !o.due(); waited += 250) o.waited(250);
        pauses.push_back(waited);
    }
    // Each pause is twice the one before, from 1 s up to 32 s; the next would be 64 s and is cut
    // to 60 s, where it stays.
    EXPECT_EQ(pauses,
              (std::vector<int>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
    o.succeeded();
    EXPECT_TRUE(o.due());
    // A failure after a success is a new outage, so it is reported again, although the nine before
    // it made only one line.
    o.failed("broker b:1: lost");
    int waited = 0;
    for (; !o.due(); waited += 250) o.waited(250);
    EXPECT_EQ(waited, 1000) << "the pause starts again after a success";
    const std::string err = testing::internal::GetCapturedStderr();
    // Nine failures give one line, the success one and the new failure one. The outage lasts 0 s
    // because the pauses, 243 s in total, were only handed to waited() and no clock moved.
    EXPECT_EQ(err,
              "nimbulog-mqtt: broker b:1: refused (********); trying again with a growing pause\n"
              "nimbulog-mqtt: broker b:1: back after 0 s and 9 failed attempts\n"
              "nimbulog-mqtt: broker b:1: lost; trying again with a growing pause\n");
}

// ---------------------------------------------------------------------------
// The command line

TEST(MqttCommandLine, StatusesAndMessages) {
    temp_dir d;
    struct {
        const char *what;
        std::vector<std::string> args;
        const char *config;  // null: no -c
        // 2 stands for a wrong command line or a configuration file that cannot be opened, 1 for a
        // setting that cannot be used. A configuration without MQTT_HOST ends with 0 and a
        // message.
        int status;
        const char *text;  // on standard output or standard error
    } cases[] = {
        {"help", {"--help"}, nullptr, 0, "Usage: nimbulog-mqtt [-c FILE]"},
        {"version", {"--version"}, nullptr, 0, "nimbulog-mqtt " NIMBULOG_VERSION},
        {"unknown option", {"--colour"}, nullptr, 2, "unknown argument '--colour'"},
        {"missing file", {"-c", d.file("absent.conf")}, nullptr, 2, "absent.conf: No such file"},
        {"no host", {}, "MQTT_PORT 1883\n", 0, "MQTT_HOST is not set in"},
        {"bad port", {}, "MQTT_HOST 127.0.0.1\nMQTT_PORT 70000\n", 1, "MQTT_PORT 70000"},
        {"wildcard topic", {}, "MQTT_HOST 127.0.0.1\nMQTT_TOPIC a/#\n", 1, "MQTT_TOPIC 'a/#'"},
        {"no archive",
         {},
         "MQTT_HOST 127.0.0.1\nARCHIVE_DATABASE none\n",
         1,
         "ARCHIVE_DATABASE is none"},
        {"unreadable CA",
         {},
         "MQTT_HOST 127.0.0.1\nMQTT_TLS_CA /nonexistent/ca.crt\n",
         1,
         "MQTT_TLS_CA /nonexistent/ca.crt: cannot be read"},
        {"password alone",
         {},
         "MQTT_HOST 127.0.0.1\nMQTT_PASSWORD Zq9-alone\n",
         1,
         "MQTT_PASSWORD is set without MQTT_USERNAME"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{built_program("nimbulog-mqtt")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Cases with null run without -c or bring their own in `args`. The others write the same
        // file anew, so no setting carries over from the case before.
        if (c.config) {
            d.write("case.conf", c.config);
            argv.insert(argv.end(), {"-c", d.file("case.conf")});
        }
        const program_result result = run_program(argv, d.path(), 10);
        EXPECT_EQ(result.status, c.status) << result.err;
        // Only a part of the output is looked for, in both streams together, since help and
        // version need not go where the errors go.
        EXPECT_NE((result.out + result.err).find(c.text), std::string::npos)
            << result.out << result.err;
        // The password from the last case. The message about it must name the setting and leave
        // out its value.
        EXPECT_EQ((result.out + result.err).find("Zq9-alone"), std::string::npos);
    }
}

}  // namespace
