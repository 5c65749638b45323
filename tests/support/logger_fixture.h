// The logger's own state pointed at a test station: station units, the line
// of the emulator, the direction table filled.
#pragma once

#include "app/logger.h"
#include "tests/support/station_fixture.h"

class LoggerTest : public StationTest {
  protected:
    void SetUp() override {
        StationTest::SetUp();
        config = config_record{};
        config.wind_factor = 1.0;
        config.rain_factor = 1.0;
        config.pressure_factor = 1.0;
        ws2300 = ws;
        init_wind();
    }
    void TearDown() override {
        fake_time::on_clock_read(nullptr);
        StationTest::TearDown();
    }
};
