/*
 * Tests that desktop notifications and the file opener fail quietly with no session bus or
 * display. The fixture points the bus at a missing socket and unsets DISPLAY and WAYLAND_DISPLAY
 * for each test.
 */
#include <gtest/gtest.h>

#include "platform/linux/notify.h"
#include "platform/linux/opener.h"
#include "support/test_support.h"

namespace velmora {
namespace {

// As in CI: no session bus, no display.
struct NoDesktop : ::testing::Test {
    testing::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-test-bus"};
    testing::ScopedEnv display{"DISPLAY", std::nullopt};
    testing::ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
};

TEST_F(NoDesktop, ANotificationWithoutAServiceIsDroppedQuietly) {
    // Passing means neither call throws or aborts, even after the first one failed to reach a
    // service.
    show_desktop_notification("No backup recorded yet.");
    show_desktop_notification("second one, after a failed first");
    SUCCEED();
}

TEST_F(NoDesktop, TheOpenerRefusesMissingItemsWithATextOfItsOwn) {
    testing::TempDir root;
    for (const auto& result :
         {reveal_file_path((root / "missing.jpg").string()), reveal_file_path(""), open_file_path("")}) {
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.error().message.empty());
    }
}

} // namespace
} // namespace velmora
