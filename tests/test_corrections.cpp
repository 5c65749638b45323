// Corrections and quality control in the logger's cycle, against the
// emulator on the fake clock: a correction reaches the five files, the
// archive and the MQTT state alike; a reading outside its limits is NULL in
// the archive only for its quantity, kept in the qc table, reported once
// when its refusals start and once when they end, and left out of uploads.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/logger.h"
#include "archive/archive.h"
#include "ctl/upload.h"
#include "mqtt/mqtt.h"
#include "rw2300/units.h"
#include "tests/support/logger_fixture.h"
#include "tests/support/output_lines.h"

namespace {

using archive::row;

// A stored value at the station's resolution.
void expect_value(const std::optional<double> &stored, double expected) {
    // ASSERT_TRUE leaves only this helper when the value is missing, which keeps the dereference
    // below from touching an empty optional; the calling test is marked failed but goes on.
    ASSERT_TRUE(stored.has_value());
    EXPECT_NEAR(*stored, expected, 1e-9);
}

// "&hom=..." of the upload fragment.
std::string upload_field(const std::string &fragment, const std::string &key) {
    // The leading "&" and the closing "=" keep a short key from matching the tail or the start of
    // a longer one. A field at the very start of the fragment, with no "&" before it, is not
    // found.
    const std::size_t at = fragment.find("&" + key + "=");
    if (at == std::string::npos) return "";
    // The 2 stands for "&" and "=": in "&hom=-7.9&..." with at 0 and a key of 3 letters, the value
    // starts at 5.
    const std::size_t start = at + key.size() + 2;
    // For the last field find gives npos, and the then oversized length makes substr stop at the
    // end of the text.
    return fragment.substr(start, fragment.find('&', start) - start);
}

// Outdoor temperature bytes: hundredths, tenths, units, tens of the value
// plus 30; a tens nibble of 0xB is a glitch that decodes as 80 C.
const std::vector<uint8_t> outdoor_minus_7_46{0x54, 0x22};
// The low nibble of each byte comes first: units 0 and tens 0xB, 11, give 110, less 30 is 80.
const std::vector<uint8_t> outdoor_80{0x00, 0xB0};
const std::vector<uint8_t> outdoor_5{0x00, 0x35};
// Tenths of a hPa as decimal digits, lowest byte first: 76 and 98 read as 9876, so 987.6.
const std::vector<uint8_t> absolute_987_6{0x76, 0x98, 0x00};
const std::vector<uint8_t> absolute_600{0x00, 0x60, 0x00};
constexpr int outdoor_address = 0x373;
constexpr int absolute_address = 0x5D8;
constexpr int total_rain_address = 0x4D2;

// Fixture with one set of good readings on the emulated station. Tests change settings first, then
// call start_archive, then cycle() once for each archive row they want, altering station bytes
// between cycles to stage a spike or a jump.
class CorrectedCycleTest : public LoggerTest {
  protected:
    void SetUp() override {
        LoggerTest::SetUp();
        std::snprintf(state.config.archive_database, sizeof state.config.archive_database, "%s",
                      dir.file("archive.sdb").c_str());
        std::snprintf(state.config.mqtt_topic, sizeof state.config.mqtt_topic, "nimbulog");
        // Indoor temperature has the same plus 30 coding: 51.37 less 30.
        set_bytes(0x346, {0x37, 0x51});  // 21.37 C
        station.set_bytes(outdoor_address, outdoor_minus_7_46);
        set_bytes(0x3FB, {0x45});              // 45 %
        set_bytes(0x419, {0x87});              // 87 %
        set_bytes(0x5E2, {0x32, 0x01, 0x01});  // 1013.2 hPa
        station.set_bytes(absolute_address, absolute_987_6);
        set_bytes(0x4B4, {0x27, 0x01, 0x00});               // 1.27 mm
        set_bytes(0x497, {0x34, 0x12, 0x00});               // 12.34 mm
        set_bytes(total_rain_address, {0x60, 0x45, 0x08});  // 845.60 mm
        // The speed is 0x035, 53 tenths; the top nibble 0xA is the direction in steps of 22.5
        // degrees, 10 of them making 225.
        set_bytes(0x527, {0x00, 0x35, 0xA0});               // 5.3 m/s south-west
    }

    // One cycle as the logger runs it, the window 75 s long.
    void cycle() {
        // Each read of the clock moves it 25 s, so the wind window runs out without real waiting.
        // The hook is taken off again right after, so that clock reads in the later steps do not
        // stretch the cycle.
        fake_time::on_clock_read([] { fake_time::advance_seconds(25); });
        wind_window(state);
        fake_time::on_clock_read(nullptr);
        sweep(state);
        write_outputs(state, dir.path().c_str());
        store_cycle(state);
    }

    // A new reader on each call, so the tests see what has reached the archive file and not the
    // logger's memory. The oldest row comes first; the tests count on back() being the latest
    // cycle.
    std::vector<row> rows() {
        return archive::reader(dir.file("archive.sdb")).range(0, archive::LATEST);
    }
    std::vector<archive::rejection> rejections() {
        return archive::reader(dir.file("archive.sdb")).rejections();
    }

