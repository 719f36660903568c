/*
 * Tests the bridge between the web page and the native side. It covers parsing and size and depth
 * limits on incoming JSON requests, ASCII-only JSON text, and the JavaScript snippets that settle
 * requests and emit events on window.__velmoraBridge. Parse errors carry the request id whenever
 * it could be read, so the page can still be answered.
 */
#include "platform/linux/bridge.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace velmora {
namespace {

TEST(Bridge, ParsesAWellFormedMessage) {
    auto m = parse_bridge_message(R"({"id":7,"cmd":"settings_update","args":{"patch":{"threads":8}}})");
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->id, 7);
    EXPECT_EQ(m->cmd, "settings_update");
    EXPECT_EQ(m->args["patch"]["threads"], 8);

    // An id of 1.0 counts as the integer 1, and missing args become an empty object.
    auto no_args = parse_bridge_message(R"({"id":1.0,"cmd":"app_info"})");
    ASSERT_TRUE(no_args);
    EXPECT_EQ(no_args->id, 1);
    EXPECT_TRUE(no_args->args.is_object());
}

TEST(Bridge, RefusesBadMessagesAndAnswersWhenItCanReadTheId) {
    struct Case {
        std::string body;
        bool has_id;
    };
    // Every row fails, and has_id records whether the error still carries the id. Ids must be
    // integral numbers, so "7", 1.5 and a value above 2^53 give no id. A bad or missing cmd, bad
    // args, a duplicate key or a lone surrogate keep the id.
    const std::vector<Case> cases = {
        {"", false},
        {"not json", false},
        {"[1,2]", false},
        {R"({"cmd":"app_info","args":{}})", false},
        {R"({"id":"7","cmd":"app_info"})", false},
        {R"({"id":1.5,"cmd":"app_info"})", false},
        {R"({"id":9007199254740993,"cmd":"app_info"})", false},
        {R"({"id":3,"cmd":"a","cmd":"b"})", true}, // duplicate key
        {R"({"id":3} trailing)", false},
        {R"({"id":3,"cmd":"app_info"} trailing)", true},
        {R"({"id":3,"cmd":"faces_rename","args":{"name":"Zo\u00e9 \ud83d"}})",
         true}, // a text cut inside a character
        {R"({"id" :3,"cmd":"x"} trailing)", false},
        {R"({"id":3,"args":{}})", true},
        {R"({"id":3,"cmd":"","args":{}})", true},
        {R"({"id":3,"cmd":5})", true},
        {R"({"id":3,"cmd":"app_info","args":[1]})", true},
        {R"({"id":3,"cmd":"app_info","args":"x"})", true},
    };
    for (const Case& c : cases) {
        auto m = parse_bridge_message(c.body);
        ASSERT_FALSE(m) << c.body;
        EXPECT_EQ(m.error().id.has_value(), c.has_id) << c.body;
        EXPECT_FALSE(m.error().text.empty());
    }
}

TEST(Bridge, RefusesAHugeMessageWithoutParsingIt) {
    // The args string alone is kMaxMessageBytes long, so the body is over the limit, yet the id
    // written before it is still reported.
    std::string body = R"({"id":42,"cmd":"settings_update","args":{"patch":{"x":")";
    body.append(kMaxMessageBytes, 'a');
    body += R"("}}})";
    auto m = parse_bridge_message(body);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().id, 42);
    EXPECT_EQ(m.error().text, "message too large");

    // A body of only braces has no id to recover.
    auto no_id = parse_bridge_message(std::string(kMaxMessageBytes + 1, '{'));
    ASSERT_FALSE(no_id);
    EXPECT_FALSE(no_id.error().id);
}

TEST(Bridge, RefusesADeeplyNestedMessageAndAnswersItsId) {
    // Builds args.patch nested depth arrays deep around a JSON string holding brackets, braces and
    // an escaped quote, none of which may count toward depth.
    const auto nested = [](std::size_t depth) {
        std::string body = R"({"id":43,"cmd":"settings_update","args":{"patch":)";
        body.append(depth, '[');
        body += R"("]]{{[\"")";
        body.append(depth, ']');
        return body + "}}";
    };
    // The message and its arguments take two levels.
    auto shallow = parse_bridge_message(nested(kMaxMessageDepth - 2));
    ASSERT_TRUE(shallow) << shallow.error().text;
    EXPECT_EQ(shallow->id, 43);

    for (const std::size_t depth : {kMaxMessageDepth - 1, std::size_t{1'000'000}}) {
        auto deep = parse_bridge_message(nested(depth));
        ASSERT_FALSE(deep) << depth;
        EXPECT_EQ(deep.error().id, 43);
        EXPECT_EQ(deep.error().text, "message nested too deeply");
    }
    // Brackets inside strings, including after an escaped quote, are ignored, so this counts as
    // depth 2.
    EXPECT_TRUE(json_depth_within(R"(["[[[\"{{", {"a": "]]"}])", 2));
    // Unclosed openers still count: three levels exceed 2.
    EXPECT_FALSE(json_depth_within("[[[", 2));
}

TEST(Bridge, AsciiJsonKeepsTheValue) {
    const std::string text = json_string("a\u2028b\u2029c é 😀 \"q\" </script>");
    const std::string ascii = ascii_json_text(text);
    for (const char c : ascii)
        EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    EXPECT_NE(ascii.find("\\u2028"), std::string::npos);
    EXPECT_NE(ascii.find("\\ud83d\\ude00"), std::string::npos);
    EXPECT_EQ(parse_strict(ascii).value(), parse_strict(text).value());
    // Invalid UTF-8 turns into U+FFFD rather than breaking the script.
    EXPECT_EQ(ascii_json_text("\"\xff\xc3\""), "\"\\ufffd\\ufffd\"");
}

TEST(Bridge, Scripts) {
    // The answer is already JSON text, so it is inlined after ASCII escaping. A failure's text is
    // quoted as a string, and an empty value becomes null.
    EXPECT_EQ(settle_script(3, Answer{true, R"({"a":"é"})"}),
              R"(window.__velmoraBridge.settle(3,true,{"a":"\u00e9"});)");
    EXPECT_EQ(settle_script(4, Answer{false, "Command nope not found"}),
              R"(window.__velmoraBridge.settle(4,false,"Command nope not found");)");
    EXPECT_EQ(settle_script(5, Answer{true, ""}), "window.__velmoraBridge.settle(5,true,null);");
    // A value of 64 KiB and more is handed over as one string for JSON.parse.
    std::string big = "[";
    while (big.size() < 70 * 1024)
        big += R"({"p":"a\"b"},)";
    big += "1]";
    EXPECT_EQ(settle_script(6, Answer{true, big}),
              "window.__velmoraBridge.settle(6,true,JSON.parse(" + json_string(big) + "));");
    EXPECT_EQ(emit_script("watch-log", json_string("x\u2028")),
              R"(window.__velmoraBridge.emit("watch-log","x\u2028");)");
    // So is an event's payload of that size (a check's issues).
    EXPECT_EQ(emit_script("tool-done", big),
              "window.__velmoraBridge.emit(\"tool-done\",JSON.parse(" + json_string(big) + "));");
    EXPECT_EQ(drop_script({"/a/b c.jpg", "/d\"e"}),
              R"(window.__velmoraBridge.drop(["/a/b c.jpg","/d\"e"]);)");
    EXPECT_EQ(drag_state_script(true), "window.__velmoraBridge.drag(true);");
    EXPECT_EQ(drag_state_script(false), "window.__velmoraBridge.drag(false);");
}

} // namespace
} // namespace velmora
