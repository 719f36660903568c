/*
 * Sets or reads text on the CLIPBOARD selection of GTK's default display. Without a display,
 * setting fails and reading gives the empty text.
 */
#include "platform/linux/clipboard.h"

#include <gtk/gtk.h>

namespace velmora {

namespace {

GtkClipboard* system_clipboard() {
    GdkDisplay* display = gdk_display_get_default();
    return display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
}

} // namespace

Result<void> set_clipboard_text(const std::string& text) {
    GtkClipboard* clipboard = system_clipboard();
    if (!clipboard)
        return tl::unexpected(Error{"no display for the clipboard"});
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    return {};
}

std::string clipboard_text() {
    GtkClipboard* clipboard = system_clipboard();
    if (!clipboard)
        return {};
    // The call returns an allocated copy or null. Null becomes the empty text, and g_free accepts
    // null.
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

} // namespace velmora
