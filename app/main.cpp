// nimbulog: samples the station's wind for a minute, reads its other values
// and leaves them in five files under /tmp, for ever.
#include "app/logger.h"

int main() {
    start_logger();
    for (;;) {
        wind_window();
        sweep();
        write_outputs(OUTPUT_DIRECTORY);
        store_cycle();
    }
}
