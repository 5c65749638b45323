// The logger's own notification of the service manager (built where
// libsystemd is not found): the datagram reaches the socket that
// NOTIFY_SOCKET names, as a path or an abstract name.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/logger.h"

namespace {

// A datagram socket bound to NAME ("/path" or "@abstract").
class listener {
  public:
    explicit listener(const std::string &name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@') address.sun_path[0] = '\0';
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr *>(&address), size) == 0;
    }
    ~listener() { ::close(fd_); }
    listener(const listener &) = delete;
    listener &operator=(const listener &) = delete;

    bool bound() const { return bound_; }
    // The next datagram, or "" when none is waiting.
    std::string received() const {
        char buffer[256];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

std::string temporary_socket_path() {
    char dir[] = "/tmp/nimbulog-notify-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return {};
    return std::string(dir) + "/notify";
}

TEST(Notify, StatesReachTheSocketNamedByNotifySocket) {
    const std::string path = temporary_socket_path();
    ASSERT_FALSE(path.empty());
    const std::string abstract = "@nimbulog-notify-" + std::to_string(::getpid());
    for (const std::string &name : {path, abstract}) {
        listener socket(name);
        ASSERT_TRUE(socket.bound()) << name << ": " << std::strerror(errno);
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
        notify_service("READY=1");
        EXPECT_EQ(socket.received(), "READY=1") << name;
        notify_service("WATCHDOG=1");
        EXPECT_EQ(socket.received(), "WATCHDOG=1") << name;
    }
    ::unlink(path.c_str());
    ::rmdir(path.substr(0, path.rfind('/')).c_str());
    ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
