/*
 * Reads typed settings out of parsed JSON documents without throwing. Each public reader finds the
 * key with Find, then either returns the value or falls back to the caller's default. An absent
 * key goes through Missing, which logs at debug level. A present key with a bad value goes through
 * Warn, with a reason built by Whole or the type test and the value shown by Shown. Parse refuses
 * over-deep or malformed text before any reader sees it. Its null result then reads as an absent
 * document.
 */
#include "foundation/settings.h"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/logging.h"

namespace zelko::plenar::agent::Settings {

namespace {

// Returns null instead of throwing for a document that is not an object, so every reader below
// accepts any JSON and falls back to its default.
const json* Find(const json& doc, std::string_view key) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

void Warn(std::string_view document, std::string_view key, std::string_view what, const std::string& def) {
    LOG_WARNING << "Setting \"" << key << "\" of " << document << " " << what << "; using " << def;
}

// A key the document leaves out is an optional setting taking its default: said at debug level only,
// or every start would warn once per optional key. A document that is absent as a whole (null) is
// the same; one of another shape is damaged and warns.
void Missing(const json& doc, std::string_view document, std::string_view key, const std::string& def) {
    if (doc.is_object() || doc.is_null()) {
        LOG_DEBUG << "Setting \"" << key << "\" of " << document << " is absent; using " << def;
    } else {
        Warn(document, key, "is in a document that is not an object", def);
    }
}

std::string Shown(const json& value) {
    // Invalid UTF-8 is replaced rather than thrown on. A dump longer than 64 characters keeps its
    // first 61 plus "...", so a 100-character value shows as 64 and a huge one cannot flood a log
    // line.
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > 64) text = text.substr(0, 61) + "...";
    return text;
}

// The value as a whole number in [min, max], or none with why it is not.
std::optional<int64_t> Whole(const json& value, int64_t min, int64_t max, bool truncate, std::string& why) {
    bool ok = false;
    int64_t result = 0;
    // is_number_integer is also true for unsigned values, so those go to the next branch, which
    // checks them against kMaxInt before the cast.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        result = value.get<int64_t>();
        ok = true;
    } else if (value.is_number_unsigned()) {
        const uint64_t u = value.get<uint64_t>();
        // For example, 18446744073709551615 is reported as out of range here instead of wrapping
        // to a negative number.
        if (u > static_cast<uint64_t>(kMaxInt)) {
            why = "is out of range (" + Shown(value) + ")";
            return std::nullopt;
        }
        result = static_cast<int64_t>(u);
        ok = true;
    } else if (value.is_number_float()) {
        // With truncate, -2.7 becomes -2.0 and is taken. Without it, 2.5 fails the d == trunc(d)
        // test and is reported as not a whole number.
        const double d = truncate ? std::trunc(value.get<double>()) : value.get<double>();
        // 2^63 itself does not fit, hence the strict upper bound.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            result = static_cast<int64_t>(d);
            ok = true;
        }
    }
    if (!ok) {
        why = "is not a whole number (" + Shown(value) + ")";
        return std::nullopt;
    }
    // The range is checked after conversion, so 5.0 against [1, 3] reads "is out of range (5,
    // allowed 1 to 3)".
    if (result < min || result > max) {
        why = "is out of range (" + std::to_string(result) + ", allowed " + std::to_string(min) + " to " +
              std::to_string(max) + ")";
        return std::nullopt;
    }
    return result;
}

// Shared body of Int and TruncatedInt. An absent key is quiet, and a bad one warns with Whole's
// reason. Both give def, which is not itself checked against the range.
int64_t ReadInt(const json& doc, std::string_view document, std::string_view key, int64_t def, int64_t min,
                int64_t max, bool truncate) {
    const json* value = Find(doc, key);
    if (!value) {
        Missing(doc, document, key, std::to_string(def));
        return def;
    }
    std::string why;
    const auto result = Whole(*value, min, max, truncate, why);
    if (!result) {
        Warn(document, key, why, std::to_string(def));
        return def;
    }
    return *result;
}

}  // namespace

bool Has(const json& doc, std::string_view key) { return Find(doc, key) != nullptr; }

std::optional<int64_t> CheckedInt(const json& doc, std::string_view key, int64_t min, int64_t max,
                                  std::string& why) {
    const json* value = Find(doc, key);
    // An absent key leaves why untouched, so a caller passing an empty string can tell absent (why
    // still empty) from present but bad.
    return value ? Whole(*value, min, max, false, why) : std::nullopt;
}

