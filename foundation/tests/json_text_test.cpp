#include "foundation/json_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zelko::plenar::agent::json_text {
namespace {

using nlohmann::json;

// Texts whose compact form must be the document's own dump, byte for byte.
const char* const kTexts[] = {
    "{}",
    "[]",
    "  {\"b\": 1, \"a\": [1, -2, 3.5, 1e300, -0, 0.1, 18446744073709551615, -9223372036854775808]} ",
    "{\"z\":{\"y\":{\"x\":[{},[],[[]],{\"\":null}]}},\"a\":true,\"m\":false}",
    "{\"k\":1,\"k\":2,\"j\":{\"k\":3},\"k\":{\"last\":true}}",  // a repeated key: the last counts
    "{\"\\u00e9t\\u00e9\":\"\\ud83d\\ude00 \\\"quoted\\\" \\\\ \\/ \\b\\f\\n\\r\\t \\u0001 "
    "\\u007f\",\"\\u0000\":0}",
    "{\"B\":1,\"a\":2,\"_\":3,\"\xc3\xa9\":4,\"A\":5}",  // byte order of keys, upper case first
    "{\"bytes\":[60,0,69,0,118,0],\"subtype\":null}",
    "\"a lone string\"",
    "12",
    "1.0",
    "[1.5e-7, 123456789012345678901234567890, 2.0e0]",
    "null",
};

TEST(JsonTextTest, CompactIsTheDocumentsDump) {
    for (const char* text : kTexts) {
        EXPECT_EQ(Compact(text), json::parse(text).dump()) << text;
    }
    // A deep nesting, which the dump itself would recurse through.
    std::string deep;
    for (int i = 0; i < 500; ++i) deep += "{\"a\":[";
    deep += "1";
    for (int i = 0; i < 500; ++i) deep += "]}";
    EXPECT_EQ(Compact(deep), json::parse(deep).dump());
}

TEST(JsonTextTest, WhatIsNoJsonRaisesAsParseDoesInCompactAndCheck) {
    for (const char* text : {"", "   ", "{", "{\"a\":1,}", "[1 2]", "{} {}", "nul", "\"\xff\"",
                             "{\"a\":1e999}", "[1,{\"a\":]", "{'a':1}"}) {
        std::string expected;
        try {
            [[maybe_unused]] const json parsed = json::parse(text);
        } catch (const json::exception& error) {
            expected = error.what();
        }
        ASSERT_FALSE(expected.empty()) << text;
        for (const auto& read : {std::function<void()>([&] { (void)Compact(text); }),
                                 std::function<void()>([&] { Check(text); })}) {
            try {
                read();
                ADD_FAILURE() << "no error for " << text;
            } catch (const json::exception& error) {
                EXPECT_EQ(error.what(), expected) << text;
            }
        }
    }
    for (const char* text : kTexts) EXPECT_NO_THROW(Check(text)) << text;
}

TEST(JsonTextTest, ParseKeepingTextsKeepsTheNamedMembersAsTheirCompactText) {
    const std::string text =
        R"({"upload": [{"gun": "g1", "data": {"b": [1, 2], "a": "x"}},
                       {"gun": "g2", "data": 7},
                       {"gun": "g3"},
                       [{"data": 1}]],
            "data": {"kept": false},
            "error": {"what": {"x": {"data": 2}}},
            "other": {"upload": {"o": {"data": 3}}}})";
    std::vector<MemberPath> asked;
    std::vector<std::string> texts;
    const json document = ParseKeepingTexts(
        text,
        [&](const MemberPath& path) {
            asked.push_back(path);
            return path.size() == 3 && path[0] == "upload" && path[2] == "data";
        },
        texts);
    ASSERT_EQ(texts, (std::vector<std::string>{R"({"a":"x","b":[1,2]})", "7"}));
    EXPECT_EQ(KeptTextIndex(document["upload"][0]["data"]), 0);
    EXPECT_EQ(KeptTextIndex(document["upload"][1]["data"]), 1);
    // What is not named is the document json::parse gives.
    json expected = json::parse(text);
    expected["upload"][0]["data"] = document["upload"][0]["data"];
    expected["upload"][1]["data"] = document["upload"][1]["data"];
    EXPECT_EQ(document, expected);
    EXPECT_EQ(KeptTextIndex(document["data"]), -1);
    EXPECT_EQ(KeptTextIndex(json::binary(json::binary_t::container_type{1, 2})), -1);
    // Every member is asked about once, with its path: array elements by their index.
    EXPECT_NE(std::find(asked.begin(), asked.end(), MemberPath{"upload", "1", "gun"}), asked.end());
    EXPECT_NE(std::find(asked.begin(), asked.end(), MemberPath{"error", "what", "x", "data"}), asked.end());
    EXPECT_EQ(std::find(asked.begin(), asked.end(), MemberPath{"upload", "0", "data", "a"}), asked.end());
}

