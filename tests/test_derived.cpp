// The derived values against the published tables: the US National Weather
// Service's heat index and wind chill charts (degrees Fahrenheit, miles per
// hour), worked examples of the Australian apparent temperature and of
// humidex, and which of them the feels-like figure and a row take.
#include <gtest/gtest.h>

#include "archive/archive.h"

namespace {

double celsius(double f) { return (f - 32.0) * 5.0 / 9.0; }
double fahrenheit(double c) { return c * 9.0 / 5.0 + 32.0; }
double metres_per_second(double mph) { return mph * 0.44704; }

struct chart_cell {
    double t_f;
    double second;  // relative humidity in percent, or wind in mph
    double published_f;
};

// Cells of the NWS heat index chart, from both sides of 80 F and from the
// dry and the humid rows.
constexpr chart_cell heat_index_chart[] = {
    {80, 40, 80},   {84, 40, 83}, {90, 40, 91}, {96, 40, 101}, {100, 40, 109},
    {104, 40, 119}, {92, 50, 99}, {86, 60, 91}, {90, 60, 100}, {94, 60, 110},
    {88, 70, 100},  {80, 80, 84}, {84, 80, 94}, {86, 85, 102}, {80, 90, 86},
};

TEST(HeatIndex, MatchesTheNationalWeatherServiceChart) {
    for (const chart_cell &c : heat_index_chart) {
        SCOPED_TRACE(testing::Message() << c.t_f << " F, " << c.second << " %");
        EXPECT_NEAR(fahrenheit(archive::heat_index_celsius(celsius(c.t_f), c.second)),
                    c.published_f, 0.5);
    }
}

TEST(HeatIndex, BelowEightyFahrenheitTheSimpleFormulaStandsAndDryHeatIsAdjustedDown) {
    // 70 F at 50 %: the simple formula averaged with the temperature, 69.5 F.
    EXPECT_NEAR(fahrenheit(archive::heat_index_celsius(celsius(70), 50)), 69.53, 0.01);
    // 100 F at 10 %: the regression gives 96.1 F, less the dry-air
    // adjustment of (13 - 10) / 4 * sqrt((17 - 5) / 17) = 0.63 F.
    EXPECT_NEAR(fahrenheit(archive::heat_index_celsius(celsius(100), 10)), 94.12, 0.01);
}

// Cells of the NWS wind chill chart.
constexpr chart_cell wind_chill_chart[] = {
    {40, 5, 36}, {30, 5, 25},  {30, 10, 21},   {30, 20, 17},   {20, 5, 13},
    {20, 15, 6}, {20, 30, 1},  {10, 10, -4},   {10, 25, -11},  {5, 15, -13},
    {0, 5, -11}, {0, 20, -22}, {-10, 10, -28}, {-20, 20, -48},
};

TEST(WindChill, MatchesTheNationalWeatherServiceChart) {
    for (const chart_cell &c : wind_chill_chart) {
        SCOPED_TRACE(testing::Message() << c.t_f << " F, " << c.second << " mph");
        EXPECT_NEAR(
            fahrenheit(archive::windchill_celsius(celsius(c.t_f), metres_per_second(c.second))),
            c.published_f, 0.5);
    }
}

TEST(WindChill, IsTheAirTemperatureOutsideItsDomain) {
    struct outside {
        const char *what;
        double t_c, speed_ms;
    } cases[] = {
        {"air above 10 C", 10.5, 10.0},
        {"wind at 4.8 km/h", -5.0, 4.8 / 3.6},
        {"calm", -20.0, 0.0},
    };
    for (const outside &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(archive::windchill_celsius(c.t_c, c.speed_ms), c.t_c);
    }
    EXPECT_LT(archive::windchill_celsius(10.0, 10.0), 10.0) << "10 C is inside";
}

TEST(ApparentTemperature, WorkedExamples) {
    // 30 C, 50 %, 2 m/s: vapour pressure 0.5 * 6.105 * exp(17.27 * 30 /
    // 267.7) = 21.14 hPa, so 30 + 0.33 * 21.14 - 0.70 * 2 - 4.00 = 31.6 C.
    EXPECT_NEAR(archive::apparent_temperature_celsius(30, 50, 2), 31.58, 0.01);
    // 20 C, 60 %, 5 m/s: 14.03 hPa, so 20 + 4.63 - 3.50 - 4.00 = 17.1 C.
    EXPECT_NEAR(archive::apparent_temperature_celsius(20, 60, 5), 17.12, 0.01);
}

TEST(Humidex, EnvironmentCanadaExamples) {
    EXPECT_NEAR(archive::humidex_celsius(30, 15), 34, 0.5);
    EXPECT_NEAR(archive::humidex_celsius(30, 25), 42, 0.5);
}

TEST(CloudBase, RisesAboutOneHundredAndTwentyFiveMetresPerDegreeOfSpread) {
    EXPECT_NEAR(archive::cloudbase_metres(20, 12), 8 * 124.7, 1.0);
    EXPECT_EQ(archive::cloudbase_metres(15, 15), 0.0);
}

archive::row outdoors(double t, double rh, std::optional<double> wind) {
    archive::row r;
    r.out_temp = t;
    r.out_humidity = rh;
    r.wind_speed = wind;
    archive::fill_derived(r);
    return r;
}

TEST(FeelsLike, WindChillWhenColdHeatIndexWhenHotTheAirBetween) {
    const archive::row cold = outdoors(-5, 80, 8);
    EXPECT_EQ(archive::feels_like(cold), cold.windchill);
    EXPECT_LT(*archive::feels_like(cold), -5.0);
    const archive::row hot = outdoors(32, 60, 1);
    EXPECT_EQ(archive::feels_like(hot), hot.heatindex);
    EXPECT_GT(*archive::feels_like(hot), 32.0);
    EXPECT_EQ(archive::feels_like(outdoors(18, 60, 8)), 18.0);
    EXPECT_FALSE(archive::feels_like(archive::row{}).has_value());
}

TEST(FillDerived, FillsEachColumnWhereItsInputsAreThere) {
    const archive::row full = outdoors(25, 50, 3);
    for (const auto member :
         {&archive::row::dewpoint, &archive::row::windchill, &archive::row::heatindex,
          &archive::row::app_temp, &archive::row::humidex, &archive::row::cloudbase})
        EXPECT_TRUE((full.*member).has_value());
    EXPECT_EQ(*full.windchill, 25.0) << "outside the domain: the air temperature, not NULL";

    const archive::row no_wind = outdoors(25, 50, std::nullopt);
    EXPECT_FALSE(no_wind.windchill.has_value());
    EXPECT_FALSE(no_wind.app_temp.has_value());
    EXPECT_TRUE(no_wind.heatindex.has_value());

    archive::row no_temperature;
    no_temperature.out_humidity = 50;
    no_temperature.wind_speed = 3;
    archive::fill_derived(no_temperature);
    EXPECT_EQ(no_temperature, [] {
        archive::row r;
        r.out_humidity = 50;
        r.wind_speed = 3;
        return r;
    }());
}

}  // namespace
