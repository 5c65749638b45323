// nimbulog: reads the configuration, opens the station's line and logs.
#include "linux2300/linux2300.h"
#include "rw2300/rw2300.h"

config_record config;
station_fd ws2300;

int main() {
    get_configuration(&config, "");
    ws2300 = open_weatherstation(config.serial_device);
    return 0;
}
