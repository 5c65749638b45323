// Transactions and the retry policy, against the emulator over a pty.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/station_fixture.h"

namespace {

using emulator::fault;
using emulator::fault_kind;
using emulator::transaction;

using TransactionTest = StationTest;
using TransactionDeathTest = StationTest;

// What may follow a death test's last message: the leak checker's notes on
// the emulator thread that the child did not inherit.
const std::string sanitizer_notes = "(==[0-9]+==[^\n]*\n|\n)*$";

// In this file a bare read_data or write_data that reaches the station follows a reset_06 by the
// test, whereas read_safe does its own resets. The buffers start at zero, so the checked bytes can
// only come from the read.
TEST_F(TransactionTest, ReadsTwoBytesAtIndoorTemperature) {
    set_bytes(0x346, {0x37, 0x51});
    unsigned char data[2] = {}, command[5] = {};
    reset_06(ws);
    ASSERT_EQ(read_data(ws, 0x346, 2, data, command), 2);
    EXPECT_EQ(data[0], 0x37);
    EXPECT_EQ(data[1], 0x51);
    // Each address digit d goes out as 0x82 + 4 * d, so 0, 3, 4, 6 give 82 8E 92 9A. The count
    // follows as 0xC2 + 4 * 2 = 0xCA.
    EXPECT_EQ(std::vector<unsigned char>(command, command + 5),
              (std::vector<unsigned char>{0x82, 0x8E, 0x92, 0x9A, 0xCA}));
    auto log = station.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, transaction::Kind::read);
    EXPECT_EQ(log[0].address, 0x346);
    EXPECT_EQ(log[0].count, 2);
}

TEST_F(TransactionTest, ReadsFifteenBytes) {
    std::vector<uint8_t> bytes;
    // The values run 0x00, 0x11 up to 0x11 * 14 = 0xEE, all different and within a byte, so a
    // lost, doubled or swapped byte would show in the comparison.
    for (int i = 0; i < 15; ++i) bytes.push_back(static_cast<uint8_t>(0x11 * i));
    station.set_bytes(0x6B2, bytes);
    unsigned char data[15] = {}, command[5] = {};
    reset_06(ws);
    ASSERT_EQ(read_data(ws, 0x6B2, 15, data, command), 15);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 15), bytes);
}

TEST_F(TransactionTest, NoiseBeforeTheResetAnswerIsDiscarded) {
    // 0x02 ^ 0xFF is 0xFD. The single reset counted below shows that the noise did not cost a
    // second attempt.
    station.noise_before_reset(1, {0x13, 0x55, 0x02 ^ 0xFF});
    set_bytes(0x346, {0x12, 0x34});
    unsigned char data[2] = {}, command[5] = {};
    reset_06(ws);
    EXPECT_EQ(station.resets_seen(), 1);
    ASSERT_EQ(read_data(ws, 0x346, 2, data, command), 2);
    EXPECT_EQ(data[0], 0x12);
}

