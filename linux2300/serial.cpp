// The serial line to the station: open, lock, line settings, byte I/O, sleeps.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "linux2300/linux2300.h"
#include "linux2300/platform_time.h"

namespace {

// A read waits at most this long for its first byte (VTIME is 10 tenths).
constexpr int read_timeout_ms = 1000;

// The station's fixed line settings, built from an all-zero record so that
// nothing the device had before survives.
termios station_line_settings() {
    termios tio{};
    tio.c_cflag = CS8 | CREAD | CLOCAL;
    cfsetispeed(&tio, B2400);
    cfsetospeed(&tio, B2400);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag = 0;
    tio.c_iflag = IGNBRK | IGNPAR;
    tio.c_cc[VTIME] = 10;
    tio.c_cc[VMIN] = 0;
    return tio;
}

// DTR off, RTS on, the other modem lines as they were.  A line without modem
// control (a pseudo-terminal) refuses the request; the opening goes on.
void set_modem_lines(int fd) {
    int bits = 0;
    if (ioctl(fd, TIOCMGET, &bits) < 0) return;
    bits &= ~TIOCM_DTR;
    bits |= TIOCM_RTS;
    ioctl(fd, TIOCMSET, &bits);
}

}  // namespace

station_fd open_weatherstation(const char *device) {
    int fd = open(device, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        printf("\nUnable to open serial device %s\n", device);
        fflush(stdout);
        exit(EXIT_FAILURE);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        perror("\nSerial device is locked by other program\n");
        exit(EXIT_FAILURE);
    }
    termios tio = station_line_settings();
    if (tcsetattr(fd, TCSANOW, &tio) < 0) {
        printf("Unable to initialize serial device");
        fflush(stdout);
        exit(EXIT_FAILURE);
    }
    tcflush(fd, TCIOFLUSH);
    set_modem_lines(fd);
    return fd;
}

int close_weatherstation(station_fd ws) { return close(ws); }

int read_device(station_fd ws, unsigned char *buffer, int size) {
    for (;;) {
        int ready = platform::wait_readable(ws, read_timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return ready;
        ssize_t n = read(ws, buffer, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        return static_cast<int>(n);
    }
}

int write_device(station_fd ws, const unsigned char *buffer, int size) {
    ssize_t n = write(ws, buffer, static_cast<size_t>(size));
    tcdrain(ws);
    return static_cast<int>(n);
}

void sleep_short(int nanoseconds) {
    platform::sleep_microseconds(static_cast<unsigned long>(nanoseconds / 1000));
}

void sleep_long(int seconds) { platform::sleep_seconds(static_cast<unsigned>(seconds)); }
