/*
 * Converts telemetry events, their lookup keys and queued telemetry items to and from nlohmann
 * JSON, hashes keys for unordered containers, and splits the text carried by one control code into
 * plugin and payload fields. Every number is read through Whole, which accepts a float only when
 * it is whole and fits the target type, so bad numbers raise the library's out_of_range instead of
 * being cast. AppendEventJsonText writes the keys, in order, and the byte form that dumping
 * EventToJson's document gives, without building a document. EventFromJson accepts bytes either in
 * that dumped form or as a binary value, and caps the size it will allocate.
 */
#include "telemetry/telemetry_records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace zelko::plenar::agent {

namespace {

// Limit of 64 MiB (64 << 20 bytes) on a dataSize read back with bytes; EventFromJson raises
// length_error above it.
constexpr uint64_t kMaxEventDataSize = 64ULL << 20;

// FNV-1a over the four bytes of value, lowest byte first: 0x01020304 feeds 0x04, 0x03, 0x02, 0x01.
uint64_t Fnv1a(uint32_t value) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (int i = 0; i < 4; ++i) {
        hash ^= (value >> (8 * i)) & 0xFF;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Blanks and single quotes at both ends.
std::string TrimField(const std::string& text) {
    const char* strip = " \t\r\n\v\f'";
    const size_t first = text.find_first_not_of(strip);
    // Empty text, or text made only of blanks and quotes, gives an empty string.
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(strip);
    return text.substr(first, last - first + 1);
}

// The value as a whole number of T. The JSON library converts a float by a cast that is
// undefined when the float is out of range: a float is taken only when whole and in range, and
// otherwise raises the library's out_of_range. Other kinds convert (or raise) as get<T> does.
template <typename T>
T Whole(const nlohmann::json& value) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^digits is one past the largest T, so the accepted range is [0, 2^32) for uint32_t and
        // [-2^63, 2^63) for int64_t.
        const double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);
        const double low = std::numeric_limits<T>::is_signed ? -limit : 0.0;
        // The negated test also rejects NaN, since every comparison with it is false; for
        // uint32_t, 3.0 gives 3 while 3.5 and 4294967296.0 raise.
        if (!(number >= low && number < limit) || number != std::trunc(number)) {
            throw nlohmann::json::out_of_range::create(406, "number out of range: " + value.dump(), &value);
        }
        return static_cast<T>(number);
    }
    return value.get<T>();
}

template <typename T>
T WholeOr(const nlohmann::json& document, const char* key, T absent) {
    const auto found = document.find(key);
    // Only a missing key yields absent; a key that is present but null still goes to Whole.
    return found == document.end() ? absent : Whole<T>(*found);
}

}  // namespace

size_t EventKeyHash::operator()(const EventKey& key) const noexcept {
    // The three field hashes are combined by XOR and dwLevel is left out, so keys differing only
    // in level land in the same bucket.
    return static_cast<size_t>(Fnv1a(key.dwControl) ^ Fnv1a(key.dwEventType) ^ Fnv1a(key.dwChannel));
}

void from_json(const nlohmann::json& document, EventKey& key) {
    // Only dwControl is required (at raises when it is missing); the other three fall back to
    // defaults.
    key.dwControl = Whole<uint32_t>(document.at("dwControl"));
    // -1 arrives as a negative integer; its 32-bit pattern is the any-type marker.
    key.dwEventType = static_cast<uint32_t>(WholeOr<int64_t>(document, "dwEventType", -1));
    key.dwChannel = WholeOr<uint32_t>(document, "dwChannel", 0);
    key.dwLevel = WholeOr<uint32_t>(document, "dwLevel", 0);
}

void to_json(nlohmann::json& document, const EventKey& key) {
    // dwEventType is written unsigned, so the any-type marker goes out as 4294967295; from_json
    // reads that through int64_t and keeps the same 32-bit pattern.
    document = {{"dwControl", key.dwControl},
                {"dwEventType", key.dwEventType},
                {"dwChannel", key.dwChannel},
                {"dwLevel", key.dwLevel}};
}

nlohmann::json EventToJson(const Event& event) {
    nlohmann::json document;
    document["dwControl"] = event.dwControl;
    document["dwEventType"] = event.dwEventType;
    document["dwChannel"] = event.dwChannel;
    document["dwLevel"] = event.dwLevel;
    // Bytes are added only when present, but dataSize is always written, so a size without data
    // survives a round trip through EventFromJson.
    if (event.dataSize > 0 && event.lpEventData != nullptr) {
        document["lpEventData"] = nlohmann::json::binary(
            std::vector<uint8_t>(event.lpEventData, event.lpEventData + event.dataSize));
    }
    document["dataSize"] = event.dataSize;
    document["time"] = event.time;
    return document;
}

