// The pseudo-terminal transport of the station emulator: a thread serves the
// master side, and the slave path is what the product opens as its serial
// device, so the product's real serial code talks to the model.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "emulator/station.h"

namespace emulator {

// Time one byte takes on the line at 2400 baud 8N1: ten bit times.
inline constexpr double LINE_BYTE_SECONDS = 10.0 / 2400.0;

class pty_link {
  public:
    // Opens a pty and starts serving `station` on it.  In line-rate mode
    // every byte in either direction takes as long as it does on the
    // station's line.
    explicit pty_link(station &station, bool line_rate = false);
    ~pty_link();
    pty_link(const pty_link &) = delete;
    pty_link &operator=(const pty_link &) = delete;

    const std::string &slave_path() const { return slave_path_; }
    void set_line_rate(bool on) { line_rate_ = on; }
    // A device that is no station: from now on the line carries `byte` over
    // and over, as fast as the host takes it, and nothing it sends is
    // answered.
    void stream_forever(uint8_t byte);
    // The line goes away, as when a USB adapter is unplugged: serving stops
    // and the master side is closed, so the host's side sees a hang-up.
    void hang_up();
    // Bytes received from the host, in all.
    long bytes_received() const { return received_; }
    // True when the link has answered every byte the host sent: none waits
    // on the line to be read and none read is still being answered.  A
    // wait for input that finds nothing then will get nothing more until
    // the host sends again.  Also true in a child process forked from the
    // one that serves, as the state lives in shared memory.
    bool settled() const;

  private:
    void serve();
    void stop_serving();
    void send_stream_byte();

    station &station_;
    std::atomic<bool> line_rate_;
    std::atomic<bool> stop_{false};
    std::atomic<long> received_{0};
    std::atomic<bool> streaming_{false};
    std::atomic<uint8_t> stream_byte_{0};
    // Set by the serving thread before it reads the host's bytes and
    // cleared when it has written their answers; in memory shared with
    // forked children.
    std::atomic<int> *answering_ = nullptr;
    int master_ = -1;
    int slave_keep_ = -1;  // keeps the pty from hanging up between users
    int wake_[2] = {-1, -1};
    std::string slave_path_;
    std::thread thread_;
};

}  // namespace emulator
