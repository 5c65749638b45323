// Verified read and write transactions and the retry policy that every
// station access follows.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "linux2300/linux2300.h"
#include "rw2300/nibble.h"
#include "rw2300/rw2300.h"
#include "rw2300/transaction_internal.h"

namespace {

constexpr unsigned char reset_command = 0x06;
// Only the last answer in initialize is compared with this value.
constexpr unsigned char reset_answer = 0x02;

// Acknowledgement offset of a written data byte, by encode constant.
constexpr int ack_offset(unsigned char encode_constant) {
    // The station answers a data byte with this offset plus the value written: 2 gives 0x06 when
    // setting a flag, 0x0E when clearing one, and 0x12 as ordinary data.
    if (encode_constant == ENC_FLAG_ON) return 0x04;
    if (encode_constant == ENC_FLAG_OFF) return 0x0C;
    return 0x10;
}

// Reads one byte; false with errno set to the cause when none came.
bool receive_byte(station_fd ws, unsigned char *byte) {
    int n = read_device(ws, byte, 1);
    if (n == 1) return true;
    // A return of 0 means no byte arrived and sets no cause itself. On a negative return, errno is
    // left as read_device set it.
    if (n == 0) errno = ETIMEDOUT;
    return false;
}

// Sends one command byte and checks the station's answer to it.
bool exchange(station_fd ws, unsigned char byte, int expected) {
    if (write_device(ws, &byte, 1) != 1) {
        // Relies on the caller having cleared errno, since a short write may set none and an older
        // value would be reported instead.
        if (errno == 0) errno = EIO;
        return false;
    }
    unsigned char answer = 0;
    if (!receive_byte(ws, &answer)) return false;
    if (answer != expected) {
        errno = EPROTO;
        return false;
    }
    return true;
}

// Fills commanddata[0] to [3] and sends them one at a time. The expected answer depends on the
// position k as well as the byte, and the first mismatch stops the sequence.
bool send_address(station_fd ws, int address, unsigned char *commanddata) {
    address_encoder(address, commanddata);
    for (int k = 0; k < 4; ++k) {
        if (!exchange(ws, commanddata[k], command_check0123(commanddata + k, k))) return false;
    }
    return true;
}

}  // namespace

// Sends four address bytes and a count byte, then receives the data and a checksum. commanddata
// needs room for five bytes. On failure readdata may already be partly overwritten.
int read_data(station_fd ws, int address, int number, unsigned char *readdata,
              unsigned char *commanddata) {
    errno = 0;
    address_encoder(address, commanddata);
    commanddata[4] = numberof_encoder(number);
    if (!send_address(ws, address, commanddata)) return -1;
    if (!exchange(ws, commanddata[4], command_check4(number))) return -1;
    for (int i = 0; i < number; ++i) {
        if (!receive_byte(ws, readdata + i)) return -1;
    }
    unsigned char checksum = 0;
    if (!receive_byte(ws, &checksum)) return -1;
    // The sum covers only the data bytes, so a corrupted transfer is detected here and read_safe
    // tries again.
    if (checksum != data_checksum(readdata, number)) {
        errno = EPROTO;
        return -1;
    }
    return number;
}

int write_data(station_fd ws, int address, int number, unsigned char encode_constant,
               const unsigned char *writedata, unsigned char *commanddata) {
    errno = 0;
    // Keeps data_encoder within the fixed-size encoded array below.
    if (number > MAX_WRITE_VALUES) {
        errno = EINVAL;
        return -1;
    }
    unsigned char encoded[MAX_WRITE_VALUES];
    data_encoder(number, encode_constant, writedata, encoded);
    if (!send_address(ws, address, commanddata)) return -1;
    // With nothing to write the address has still been sent and acknowledged, and the result is 0.
    if (number <= 0) return 0;
    int offset = ack_offset(encode_constant);
    for (int i = 0; i < number; ++i) {
        // The answer is checked against the raw value, not the encoded byte. A failure here leaves
        // earlier values already accepted by the station.
        if (!exchange(ws, encoded[i], offset + writedata[i])) return -1;
        commanddata[4 + i] = encoded[i];
    }
    return number;
}

int read_safe(station_fd ws, int address, int number, unsigned char *readdata,
              unsigned char *commanddata) {
    for (int attempt = 0; attempt < TRANSACTION_ATTEMPTS; ++attempt) {
        // A failed attempt can stop in the middle of a command, so the reset comes before every
        // attempt, not just the first.
        reset_06(ws);
        if (read_data(ws, address, number, readdata, commanddata) == number) return number;
    }
    // errno still describes the last failed attempt, which read_error_exit prints.
    return -1;
}

int write_safe(station_fd ws, int address, int number, unsigned char encode_constant,
               const unsigned char *writedata, unsigned char *commanddata) {
    // A write that cannot be staged would fail every attempt: refuse it
    // before the first reset.
    if (number > MAX_WRITE_VALUES) {
        errno = EINVAL;
        return -1;
    }
    // Each retry sends the whole range again from the first value, including those accepted before
    // the failure.
    for (int attempt = 0; attempt < TRANSACTION_ATTEMPTS; ++attempt) {
        reset_06(ws);
        if (write_data(ws, address, number, encode_constant, writedata, commanddata) == number)
            return number;
    }
    return -1;
}

// perror reports the current errno, so call this straight after the failure, before another call
// can change it. It does not return.
void read_error_exit() {
    perror("read_safe() error");
    exit(EXIT_FAILURE);
}

void write_error_exit() {
    perror("write_safe() error");
    exit(EXIT_FAILURE);
}

// Sends one, two, one and one reset bytes, waiting for an answer byte after each step. Returns 0
// as soon as an answer is missing, and 1 only if the last one matches reset_answer.
int initialize(station_fd ws) {
    const unsigned char two_resets[2] = {reset_command, reset_command};
    unsigned char answer = 0;
    write_device(ws, &reset_command, 1);
    if (read_device(ws, &answer, 1) != 1) return 0;
    write_device(ws, two_resets, 2);
    if (read_device(ws, &answer, 1) != 1) return 0;
    write_device(ws, &reset_command, 1);
    if (read_device(ws, &answer, 1) != 1) return 0;
    write_device(ws, &reset_command, 1);
    if (read_device(ws, &answer, 1) != 1) return 0;
    return answer == reset_answer ? 1 : 0;
}

// For callers that have no way to recover: it returns only with all the requested bytes in data,
// which must hold at least number bytes.
void read_block(station_fd ws, int address, int number, unsigned char *data) {
    unsigned char command[READ_COMMAND_BYTES];
    if (read_safe(ws, address, number, data, command) != number) read_error_exit();
}

void write_block(station_fd ws, int address, int number, unsigned char encode_constant,
                 const unsigned char *values) {
    // Four address bytes plus the largest allowed payload, matching the commanddata[4 + i] index
    // in write_data. A larger number is refused by write_safe, which ends the process here.
    unsigned char command[4 + MAX_WRITE_VALUES];
    if (write_safe(ws, address, number, encode_constant, values, command) != number)
        write_error_exit();
}