TEST_F(TransactionTest, WrongThirdAcknowledgementStopsBeforeTheFourthAddressByte) {
    // Answers are counted from 0, so 2 is the one to the third address byte. read_data must check
    // each acknowledgement before sending the next byte, or the link would have received more than
    // 1 + 3.
    station.add_fault(fault{fault_kind::wrong_ack, 2});
    unsigned char data[2] = {}, command[5] = {};
    reset_06(ws);
    EXPECT_EQ(read_data(ws, 0x346, 2, data, command), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(link->bytes_received(), 1 + 3);  // the reset and three address bytes
}

// Both failures return -1; errno alone tells a wrong answer (EPROTO) from a missing one
// (ETIMEDOUT), and the messages of the death tests below are built on it.
TEST_F(TransactionTest, FailuresSayWhy) {
    unsigned char data[2] = {}, command[5] = {};
    station.add_fault(fault{fault_kind::wrong_checksum});
    reset_06(ws);
    EXPECT_EQ(read_data(ws, 0x346, 2, data, command), -1);
    EXPECT_EQ(errno, EPROTO);

    fake_time::instant_timeouts(true);
    // Answers 0 to 3 acknowledge the address and 4 the count, so data starts at 5.
    station.add_fault(fault{fault_kind::drop_byte, 5});  // the first data byte
    reset_06(ws);
    EXPECT_EQ(read_data(ws, 0x346, 2, data, command), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(TransactionTest, BadChecksumRepeatsTheWholeExchange) {
    set_bytes(0x346, {0x37, 0x51});
    // The third value is how often the fault strikes: two exchanges fail, the third passes. Three
    // resets and three logged reads show that read_safe starts again from the reset and does not
    // just ask for the data again.
    station.add_fault(fault{fault_kind::wrong_checksum, 0, 2});
    unsigned char data[2] = {}, command[5] = {};
    ASSERT_EQ(read_safe(ws, 0x346, 2, data, command), 2);
    EXPECT_EQ(station.resets_seen(), 3);
    auto log = station.log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(log[0].faulted);
    EXPECT_TRUE(log[1].faulted);
    EXPECT_FALSE(log[2].faulted);
    EXPECT_EQ(data[1], 0x51);
}

TEST_F(TransactionTest, SucceedsOnTheFiftiethAttempt) {
    fake_time::instant_timeouts(true);
    // One failure fewer than the policy allows, so the last permitted attempt is the one that
    // succeeds. One more fault would exhaust it, as the next test does.
    station.add_fault(fault{fault_kind::silence, 0, TRANSACTION_ATTEMPTS - 1});
    set_bytes(0x346, {0x37, 0x51});
    unsigned char data[2] = {}, command[5] = {};
    EXPECT_EQ(read_safe(ws, 0x346, 2, data, command), 2);
    EXPECT_EQ(station.resets_seen(), TRANSACTION_ATTEMPTS);
}

TEST_F(TransactionDeathTest, FiftiethFailureEndsTheProcess) {
    run_death_tests_afresh();
    fake_time::instant_timeouts(true);
    // Answer 4 acknowledges the count, so each attempt gets through the whole address before it
    // fails with EPROTO, whose text the message must carry.
    station.add_fault(fault{fault_kind::wrong_ack, 4, TRANSACTION_ATTEMPTS});
    auto read_or_exit = [&] {
        unsigned char data[2] = {};
        unsigned char command[5] = {};
        if (read_safe(ws, 0x346, 2, data, command) != 2) read_error_exit();
        // Reached only if read_error_exit returned or the read succeeded; status 0 then fails the
        // expectation of status 1.
        _exit(0);
    };
    EXPECT_EXIT(read_or_exit(), testing::ExitedWithCode(1),
                "^read_safe\\(\\) error: Protocol error\n");
}

TEST_F(TransactionDeathTest, WriteFailureEndsTheProcessWithTheCause) {
    run_death_tests_afresh();
    fake_time::instant_timeouts(true);
    station.stop_answering_after(0);
    auto write_or_exit = [&] {
        // The value is irrelevant, as the station stops answering at once; errno from the last
        // time-out must survive until write_error_exit prints it.
        const unsigned char values[1] = {0};
        unsigned char command[5] = {};
        if (write_safe(ws, 0x016, 1, ENC_FLAG_ON, values, command) != 1) write_error_exit();
        _exit(0);
    };
    EXPECT_EXIT(write_or_exit(), testing::ExitedWithCode(1),
                "^write_safe\\(\\) error: Connection timed out\n");
}

TEST_F(TransactionTest, SilentStationBacksOffThenGivesUp) {
    run_death_tests_afresh();
    fake_time::instant_timeouts(true);
    station.set_silent(true);
    auto reset_or_exit = [&] {
        reset_06(ws);
        _exit(0);
    };
    // The pattern is anchored at the start, so any output before the message, such as a report for
    // each attempt, fails the test.
    EXPECT_EXIT(reset_or_exit(), testing::ExitedWithCode(1), "^\nCould not reset\n");
}

TEST_F(TransactionTest, StreamingLineFailsEveryAttemptThenGivesUp) {
    run_death_tests_afresh();
    // 0xFF for ever, as from a floating line: each attempt gives up after
    // sixteen bytes, and the whole policy ends as against a silent station.
    link->stream_forever(0xFF);
    auto reset_or_exit = [&] {
        set_reset_policy({RESET_ATTEMPTS,
                          [](const char *, int n) {
                              // Writes on the last attempt alone. The text ahead of "Could not
                              // reset" proves that the policy ran through all its attempts and did
                              // not stop early.
                              if (n == RESET_ATTEMPTS) std::fputs("all attempts failed", stderr);
                          },
                          nullptr});
        reset_06(ws);
        _exit(0);
    };
    EXPECT_EXIT(reset_or_exit(), testing::ExitedWithCode(1),
                "^all attempts failed\nCould not reset\n" + sanitizer_notes);
}

TEST_F(TransactionTest, LineThatIsGoneEndsAtOnce) {
    // An unplugged adapter: one message naming the device, status 1, no
    // retries (a retried handshake would end with "Could not reset").
    fake_time::instant_timeouts(true);
    // Shared by both checks below: the handshake and a plain read_device must end with the same
    // single message.
    const std::string expected = "^\nSerial device " + link->slave_path() +
                                 " is gone: Input/output error\n" + sanitizer_notes;
    link->hang_up();
    auto reset_or_exit = [&] {
        reset_06(ws);
        _exit(0);
    };
    EXPECT_EXIT(reset_or_exit(), testing::ExitedWithCode(1), expected);
    auto read_or_exit = [&] {
        unsigned char byte = 0;
        read_device(ws, &byte, 1);
        _exit(0);
    };
    EXPECT_EXIT(read_or_exit(), testing::ExitedWithCode(1), expected);
}

TEST_F(TransactionTest, ResetBackOffPausesGrowByFiftyMilliseconds) {
    // Answer nothing for 99 attempts, then the station wakes: the pauses
    // before it are 0, 50, ... 4900 ms, and the handshake succeeds.
    fake_time::instant_timeouts(true);
    station.ignore_resets(99);
    double start = fake_time::now();
    reset_06(ws);
    EXPECT_EQ(station.resets_seen(), 1);
    auto sleeps = fake_time::sleeps();
    // 99 ignored attempts give 99 pauses; the hundredth is answered and needs none. Pause i is
    // 50000 * i microseconds, and their sum is 0.05 * (98 * 99 / 2) = 242.55 s.
    ASSERT_EQ(sleeps.size(), 99u);
    for (size_t i = 0; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], 50000 * i) << i;
    // 99 one-second time-outs and 0 + 0.05 + ... + 4.9 s of pauses.
    EXPECT_NEAR(fake_time::now() - start, 99 + 242.55, 0.01);
}

TEST_F(TransactionTest, WritesNibblesAndKeepsTheCommandBytes) {
    const unsigned char values[] = {5, 9, 0, 15};
    unsigned char command[4 + 4] = {};
    reset_06(ws);
    ASSERT_EQ(write_data(ws, 0x34B, 4, ENC_NIBBLE_WRITE, values, command), 4);
    // The address 0x34B encodes as in the read, and a nibble v as 0x42 + 4 * v: 5, 9, 0, 15 give
    // 56 66 42 7E. The buffer needs four bytes plus one for each value.
    EXPECT_EQ(std::vector<unsigned char>(command, command + 8),
              (std::vector<unsigned char>{0x82, 0x8E, 0x92, 0xAE, 0x56, 0x66, 0x42, 0x7E}));
    EXPECT_EQ(station.nibbles(0x34B, 4), (std::vector<uint8_t>{5, 9, 0, 15}));
    auto log = station.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, transaction::Kind::write);
    EXPECT_EQ(log[0].address, 0x34B);
    EXPECT_EQ(log[0].values, (std::vector<uint8_t>{5, 9, 0, 15}));
}

TEST_F(TransactionTest, FlagWritesSwitchTheLight) {
    // The same zero is sent both times; whether the light goes on or off is decided by the
    // encoding constant, 0x12 against 0x32 in the fifth command byte.
    const unsigned char zero[] = {0};
    unsigned char command[5] = {};
    reset_06(ws);
    ASSERT_EQ(write_data(ws, 0x016, 1, ENC_FLAG_ON, zero, command), 1);
    EXPECT_EQ(command[4], 0x12);
    EXPECT_TRUE(station.light_on());
    reset_06(ws);
    ASSERT_EQ(write_data(ws, 0x016, 1, ENC_FLAG_OFF, zero, command), 1);
    EXPECT_EQ(command[4], 0x32);
    EXPECT_FALSE(station.light_on());
}

TEST_F(TransactionTest, WriteOfNoValuesSendsOnlyTheAddress) {
    unsigned char command[4] = {};
    reset_06(ws);
    // With a count of 0 the values pointer may be null, and the result 0 means success here, not
    // failure.
    EXPECT_EQ(write_data(ws, 0x4D1, 0, ENC_NIBBLE_WRITE, nullptr, command), 0);
    EXPECT_EQ(link->bytes_received(), 1 + 4);
    auto log = station.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, transaction::Kind::address_only);
}