void AppendEventJsonText(std::string& text, const Event& event) {
    const bool data = event.dataSize > 0 && event.lpEventData != nullptr;
    // Room for keys and numbers, plus up to four characters per byte: three digits and a comma.
    text.reserve(text.size() + 160 + (data ? 4 * static_cast<size_t>(event.dataSize) : 0));
    // 24 characters hold the 20 digits of the largest uint64_t.
    char digits[24];
    const auto number = [&](uint64_t value) {
        text.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    };
    // In the order of the document's keys, as its dump writes them.
    text += "{\"dataSize\":";
    number(event.dataSize);
    text += ",\"dwChannel\":";
    number(event.dwChannel);
    text += ",\"dwControl\":";
    number(event.dwControl);
    text += ",\"dwEventType\":";
    number(event.dwEventType);
    text += ",\"dwLevel\":";
    number(event.dwLevel);
    if (data) {
        // The shape the library dumps for a binary value with no subtype.
        text += ",\"lpEventData\":{\"bytes\":[";
        for (uint64_t i = 0; i < event.dataSize; ++i) {
            if (i > 0) text += ',';
            number(event.lpEventData[i]);
        }
        text += "],\"subtype\":null}";
    }
    text += ",\"time\":";
    // A time is plain text; anything else is written (or refused) by the library.
    const bool plain = std::all_of(event.time.begin(), event.time.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Printable ASCII other than quote and backslash needs no escaping; control, quote,
        // backslash and non-ASCII bytes go to the library instead.
        return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
    });
    if (plain) {
        text += '"';
        text += event.time;
        text += '"';
    } else {
        text += nlohmann::json(event.time).dump();
    }
    text += '}';
}

Event EventFromJson(const nlohmann::json& document) {
    const auto control = Whole<uint32_t>(document.at("dwControl"));
    const auto type = Whole<uint32_t>(document.at("dwEventType"));
    const auto channel = Whole<uint32_t>(document.at("dwChannel"));
    const auto level = Whole<uint32_t>(document.at("dwLevel"));
    // All five numbers are required; dataSize is read as 64 bits, the others must fit uint32_t.
    const auto size = Whole<uint64_t>(document.at("dataSize"));
    std::vector<uint8_t> data;
    bool has_data = false;
    if (size > 0) {
        const auto found = document.find("lpEventData");
        if (found != document.end()) {
            const nlohmann::json* bytes = nullptr;
            // The dumped form of EventToJson's binary value: an object whose bytes list holds one
            // number per byte.
            if (found->is_object() && found->contains("bytes")) bytes = &found->at("bytes");
            if (bytes != nullptr) {
                std::vector<uint8_t> values;
                if (bytes->is_array()) {
                    for (const auto& byte : *bytes) values.push_back(Whole<uint8_t>(byte));
                } else {
                    values = bytes->get<std::vector<uint8_t>>();  // raises for what is no list
                }
                // The size comes from the file: never allocate more than the bytes given.
                data.assign(values.begin(),
                            values.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(values.size(), size)));
                has_data = true;
            } else if (found->is_binary()) {
                const auto& values = found->get_binary();
                data.assign(values.begin(),
                            values.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(values.size(), size)));
                has_data = true;
            }
        }
    }
    auto time = document.at("time").get<std::string>();

    Event event;
    if (has_data) {
        // A damaged size must not make the reader allocate without bound.
        if (size > kMaxEventDataSize) throw std::length_error("Event dataSize too large");
        // Pads with zeros up to dataSize: size 5 with bytes [1,2,3] gives 1,2,3,0,0, size 2 keeps
        // 1,2, and an empty list gives all zeros.
        data.resize(static_cast<size_t>(size), 0);
        event = Event(control, type, data.data(), size, channel, level);
    } else {
        event = Event(control, type, nullptr, 0, channel, level);
        // Without usable bytes, or with an lpEventData in any other form, the event has no data
        // but keeps the size read.
        event.dataSize = size;
    }
    event.time = std::move(time);
    return event;
}

TelemetryEvent MakeQueuedEvent(const Event& event) {
    TelemetryEvent item;
    item.Type = {event.dwControl, event.dwEventType, event.dwChannel, event.dwLevel};
    item.SysEvent = event;
    // Only control code 205 with bytes is split; other events leave Plugin and Payload untouched
    // here.
    if (event.dwControl == 205 && event.lpEventData != nullptr && event.dataSize > 0) {
        const auto* bytes = reinterpret_cast<const char*>(event.lpEventData);
        const size_t length = static_cast<size_t>(event.dataSize);
        // The text ends at the first NUL byte or at dataSize, whichever comes first.
        const std::string text(bytes, ::strnlen(bytes, length));
        const size_t comma = text.find(',');
        // With no comma, substr(0, npos) takes the whole text. "' foo ', bar ,x" gives Plugin foo
        // and Payload bar; text after a second comma is dropped.
        item.Plugin = TrimField(text.substr(0, comma));
        if (comma != std::string::npos) {
            const size_t second = text.find(',', comma + 1);
            item.Payload = TrimField(
                text.substr(comma + 1, second == std::string::npos ? std::string::npos : second - comma - 1));
        }
    }
    return item;
}

nlohmann::json TelemetryEventToJson(const TelemetryEvent& item) {
    return {{"Type", item.Type},
            {"SysEvent", EventToJson(item.SysEvent)},
            {"Plugin", item.Plugin},
            {"Payload", item.Payload},
            {"IsStop", item.IsStop}};
}

TelemetryEvent TelemetryEventFromJson(const nlohmann::json& document) {
    TelemetryEvent item;
    // Every key is required, and Type and SysEvent are read separately without being checked
    // against each other.
    item.Type = document.at("Type").get<EventKey>();
    item.SysEvent = EventFromJson(document.at("SysEvent"));
    item.Plugin = document.at("Plugin").get<std::string>();
    item.Payload = document.at("Payload").get<std::string>();
    item.IsStop = document.at("IsStop").get<bool>();
    return item;
}

}  // namespace zelko::plenar::agent
