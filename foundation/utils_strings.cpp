/*
 * Plain helpers on std::string: delimiter splitting, trimming, ASCII lowering, decimal reading
 * that logs instead of throwing, URL joining, and two UTF-8 walkers. EscapeInvalidUtf8 and
 * Utf8ToWideChecked validate the same way: the lead byte fixes the sequence length and the allowed
 * range of the first continuation byte, which shuts out overlong forms, surrogates and values
 * above U+10FFFF. They differ on failure. The escaper turns each stray byte into \xNN text, while
 * the converter emits one U+FFFD and stops at the first NUL.
 */
#include "foundation/utils_strings.h"

#include <stdexcept>

#include "foundation/logging.h"

namespace zelko::plenar::agent::Utils {

std::vector<std::string> Split(const std::string& text, const std::string& delimiter) {
    // An empty delimiter would be found at the same place forever.
    if (delimiter.empty()) throw std::invalid_argument("Split: empty delimiter");
    std::vector<std::string> parts;
    size_t start = 0;
    // After each match the search resumes past the whole delimiter, so overlapping matches are not
    // counted: "a::b::::c" with "::" gives a, b, "", c.
    for (size_t found = text.find(delimiter); found != std::string::npos;
         found = text.find(delimiter, start)) {
        parts.push_back(text.substr(start, found - start));
        start = found + delimiter.size();
    }
    // The text after the last delimiter is appended every time, which is why a trailing delimiter
    // yields a final empty part.
    parts.push_back(text.substr(start));
    return parts;
}

std::string GetGun(const std::string& text) {
    auto parts = Split(text, ".");
    return parts.size() < 9 ? "no_gun" : parts[8];
}

std::string Trim(const std::string& text) {
    // Apostrophes are trimmed along with the white space; double quotes are not.
    static constexpr char kTrimmed[] = " \t\n\v\f\r'";
    const size_t first = text.find_first_not_of(kTrimmed);
    // Empty or all-trimmed text gives npos here, and the substr below would throw on it.
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(kTrimmed);
    return text.substr(first, last - first + 1);
}

std::string ToLower(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) {
        // A plain range test, so the process locale plays no part and bytes of 0x80 and above stay
        // as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

std::string EscapeInvalidUtf8(const std::string& text) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        size_t need = 0;
        // low and high bound only the first continuation byte; the loop resets them to 80-BF for
        // the rest.
        unsigned char low = 0x80, high = 0xBF;
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            // E0 A0 is the smallest three-byte start that is not overlong, and ED 9F the largest
            // below the surrogates. F0 90 and F4 8F likewise keep four-byte forms within
            // U+10000..U+10FFFF. C0, C1, 80-BF and F5-FF leave need at 0 and are escaped.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        bool valid = need > 0;
        for (size_t k = 1; valid && k <= need; ++k) {
            // i + k >= size catches a sequence cut off at the end. Only the lead is escaped on
            // failure, so its continuation bytes are then escaped one by one as strays: a final
            // "\xE2\x82" gives \xE2\x82 as eight characters.
            if (i + k >= size || bytes[i + k] < low || bytes[i + k] > high) valid = false;
            low = 0x80, high = 0xBF;
        }
        if (valid) {
            // A valid sequence is copied as its original bytes.
            out.append(text, i, need + 1);
            i += need + 1;
        } else {
            out += "\\x";
            out.push_back(kDigits[lead >> 4]);
            out.push_back(kDigits[lead & 0xF]);
            ++i;
        }
    }
    return out;
}

std::u16string Utf8ToWideChecked(const std::string& text) {
    std::u16string wide;
    // c_str ends with a NUL, so the scan stops at the first NUL, embedded or final. A cut sequence
    // meets that NUL as an out-of-range continuation, so reads never pass it.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.c_str());
    size_t i = 0;
    while (bytes[i] != 0) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            wide.push_back(lead);
            ++i;
            continue;
        }
        // Allowed range of the first continuation byte excludes overlong forms, surrogates and
        // code points above U+10FFFF.
        int need = 0;
        unsigned char low = 0x80, high = 0xBF;
        char32_t code = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            // code takes the lead's payload bits, and each continuation adds six more.
            need = 1, code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2, code = lead & 0x0F;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3, code = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        // i moves past the lead before the continuations. On failure it points at the offending
        // byte, which the next turn reads again as a lead.
        ++i;
        bool valid = need > 0;
        for (int k = 0; valid && k < need; ++k) {
            const unsigned char next = bytes[i];
            if (next < low || next > high) {
                valid = false;
                break;
            }
            code = (code << 6) | (next & 0x3F);
            low = 0x80, high = 0xBF;
            ++i;
        }
        // An invalid sequence becomes one U+FFFD for its longest valid beginning.
        if (!valid) {
            wide.push_back(u'\uFFFD');
        } else if (code >= 0x10000) {
            // Above U+FFFF the value splits into a surrogate pair. U+1F600 minus 0x10000 is
            // 0xF600, giving D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
            code -= 0x10000;
            wide.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            wide.push_back(static_cast<char16_t>(code));
        }
    }
    return wide;
}

bool ToInt(const std::string& text, int32_t& out) {
    try {
        // stoi skips leading white space and stops at the first character that cannot continue the
        // number. out is assigned only after a successful read, so both failure paths leave it
        // unchanged.
        out = std::stoi(text);
        return true;
    } catch (const std::invalid_argument& e) {
        LOG_DEBUG << "Invalid argument: " << e.what();
    } catch (const std::out_of_range& e) {
        LOG_DEBUG << "Out of range: " << e.what();
    }
    return false;
}

std::string JoinUrl(std::string_view base, std::string_view path) {
    // With one side empty, the other is returned unchanged and keeps its own slashes.
    if (base.empty() || path.empty()) return std::string(base.empty() ? path : base);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // base now has no trailing slash and path no leading one, so the '/' added next is the only
    // one at the joint.
    std::string url(base);
    url += '/';
    url += path;
    return url;
}

}  // namespace zelko::plenar::agent::Utils
