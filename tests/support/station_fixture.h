// A test station on a pseudo-terminal: the emulator serves the master side
// and the product's own serial code opens the slave, as it opens a real line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "emulator/pty_link.h"
#include "emulator/station.h"
#include "linux2300/linux2300.h"
#include "rw2300/rw2300.h"
#include "tests/support/fake_time.h"

// The fake clock's instant time-outs wait for `link` to answer what it was
// sent, and no longer.
inline void watch_link(const emulator::pty_link &link) {
    fake_time::watch_peer([&link] { return link.settled(); });
}

// For a death test whose child only needs a station of its own: in a
// sanitizer build the child runs the test again in a process of its own.  A
// child forked while the emulator thread holds the sanitizer's allocator
// lock would wait for it for ever.  Without the sanitizers the child is
// forked, which also works where the test program cannot run itself again
// (a cross build under qemu-user without binfmt).
inline void run_death_tests_afresh() {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
#endif
}

class StationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_time::reset();
        link = std::make_unique<emulator::pty_link>(station);
        watch_link(*link);
        ws = open_weatherstation(link->slave_path().c_str());
    }
    void TearDown() override {
        if (ws >= 0) close_weatherstation(ws);
        fake_time::watch_peer(nullptr);
        link.reset();
    }

    void set_bytes(int address, std::initializer_list<uint8_t> bytes) {
        station.set_bytes(address, std::vector<uint8_t>(bytes));
    }

    emulator::station station;
    std::unique_ptr<emulator::pty_link> link;
    station_fd ws = -1;
};

// Output of a program run to its end.
struct program_result {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs `argv` in `directory` (the current one when empty) with standard input
// closed, and waits for it for at most `timeout_seconds` (then kills it).
program_result run_program(const std::vector<std::string> &argv, const std::string &directory = "",
                           int timeout_seconds = 60);

// A fresh temporary directory, removed with everything in it on destruction.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &content) const;
    std::string read(const std::string &name) const;

  private:
    std::string path_;
};

// Path of a program built by the project.
std::string built_program(const std::string &name);

// Runs `read` in a child process that can make nothing in `directory`: as
// nobody where the test runs as root (for whom permissions do not hold),
// else as this user with the directory made read-only meanwhile.  Returns
// the child's exit status (`read`'s result; 126 when it could not become
// nobody, 127 when it did not end normally), or -1 when there is no user
// nobody to read as.
int status_of_reader_in(const std::string &directory, const std::function<int()> &read);
