// The broker connection: libmosquitto driven from the service's own loop,
// reconnected after an outage with a growing pause.
#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "linux2300/platform_time.h"
#include "mqtt/service_internal.h"

namespace mqtt {

namespace {

// Waits of the clean stop for the broker to take the last message.
constexpr int CLOSE_POLL_MS = 50;
// OpenSSL's SSL_VERIFY_PEER: the broker's certificate chain is checked.
constexpr int VERIFY_PEER = 1;

// The client's name at the broker; one per station, so that two stations
// on one broker do not push each other off.
std::string client_id(const config_record &config) {
    return std::string(PROGRAM) + "-" + station_id(config);
}

// The broker's answer to CONNECT, without libmosquitto's "Connection
// Refused: " in front and its full stop.
std::string refusal_reason(int code) {
    std::string_view text = mosquitto_connack_string(code);
    constexpr std::string_view prefix = "Connection Refused: ";
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    if (text.ends_with('.')) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

void report(const std::string &text, const std::string &secret) {
    companion::report(PROGRAM, text, secret);
}

// ---------------------------------------------------------------------------
// outage

outage::outage(std::string peer, std::string secret)
    : companion::outage(PROGRAM, std::move(peer), {" with a growing pause", ": back"},
                        companion::growing_pause(FIRST_PAUSE_MS, LONGEST_PAUSE_MS),
                        std::move(secret)) {}

// ---------------------------------------------------------------------------
// broker

broker::broker(const config_record &config)
    : host_(config.mqtt_host),
      port_(config.mqtt_port),
      announcement_(announcement_topic(config)),
      outage_("broker " + host_ + ":" + std::to_string(port_), config.mqtt_password) {
    mosquitto_lib_init();
    client_ = mosquitto_new(client_id(config).c_str(), true, this);
    const std::string problem = client_ ? set_up(config) : "cannot set up an MQTT client";
    if (!problem.empty()) {
        mosquitto_destroy(client_);
        mosquitto_lib_cleanup();
        throw std::runtime_error(problem);
    }
    mosquitto_connect_callback_set(client_, on_connect);
    mosquitto_publish_callback_set(client_, on_publish);
    mosquitto_message_callback_set(client_, on_message);
    mosquitto_log_callback_set(client_, on_log);
}

std::string broker::set_up(const config_record &config) {
    const std::string will = status_topic(config);
    int code = mosquitto_will_set(client_, will.c_str(), static_cast<int>(std::strlen(OFFLINE)),
                                  OFFLINE, QOS, true);
    if (code == MOSQ_ERR_SUCCESS && *config.mqtt_username)
        code = mosquitto_username_pw_set(client_, config.mqtt_username,
                                         *config.mqtt_password ? config.mqtt_password : nullptr);
    if (code != MOSQ_ERR_SUCCESS)
        return std::string("cannot set up an MQTT client: ") + mosquitto_strerror(code);
    if (!*config.mqtt_tls_ca) return "";
    // The broker's certificate must be signed by the CA and name the host
    // connected to.
    code = mosquitto_tls_set(client_, config.mqtt_tls_ca, nullptr, nullptr, nullptr, nullptr);
    if (code == MOSQ_ERR_SUCCESS)
        code = mosquitto_tls_opts_set(client_, VERIFY_PEER, nullptr, nullptr);
    if (code == MOSQ_ERR_SUCCESS) code = mosquitto_tls_insecure_set(client_, false);
    if (code != MOSQ_ERR_SUCCESS)
        return std::string("MQTT_TLS_CA ") + config.mqtt_tls_ca + ": cannot be used as a CA file";
    return "";
}

broker::~broker() {
    mosquitto_destroy(client_);
    mosquitto_lib_cleanup();
}

bool broker::poll(int timeout_ms) {
    if (state_ == link_state::disconnected) {
        if (!outage_.due()) {
            platform::sleep_microseconds(static_cast<unsigned long>(timeout_ms) * 1000UL);
            outage_.waited(timeout_ms);
            return false;
        }
        attempt();
        if (state_ == link_state::disconnected) return false;
    }
    service(timeout_ms);
    if (state_ != link_state::connecting || !accepted_) return false;
    state_ = link_state::connected;
    outage_.succeeded();
    if (!ever_connected_) report("connected to " + outage_.peer());
    ever_connected_ = true;
    return true;
}

bool broker::publish(const message &m) { return connected() && send(m) >= 0; }

bool broker::announced() {
    const bool was = announced_;
    announced_ = false;
    return was;
}

void broker::close(const message &last, int timeout_ms) {
    if (connected()) {
        const int mid = send(last);
        for (int waited = 0;
             mid >= 0 && acknowledged_mid_ != mid && connected() && waited < timeout_ms;
             waited += CLOSE_POLL_MS)
            service(CLOSE_POLL_MS);
        // A clean disconnect: the broker keeps the "offline" just sent and
        // drops the will.
        if (connected()) mosquitto_disconnect(client_);
    }
    state_ = link_state::disconnected;
}

int broker::send(const message &m) {
    int mid = 0;
    const int code =
        mosquitto_publish(client_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                          m.payload.data(), QOS, true);
    return code == MOSQ_ERR_SUCCESS ? mid : -1;
}

void broker::attempt() {
    accepted_ = false;
    refusal_.clear();
    last_error_.clear();
    errno = 0;
    const int code = mosquitto_connect(client_, host_.c_str(), port_, KEEPALIVE_SECONDS);
    if (code != MOSQ_ERR_SUCCESS) {
        lost(code, errno);
        return;
    }
    state_ = link_state::connecting;
}

// Reads and writes what the connection has, waiting up to `timeout_ms` for
// the broker when there is nothing to write.
void broker::service(int timeout_ms) {
    const int socket = mosquitto_socket(client_);
    int code;
    if (socket >= 0 && !mosquitto_want_write(client_)) {
        platform::wait_readable(socket, timeout_ms);
        code = mosquitto_loop(client_, 0, 1);
    } else {
        code = mosquitto_loop(client_, timeout_ms, 1);
    }
    const int saved_errno = errno;
    if (code != MOSQ_ERR_SUCCESS || !refusal_.empty()) lost(code, saved_errno);
}

void broker::lost(int code, int saved_errno) {
    const std::string reason =
        refusal_.empty() ? describe(code, saved_errno) : "refused the connection: " + refusal_;
    state_ = link_state::disconnected;
    mosquitto_disconnect(client_);
    outage_.failed(outage_.peer() + ": " + reason);
}

std::string broker::describe(int code, int saved_errno) const {
    switch (code) {
        case MOSQ_ERR_ERRNO:
            return saved_errno ? std::strerror(saved_errno) : "connection closed";
        case MOSQ_ERR_CONN_LOST:
            return "connection lost";
        case MOSQ_ERR_KEEPALIVE:
            return "no answer within the keepalive";
        case MOSQ_ERR_EAI:
            return "host name not found";
        case MOSQ_ERR_TLS:
            return "TLS failure" + (last_error_.empty() ? "" : ": " + last_error_);
        default:
            return mosquitto_strerror(code);
    }
}

void broker::on_connect(mosquitto *client, void *self, int code) {
    broker &b = *static_cast<broker *>(self);
    if (code != 0) {
        b.refusal_ = refusal_reason(code);
        return;
    }
    b.accepted_ = true;
    // A session that is not kept: the subscription is made on every
    // connection.
    if (!b.announcement_.empty())
        mosquitto_subscribe(client, nullptr, b.announcement_.c_str(), QOS);
}

void broker::on_message(mosquitto *, void *self, const mosquitto_message *m) {
    broker &b = *static_cast<broker *>(self);
    const std::string_view payload(static_cast<const char *>(m->payload),
                                   static_cast<std::size_t>(m->payloadlen));
    if (m->topic && m->topic == b.announcement_ && payload == ONLINE) b.announced_ = true;
}

void broker::on_publish(mosquitto *, void *self, int mid) {
    static_cast<broker *>(self)->acknowledged_mid_ = mid;
}

// libmosquitto's own error messages explain a TLS failure; nothing else it
// logs is shown.
void broker::on_log(mosquitto *, void *self, int level, const char *text) {
    if (level & MOSQ_LOG_ERR) static_cast<broker *>(self)->last_error_ = text;
}

}  // namespace mqtt