    temp_dir dir;
};

// Both cases are the same physical correction: -0.72 F is -0.4 C times 1.8, and a rain factor of
// 25.4 turns mm into inches.
struct CorrectionCase {
    const char *name;
    int temperature_unit;
    double rain_factor;
    double offset;  // in the display unit
};

class OutdoorOffsetAndRainGain : public CorrectedCycleTest,
                                 public ::testing::WithParamInterface<CorrectionCase> {};

TEST_P(OutdoorOffsetAndRainGain, ReachTheFilesTheArchiveAndTheMqttStateAlike) {
    const CorrectionCase &c = GetParam();
    state.config.temperature_unit = c.temperature_unit;
    state.config.rain_factor = c.rain_factor;
    state.config.corrections.outdoor_temperature.offset = c.offset;
    state.config.corrections.rain_gain = 0.95;
    start_archive(state);
    cycle();

    const int unit = c.temperature_unit;
    // The offset is added after conversion. In Celsius -7.46 becomes -7.86; in Fahrenheit 18.572
    // becomes 17.852, the same temperature.
    const double outdoor = units::temperature(-7.46, unit) + c.offset;  // display unit
    const double total = 845.60 * 0.95;                                 // mm
    const auto out = values_of(dir.read("outdoor.dat"));
    const auto rain = values_of(dir.read("rain.dat"));
    EXPECT_EQ(out.at("Kulso_homerseklet"), printed(outdoor, 1));
    EXPECT_EQ(rain.at("Csapadek_total"), printed(units::rain(total, c.rain_factor), 2));
    EXPECT_EQ(rain.at("Csapadek_1h"), printed(units::rain(1.27 * 0.95, c.rain_factor), 2));
    const std::string fragment = dir.read("upload.dat");
    // The expected value is narrowed to float before rounding, unlike the one for outdoor.dat
    // above.
    EXPECT_EQ(upload_field(fragment, "hom"), printed(static_cast<float>(outdoor), 1));
    EXPECT_EQ(values_of(dir.read("indoor.dat")).at("Belso_homerseklet"),
              printed(units::temperature(21.37, unit), 1))
        << "only the outdoor temperature has a correction";

    const std::vector<row> stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    // The archive holds Celsius and mm whatever the display unit, so the expectation is converted
    // back; the tolerance absorbs the rounding of that round trip.
    EXPECT_NEAR(*stored[0].out_temp, units::celsius_of(outdoor, unit), 1e-9);
    EXPECT_NEAR(*stored[0].rain_total, total, 1e-9);
    EXPECT_DOUBLE_EQ(*stored[0].in_temp, 21.37);

    const nlohmann::json published =
        nlohmann::json::parse(mqtt::state_message(stored[0], state.config).payload);
    EXPECT_EQ(printed(published.at("outTemp").get<double>(), 1), out.at("Kulso_homerseklet"));
    // The state shows rain at its displayed precision, the file at its own.
    EXPECT_NEAR(published.at("rainTotal").get<double>(), std::stod(rain.at("Csapadek_total")),
                0.05 + 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Units, OutdoorOffsetAndRainGain,
                         ::testing::Values(CorrectionCase{"Celsius", 0, 1.0, -0.4},
                                           CorrectionCase{"Fahrenheit", 1, 25.4, -0.72}),
                         [](const auto &info) { return std::string(info.param.name); });

// Exact comparison with the decoders called directly on the station: neutral corrections must not
// disturb even the last bit.
TEST_F(CorrectedCycleTest, WithoutCorrectionsEveryFigureIsWhatTheStationGives) {
    start_archive(state);
    cycle();
    EXPECT_EQ(state.t_out, temperature_outdoor(ws, 0));
    EXPECT_EQ(state.r_total, rain_total(ws, 1.0));
    EXPECT_EQ(state.a_p, abs_pressure(ws, 1.0));
    EXPECT_EQ(rows().at(0).out_temp, temperature_outdoor(ws, 0));
}

// The offset is large enough to pass north: 225 + 200 is 425, less 360 is 65. The doubled speed,
// 10.6, shows as 11 in the file, which prints whole numbers, and unrounded in the archive.
TEST_F(CorrectedCycleTest, TheVaneOffsetTurnsTheDirectionAndTheSpeedGainTheWind) {
    state.config.corrections.wind_direction_offset = 200.0;
    state.config.corrections.wind_speed.gain = 2.0;
    start_archive(state);
    cycle();
    const auto wind_file = values_of(dir.read("wind.dat"));
    EXPECT_EQ(wind_file.at("Atlagos_szelirany"), "65") << "south-west, 225, turned by 200";
    EXPECT_EQ(wind_file.at("Atlagos_szelero"), "11");
    const row r = rows().at(0);
    EXPECT_DOUBLE_EQ(*r.wind_dir, 65.0);
    EXPECT_DOUBLE_EQ(*r.wind_speed, 10.6);
    EXPECT_DOUBLE_EQ(*r.wind_gust, 10.6);
}

// ---------------------------------------------------------------------------

TEST_F(CorrectedCycleTest, ASpikeIsNullForItsQuantityOnlyKeptReportedOnceAndNotUploaded) {
    // The first cycle is good and gives the later ones an accepted reading to be compared with.
    // Capture starts after start_archive, so the exact match below covers the cycles' messages
    // alone.
    start_archive(state);
    testing::internal::CaptureStderr();
    cycle();
    station.set_bytes(outdoor_address, outdoor_80);
    station.set_bytes(absolute_address, absolute_600);
    cycle();
    const std::string spike_messages = testing::internal::GetCapturedStderr();

    // Uploads from the files of the spike's cycle leave both out.
    ctl::logger_readings readings;
    ASSERT_EQ(ctl::read_logger_files(dir.path(), std::time(nullptr), &readings), "");
    expect_value(readings.temperature_outdoor, 80.0);  // the files keep it
    // Taken before the recovery cycle adds its row, since back() would then name a good cycle with
    // nothing to leave out.
    const archive::unix_time spike_time = rows().back().date_time;
    ctl::leave_out_refused(state.config, spike_time, &readings);
    EXPECT_FALSE(readings.temperature_outdoor.has_value());
    expect_value(readings.humidity_outdoor, 87.0);
    expect_value(readings.pressure_relative, 1013.2);  // it passed

    testing::internal::CaptureStderr();
    station.set_bytes(outdoor_address, outdoor_minus_7_46);
    station.set_bytes(absolute_address, absolute_987_6);
    // The return to -7.46 passes because it is compared with the last accepted reading; measured
    // from the refused 80 it would be a jump of 87.46.
    cycle();
    const std::string recovery_messages = testing::internal::GetCapturedStderr();

    const std::vector<row> stored = rows();
    ASSERT_EQ(stored.size(), 3u);
    expect_value(stored[0].out_temp, -7.46);
    const row &spike = stored[1];
    EXPECT_FALSE(spike.out_temp.has_value());
    EXPECT_FALSE(spike.pressure.has_value());
    EXPECT_FALSE(spike.dewpoint.has_value()) << "nothing derived from a refused reading";
    EXPECT_FALSE(spike.windchill.has_value());
    expect_value(spike.barometer, 1013.2);
    expect_value(spike.in_temp, 21.37);
    expect_value(spike.out_humidity, 87.0);
    EXPECT_TRUE(spike.wind_speed.has_value());
    expect_value(stored[2].out_temp, -7.46);  // the next good cycle is accepted
    expect_value(stored[2].pressure, 987.6);

    const std::vector<archive::rejection> kept = rejections();
    ASSERT_EQ(kept.size(), 2u);
    // The qc entry carries the time of its archive row and the value that was refused. A leap to
    // 80 breaks the step limit too, yet just the range rule is recorded.
    EXPECT_EQ(kept[0], (archive::rejection{spike.date_time, "outTemp", 80.0, "range -60..70"}));
    EXPECT_EQ(kept[1], (archive::rejection{spike.date_time, "pressure", 600.0, "range 850..1100"}));

    EXPECT_EQ(spike_messages,
              "nimbulog: outTemp 80 refused (range -60..70): NULL in the archive, listed by "
              "nimbulog-ctl archive qc, until a reading passes again\n"
              "nimbulog: pressure 600 refused (range 850..1100): NULL in the archive, listed by "
              "nimbulog-ctl archive qc, until a reading passes again\n");
    EXPECT_EQ(recovery_messages,
              "nimbulog: outTemp accepted again after 1 refused reading\n"
              "nimbulog: pressure accepted again after 1 refused reading\n");
}

// At 3 degrees a minute, 75 s allow 3.75, well under 12.46. Even the 150 s up to the second
// refusal would allow only 7.5, so the steady 5 C stays refused.
TEST_F(CorrectedCycleTest, ARefusalGoesOnBeingReportedOnlyOnceAndAJumpBreaksTheStep) {
    start_archive(state);
    cycle();
    testing::internal::CaptureStderr();
    station.set_bytes(outdoor_address, outdoor_5);  // 12.46 C up in 75 s
    cycle();
    cycle();
    const std::string messages = testing::internal::GetCapturedStderr();
    const std::vector<row> stored = rows();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_FALSE(stored[1].out_temp.has_value());
    EXPECT_FALSE(stored[2].out_temp.has_value()) << "still too far from the last accepted";
    const std::vector<archive::rejection> kept = rejections();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].rule, "step 3/min");
    // First and last occurrence coincide: the second refused cycle adds a qc entry but no further
    // message.
    EXPECT_EQ(messages.find("refused"), messages.rfind("refused")) << messages;
}

TEST_F(CorrectedCycleTest, LimitsAreSettings) {
    // Raising the lower limit to -5 puts the ordinary -7.46 outside it. The range needs no earlier
    // reading, so one cycle is enough, and the rule's text follows the setting.
    state.config.limits.outdoor_temperature_min = -5.0;
    start_archive(state);
    cycle();
    EXPECT_FALSE(rows().at(0).out_temp.has_value());
    EXPECT_EQ(rejections().at(0).rule, "range -5..70");
}

}  // namespace
