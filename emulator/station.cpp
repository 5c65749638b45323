/*
 * Answers a weather station's serial protocol byte by byte from a memory holding one nibble per
 * element. receive passes each byte to a state machine: a reset opens an exchange, four address
 * bytes follow, then a count byte for a read or data bytes for a write. Answers pass through a
 * fault script that can drop or alter them, and transactions are logged. One mutex guards the
 * memory, protocol state, clock and log; public methods take it, while the private helpers expect
 * their caller to hold it.
 */
#include "emulator/station.h"

#include <algorithm>

#include "rw2300/rw2300.h"

namespace emulator {

namespace {

// Recognised in handle before the state is looked at, so it restarts the exchange from wherever it
// stands.
constexpr uint8_t reset_command = 0x06;
constexpr uint8_t reset_answer = 0x02;

// An address byte is 0x82 + 4 * nibble, so 0x82 carries 0 and 0xBE carries 15.
bool is_address_byte(uint8_t b) { return b >= 0x82 && b <= 0xBE && (b - 0x82) % 4 == 0; }
// A count byte is 0xC2 + 4 * count. The range starts at 0xC6, a count of 1, so a read of 0 bytes
// is not accepted; 0xFE asks for 15.
bool is_count_byte(uint8_t b) { return b >= 0xC6 && b <= 0xFE && (b - 0xC2) % 4 == 0; }

// The encode constant a data byte was built with, and the value it carries.
struct DataByte {
    uint8_t constant;
    int value;
};
// The three kinds occupy adjoining ranges, so the byte's range gives the constant and its distance
// from the constant, divided by 4, the value. A byte off the steps of four is no data byte.
std::optional<DataByte> decode_data_byte(uint8_t b) {
    if (b >= ENC_FLAG_ON && b < ENC_FLAG_OFF && (b - ENC_FLAG_ON) % 4 == 0)
        return DataByte{ENC_FLAG_ON, (b - ENC_FLAG_ON) / 4};
    if (b >= ENC_FLAG_OFF && b < ENC_NIBBLE_WRITE && (b - ENC_FLAG_OFF) % 4 == 0)
        return DataByte{ENC_FLAG_OFF, (b - ENC_FLAG_OFF) / 4};
    if (b >= ENC_NIBBLE_WRITE && b <= 0x7E && (b - ENC_NIBBLE_WRITE) % 4 == 0)
        return DataByte{ENC_NIBBLE_WRITE, (b - ENC_NIBBLE_WRITE) / 4};
    return std::nullopt;
}

// Added to the value to form the acknowledgement of a data byte: nibble 7 of a nibble write is
// answered with 0x17.
int ack_offset(uint8_t constant) {
    if (constant == ENC_FLAG_ON) return 0x04;
    if (constant == ENC_FLAG_OFF) return 0x0C;
    return 0x10;
}

// Stores the units first, so 47 becomes 7, 4. It writes the memory directly, and the caller has to
// hold the mutex.
void put_two_digits(std::vector<uint8_t> &memory, int address, int value) {
    memory[address & 0xFFFF] = static_cast<uint8_t>(value % 10);
    memory[(address + 1) & 0xFFFF] = static_cast<uint8_t>((value / 10) % 10);
}

}  // namespace

station::station() : memory_(MEMORY_NIBBLES, 0) {}

uint8_t station::nibble(int address) const {
    std::lock_guard g(mutex_);
    // The mask wraps addresses at 64K nibbles, as it does throughout the class, and relies on the
    // memory having at least that many elements.
    return memory_[address & 0xFFFF];
}

void station::set_nibble(int address, uint8_t value) {
    std::lock_guard g(mutex_);
    memory_[address & 0xFFFF] = value & 0xF;
}

void station::set_nibbles(int address, std::span<const uint8_t> values) {
    // The lock is held for the whole run of values, so the serving thread sees them all or none.
    std::lock_guard g(mutex_);
    for (size_t i = 0; i < values.size(); ++i)
        memory_[(address + static_cast<int>(i)) & 0xFFFF] = values[i] & 0xF;
}

void station::set_bytes(int address, std::span<const uint8_t> bytes) {
    std::lock_guard g(mutex_);
    for (size_t i = 0; i < bytes.size(); ++i) {
        int a = address + 2 * static_cast<int>(i);
        // The low nibble goes to the lower address: 0xA7 is stored as 7, then 10. bytes puts the
        // pair together the same way.
        memory_[a & 0xFFFF] = bytes[i] & 0xF;
        memory_[(a + 1) & 0xFFFF] = bytes[i] >> 4;
    }
}

std::vector<uint8_t> station::bytes(int address, int count) const {
    std::lock_guard g(mutex_);
    std::vector<uint8_t> out;
    for (int i = 0; i < count; ++i) {
        int a = address + 2 * i;
        out.push_back(static_cast<uint8_t>(memory_[a & 0xFFFF] | (memory_[(a + 1) & 0xFFFF] << 4)));
    }
    return out;
}

std::vector<uint8_t> station::nibbles(int address, int count) const {
    std::lock_guard g(mutex_);
    std::vector<uint8_t> out;
    for (int i = 0; i < count; ++i) out.push_back(memory_[(address + i) & 0xFFFF]);
    return out;
}

bool station::light_on() const {
    std::lock_guard g(mutex_);
    return memory_[station_map::backlight] != 0;
}

void station::set_clock(const std::tm &t) {
    std::lock_guard g(mutex_);
    // The full time and the host time are kept as a base because the nibbles have no seconds;
    // update_clock works from this pair.
    clock_base_ = t;
    clock_base_host_ = std::time(nullptr);
    clock_set_ = true;
    const int c = station_map::clock;
    put_two_digits(memory_, c, t.tm_min);
    put_two_digits(memory_, c + 2, t.tm_hour);
    // The date starts at offset 5, not 4: the nibble after the hour is not part of either and is
    // left untouched.
    put_two_digits(memory_, c + 5, t.tm_mday);
    put_two_digits(memory_, c + 7, t.tm_mon + 1);
    put_two_digits(memory_, c + 9, t.tm_year % 100);
}

// The clock as its nibbles hold it; seconds are 0.
std::tm station::clock_from_memory() const {
    const int c = station_map::clock;
    auto digits = [&](int a) { return memory_[a] + 10 * memory_[a + 1]; };
    std::tm t{};
    t.tm_min = digits(c);
    t.tm_hour = digits(c + 2);
    // Memory that was never set holds zeros; the lower limits turn them into the first of January
    // instead of an invalid date.
    t.tm_mday = std::max(1, digits(c + 5));
    t.tm_mon = std::max(0, digits(c + 7) - 1);
    t.tm_year = 100 + digits(c + 9);
    return t;
}

void station::set_clock_running(bool running) {
    std::lock_guard g(mutex_);
    // Brought up to date under the old running state first, so a clock being stopped freezes at
    // the present time and not at the last time it was read.
    update_clock();
    clock_running_ = running;
    // A clock set with set_clock keeps its seconds; one that was written
    // through memory starts from its nibbles.
    if (!clock_set_) {
        clock_base_ = clock_from_memory();
        clock_base_host_ = std::time(nullptr);
        clock_set_ = true;
    }
}

std::tm station::clock_time() {
    std::lock_guard g(mutex_);
    // The nibbles move only when something asks, so they have to be refreshed before they are
    // read.
    update_clock();
    return clock_from_memory();
}

// Moves the clock nibbles on by the host time passed since the clock was set.
void station::update_clock() {
    if (!clock_running_) return;
    std::tm t = clock_base_;
    // The elapsed seconds may go far beyond 59; timegm carries them over. 23:59:50 plus 15 seconds
    // becomes 00:00:05 of the next day. Working in UTC keeps daylight saving jumps out.
    t.tm_sec += static_cast<int>(std::time(nullptr) - clock_base_host_);
    t.tm_isdst = 0;
    std::time_t flat = timegm(&t);
    std::tm now{};
    gmtime_r(&flat, &now);
    const int c = station_map::clock;
    put_two_digits(memory_, c, now.tm_min);
    put_two_digits(memory_, c + 2, now.tm_hour);
    put_two_digits(memory_, c + 5, now.tm_mday);
    put_two_digits(memory_, c + 7, now.tm_mon + 1);
    put_two_digits(memory_, c + 9, now.tm_year % 100);
}

answer_bytes station::receive(uint8_t byte) {
    std::lock_guard g(mutex_);
    return handle(byte);
}

// An answer of the current transaction, after any scripted fault.
void station::answer(answer_bytes &out, uint8_t value) {
    // Counts the answers of the transaction from 0, even those a fault holds back, so a fault's
    // `at` names a fixed place: in a read, 0 to 3 are the address acknowledgements, 4 the count's
    // and 5 the first data byte.
    int index = answers_++;
    if (!active_fault_) {
        out.push(value);
        return;
    }
    const fault &f = *active_fault_;
    if (current_) current_->faulted = true;
    switch (f.kind) {
        case fault_kind::silence:
            return;
        case fault_kind::wrong_ack:
            out.push(index == f.at ? static_cast<uint8_t>(value ^ 0x40) : value);
            return;
        case fault_kind::drop_byte:
            if (index != f.at) out.push(value);
            return;
        case fault_kind::wrong_checksum:
            // Passed unchanged here; serve_read alters the sum itself, as only it knows which
            // answer is the checksum.
            out.push(value);
            return;
    }
    out.push(value);
}

void station::begin_transaction() {
    current_ = transaction{};
    current_cleared_ = false;
    answers_ = 0;
    active_fault_.reset();
    if (!faults_.empty()) {
        fault &f = faults_.front();
        // Copied before the counter goes down, because the entry may leave the queue at once while
        // its fault still has to last for this transaction.
        active_fault_ = f;
        if (--f.transactions <= 0) faults_.pop_front();
    }
}

void station::end_transaction() {
    if (current_ && !current_cleared_) {
        keep_in_log(std::move(*current_));
        // With a limit of 2, the second transaction to end switches address handling off. Resets
        // are still answered after that.
        if (stop_after_ > 0 && --stop_after_ == 0) transactions_dead_ = true;
    }
    current_.reset();
    current_cleared_ = false;
    active_fault_.reset();
}

void station::keep_in_log(transaction &&t) {
    // A limit of 0 turns logging off.
    if (log_limit_ == 0) return;
    log_.push_back(std::move(t));
    while (log_.size() > log_limit_) log_.pop_front();
}

uint8_t station::read_nibble_for_host(int address) {
    int a = address & 0xFFFF;
    // While invalid readings are pending, the host sees a status of 1 in place of the stored one;
    // 0 is the valid status. The memory itself stays as it is.
    if (invalid_wind_ > 0 && a == station_map::wind_current) return 1;
    return memory_[a];
}

answer_bytes station::handle(uint8_t byte) {
    answer_bytes out;
    // Silence returns before the state machine, so the bytes are lost and the state is kept for
    // when answering resumes.
    if (silent_) return out;
    if (byte == reset_command) {
        on_reset(out);
        return out;
    }
    switch (state_) {
        case State::idle:
            break;
        case State::address:
            on_address_byte(byte, out);
            break;
        case State::command:
            on_command_byte(byte, out);
            break;
        case State::writing:
            on_data_byte(byte, out);
            break;
    }
    return out;
}

// A reset ends any transaction and starts the next, unless it is ignored.
void station::on_reset(answer_bytes &out) {
    // This is where a write ends, since nothing in the protocol closes it; a read has already
    // ended with its checksum.
    end_transaction();
    if (ignored_resets_ > 0) {
        --ignored_resets_;
        state_ = State::idle;
        return;
    }
    ++resets_;
    state_ = State::address;
    // The transaction itself begins only with the first address byte, so a reset alone uses up no
    // fault and leaves no log entry.
    address_bytes_ = 0;
    address_ = 0;
    if (noisy_resets_ > 0) {
        --noisy_resets_;
        for (uint8_t b : noise_) out.push(b);
    }
    out.push(reset_answer);
}

// The four address bytes, most significant nibble first; each is
// acknowledged with its position and value.
void station::on_address_byte(uint8_t byte, answer_bytes &out) {
    if (transactions_dead_ || !is_address_byte(byte)) return;
    if (address_bytes_ == 0) begin_transaction();
    int v = (byte - 0x82) / 4;
    int k = address_bytes_++;
    // The bytes 0x82, 0x96, 0x8A, 0x9E carry 0, 5, 2, 7 and build the address 0x0527; they are
    // acknowledged with 0x00, 0x15, 0x22 and 0x37.
    address_ = (address_ << 4) | v;
    if (address_bytes_ == 4) {
        current_->address = address_;
        state_ = State::command;
    }
    answer(out, static_cast<uint8_t>(0x10 * k + v));
}

// After the address: a count byte asks for a read, a data byte starts a
// write and is the first value written.
void station::on_command_byte(uint8_t byte, answer_bytes &out) {
    if (is_count_byte(byte)) {
        serve_read((byte - 0xC2) / 4, out);
        return;
    }
    auto data = decode_data_byte(byte);
    // An unknown byte gets no answer and leaves the state alone, so a valid command can still
    // follow.
    if (!data) return;
    current_->kind = transaction::Kind::write;
    current_->encode_constant = data->constant;
    write_index_ = 0;
    state_ = State::writing;
    // The same byte is handled again as data, since it carries the first value as well as the kind
    // of write.
    on_data_byte(byte, out);
}

// The count acknowledgement, `count` bytes from the address on and their
// checksum; the transaction ends with them.
void station::serve_read(int count, answer_bytes &out) {
    current_->kind = transaction::Kind::read;
    current_->count = count;
    // Refreshed before the loop, so a read that covers the clock gets the present time.
    update_clock();
    // A request for 3 bytes is acknowledged with 0x33.
    answer(out, static_cast<uint8_t>(0x30 + count));
    // Each byte covers two nibbles, hence 2 * count. One read uses up one invalid reading, and the
    // counter goes down only after the loop so that the whole read sees the same status.
    bool wind =
        (address_ <= station_map::wind_current && station_map::wind_current < address_ + 2 * count);
    uint8_t sum = 0;
    for (int i = 0; i < count; ++i) {
        int a = address_ + 2 * i;
        uint8_t b =
            static_cast<uint8_t>(read_nibble_for_host(a) | (read_nibble_for_host(a + 1) << 4));
        // The low eight bits of the sum of the data bytes, without the acknowledgement. It is
        // taken from the intended bytes, so one dropped by a fault still counts.
        sum = static_cast<uint8_t>(sum + b);
        answer(out, b);
    }
    if (wind && invalid_wind_ > 0) --invalid_wind_;
    if (active_fault_ && active_fault_->kind == fault_kind::wrong_checksum)
        sum = static_cast<uint8_t>(sum + 1);
    answer(out, sum);
    state_ = State::idle;
    end_transaction();
}

// One value of a write, with the encode constant the write began with: a
// nibble stored at the next address, or the flag of a switch.  A value whose
// acknowledgement is lost is not stored: the host will send it again.
void station::on_data_byte(uint8_t byte, answer_bytes &out) {
    auto data = decode_data_byte(byte);
    // A byte of another kind than the one that opened the write is ignored without an answer.
    if (!data || data->constant != current_->encode_constant) return;
    const std::size_t answered = out.size;
    answer(out, static_cast<uint8_t>(ack_offset(data->constant) + data->value));
    // An unchanged size means a fault swallowed the acknowledgement. A wrong acknowledgement still
    // counts as sent, and its value is stored.
    if (out.size == answered) return;
    int a = (address_ + write_index_) & 0xFFFF;
    if (data->constant == ENC_NIBBLE_WRITE) {
        memory_[a] = static_cast<uint8_t>(data->value);
        // Only nibble writes move on to the next address. Flags stay at the address given, and
        // take effect only at the backlight; elsewhere they are just acknowledged and logged.
        ++write_index_;
    } else if (a == station_map::backlight) {
        memory_[a] = data->constant == ENC_FLAG_ON ? 1 : 0;
    }
    ++current_->count;
    if (log_limit_ > 0) current_->values.push_back(static_cast<uint8_t>(data->value));
}

void station::add_fault(fault fault) {
    std::lock_guard g(mutex_);
    // Faults wait in order and are taken up as transactions begin, so one added during a
    // transaction does not touch it.
    faults_.push_back(fault);
}

void station::noise_before_reset(int resets, std::vector<uint8_t> noise) {
    std::lock_guard g(mutex_);
    noisy_resets_ = resets;
    noise_ = std::move(noise);
    // Leaves room for the reset answer, which follows the noise in the same answer buffer.
    if (noise_.size() >= MAX_ANSWER_BYTES) noise_.resize(MAX_ANSWER_BYTES - 1);
}

void station::invalid_wind(int readings) {
    std::lock_guard g(mutex_);
    invalid_wind_ = readings;
}

void station::ignore_resets(int resets) {
    std::lock_guard g(mutex_);
    // An ignored reset still ends the running transaction and leaves the station idle, deaf to
    // everything but the next reset.
    ignored_resets_ = resets;
}

void station::set_silent(bool silent) {
    std::lock_guard g(mutex_);
    silent_ = silent;
}

void station::stop_answering_after(int transactions) {
    std::lock_guard g(mutex_);
    stop_after_ = transactions;
    // A limit of 0 or less takes effect at once; a positive one also brings back a station that
    // had stopped.
    transactions_dead_ = transactions <= 0;
}

std::vector<transaction> station::log() const {
    std::lock_guard g(mutex_);
    std::vector<transaction> out(log_.begin(), log_.end());
    // The unfinished transaction is added last, so a write shows up before the reset that will end
    // it. The oldest entries then give way if that exceeds the limit.
    if (current_ && !current_cleared_) out.push_back(*current_);
    if (out.size() > log_limit_) out.erase(out.begin(), out.end() - static_cast<long>(log_limit_));
    return out;
}

void station::set_log_limit(std::size_t transactions) {
    std::lock_guard g(mutex_);
    log_limit_ = transactions;
    while (log_.size() > log_limit_) log_.pop_front();
}

void station::clear_log() {
    std::lock_guard g(mutex_);
    log_.clear();
    // Keeps a transaction already under way out of the cleared log; it also no longer counts
    // towards stop_answering_after. The mark is lifted when the next one begins.
    current_cleared_ = true;
    resets_ = 0;
}

int station::resets_seen() const {
    std::lock_guard g(mutex_);
    // Counts the answered resets since the last clear_log; ignored ones are not included.
    return resets_;
}

std::vector<uint8_t> station::image() const { return bytes(0, MEMORY_NIBBLES / 2); }

void station::load_image(std::span<const uint8_t> image) {
    // A longer image is cut to the memory's size, and a shorter one leaves the rest as it was.
    // set_bytes takes the mutex itself, so the guard below must come after it.
    set_bytes(0, image.subspan(0, std::min<size_t>(image.size(), MEMORY_NIBBLES / 2)));
    std::lock_guard g(mutex_);
    clock_set_ = false;  // a running clock starts from the loaded nibbles
}

}  // namespace emulator
