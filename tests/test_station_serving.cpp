// The emulator's station serving for a long time: its log of transactions
// stays within its limit, and serving bytes allocates no memory once the log
// is off.  Every allocation of this test program goes through the counting
// operator new below.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "tests/support/station_fixture.h"

namespace {

std::atomic<long> allocations{0};

// Out of line, so that the compiler does not pair the malloc and free below
// with the new and delete expressions they serve.
[[gnu::noinline]] void release(void *p) noexcept { std::free(p); }

}  // namespace

void *operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }

namespace {

using emulator::transaction;

constexpr int first_address = 0x100;
constexpr int write_address = 0x0F0;
constexpr int written_nibbles = 4;

class StationServing : public StationTest {
  protected:
    // `reads` reads of one byte at first_address, first_address + 1, ...
    // and, after every tenth, a write of four nibbles; all over the pty.
    void serve(int reads) {
        unsigned char data[1] = {}, command[READ_COMMAND_BYTES + MAX_WRITE_VALUES] = {};
        const unsigned char values[written_nibbles] = {1, 2, 3, 4};
        for (int i = 0; i < reads; ++i) {
            ASSERT_EQ(read_safe(ws, first_address + i, 1, data, command), 1);
            if (i % 10 == 9) {
                ASSERT_EQ(write_safe(ws, write_address, written_nibbles, ENC_NIBBLE_WRITE, values,
                                     command),
                          written_nibbles);
            }
        }
    }
};

// However many transactions are served, the log holds the latest of them,
// in order, up to its limit; a lower limit drops the oldest at once.
TEST_F(StationServing, LogKeepsOnlyTheLatestTransactions) {
    constexpr int reads = 500;
    const std::size_t limits[] = {0, 1, 7, 64};
    for (std::size_t limit : limits) {
        SCOPED_TRACE(limit);
        station.clear_log();
        station.set_log_limit(limit);
        serve(reads);
        std::vector<transaction> log = station.log();
        ASSERT_EQ(log.size(), limit);
        // The last transaction was the write after the last read.
        for (std::size_t k = 0; k < log.size(); ++k) {
            const transaction &t = log[log.size() - 1 - k];
            if (k == 0) {
                EXPECT_EQ(t.kind, transaction::Kind::write);
                EXPECT_EQ(t.address, write_address);
                EXPECT_EQ(t.values, (std::vector<uint8_t>{1, 2, 3, 4}));
            } else if (k <= 9) {
                EXPECT_EQ(t.kind, transaction::Kind::read);
                EXPECT_EQ(t.address, first_address + reads - static_cast<int>(k));
            }
        }
    }
    station.set_log_limit(64);
    station.set_log_limit(3);
    EXPECT_EQ(station.log().size(), 3u);
    // Without a log the station still stores what it is sent.
    station.set_log_limit(0);
    station.set_nibbles(write_address, std::vector<uint8_t>(written_nibbles, 0));
    serve(10);
    EXPECT_EQ(station.nibbles(write_address, written_nibbles), (std::vector<uint8_t>{1, 2, 3, 4}));
}

// Reads and writes over the pty, the station's side and the library's,
// allocate nothing once the log is off.  With the log on, the same traffic
// allocates, which shows that the count sees the emulator's allocations.
TEST_F(StationServing, ServingAllocatesNothingWithoutALog) {
    constexpr int reads = 200;
    serve(10);  // past anything done once, on first use
    station.set_log_limit(0);
    const long before = allocations.load();
    serve(reads);
    EXPECT_EQ(allocations.load() - before, 0);

    station.set_log_limit(emulator::unlimited_log);
    const long logged = allocations.load();
    serve(reads);
    EXPECT_GT(allocations.load() - logged, 0);
}

}  // namespace
