// The service manager's notification socket, through libsystemd.  Test
// builds link a recorder in place of this file.
#include <systemd/sd-daemon.h>

#include "app/logger.h"

void notify_service(const char *state) {
    // Without NOTIFY_SOCKET (started by hand) this does nothing; a failed
    // send is no reason to stop logging.
    sd_notify(0, state);
}
