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

// IsCompact says yes only to the dump's own text, so that Compact may pass such a text unchanged.
TEST(JsonTextTest, IsCompactOnlyForWhatTheDumpWritesItself) {
    // Compact: dumps, and the forms of numbers and strings the dump writes.
    for (const char* text : {"{}", "[]", "0", "-1", "18446744073709551615", "-9223372036854775808", "1e+300",
                             "-0.0", "0.1", "1.5e-07", "\"\"", "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\"",
                             "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "{\"\":null,\"A\":true,\"a\":false,\"\xc3\xa9\":[]}",
                             "[[[{\"a\":[{}]}]],\"x\",-5,2.5]"}) {
        EXPECT_TRUE(IsCompact(text)) << text;
        EXPECT_EQ(json::parse(text).dump(), text);
    }
    // JSON the dump writes otherwise, and what is no JSON at all.
    for (const char* text : {" 1", "1 ", "[1, 2]", "{\"b\":1,\"a\":2}", "{\"a\":1,\"a\":1}", "-0", "1.50", "1e5",
                             "1E+5", "0.1e1", "18446744073709551616", "-9223372036854775809", "1e999", "\"\\/\"",
                             "\"\\u00e9\"", "\"\\u001F\"", "\"\\u000a\"", "\"\\u007f\"", "\"\\u0041\"", "", "{",
                             "[1,]", "{\"a\"}", "{\"a\":}", "nul", "truex", "{\"a\":1}x", "\"a\x01\"", "\"\\x\"",
                             "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"",
                             "\"abc", "01", "-", "1.", ".5", "[1]]", "{}}"}) {
        EXPECT_FALSE(IsCompact(std::string_view(text))) << text;
    }
    // A key holding an escape is not judged: Compact writes it anew, as the document's dump would.
    EXPECT_FALSE(IsCompact("{\"\\n\":1}"));
    EXPECT_EQ(Compact("{\"\\n\":1}"), "{\"\\n\":1}");
}

// Documents of every kind of value, drawn from a fixed seed: each dump is compact, Compact passes it
// as it is, and ParseKeepingTexts reads it as the library's parse does.
TEST(JsonTextTest, EveryDumpIsCompactAndReadsAsTheLibraryReadsIt) {
    uint64_t seed = 12345;
    const auto next = [&seed](uint64_t bound) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % bound;
    };
    const std::vector<std::string> pieces = {"a", "B", "data", "\xc3\xa9", "\xf0\x9f\x98\x80", "\"", "\\", "\n",
                                             "\x01", "\x7f", "/", " ", ""};
    const auto word = [&] {
        std::string text;
        for (uint64_t i = next(4); i > 0; --i) text += pieces[next(pieces.size())];
        return text;
    };
    std::function<json(int)> value = [&](int depth) -> json {
        switch (next(depth > 3 ? 7 : 9)) {
            case 0: return nullptr;
            case 1: return next(2) == 0;
            case 2: return static_cast<int64_t>(seed ^ next(2));  // the whole range, both signs
            case 3: return (seed ^ next(2)) >> next(64);
            case 4: return static_cast<double>(static_cast<int64_t>(next(2000000)) - 1000000) / (1 + next(1000));
            case 5: return word();
            case 6: return static_cast<double>(next(1000)) * 1e200;
            case 7: {
                json array = json::array();
                for (uint64_t i = next(4); i > 0; --i) array.push_back(value(depth + 1));
                return array;
            }
            default: {
                json object = json::object();
                for (uint64_t i = next(4); i > 0; --i) object[next(3) == 0 ? "data" : word()] = value(depth + 1);
                return object;
            }
        }
    };
    const auto isData = [](const MemberPath& path) { return !path.empty() && path.back() == "data"; };
    for (int round = 0; round < 400; ++round) {
        const json document = value(0);
        const std::string text = document.dump();
        const bool escapedKey = [&] {
            bool escaped = false;
            const std::function<void(const json&)> walk = [&](const json& item) {
                if (item.is_object()) {
                    for (const auto& [key, member] : item.items()) {
                        escaped = escaped || json(key).dump() != "\"" + key + "\"";
                        walk(member);
                    }
                } else if (item.is_array()) {
                    for (const auto& element : item) walk(element);
                }
            };
            walk(document);
            return escaped;
        }();
        EXPECT_EQ(IsCompact(text), !escapedKey) << text;
        EXPECT_EQ(Compact(text), text);
        // Read compact, and read from the same text with a blank in front (the library's parse).
        std::vector<std::string> fast_texts;
        std::vector<std::string> slow_texts;
        const json fast = ParseKeepingTexts(text, isData, fast_texts);
        const json slow = ParseKeepingTexts(" " + text, isData, slow_texts);
        EXPECT_EQ(fast, slow) << text;
        EXPECT_EQ(fast_texts, slow_texts) << text;
    }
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
