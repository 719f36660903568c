// Desktop notifications through libnotify, titled "Velmora".
#pragma once

#include <string>

namespace velmora {

// Shows the notification and returns without waiting for the user. Without a notification service
// (no session bus, as in CI) nothing is shown and nothing fails. Any thread.
void show_desktop_notification(const std::string& body);

} // namespace velmora
