// The service manager's notification socket without libsystemd, for builds
// where libsystemd is not found: the one datagram that sd_notify(3) sends to
// the socket named by NOTIFY_SOCKET (a path, or "@name" for an abstract
// socket).  Test builds link a recorder in place of this file.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "app/logger.h"

void notify_service(const char *state) {
    // Without NOTIFY_SOCKET (started by hand) this does nothing; a failed
    // send is no reason to stop logging.
    const char *name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || (name[0] != '/' && name[0] != '@')) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    if (length < 2 || length >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, name, length);
    if (name[0] == '@') address.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // An abstract name is exactly its bytes; a path may end at its NUL.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    (void)::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr *>(&address), size);
    ::close(fd);
}