TEST_F(TransactionTest, OverlongWriteIsRefusedBeforeAnyByte) {
    // Neither the bare transaction nor the retry policy puts a byte on the
    // line for a write the staging array cannot hold: no reset, no address.
    std::vector<unsigned char> values(MAX_WRITE_VALUES + 1, 0), command(4 + values.size());
    const int n = static_cast<int>(values.size());
    EXPECT_EQ(write_data(ws, 0x446, n, ENC_NIBBLE_WRITE, values.data(), command.data()), -1);
    EXPECT_EQ(errno, EINVAL);
    // read_safe and write_safe normally retry; a refused length must return at once, which the
    // empty list of sleeps below confirms.
    EXPECT_EQ(write_safe(ws, 0x446, n, ENC_NIBBLE_WRITE, values.data(), command.data()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(link->bytes_received(), 0);
    EXPECT_EQ(station.resets_seen(), 0);
    EXPECT_TRUE(station.log().empty());
    EXPECT_TRUE(fake_time::sleeps().empty());
}

TEST_F(TransactionTest, WrongWriteAcknowledgementFails) {
    // A write sends no count byte, so answer 4 already belongs to the first value and 5 to the
    // second; in a read, 5 is the first data byte.
    station.add_fault(fault{fault_kind::wrong_ack, 5});  // the second data byte
    const unsigned char values[] = {1, 2, 3};
    unsigned char command[7] = {};
    reset_06(ws);
    EXPECT_EQ(write_data(ws, 0x34B, 3, ENC_NIBBLE_WRITE, values, command), -1);
}

TEST_F(TransactionTest, InitializeAgainstAnsweringStation) { EXPECT_EQ(initialize(ws), 1); }

// Unlike reset_06, which ends the process when the station stays silent, initialize reports it
// with 0 and leaves the decision to its caller.
TEST_F(TransactionTest, InitializeAgainstSilentStation) {
    fake_time::instant_timeouts(true);
    station.set_silent(true);
    EXPECT_EQ(initialize(ws), 0);
}

}  // namespace