TEST(JsonTextTest, ParseKeepingTextsRaisesAsParseDoes) {
    std::vector<std::string> texts;
    const auto all = [](const MemberPath&) { return true; };
    EXPECT_THROW(ParseKeepingTexts("{\"a\": [1, 2", all, texts), json::parse_error);
    EXPECT_THROW(ParseKeepingTexts("{\"a\": 1} x", all, texts), json::parse_error);
    texts.clear();
    EXPECT_EQ(ParseKeepingTexts("[1, {\"a\": null}]", all, texts)[1]["a"],
              json::binary(json::binary_t::container_type(), 0));
}

// The fastest of a few runs, in milliseconds: a loaded machine slows some runs, not all of them.
template <typename Work>
double FastestMs(Work&& work) {
    double fastest = 1e9;
    for (int run = 0; run < 2; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work();
        fastest = std::min(
            fastest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return fastest;
}

// Each level once copied its child's whole text as it closed (and a member's path was made anew
// for each key): 200 000 levels took seconds where the document's own parse takes milliseconds. The
// bound leaves a loaded machine room; the benchmark gives the figures.
TEST(JsonTextTest, DeepNestingCostsAboutWhatTheDocumentsParseCosts) {
    constexpr int kDepth = 200000;
    for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"},
                                      std::pair{"[0,{\"b\":1,\"a\":", "}]"}}) {
        std::string text;
        for (int i = 0; i < kDepth; ++i) text += open;
        text += "null";
        for (int i = 0; i < kDepth; ++i) text += close;
        // The dump recurses through every level; the compact form of the last shape sorts its keys.
        std::string expected = text;
        if (text[1] == '0') {
            expected.clear();
            for (int i = 0; i < kDepth; ++i) expected += "[0,{\"a\":";
            expected += "null";
            for (int i = 0; i < kDepth; ++i) expected += ",\"b\":1}]";
        }
        const double parse_ms = FastestMs([&] { [[maybe_unused]] const json parsed = json::parse(text); });
        std::string compact;
        const double compact_ms = FastestMs([&] { compact = Compact(text); });
        EXPECT_EQ(compact, expected) << open;
        EXPECT_LT(compact_ms, 10 * parse_ms + 400) << open << " parse: " << parse_ms << " ms";
        // The document itself deep, then a member kept as text from the 100th level down; the member
        // path is what arrays do not have.
        if (text[0] == '[' && text[1] == '[') continue;
        for (const size_t kept_at : {size_t{0}, size_t{100}}) {
            std::vector<std::string> texts;
            const double keeping_ms = FastestMs([&] {
                texts.clear();
                (void)ParseKeepingTexts(
                    text, [&](const MemberPath& path) { return path.size() == kept_at; }, texts);
            });
            EXPECT_LT(keeping_ms, 10 * parse_ms + 400)
                << open << " kept at " << kept_at << " parse: " << parse_ms << " ms";
            if (kept_at != 0 && text[0] == '{') {
                EXPECT_EQ(texts.size(), 1u);
            }
        }
    }
}

}  // namespace
}  // namespace zelko::plenar::agent::json_text
