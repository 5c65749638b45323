// A small gzip encoder for the API's answers.  The program may link no
// compression library, so this is its own: the gzip format (RFC 1952)
// around one DEFLATE block of fixed Huffman codes (RFC 1951, block type 1),
// with greedy LZ77 matching through a hash table of 3-byte prefixes (a
// window of 32 KiB, matches of 3 to 258 bytes).  Input that does not shrink
// goes out in stored blocks instead.  It is an encoder only: it never reads
// anything from outside, only the answers the program itself made.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "web/web_internal.h"

namespace web::detail {

namespace {

constexpr std::size_t WINDOW = 32768;
constexpr std::size_t MIN_MATCH = 3;
constexpr std::size_t MAX_MATCH = 258;
// A match of 3 bytes farther back than this costs more bits than its
// three literals.
constexpr std::size_t FAR_SHORT_MATCH = 4096;
constexpr int HASH_BITS = 14;
// Inside a match longer than this only its last position is hashed.
constexpr std::size_t INSERTED_MATCH = 4;
constexpr std::size_t STORED_BLOCK = 65535;

// Bits as DEFLATE sends them: the first bit in the lowest place.
struct code {
    std::uint32_t bits;
    int length;
};

constexpr std::uint32_t reversed(std::uint32_t value, int length) {
    std::uint32_t r = 0;
    for (int i = 0; i < length; ++i) r |= ((value >> i) & 1u) << (length - 1 - i);
    return r;
}

// The fixed literal/length codes (RFC 1951, 3.2.6); Huffman codes go out
// from their highest bit.
constexpr std::array<code, 288> literal_codes = [] {
    std::array<code, 288> t{};
    for (std::uint32_t s = 0; s < 288; ++s) {
        if (s < 144)
            t[s] = {reversed(0x30 + s, 8), 8};
        else if (s < 256)
            t[s] = {reversed(0x190 + s - 144, 9), 9};
        else if (s < 280)
            t[s] = {reversed(s - 256, 7), 7};
        else
            t[s] = {reversed(0xc0 + s - 280, 8), 8};
    }
    return t;
}();

// Each match length from 3 to 258: its symbol's code and then its extra
// bits.
constexpr std::array<code, MAX_MATCH - MIN_MATCH + 1> length_codes = [] {
    std::array<code, MAX_MATCH - MIN_MATCH + 1> t{};
    for (std::uint32_t x = 0; x < t.size(); ++x) {
        std::uint32_t symbol = 285, extra = 0;
        int extra_bits = 0;
        if (x < 8) {
            symbol = 257 + x;
        } else if (x < 255) {
            const int top = std::bit_width(x) - 1;
            extra_bits = top - 2;
            symbol = 257 + 4 * static_cast<std::uint32_t>(top - 1) + ((x >> extra_bits) & 3u);
            extra = x & ((1u << extra_bits) - 1);
        }
        const code c = literal_codes[symbol];
        t[x] = {c.bits | extra << c.length, c.length + extra_bits};
    }
    return t;
}();

// The 30 distance symbols' 5-bit codes.
constexpr std::array<std::uint32_t, 30> distance_symbols = [] {
    std::array<std::uint32_t, 30> t{};
    for (std::uint32_t s = 0; s < t.size(); ++s) t[s] = reversed(s, 5);
    return t;
}();

// A distance from 1 to 32768: its symbol's code and then its extra bits.
code distance_code(std::uint32_t distance) {
    const std::uint32_t x = distance - 1;
    if (x < 4) return {distance_symbols[x], 5};
    const int top = std::bit_width(x) - 1;
    const int extra_bits = top - 1;
    const std::uint32_t symbol = 2 * static_cast<std::uint32_t>(top) + ((x >> extra_bits) & 1u);
    return {distance_symbols[symbol] | (x & ((1u << extra_bits) - 1)) << 5, 5 + extra_bits};
}

// CRC-32 (the polynomial of RFC 1952), eight bytes a step.
constexpr std::array<std::array<std::uint32_t, 256>, 8> crc_tables = [] {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (std::uint32_t n = 0; n < 256; ++n)
        for (std::size_t k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xff];
    return t;
}();

std::uint32_t crc32(const unsigned char *p, std::size_t n) {
    const auto &t = crc_tables;
    std::uint32_t c = 0xffffffffu;
    for (; n >= 8; p += 8, n -= 8) {
        const std::uint32_t low =
            c ^ (p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24);
        c = t[7][low & 0xff] ^ t[6][(low >> 8) & 0xff] ^ t[5][(low >> 16) & 0xff] ^
            t[4][low >> 24] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; n > 0; ++p, --n) c = t[0][(c ^ *p) & 0xff] ^ (c >> 8);
    return ~c;
}

unsigned char *put_le32(unsigned char *out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) *out++ = static_cast<unsigned char>(value >> (8 * i));
    return out;
}

// Bits gathered lowest first and written out four bytes at a time.
class bit_writer {
  public:
    explicit bit_writer(unsigned char *out) : out_(out) {}
    // At most 32 bits at once.
    void put(std::uint64_t bits, int count) {
        pending_ |= bits << filled_;
        filled_ += count;
        if (filled_ < 32) return;
        out_ = put_le32(out_, static_cast<std::uint32_t>(pending_));
        pending_ >>= 32;
        filled_ -= 32;
    }
    // Pads the last byte with zeros; the end of what was written.
    unsigned char *finish() {
        for (; filled_ > 0; filled_ -= 8, pending_ >>= 8) *out_++ = pending_ & 0xff;
        return out_;
    }

