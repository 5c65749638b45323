// nimbulog-web's gzip encoder against real decoders: the system's gzip and
// python3's zlib, which both check the CRC and the length, unpack what it
// made of a table of inputs back to the same bytes.  And the series cache
// keeps the compressed form, so a repeated question is not compressed again.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/archive_seed.h"
#include "tests/support/fake_time.h"
#include "tests/support/station_fixture.h"
#include "web/web_internal.h"

namespace {

using archive::unix_time;

// 2026-04-10T12:00:00Z.
constexpr unix_time now = 1775822400;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    for (char &c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

struct decoder {
    const char *name;
    std::vector<std::string> argv;  // the compressed file's name follows
};

const decoder decoders[] = {
    {"gzip", {"/usr/bin/env", "gzip", "-dc"}},
    {"python3 zlib",
     {"/usr/bin/env", "python3", "-c",
      "import sys, zlib\n"
      "sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1], 'rb').read(), 31))"}},
};

class GzipTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_time::reset();
        fake_time::set(now);
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // The configuration of an archive of the last day's minute rows.
    config_record day_of_rows() const {
        const std::string path = dir.file("archive.sdb");
        std::vector<archive::row> rows;
        for (unix_time t = now - 86400; t < now; t += 60) rows.push_back(weather_at(t));
        seed_archive(path, rows);
        config_record config{};
        get_configuration(&config, "/nonexistent");
        std::snprintf(config.archive_database, sizeof config.archive_database, "%s", path.c_str());
        return config;
    }

    temp_dir dir;
};

TEST_F(GzipTest, RealDecodersGiveBackTheSameBytes) {
    // The answer to the page's 24-hour chart.
    web::detail::site site(day_of_rows(), "test_gzip");
    web::detail::query q;
    q.values = {{"fields", "outTemp,dewpoint,outHumidity,barometer,windSpeed,windGust"},
                {"points", "1000"}};
    const std::string series = web::detail::series_text(site, q).body;
    ASSERT_GT(series.size(), 64u * 1024) << "the series answer is no longer over 64 KiB";
    const std::string far = random_bytes(1024, 1);
    const struct {
        const char *name;
        std::string input;
        double most;  // the largest compressed size allowed, a share of the input
    } cases[] = {
        {"empty", "", 0},
        {"one byte", "x", 0},
        {"three bytes", "aaa", 0},
        {"a run of 258 and a literal", std::string(259, 'a'), 0},
        {"one long run (matches of 258 at distance 1)", std::string(100000, 'a'), 0.01},
        {"a run of 3 repeated (overlapping matches)",
         [] {
             std::string s;
             for (int i = 0; i < 20000; ++i) s += "abc";
             return s;
         }(),
         0.01},
        {"every byte value, repeated",
         [] {
             std::string s;
             for (int round = 0; round < 300; ++round)
                 for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
             return s;
         }(),
         0.05},
        {"random (incompressible)", random_bytes(1000, 2), 1.05},
        {"random, one stored block", random_bytes(65535, 3), 1.01},
        {"random, two stored blocks", random_bytes(65536, 4), 1.01},
        {"random over 64 KiB", random_bytes(200000, 5), 1.01},
        {"a repeat at the window's edge",
         far + random_bytes(32768 - 1024 - 1, 6) + far + random_bytes(32768 - 1024, 7) + far, 1.01},
        {"a real /api/series answer", series, 0.6},
        {"/api/series answers over 64 KiB, again and again", series + series + series, 0.6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string packed = web::detail::gzip(c.input);
        ASSERT_GE(packed.size(), 18u);
        EXPECT_EQ(packed.substr(0, 3), "\x1f\x8b\x08");
        if (c.most > 0)
            EXPECT_LE(static_cast<double>(packed.size()),
                      c.most * static_cast<double>(c.input.size()) + 18 + 5);
        dir.write("packed.gz", packed);
        for (const decoder &d : decoders) {
            SCOPED_TRACE(d.name);
            std::vector<std::string> argv = d.argv;
            argv.push_back(dir.file("packed.gz"));
            const program_result unpacked = run_program(argv);
            EXPECT_EQ(unpacked.status, 0) << unpacked.err;
            EXPECT_EQ(unpacked.out.size(), c.input.size());
            EXPECT_TRUE(unpacked.out == c.input);
        }
    }
}

TEST_F(GzipTest, TheSeriesCacheKeepsTheCompressedForm) {
    web::detail::site site(day_of_rows(), "test_gzip");
    web::detail::query day, small;
    day.values = {{"fields", "outTemp,barometer"}, {"points", "1000"}};
    small.values = {{"fields", "outTemp"}, {"points", "1"}};

    // A client without gzip leaves nothing compressed behind.
    const web::detail::encoded_text plain = web::detail::series_text(site, day, false);
    EXPECT_FALSE(plain.gzipped);
    ASSERT_EQ(site.cache.size(), 1u);
    EXPECT_EQ(site.cache[0].gzipped, "");
    // The first that takes gzip compresses it, once; the next gets the same
    // bytes from the cache.
    const web::detail::encoded_text first = web::detail::series_text(site, day, true);
    ASSERT_TRUE(first.gzipped);
    ASSERT_EQ(site.cache.size(), 1u);
    EXPECT_EQ(site.cache[0].gzipped, first.body);
    site.cache[0].gzipped = "kept";
    EXPECT_EQ(web::detail::series_text(site, day, true).body, "kept");
    EXPECT_EQ(web::detail::series_text(site, day, false).body, plain.body);
    // A short answer stays plain.
    const web::detail::encoded_text brief = web::detail::series_text(site, small, true);
    EXPECT_FALSE(brief.gzipped);
    EXPECT_LT(brief.body.size(), web::detail::GZIP_FROM_BYTES);
    EXPECT_EQ(site.cache.back().gzipped, "");
}

TEST(AcceptEncoding, GzipIsTakenOnlyWhereTheHeaderAllowsIt) {
    const struct {
        const char *header;  // null: no header
        bool takes;
    } cases[] = {
        {nullptr, false},
        {"", false},
        {"gzip", true},
        {"GZip", true},
        {"x-gzip", true},
        {"gzip, deflate, br, zstd", true},  // a browser's
        {"br;q=1, gzip;q=0.5", true},
        {"gzip;q=0.001", true},
        {"gzip ; q = 1.0", true},
        {"gzip;q=0", false},
        {"gzip;q=0.000", false},
        {"gzip;Q=0", false},
        {"gzip;level=1;q=0", false},
        {"identity", false},
        {"deflate, br", false},
        {"gzipx", false},
        {"*", true},
        {"*;q=0", false},
        {"br, *;q=0.1", true},
        {"gzip;q=0, *", false},  // named and refused: "*" does not take it back
        {"*, gzip;q=0", false},
        {"gzip;q=2", false},  // not a quality
        {"gzip;q=0.5x", false},
        {"gzip;q=", false},
        {"gzip;q=2, *", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(web::detail::takes_gzip(c.header), c.takes) << (c.header ? c.header : "(none)");
}

}  // namespace
