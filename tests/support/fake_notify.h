// The recorder that test builds link in place of the logger's notification
// of systemd: every state the logger sent, in order.
#pragma once

#include <string>
#include <vector>

namespace fake_notify {

std::vector<std::string> states();
void clear();

}  // namespace fake_notify
