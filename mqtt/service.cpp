// The service: follows the archive and publishes its rows while the broker
// is there, and the whole set of retained messages on each connection.
#include <mosquitto.h>

#include <cstdio>
#include <string_view>

#include "linux2300/platform_time.h"
#include "mqtt/mqtt.h"
#include "mqtt/service_internal.h"

namespace mqtt {

namespace {

// One turn of the loop waits at most this long for the broker or the
// archive, so a stop is seen at once.
constexpr int TURN_MS = archive::FOLLOW_POLL_MS;
// The clean stop waits this long for the broker to take "offline".
constexpr int STOP_TIMEOUT_MS = 2000;
constexpr int LOWEST_PORT = 1;
constexpr int HIGHEST_PORT = 65535;

std::string topic_problem(const char *setting, const char *topic) {
    if (*topic && mosquitto_pub_topic_check(topic) == MOSQ_ERR_SUCCESS) return "";
    return std::string(setting) + " '" + topic + "' cannot be published to";
}

class publisher {
  public:
    explicit publisher(const config_record &config)
        : config_(config), link_(config), feed_(config.archive_database) {}

    // While connected to a broker and following the archive, a turn waits
    // on the archive (which wakes it when the logger commits a row) and
    // handles the network without waiting; otherwise it waits on the
    // network.
    void turn() {
        const bool following = link_.connected() && feed_.is_open();
        if (link_.poll(following ? 0 : TURN_MS)) publish_everything();
        if (link_.announced()) publish_discovery();
        if (feed_.open_when_due(TURN_MS) && link_.connected()) publish_newest();
        if (!link_.connected()) return;
        const std::vector<archive::row> rows = feed_.next(following ? TURN_MS : 0);
        for (const archive::row &r : rows) link_.publish(state_message(r, config_));
        if (!rows.empty()) publish_uploads();
    }

    void stop() { link_.close({status_topic(config_), OFFLINE}, STOP_TIMEOUT_MS); }

  private:
    // What a broker that has just been reached needs, whatever it kept.
    void publish_everything() {
        link_.publish({status_topic(config_), ONLINE});
        for (const message &m : discovery_messages(config_)) link_.publish(m);
        for (const message &m : upload_discovery_messages(config_)) link_.publish(m);
        if (feed_.is_open()) publish_newest();
    }

    // Home Assistant has (re)started: it is sent what it shows, whether or
    // not the broker kept it.
    void publish_discovery() {
        for (const message &m : discovery_messages(config_)) link_.publish(m);
        if (const std::optional<archive::row> newest = feed_.newest())
            link_.publish(state_message(*newest, config_));
    }

    void publish_newest() {
        if (const std::optional<archive::row> newest = feed_.restart()) {
            link_.publish(state_message(*newest, config_));
            publish_uploads();
        }
    }

    // nimbulog-upload's figures, with each row: they change as rows come.
    void publish_uploads() {
        if (const std::optional<message> m = feed_.uploads(config_)) link_.publish(*m);
    }

    const config_record &config_;
    broker link_;
    archive_feed feed_;
};

}  // namespace

// ---------------------------------------------------------------------------
// archive_feed

archive_feed::archive_feed(std::string path)
    : path_(std::move(path)), outage_("archive " + path_) {}

bool archive_feed::open_when_due(int waited_ms) {
    if (reader_) return false;
    if (!outage_.due()) {
        outage_.waited(waited_ms);
        return false;
    }
    try {
        reader_ = std::make_unique<archive::reader>(path_);
        follower_.reset();
        outage_.succeeded();
        return true;
    } catch (const archive::error &e) {
        fail(e);
        return false;
    }
}

std::optional<archive::row> archive_feed::restart() {
    if (!reader_) return std::nullopt;
    try {
        std::optional<archive::row> newest = reader_->newest();
        follower_.emplace(*reader_, newest ? newest->date_time : archive::EARLIEST);
        return newest;
    } catch (const archive::error &e) {
        fail(e);
        return std::nullopt;
    }
}

std::optional<archive::row> archive_feed::newest() {
    if (!reader_) return std::nullopt;
    try {
        return reader_->newest();
    } catch (const archive::error &e) {
        fail(e);
        return std::nullopt;
    }
}

std::vector<archive::row> archive_feed::next(int wait_ms) {
    if (!follower_) return {};
    try {
        return follower_->next(wait_ms);
    } catch (const archive::error &e) {
        fail(e);
        return {};
    }
}

std::optional<message> archive_feed::uploads(const config_record &config) {
    if (!reader_) return std::nullopt;
    try {
        return upload_message(config, *reader_, platform::wall_clock());
    } catch (const archive::error &e) {
        fail(e);
        return std::nullopt;
    }
}

void archive_feed::fail(const std::exception &e) {
    follower_.reset();
    reader_.reset();
    outage_.failed(e.what());
}

// ---------------------------------------------------------------------------
// run

std::string check_settings(const config_record &config) {
    if (config.mqtt_port < LOWEST_PORT || config.mqtt_port > HIGHEST_PORT)
        return "MQTT_PORT " + std::to_string(config.mqtt_port) + " is not a TCP port";
    if (!*config.mqtt_username && *config.mqtt_password)
        return "MQTT_PASSWORD is set without MQTT_USERNAME";
    if (std::string problem = topic_problem("MQTT_TOPIC", config.mqtt_topic); !problem.empty())
        return problem;
    if (std::string_view(config.mqtt_discovery) != NO_DISCOVERY)
        if (std::string problem = topic_problem("MQTT_DISCOVERY", config.mqtt_discovery);
            !problem.empty())
            return problem;
    if (*config.mqtt_tls_ca) {
        std::FILE *ca = std::fopen(config.mqtt_tls_ca, "r");
        if (!ca) return std::string("MQTT_TLS_CA ") + config.mqtt_tls_ca + ": cannot be read";
        std::fclose(ca);
    }
    return "";
}

int run(const config_record &config, const std::atomic<bool> &stop) {
    std::unique_ptr<publisher> service;
    try {
        service = std::make_unique<publisher>(config);
    } catch (const std::runtime_error &e) {
        report(e.what());
        return 1;
    }
    while (!stop) service->turn();
    service->stop();
    report("stopped");
    return 0;
}

}  // namespace mqtt
