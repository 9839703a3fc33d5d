#pragma once

// JSON texts passed on without holding their document. A document costs 16 bytes and more for each
// value: a byte array of 2 MB written as text is 5 MB of text but 32 MB and more as a document, so a
// large upload is carried as text from the plug-in's answer to its envelope.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace zelko::plenar::agent::json_text {

// Whether the text is already what json::parse(text).dump() gives: one pass over it, no document and
// no copy. False for a text that is not JSON, and for some compact texts it does not judge (a key
// holding an escape), which Compact then writes as it would any other.
bool IsCompact(std::string_view text);

// The text json::parse(text).dump() gives (keys in order, the last of a repeated key, no blanks,
// numbers and strings as dump writes them), made without the document. Raises what json::parse
// raises for a text that is not JSON.
std::string Compact(std::string_view text);

// Raises what json::parse raises for a text that is not JSON, without making the document.
void Check(std::string_view text);

// The path of an object member: the keys from the root, an array's element as its index.
using MemberPath = std::vector<std::string>;

// json::parse of the text, but each object member whose path `asText` accepts is kept as its
// compact text (as Compact gives it) in `texts`; its place in the document holds a binary value
// whose subtype is the text's index there, which no parsed document holds.
nlohmann::json ParseKeepingTexts(std::string_view text, const std::function<bool(const MemberPath&)>& asText,
                                 std::vector<std::string>& texts);

// The index of the text a value of ParseKeepingTexts stands for, or -1 for a value of its own.
int64_t KeptTextIndex(const nlohmann::json& value);

}  // namespace zelko::plenar::agent::json_text