std::optional<bool> CheckedBool(const json& doc, std::string_view key, std::string& why) {
    const json* value = Find(doc, key);
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    why = "is not a boolean (" + Shown(*value) + ")";
    return std::nullopt;
}

std::optional<std::string> CheckedString(const json& doc, std::string_view key, std::string& why) {
    const json* value = Find(doc, key);
    if (!value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    why = "is not a string (" + Shown(*value) + ")";
    return std::nullopt;
}

int64_t Int(const json& doc, std::string_view document, std::string_view key, int64_t def, int64_t min,
            int64_t max) {
    return ReadInt(doc, document, key, def, min, max, false);
}

int64_t TruncatedInt(const json& doc, std::string_view document, std::string_view key, int64_t def,
                     int64_t min, int64_t max) {
    return ReadInt(doc, document, key, def, min, max, true);
}

double Double(const json& doc, std::string_view document, std::string_view key, double def, double min,
              double max) {
    const json* value = Find(doc, key);
    if (!value) {
        Missing(doc, document, key, std::to_string(def));
        return def;
    }
    if (!value->is_number()) {
        Warn(document, key, "is not a number (" + Shown(*value) + ")", std::to_string(def));
        return def;
    }
    const double result = value->get<double>();
    // isfinite is tested first because NaN fails both comparisons and would otherwise pass as in
    // range.
    if (!std::isfinite(result) || result < min || result > max) {
        Warn(document, key, "is out of range (" + Shown(*value) + ")", std::to_string(def));
        return def;
    }
    return result;
}

bool Bool(const json& doc, std::string_view document, std::string_view key, bool def) {
    const json* value = Find(doc, key);
    if (!value) {
        Missing(doc, document, key, def ? "true" : "false");
        return def;
    }
    if (!value->is_boolean()) {
        Warn(document, key, "is not a boolean (" + Shown(*value) + ")", def ? "true" : "false");
        return def;
    }
    return value->get<bool>();
}

std::string String(const json& doc, std::string_view document, std::string_view key, std::string def) {
    const json* value = Find(doc, key);
    if (!value) {
        Missing(doc, document, key, "\"" + def + "\"");
        return def;
    }
    if (!value->is_string()) {
        Warn(document, key, "is not a string (" + Shown(*value) + ")", "\"" + def + "\"");
        return def;
    }
    return value->get<std::string>();
}

json Object(const json& doc, std::string_view document, std::string_view key) {
    const json* value = Find(doc, key);
    // Returns a copy, so the caller may change it freely. A member that is present but null is not
    // an object and warns.
    if (value && value->is_object()) return *value;
    if (value) {
        Warn(document, key, "is not an object (" + Shown(*value) + ")", "{}");
    } else {
        Missing(doc, document, key, "{}");
    }
    return json::object();
}

json Array(const json& doc, std::string_view document, std::string_view key) {
    const json* value = Find(doc, key);
    if (value && value->is_array()) return *value;
    if (value) {
        Warn(document, key, "is not an array (" + Shown(*value) + ")", "[]");
    } else {
        Missing(doc, document, key, "[]");
    }
    return json::array();
}

// An explicit stack replaces recursion, so a deep tree cannot overflow the call stack. Scalars add
// no level: {} is 1, {"a":[1]} is 2, and a bare number is 0.
int Depth(const json& doc) {
    int deepest = 0;
    std::vector<std::pair<const json*, int>> pending{{&doc, 1}};
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) continue;
        if (depth > deepest) deepest = depth;
        for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

json Parse(std::string_view text, std::string_view document) {
    // Measured on the text before parsing, so a deep document never becomes a deep tree.
    int depth = 0;
    // Brackets inside strings, and escaped quotes within them, are skipped, so a string holding
    // "[[[" adds no depth. Closers only decrement; unbalanced text is left for the parser to
    // reject.
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Counts open brackets at one time, not in total, so [[],[]] reaches only 2. The 65th
            // opener nested at once refuses the text.
            if (++depth > kMaxDocumentDepth) {
                LOG_WARNING << document << " is nested deeper than " << kMaxDocumentDepth
                            << " levels; treated as damaged";
                return json();
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    // Passing false for allow_exceptions makes malformed text give a discarded value instead of a
    // throw. Either refusal returns null, which the readers above treat as an absent document.
    json result = json::parse(text.begin(), text.end(), nullptr, false);
    if (result.is_discarded()) {
        LOG_WARNING << document << " is not valid JSON; treated as damaged";
        return json();
    }
    return result;
}

}  // namespace zelko::plenar::agent::Settings
