#include "platform/linux/webview.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace velmora {
namespace {

TEST(PageBackground, TheWindowPaintsThePageColourBeforeThePage) {
    // The window, the web view and the page's first paint share one colour: the stylesheet's --bg,
    // and the inline style the page has before its stylesheet is read.
    const std::string styles = testing::slurp(VELMORA_UI_DIR "/src/styles.css");
    EXPECT_NE(styles.find("--bg: " + std::string(kPageBackground) + ";"), std::string::npos);
    const std::string index = testing::slurp(VELMORA_UI_DIR "/index.html");
    EXPECT_NE(index.find("background: " + std::string(kPageBackground) + ";"), std::string::npos);
}

} // namespace
} // namespace velmora
