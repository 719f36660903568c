/*
 * Tests decoding file-dialog options from JSON, the shape of the answer sent back, and the
 * VELMORA_TEST_DIALOG override.
 */
#include "platform/linux/dialog.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace velmora {
namespace {

TEST(Dialog, DecodesOptions) {
    auto o = decode_dialog_options(json::parse(
        R"({"directory":false,"multiple":true,"title":"Choisir","filters":[{"name":"Zip","extensions":["zip","ZIP"]}],"defaultPath":"/tmp"})"));
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_TRUE(o->multiple);
    EXPECT_EQ(o->title, "Choisir");
    ASSERT_EQ(o->filters.size(), 1U);
    EXPECT_EQ(o->filters[0].extensions, (std::vector<std::string>{"zip", "ZIP"}));
    EXPECT_EQ(o->defaultPath, "/tmp");

    auto empty = decode_dialog_options(json::object());
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->directory);
    EXPECT_FALSE(empty->multiple);

    // Each option has a fixed type. A wrong type, a filter without extensions or a non-object
    // input yields an error.
    for (const char* bad : {R"({"directory":"yes"})", R"({"filters":{}})", R"({"filters":[{"name":"x"}]})",
                            R"({"filters":[{"name":"x","extensions":[1]}]})", R"({"title":3})", "[]"})
        EXPECT_FALSE(decode_dialog_options(json::parse(bad))) << bad;
}

TEST(Dialog, AnswerShapes) {
    DialogOptions single;
    DialogOptions multiple;
    multiple.multiple = true;
    // No choice gives null in both modes. A single-choice dialog answers with the first path as a
    // string, and a multiple one answers with the full array.
    EXPECT_TRUE(dialog_answer(single, {}).is_null());
    EXPECT_TRUE(dialog_answer(multiple, {}).is_null());
    EXPECT_EQ(dialog_answer(single, {"/a", "/b"}), json("/a"));
    EXPECT_EQ(dialog_answer(multiple, {"/a", "/b"}), json::parse(R"(["/a","/b"])"));
}

TEST(Dialog, TestChoiceFromTheEnvironment) {
    {
        // Unset means no override. An empty value is a cancel with an empty list, and otherwise
        // each line is one path with its spaces kept.
        testing::ScopedEnv unset("VELMORA_TEST_DIALOG", std::nullopt);
        EXPECT_FALSE(test_dialog_choice());
    }
    {
        testing::ScopedEnv cancel("VELMORA_TEST_DIALOG", "");
        ASSERT_TRUE(test_dialog_choice());
        EXPECT_TRUE(test_dialog_choice()->empty());
    }
    testing::ScopedEnv two("VELMORA_TEST_DIALOG", "/a b/c\n/d");
    EXPECT_EQ(test_dialog_choice().value(), (std::vector<std::string>{"/a b/c", "/d"}));
}

} // namespace
} // namespace velmora
