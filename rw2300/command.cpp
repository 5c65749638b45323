// The station's byte vocabulary: address, count and data bytes, the
// acknowledgements expected for them, and the checksum of a read.
#include "rw2300/rw2300.h"

namespace {

constexpr int address_base = 0x82;
constexpr int count_base = 0xC2;
constexpr int count_ack_base = 0x30;

constexpr unsigned char low8(int v) { return static_cast<unsigned char>(v & 0xFF); }

}  // namespace

// Splits the low 16 bits into four nibbles, highest first: 0x21C gives 0x82, 0x8A, 0x86, 0xB2.
void address_encoder(int address, unsigned char *address_out) {
    for (int k = 0; k < 4; ++k) {
        int nibble = (address >> (12 - 4 * k)) & 0xF;
        address_out[k] = low8(address_base + 4 * nibble);
    }
}

// Counts up to 15 fit the byte: 15 gives 0xFE, while 16 would wrap to 0x02.
unsigned char numberof_encoder(int number) { return low8(count_base + 4 * number); }

void data_encoder(int number, unsigned char encode_constant, const unsigned char *data_in,
                  unsigned char *data_out) {
    for (int i = 0; i < number; ++i) data_out[i] = low8(encode_constant + 4 * data_in[i]);
}

// Undoes address_encoder's step for one byte and puts the sequence in the high nibble: 0x8A at
// sequence 1 gives 0x12.
unsigned char command_check0123(const unsigned char *command, int sequence) {
    return low8((command[0] - address_base) / 4 + 16 * sequence);
}

unsigned char command_check4(int number) { return low8(number + count_ack_base); }

// The sum is kept modulo 256; no data gives 0.
unsigned char data_checksum(const unsigned char *data, int number) {
    int sum = 0;
    for (int i = 0; i < number; ++i) sum += data[i];
    return low8(sum);
}
