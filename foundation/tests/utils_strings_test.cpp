/*
 * Checks the Utils string helpers through tables of input and expected output: splitting that
 * keeps empty parts, picking the ninth dotted part, trimming, lowering of ASCII letters, UTF-8 to
 * UTF-16 conversion with replacement characters, escaping of bytes outside well-formed UTF-8,
 * reading a leading integer that reports failures only to the log, and joining a URL with one
 * slash. Each row's input is streamed into the failure message, so a failing row names itself.
 */
#include "foundation/utils_strings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace zelko::plenar::agent {
namespace {

using Parts = std::vector<std::string>;

TEST(SplitTest, KeepsEmptyPartsAndTheRest) {
    // Each delimiter occurrence closes one part, so n occurrences give n+1 parts: "." alone gives
    // two empty parts and "" gives one. A two-character delimiter must match whole, so "a:b" stays
    // one part under "::".
    const struct {
        const char* text;
        const char* delimiter;
        Parts parts;
    } cases[] = {
        {"a.b", ".", {"a", "b"}},
        {"a..b", ".", {"a", "", "b"}},
        {"a.", ".", {"a", ""}},
        {".", ".", {"", ""}},
        {"", ".", {""}},
        {"abc", ".", {"abc"}},
        {"a::b::::c", "::", {"a", "b", "", "c"}},
        {"a:b", "::", {"a:b"}},
        {"postponed_origin_2024", "_", {"postponed", "origin", "2024"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Utils::Split(c.text, c.delimiter), c.parts) << c.text;
}

// An empty delimiter is refused even on empty text, before any search.
TEST(SplitTest, RefusesAnEmptyDelimiter) {
    EXPECT_THROW(Utils::Split("abc", ""), std::invalid_argument);
    EXPECT_THROW(Utils::Split("", ""), std::invalid_argument);
}

// GetGun indexes part 8 of the Split result. Eight dots leave a ninth part, even an empty one, so
// "a.b.c.d.e.f.g.h." gives "". Seven dots leave only eight parts and give "no_gun".
TEST(GetGunTest, TakesTheNinthPart) {
    EXPECT_EQ(Utils::GetGun("a.b.c.d.e.f.g.h.gun"), "gun");
    EXPECT_EQ(Utils::GetGun("a.b.c.d.e.f.g.h.gun.x.y"), "gun");
    EXPECT_EQ(Utils::GetGun("a.b.c.d.e.f.g.h."), "");
    EXPECT_EQ(Utils::GetGun("a.b.c.d.e.f.g.h"), "no_gun");
    EXPECT_EQ(Utils::GetGun(""), "no_gun");
}

TEST(TrimTest, RemovesWhiteSpaceAndApostrophesAtBothEnds) {
    // Only the ends are stripped, so the inner apostrophe of "it's me" survives. Double quotes are
    // not in the trimmed set and stay.
    const struct {
        const char* text;
        const char* trimmed;
    } cases[] = {
        {"'  x '", "x"},
        {" ' '' ", ""},
        {"", ""},
        {"\t\r\n\v\fname-1.0\n", "name-1.0"},
        {"it's me", "it's me"},
        {"\"quoted\"", "\"quoted\""},
    };
    for (const auto& c : cases) EXPECT_EQ(Utils::Trim(c.text), c.trimmed) << c.text;
}

TEST(ToLowerTest, ChangesOnlyAsciiCapitals) {
    EXPECT_EQ(Utils::ToLower("MSI Ab-Z@[`"), "msi ab-z@[`");
    // The bytes \xC3\x84 lie above 0x7F, so they pass unchanged while the X after them is lowered.
    EXPECT_EQ(Utils::ToLower("\xC3\x84X"), "\xC3\x84x");
}

TEST(Utf8ToWideTest, ConvertsAndReplacesInvalidSequences) {
    // The count of U+FFFD in each row shows how bytes are grouped. A lead byte whose first
    // continuation falls outside its allowed range is replaced alone, and the bytes after it are
    // then read as strays, one replacement each: "\xED\xA0\x80" gives three. A sequence cut short
    // by an ASCII character or by the end gives one replacement, and the character survives.
    const struct {
        std::string utf8;
        std::u16string wide;
    } cases[] = {
        {"System", u"System"},
        {"", u""},
        {"\xC3\xA4\xE2\x82\xAC", u"\u00E4\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
        {std::string("ab\0cd", 5), u"ab"},    // up to the first NUL
        {"a\xFF"
         "b",
         u"a\uFFFDb"},
        {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
        {"\xE2\x82"
         "x",
         u"\uFFFDx"},                                       // cut short: one replacement
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xE2\x82", u"\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(Utils::Utf8ToWideChecked(c.utf8), c.wide) << c.utf8;
}

TEST(EscapeInvalidUtf8Test, EscapesOnlyTheBytesOutsideWellFormedSequences) {
    // Each escaped byte becomes four ASCII characters. The second check feeds the result to
    // nlohmann::json, whose dump throws on invalid UTF-8. The last row shows that a NUL passes as
    // an ordinary byte here, while Utf8ToWideChecked stops at it.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a\\xFFb"},
        {"cut \xE2\x82", "cut \\xE2\\x82"},            // sequence cut at the end
        {"\xC0\xAF", "\\xC0\\xAF"},                    // overlong
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},        // surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
        {std::string("nul\0\x80", 5), std::string("nul\0\\x80", 8)},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(Utils::EscapeInvalidUtf8(in), out);
        EXPECT_NO_THROW((void)nlohmann::json(Utils::EscapeInvalidUtf8(in)).dump());
    }
}

TEST(ToIntTest, ReadsTheLeadingNumber) {
    // std::stoi stops at the first character that cannot continue the number, so "+3.9" reads 3
    // and "12abc" reads 12. Both int32 limits are read exactly.
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"12abc", 12}, {"  -7", -7}, {"+3.9", 3}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}};
    for (const auto& c : cases) {
        // out starts at 99, which no row expects, so a call that left it untouched would fail the
        // comparison.
        int32_t out = 99;
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(Utils::ToInt(c.text, out)) << c.text;
        // A successful read writes nothing to standard output.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(out, c.value) << c.text;
    }
}

// A version part that is no number is an ordinary input: the reason goes to the log, never the terminal.
TEST(ToIntTest, FailuresLeaveTheValueAndSayWhyInTheLogOnly) {
    // "- 1" fails because no space is accepted between a sign and the digits. "2147483648" is one
    // past INT32_MAX, and "12345678901" goes further past it, so both give the out-of-range
    // prefix.
    const struct {
        const char* text;
        const char* prefix;
    } cases[] = {
        {"abc", "Invalid argument: "},     {"", "Invalid argument: "},       {"- 1", "Invalid argument: "},
        {"12345678901", "Out of range: "}, {"2147483648", "Out of range: "},
    };
    for (const auto& c : cases) {
        // A fresh LogCapture for each row, so the count of debug lines with that row's prefix is
        // exactly one.
        zelko::testing::LogCapture log;
        int32_t out = 99;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(Utils::ToInt(c.text, out)) << c.text;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.text;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.text;
        EXPECT_EQ(log.Count(logging::debug, c.prefix), 1) << c.text;
        EXPECT_EQ(out, 99);
    }
}

TEST(JoinUrlTest, OneSlashBetweenBaseAndPathWhateverEitherCarries) {
    const struct {
        const char* base;
        const char* path;
        const char* url;
    } cases[] = {
        {"http://127.0.0.1:8080", "api/2/consents", "http://127.0.0.1:8080/api/2/consents"},
        {"http://127.0.0.1:8080/", "api/2/consents", "http://127.0.0.1:8080/api/2/consents"},
        {"http://127.0.0.1:8080", "/api/2/consents", "http://127.0.0.1:8080/api/2/consents"},
        {"http://127.0.0.1:8080/", "/api/2/consents", "http://127.0.0.1:8080/api/2/consents"},
        {"http://127.0.0.1:8080//", "//api/2/consents", "http://127.0.0.1:8080/api/2/consents"},
        {"https://h/base", "api?x=a/b", "https://h/base/api?x=a/b"},
        {"https://h/base/", "api?x=a/b", "https://h/base/api?x=a/b"},
        {"", "api/2/consents", "api/2/consents"},  // no host: the path alone, as before
        {"https://h/", "", "https://h/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::JoinUrl(c.base, c.path), c.url) << c.base << " + " << c.path;
    }
}

}  // namespace
}  // namespace zelko::plenar::agent
