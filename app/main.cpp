// nimbulog: samples the station's wind for a minute, reads its other values
// and leaves them in five files in its output directory, for ever.
#include "app/logger.h"

int main() {
    start_logger();
    for (;;) {
        wind_window();
        sweep();
        write_outputs(config.output_directory);
    }
}
