// The station emulator: one model of the station's nibble memory and of its
// side of the byte protocol, with scriptable faults and a log of what it
// served.  It stands in for the station in every test above the byte level
// and in the demo.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace emulator {

inline constexpr int MEMORY_NIBBLES = 0x10000;
// The most bytes the station sends for one byte from the host: the answer
// to a count byte is its acknowledgement, up to 15 data bytes and the
// checksum; a reset answer may carry noise before it.
inline constexpr std::size_t MAX_ANSWER_BYTES = 32;
// A log limit that keeps every transaction.
inline constexpr std::size_t unlimited_log = std::numeric_limits<std::size_t>::max();

enum class fault_kind {
    silence,         // no answer at all during the transaction
    wrong_ack,       // answer number `at` of the transaction is wrong
    wrong_checksum,  // the checksum after read data is wrong
    drop_byte,       // answer number `at` of the transaction is not sent
};

// A fault for the next transaction(s).  Answers of a transaction are counted
// from 0: the four address acknowledgements, then (read) the count
// acknowledgement, the data bytes and the checksum, or (write) the
// acknowledgement of each data byte.
struct fault {
    fault_kind kind;
    int at = 0;
    int transactions = 1;  // how many transactions in a row it applies to
};

// One transaction the station served.  A transaction starts with the first
// address byte after a reset.
struct transaction {
    enum class Kind { read, write, address_only };
    Kind kind = Kind::address_only;
    int address = 0;
    int count = 0;                // bytes read, or values written
    std::vector<uint8_t> values;  // the values written, one per nibble or flag
    uint8_t encode_constant = 0;  // of a write: 0x42, 0x12 or 0x32
    bool faulted = false;         // a scripted fault touched it
};

// The station's answer to one byte from the host, held in place so that
// serving a byte allocates nothing.  Iterates over the bytes in the order
// they go out.
struct answer_bytes {
    std::array<uint8_t, MAX_ANSWER_BYTES> bytes{};
    std::size_t size = 0;

    void push(uint8_t byte) {
        if (size < bytes.size()) bytes[size++] = byte;
    }
    const uint8_t *begin() const { return bytes.data(); }
    const uint8_t *end() const { return bytes.data() + size; }
    bool empty() const { return size == 0; }
};

class station {
  public:
    station();

    // Memory, addressed in nibbles.
    uint8_t nibble(int address) const;
    void set_nibble(int address, uint8_t value);
    void set_nibbles(int address, std::span<const uint8_t> values);
    // Sets memory so that a read at `address` returns these bytes (low half
    // of each byte at the lower nibble address).
    void set_bytes(int address, std::span<const uint8_t> bytes);
    std::vector<uint8_t> bytes(int address, int count) const;
    std::vector<uint8_t> nibbles(int address, int count) const;
    bool light_on() const;

    // The station clock at 0x23B: minute, hour, (extra nibble), day, month,
    // year, each two decimal digits units first.
    void set_clock(const std::tm &t);
    // While running, the clock follows the host's wall clock, offset so that
    // it starts from whatever it held.
    void set_clock_running(bool running);
    // The station clock as it stands now (moved on first while it runs):
    // minute, hour, day, month and year; seconds are always 0.
    std::tm clock_time();

    // The in-process transport: one byte from the host in, the station's
    // answer bytes out (none, one, or noise then the answer).
    answer_bytes receive(uint8_t byte);

    // Fault injection.
    void add_fault(fault fault);
    // The next `resets` reset bytes are answered with `noise` bytes first
    // (at most MAX_ANSWER_BYTES - 1 of them; the rest are dropped).
    void noise_before_reset(int resets, std::vector<uint8_t> noise);
    // The next `readings` reads of the wind status see it non-zero.
    void invalid_wind(int readings);
    // The next `resets` reset bytes get no answer.
    void ignore_resets(int resets);
    // No answer to anything, resets included.
    void set_silent(bool silent);
    // Serve `transactions` more transactions normally, then answer resets
    // only: every later transaction gets no answer.
    void stop_answering_after(int transactions);

    // What the station served, in order, including a transaction still open;
    // under a log limit only the latest that many.
    std::vector<transaction> log() const;
    // Keeps only the last `transactions` transactions served from now on (0:
    // none, and nothing of a transaction is recorded); a station that serves
    // for days keeps its memory bounded so.  The default is unlimited_log.
    void set_log_limit(std::size_t transactions);
    // Forgets what was served so far, an open transaction included.
    void clear_log();
    int resets_seen() const;

    // The whole memory as 32768 bytes, low nibble first, for saving.
    std::vector<uint8_t> image() const;
    void load_image(std::span<const uint8_t> image);

  private:
    enum class State { idle, address, command, writing };

    // One handler per protocol state; each appends its answer to `out`.
    answer_bytes handle(uint8_t byte);
    void on_reset(answer_bytes &out);
    void on_address_byte(uint8_t byte, answer_bytes &out);
    void on_command_byte(uint8_t byte, answer_bytes &out);
    void serve_read(int count, answer_bytes &out);
    void on_data_byte(uint8_t byte, answer_bytes &out);
    void answer(answer_bytes &out, uint8_t value);
    void begin_transaction();
    void end_transaction();
    void keep_in_log(transaction &&t);
    void update_clock();
    std::tm clock_from_memory() const;
    uint8_t read_nibble_for_host(int address);

    mutable std::mutex mutex_;
    std::vector<uint8_t> memory_;
    State state_ = State::idle;
    int address_ = 0;
    int address_bytes_ = 0;
    int write_index_ = 0;
    int answers_ = 0;
    std::optional<transaction> current_;
    bool current_cleared_ = false;  // the open transaction was cleared from the log
    std::optional<fault> active_fault_;
    std::deque<fault> faults_;
    std::deque<transaction> log_;
    std::size_t log_limit_ = unlimited_log;
    int resets_ = 0;
    int noisy_resets_ = 0;
    int ignored_resets_ = 0;
    std::vector<uint8_t> noise_;
    int invalid_wind_ = 0;
    bool silent_ = false;
    int stop_after_ = -1;
    bool transactions_dead_ = false;
    bool clock_running_ = false;
    bool clock_set_ = false;
    std::time_t clock_base_host_ = 0;
    std::tm clock_base_{};
};

}  // namespace emulator
