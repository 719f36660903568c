/*
 * Initializes libnotify once per process on first use, then creates, shows and releases one
 * notification per call; if that one initialization fails, every later call returns without
 * showing anything.
 */
#include "platform/linux/notify.h"

#include <mutex>

#include <libnotify/notify.h>

namespace velmora {

void show_desktop_notification(const std::string& body) {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = notify_init("Velmora") != FALSE; });
    if (!ready)
        return;
    NotifyNotification* notification = notify_notification_new("Velmora", body.c_str(), nullptr);
    if (notification == nullptr)
        return;
    GError* error = nullptr;
    // A show failure is only freed, never reported.
    if (!notify_notification_show(notification, &error) && error != nullptr)
        g_error_free(error);
    g_object_unref(notification);
}

} // namespace velmora
