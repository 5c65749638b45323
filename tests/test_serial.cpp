// The serial line over a real pseudo-terminal, and the logger's start-up
// failures as a user sees them.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "tests/support/station_fixture.h"

namespace {

using SerialLine = StationTest;
using SerialLineDeathTest = StationTest;

TEST_F(SerialLine, LineSettingsAsTheStationNeedsThem) {
    termios tio{};
    ASSERT_EQ(tcgetattr(ws, &tio), 0);
    // The speeds sit in the same termios as the flags below, and the mask on c_cflag leaves them
    // out, so they are checked through their accessors.
    EXPECT_EQ(cfgetispeed(&tio), B2400);
    EXPECT_EQ(cfgetospeed(&tio), B2400);
    // The mask also names the bits that must be clear: a second stop bit, parity, RTS/CTS flow
    // control and hang-up on close. Other control bits are not compared.
    EXPECT_EQ(tio.c_cflag & (CSIZE | CSTOPB | PARENB | CREAD | CLOCAL | CRTSCTS | HUPCL),
              static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
    // The whole word is compared, so XON/XOFF and carriage return translation must be off too;
    // either would alter binary data.
    EXPECT_EQ(tio.c_iflag, static_cast<tcflag_t>(IGNBRK | IGNPAR));
    EXPECT_EQ(tio.c_oflag, 0u);
    EXPECT_EQ(tio.c_lflag, 0u);
    // VTIME counts tenths of a second, so 10 is one second. With VMIN 0 a read returns as soon as
    // a byte arrives, or with 0 once that second has passed.
    EXPECT_EQ(tio.c_cc[VTIME], 10);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    // With O_NONBLOCK left set, an empty line would end a read at once and VTIME would not apply.
    EXPECT_EQ(fcntl(ws, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR);
}

TEST_F(SerialLineDeathTest, SecondOpenerIsRefusedAndTheFirstGoesOn) {
    const std::string path = link->slave_path();
    // The second open runs in a child process, because it ends its process with status 1; the
    // parent keeps ws open throughout. The pattern is anchored only at its start.
    EXPECT_EXIT(
        open_weatherstation(path.c_str()), testing::ExitedWithCode(1),
        "^\nSerial device is locked by other program\n: Resource temporarily unavailable\n" + path +
            ": Resource temporarily unavailable; another program holds the line");
    unsigned char data[2] = {};
    unsigned char command[5] = {};
    set_bytes(0x346, {0x37, 0x51});
    EXPECT_EQ(read_safe(ws, 0x346, 2, data, command), 2);
}

TEST_F(SerialLine, LockIsReleasedOnClose) {
    ASSERT_EQ(close_weatherstation(ws), 0);
    // A lock left behind would end the whole test program here, as the refused opener above shows,
    // rather than return a negative descriptor.
    ws = open_weatherstation(link->slave_path().c_str());
    EXPECT_GE(ws, 0);
}

// The wait is real (the fake clock's waits are real unless made instant);
// its length is the one the line asked the time seam for.
TEST_F(SerialLine, ReadTimesOutAfterAboutOneSecond) {
    unsigned char byte = 0;
    // Nothing has been sent to the station, so no answer is waiting.
    EXPECT_EQ(read_device(ws, &byte, 1), 0);
    EXPECT_EQ(fake_time::timeouts(), 1);
    // One wait of 1000 ms is the VTIME of 10 tenths; a read that tried again would count more than
    // one timeout.
    EXPECT_EQ(fake_time::timed_out_ms(), 1000);
}

TEST_F(SerialLine, ReadReturnsAtOnceWhenBytesWait) {
    const unsigned char reset = 0x06;
    ASSERT_EQ(write_device(ws, &reset, 1), 1);
    unsigned char buffer[8] = {};
    EXPECT_EQ(read_device(ws, buffer, 8), 1);  // fewer than asked for
    EXPECT_EQ(buffer[0], 0x02);
    EXPECT_EQ(fake_time::timeouts(), 0) << "the read waited for more than the waiting byte";
}

TEST(SerialSleeps, ShortSleepCountsNanosecondsWithMicrosecondResolution) {
    fake_time::reset();
    sleep_short(999);
    sleep_short(5000);
    sleep_long(4);
    // The record is in microseconds: 999 ns is cut to 0 but still recorded, 5000 ns gives 5, and 4
    // s gives 4000000.
    EXPECT_EQ(fake_time::sleeps(), (std::vector<unsigned long>{0, 5, 4000000}));
}

// The logger started in a directory whose nimbulog.conf names the device.
struct StartCase {
    const char *what;
    const char *conf;
    const char *device;  // the path the message must name
};

// None of the expected devices exists, so each start ends at the open, and the path in the message
// shows which value stood after the whole file was read.
const StartCase start_cases[] = {
    {"plain", "SERIAL_DEVICE /nonexistent/ttyA\n", "/nonexistent/ttyA"},
    {"equals sign", "SERIAL_DEVICE=/nonexistent/ttyB\n", "/nonexistent/ttyB"},
    {"mixed separators", "SERIAL_DEVICE \t= =\t/nonexistent/ttyC  trailing words\n",
     "/nonexistent/ttyC"},
    {"comment skipped", "#SERIAL_DEVICE /nonexistent/no\nSERIAL_DEVICE /nonexistent/ttyD\n",
     "/nonexistent/ttyD"},
    {"later line wins", "SERIAL_DEVICE /nonexistent/first\nSERIAL_DEVICE /nonexistent/ttyE\n",
     "/nonexistent/ttyE"},
    {"blank lines first", "\n\n  \nSERIAL_DEVICE /nonexistent/ttyF\n", "/nonexistent/ttyF"},
    {"indented later line", "# devices\n   SERIAL_DEVICE /nonexistent/ttyG\n", "/nonexistent/ttyG"},
    // Lines that must be ignored, after one that sets the device.
    {"indented first line ignored",
     "  SERIAL_DEVICE /nonexistent/no\nSERIAL_DEVICE /nonexistent/ttyH\n", "/nonexistent/ttyH"},
    {"lower-case key ignored", "SERIAL_DEVICE /nonexistent/ttyI\nserial_device /nonexistent/no\n",
     "/nonexistent/ttyI"},
    {"key without value", "SERIAL_DEVICE /nonexistent/ttyJ\nSERIAL_DEVICE\n", "/nonexistent/ttyJ"},
};

TEST(LoggerStart, MissingDeviceNamesTheConfiguredPath) {
    for (const auto &c : start_cases) {
        temp_dir dir;
        dir.write("nimbulog.conf", c.conf);
        program_result r = run_program({built_program("nimbulog")}, dir.path());
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, std::string("\nUnable to open serial device ") + c.device + "\n")
            << c.what;
        // The reader's notes about the file come first, each line its own.
        const std::string device_line = std::string(c.device) +
                                        ": No such file or directory; check SERIAL_DEVICE in the "
                                        "configuration and the cable; a USB adapter has a stable "
                                        "name under /dev/serial/by-id\n";
        // This must stop the test on failure: were the error text shorter than device_line, the
        // subtraction below would wrap around.
        ASSERT_TRUE(r.err.ends_with(device_line)) << c.what << "\n" << r.err;
        std::istringstream notes(r.err.substr(0, r.err.size() - device_line.size()));
        // With no notes the loop body does not run, so a silent reader passes as well.
        for (std::string line; std::getline(notes, line);)
            EXPECT_TRUE(line.starts_with("nimbulog: nimbulog.conf:")) << c.what << ": " << line;
    }
}

TEST(LoggerStart, DeviceThatIsNotATerminal) {
    temp_dir dir;
    // An empty regular file can be opened, so the start gets past the missing-device message and
    // fails on the terminal settings instead.
    dir.write("plain-file", "");
    dir.write("nimbulog.conf", "SERIAL_DEVICE " + dir.file("plain-file") + "\n");
    program_result r = run_program({built_program("nimbulog")}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unable to initialize serial device");
    // The whole error text is compared, so here the configuration reader may add no notes of its
    // own, unlike in the test above.
    EXPECT_EQ(r.err,
              dir.file("plain-file") +
                  ": Inappropriate ioctl for device; SERIAL_DEVICE must name a serial port\n");
}

}  // namespace