  private:
    unsigned char *out_;
    std::uint64_t pending_ = 0;
    int filled_ = 0;
};

// How many bytes from a and b agree, up to `limit`.
std::size_t common_length(const unsigned char *a, const unsigned char *b, std::size_t limit) {
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= limit; i += 8) {
            std::uint64_t x, y;
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y) return i + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
        }
    }
    while (i < limit && a[i] == b[i]) ++i;
    return i;
}

// One final block of fixed codes; the end of what was written (at most
// 31 bits for every 3 bytes, and 10 bits more).
unsigned char *deflate_fixed(const unsigned char *in, std::size_t n, unsigned char *out) {
    bit_writer w(out);
    w.put(0b011, 3);  // the last block, fixed codes
    // The latest position (plus one) of each prefix's hash: one candidate
    // for each match, so the encoder stays fast.
    std::vector<std::uint32_t> latest(std::size_t{1} << HASH_BITS, 0);
    const auto previous = [&](std::size_t at) {
        const std::uint32_t prefix = in[at] | in[at + 1] << 8 | in[at + 2] << 16;
        std::uint32_t &slot = latest[(prefix * 2654435761u) >> (32 - HASH_BITS)];
        const std::uint32_t before = slot;
        slot = static_cast<std::uint32_t>(at + 1);
        return before;
    };
    std::size_t at = 0;
    while (at < n) {
        std::size_t length = 0, distance = 0;
        if (n - at >= MIN_MATCH) {
            const std::uint32_t candidate = previous(at);
            if (candidate != 0 && at - (candidate - 1) < WINDOW) {
                distance = at - (candidate - 1);
                length = common_length(in + at - distance, in + at, std::min(MAX_MATCH, n - at));
            }
        }
        if (length < MIN_MATCH || (length == MIN_MATCH && distance > FAR_SHORT_MATCH)) {
            const code c = literal_codes[in[at]];
            w.put(c.bits, c.length);
            ++at;
            continue;
        }
        const code l = length_codes[length - MIN_MATCH];
        const code d = distance_code(static_cast<std::uint32_t>(distance));
        w.put(l.bits | static_cast<std::uint64_t>(d.bits) << l.length, l.length + d.length);
        // The positions inside a short match are remembered too; inside a
        // long one only its last, which costs little and loses little.
        const std::size_t end = at + length;
        at = length > INSERTED_MATCH ? end - 1 : at + 1;
        for (; at < end; ++at)
            if (n - at >= MIN_MATCH) previous(at);
    }
    w.put(literal_codes[256].bits, literal_codes[256].length);
    return w.finish();
}

// The same bytes in stored blocks of at most 65,535 bytes (an empty input
// in one empty block).
unsigned char *deflate_stored(const unsigned char *in, std::size_t n, unsigned char *out) {
    std::size_t at = 0;
    do {
        const std::size_t length = std::min(STORED_BLOCK, n - at);
        *out++ = at + length == n ? 1 : 0;  // the last block or not, stored
        const auto size = static_cast<std::uint16_t>(length);
        const auto complement = static_cast<std::uint16_t>(~size);
        for (const std::uint16_t value : {size, complement}) {
            *out++ = static_cast<unsigned char>(value & 0xff);
            *out++ = static_cast<unsigned char>(value >> 8);
        }
        std::memcpy(out, in + at, length);
        out += length;
        at += length;
    } while (at < n);
    return out;
}

}  // namespace

std::string gzip(std::string_view data) {
    if (data.size() > 0xffff0000u) throw std::length_error("too long to compress");
    const auto *in = reinterpret_cast<const unsigned char *>(data.data());
    const std::size_t n = data.size();
    constexpr std::size_t header = 10, trailer = 8;
    std::string out(header + n + n / 2 + 16 + trailer, '\0');
    auto *const start = reinterpret_cast<unsigned char *>(out.data());
    // Magic, deflate, no flags, no time, no extra flags, Unix.
    constexpr unsigned char gzip_header[header] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    std::memcpy(start, gzip_header, header);
    unsigned char *end = deflate_fixed(in, n, start + header);
    const std::size_t stored =
        n + 5 * std::max<std::size_t>(1, (n + STORED_BLOCK - 1) / STORED_BLOCK);
    if (static_cast<std::size_t>(end - start) - header > stored)
        end = deflate_stored(in, n, start + header);
    end = put_le32(end, crc32(in, n));
    end = put_le32(end, static_cast<std::uint32_t>(n));
    out.resize(static_cast<std::size_t>(end - start));
    return out;
}

}  // namespace web::detail
