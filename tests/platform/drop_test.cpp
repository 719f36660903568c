#include "platform/linux/drop.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/linux/webview.h"

#include "support/test_support.h"

namespace velmora {
namespace {

TEST(Drop, UriListBecomesLocalPaths) {
    const std::string list = "# dropped from a file manager\r\n"
                             "file:///home/u/Photos%20%C3%A9t%C3%A9/a.jpg\r\n"
                             "file://localhost/tmp/b%23c.mp4\r\n"
                             "https://example.com/x.jpg\r\n"
                             "file://otherhost/share/c.jpg\r\n"
                             "file:///tmp/d.png";
    EXPECT_EQ(paths_from_uri_list(list),
              (std::vector<std::string>{"/home/u/Photos été/a.jpg", "/tmp/b#c.mp4", "/tmp/d.png"}));
    EXPECT_TRUE(paths_from_uri_list("").empty());
    EXPECT_TRUE(paths_from_uris({"file:relative", "not a uri", "file:///a%2Fb"}).size() <= 1);
}

TEST(Drop, ScopeFolderIsTheFolderItselfOrTheParent) {
    testing::TempDir root;
    std::filesystem::create_directories(root / "album");
    testing::spit(root / "album" / "a.jpg", "x");
    EXPECT_EQ(scope_folder_for((root / "album").string()), (root / "album").string());
    EXPECT_EQ(scope_folder_for((root / "album" / "a.jpg").string()), (root / "album").string());
}

// GTK reports each drag with its own context, and a later drag's context may be allocated where an
// earlier one was freed.
TEST(Drop, EveryDragReachesThePageOnce) {
    testing::TempDir root;
    testing::ScopedEnv config("VELMORA_CONFIG_DIR", (root / "cfg").string());
    testing::ScopedEnv data("VELMORA_DATA_DIR", (root / "data").string());
    std::unique_ptr<App> app = make_app(Shell{});
    WebViewState state;
    state.app = app.get();
    const auto allowed = [&](const std::string& name) {
        const auto folders = app->scope.folders();
        return std::count(folders.begin(), folders.end(), root / name) == 1;
    };
    const auto uri = [&](const std::string& name) { return "file://" + (root / name / "a.jpg").string(); };
    const auto new_context = [] {
        return static_cast<GdkDragContext*>(g_object_new(GDK_TYPE_DRAG_CONTEXT, nullptr));
    };
    for (const char* name : {"first", "second", "late"})
        std::filesystem::create_directories(root / name);

    GdkDragContext* first = new_context();
    drag_data_seen(state, first, {uri("first")}); // while the pointer moves
    EXPECT_FALSE(allowed("first"));
    drag_dropped(state, first);
    drag_data_seen(state, first, {uri("first")}); // asked again at the drop
    EXPECT_TRUE(allowed("first"));
    const void* first_address = first;
    g_object_unref(first);

    // The next drag, in a context at the first one's address when the allocator hands it out again.
    GdkDragContext* second = new_context();
    for (int i = 0; i < 10000 && static_cast<const void*>(second) != first_address; ++i) {
        g_object_unref(second);
        second = new_context();
    }
    drag_data_seen(state, second, {uri("second")});
    drag_dropped(state, second);
    EXPECT_TRUE(allowed("second"));
    g_object_unref(second);

    // The data may also arrive only after the drop.
    GdkDragContext* late = new_context();
    drag_dropped(state, late);
    drag_data_seen(state, late, {uri("late")});
    EXPECT_TRUE(allowed("late"));
    g_object_unref(late);

    g_clear_object(&state.drop_context);
    stop_app(*app);
}

// GTK reports a motion for every pointer move and a leave before each drop; the page hears only changes.
TEST(Drop, DragStateChangesOncePerEntry) {
    WebViewState state; // no view: the scripts go nowhere, the state is what counts
    drag_moved(state);
    EXPECT_TRUE(state.drag_over);
    drag_moved(state);
    EXPECT_TRUE(state.drag_over);
    drag_left(state);
    EXPECT_FALSE(state.drag_over);
    drag_left(state);
    EXPECT_FALSE(state.drag_over);

    // A drop without a leave before it still ends the drag.
    drag_moved(state);
    GdkDragContext* context = static_cast<GdkDragContext*>(g_object_new(GDK_TYPE_DRAG_CONTEXT, nullptr));
    drag_dropped(state, context);
    EXPECT_FALSE(state.drag_over);
    g_object_unref(context);
    g_clear_object(&state.drop_context);
}

} // namespace
} // namespace velmora
