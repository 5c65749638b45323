/*
 * Keeps each state passed to notify_service in one list under a mutex; states() returns a copy, so
 * callers read it without the lock.
 */
#include "tests/support/fake_notify.h"

#include <mutex>

#include "app/logger.h"

namespace {

std::mutex lock;
std::vector<std::string> sent;

}  // namespace

namespace fake_notify {

std::vector<std::string> states() {
    std::lock_guard g(lock);
    return sent;
}

void clear() {
    std::lock_guard g(lock);
    sent.clear();
}

}  // namespace fake_notify

void notify_service(const char *state) {
    std::lock_guard g(lock);
    sent.emplace_back(state);
}
