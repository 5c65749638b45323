// The serial line to the station: open, lock, line settings, byte I/O, sleeps.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "linux2300/line_internal.h"
#include "linux2300/linux2300.h"
#include "linux2300/platform_time.h"

namespace {

// A read waits at most this long for its first byte (VTIME is 10 tenths).
constexpr int read_timeout_ms = 1000;

// The line this process opened, named in the messages about it.
char opened_device[PATH_MAX] = "";
station_fd opened_fd = -1;

void remember_line(station_fd fd, const char *device) {
    opened_fd = fd;
    std::snprintf(opened_device, sizeof opened_device, "%s", device);
}

// What the failure of an open says to check, by its cause; null when the
// system's text says enough.
const char *open_hint(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return "the user needs to be in the device's group (dialout, as a rule): "
                   "sudo usermod -aG dialout USER, then log in again";
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return "check SERIAL_DEVICE in the configuration and the cable; a USB adapter has a "
                   "stable name under /dev/serial/by-id";
        case EWOULDBLOCK:
            return "another program holds the line; is a logger already running on it?";
        case ENOTTY:
        case EINVAL:
            return "SERIAL_DEVICE must name a serial port";
        default:
            return nullptr;
    }
}

// The second line of an open failure: the cause and what to check.
void explain_open_failure(const char *device, int error) {
    const char *hint = open_hint(error);
    std::fprintf(stderr, "%s: %s%s%s\n", device, std::strerror(error), hint ? "; " : "",
                 hint ? hint : "");
}

// A line that is gone (an unplugged USB adapter, a hung-up terminal)
// comes back only as a new device: end at once, so that a service manager
// starts the logger again when it is there, instead of retrying for
// minutes on a line that cannot answer.
bool line_is_gone(int error) {
    return error == EIO || error == ENXIO || error == ENODEV || error == EBADF;
}

[[noreturn]] void end_for_lost_line(station_fd ws, int error) {
    std::fprintf(stderr, "\nSerial device %s is gone: %s\n", line_device(ws), std::strerror(error));
    std::exit(EXIT_FAILURE);
}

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
        const int error = errno;
        printf("\nUnable to open serial device %s\n", device);
        fflush(stdout);
        explain_open_failure(device, error);
        exit(EXIT_FAILURE);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        const int error = errno;
        perror("\nSerial device is locked by other program\n");
        explain_open_failure(device, error);
        exit(EXIT_FAILURE);
    }
    termios tio = station_line_settings();
    if (tcsetattr(fd, TCSANOW, &tio) < 0) {
        const int error = errno;
        printf("Unable to initialize serial device");
        fflush(stdout);
        explain_open_failure(device, error);
        exit(EXIT_FAILURE);
    }
    tcflush(fd, TCIOFLUSH);
    set_modem_lines(fd);
    remember_line(fd, device);
    return fd;
}

int close_weatherstation(station_fd ws) {
    if (ws == opened_fd) opened_fd = -1;
    return close(ws);
}

const char *line_device(station_fd ws) {
    return ws == opened_fd ? opened_device : "the serial line";
}

int read_device_within(station_fd ws, unsigned char *buffer, int size, int timeout_ms) {
    for (;;) {
        int ready = platform::wait_readable(ws, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 && line_is_gone(errno)) end_for_lost_line(ws, errno);
        if (ready <= 0) return ready;
        ssize_t n = read(ws, buffer, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && line_is_gone(errno)) end_for_lost_line(ws, errno);
        return static_cast<int>(n);
    }
}

int read_device(station_fd ws, unsigned char *buffer, int size) {
    return read_device_within(ws, buffer, size, read_timeout_ms);
}

int write_device(station_fd ws, const unsigned char *buffer, int size) {
    ssize_t n = write(ws, buffer, static_cast<size_t>(size));
    const int error = errno;
    if (n < 0 && line_is_gone(error)) end_for_lost_line(ws, error);
    tcdrain(ws);
    errno = error;
    return static_cast<int>(n);
}

void sleep_short(int nanoseconds) {
    platform::sleep_microseconds(static_cast<unsigned long>(nanoseconds / 1000));
}

void sleep_long(int seconds) { platform::sleep_seconds(static_cast<unsigned>(seconds)); }
