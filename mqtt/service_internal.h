// Internal to the mqtt unit: the retry rule for a peer that is gone, the
// broker connection, and the archive as the service follows it.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "companion/companion.h"
#include "mqtt/mqtt.h"

struct mosquitto;
struct mosquitto_message;

namespace mqtt {

// Attempts at a peer that is gone are spaced by a pause that starts at
// FIRST_PAUSE_MS and doubles after each failure up to LONGEST_PAUSE_MS.
inline constexpr int FIRST_PAUSE_MS = 1000;
inline constexpr int LONGEST_PAUSE_MS = 60000;
// The broker publishes the will when it hears nothing for 1.5 times this
// (a closed connection makes it publish the will at once).
inline constexpr int KEEPALIVE_SECONDS = 30;
// Every message is retained and sent at least once.
inline constexpr int QOS = 1;

// Writes "nimbulog-mqtt: TEXT" on standard error, with `secret` (when not
// empty) blanked out wherever it appears.
void report(const std::string &text, const std::string &secret = "");

// A peer that can be gone (the runtime's outage in this program's words):
// its outage is reported once when it starts and once when it ends, and
// attempts are spaced by a pause growing from FIRST_PAUSE_MS to
// LONGEST_PAUSE_MS.  `peer` names it in messages ("broker HOST:PORT",
// "archive PATH").
class outage : public companion::outage {
  public:
    explicit outage(std::string peer, std::string secret = "");
};

// The connection to the broker, driven by its caller's loop in this
// thread: libmosquitto's own network calls, with every wait through the
// platform's time seam.
class broker {
  public:
    // Sets up the client (identity, credentials, TLS, the "offline" will)
    // without connecting.  Throws std::runtime_error when it cannot.
    explicit broker(const config_record &config);
    ~broker();
    broker(const broker &) = delete;
    broker &operator=(const broker &) = delete;

    // Connects when not connected and the pause after a failure is over,
    // then handles the network for up to `timeout_ms`.  Returns true once
    // for each new connection, when the broker has accepted it.
    bool poll(int timeout_ms);
    bool connected() const { return state_ == link_state::connected; }
    // Publishes `m` retained; false when not connected or not queued.
    bool publish(const message &m);
    // Whether Home Assistant announced itself ("online" on the
    // announcement topic, subscribed to on each connection) since the last
    // call.
    bool announced();
    // Publishes `last`, waits up to `timeout_ms` for the broker to take it,
    // and disconnects cleanly (so the broker does not send the will).
    void close(const message &last, int timeout_ms);

  private:
    enum class link_state { disconnected, connecting, connected };

    std::string set_up(const config_record &config);
    // Queues `m` retained; returns its message id, or -1 when it was not
    // queued.
    int send(const message &m);
    void attempt();
    void service(int timeout_ms);
    void lost(int code, int saved_errno);
    std::string describe(int code, int saved_errno) const;
    static void on_connect(mosquitto *, void *self, int code);
    static void on_publish(mosquitto *, void *self, int mid);
    static void on_message(mosquitto *, void *self, const mosquitto_message *m);
    static void on_log(mosquitto *, void *self, int level, const char *text);

    std::string host_;
    int port_;
    std::string announcement_;
    bool announced_ = false;
    mosquitto *client_ = nullptr;
    outage outage_;
    link_state state_ = link_state::disconnected;
    bool accepted_ = false;
    bool ever_connected_ = false;
    std::string refusal_;
    std::string last_error_;
    int acknowledged_mid_ = -1;
};

// The archive as the service reads it: opened read-only when it can be,
// followed from its newest row, and closed and opened again after a
// failure.
class archive_feed {
  public:
    explicit archive_feed(std::string path);

    // Opens the archive when it is closed and the pause after a failure is
    // over, counting `waited_ms` of waiting.  Returns true when it has just
    // been opened.
    bool open_when_due(int waited_ms);
    bool is_open() const { return reader_ != nullptr; }
    // The newest row (empty when there is none or the archive failed); the
    // following rows are those after it.
    std::optional<archive::row> restart();
    // The newest row, leaving what follows it as it is; empty when there is
    // none or the archive failed.
    std::optional<archive::row> newest();
    // The rows added since the last call (or the restart), oldest first,
    // waiting up to `wait_ms` for one; none when none came, the archive is
    // closed or it was not restarted since it opened.
    std::vector<archive::row> next(int wait_ms);
    // nimbulog-upload's figures as a message, when there are any.
    std::optional<message> uploads(const config_record &config);

  private:
    void fail(const std::exception &e);

    std::string path_;
    outage outage_;
    std::unique_ptr<archive::reader> reader_;
    std::optional<archive::follower> follower_;
};

}  // namespace mqtt
