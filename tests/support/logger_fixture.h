// The logger's own state pointed at a test station: station units and the
// line of the emulator.
#pragma once

#include "app/logger.h"
#include "tests/support/station_fixture.h"

class LoggerTest : public StationTest {
  protected:
    void SetUp() override {
        StationTest::SetUp();
        state.config = config_record{};
        state.config.wind_factor = 1.0;
        state.config.rain_factor = 1.0;
        state.config.pressure_factor = 1.0;
        state.ws2300 = ws;
    }
    void TearDown() override {
        fake_time::on_clock_read(nullptr);
        StationTest::TearDown();
    }

    logger_state state;
};
