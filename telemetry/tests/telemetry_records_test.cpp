// Event and item JSON forms, event keys, and the queued item of a 205 event.

#include "telemetry/telemetry_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "telemetry/collector_errors.h"

namespace zelko::plenar::agent::test {
namespace {

using nlohmann::json;

// Copies exactly dataSize bytes from the event's buffer; a null buffer gives an empty vector
// whatever dataSize says, so the tests can tell a size without bytes from real data.
std::vector<uint8_t> Bytes(const Event& event) {
    if (event.lpEventData == nullptr) return {};
    return {event.lpEventData, event.lpEventData + event.dataSize};
}

TEST(TelemetryRecordsTest, EventJsonRoundTripsThroughText) {
    const uint8_t data[] = {1, 2, 3};
    // The checks below read the arguments back as control 240, event type 19, a 3-byte buffer,
    // channel 1 and level 4.
    Event event(240, 19, data, 3, 1, 4);
    const std::string text = EventToJson(event).dump();
    // The data must appear in the dump as an object whose "bytes" holds the values and whose
    // "subtype" is null.
    EXPECT_NE(text.find(R"("lpEventData":{"bytes":[1,2,3],"subtype":null})"), std::string::npos) << text;
    const Event back = EventFromJson(json::parse(text));
    EXPECT_EQ(Bytes(back), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(back.dwControl, 240u);
    EXPECT_EQ(back.dwEventType, 19u);
    EXPECT_EQ(back.dwChannel, 1u);
    EXPECT_EQ(back.dwLevel, 4u);
    EXPECT_EQ(back.time, event.time);

    // An event built without data writes no lpEventData key at all, and reading that document back
    // leaves the buffer null.
    const Event empty(230, 20);
    const json plain = EventToJson(empty);
    EXPECT_FALSE(plain.contains("lpEventData"));
    EXPECT_EQ(EventFromJson(plain).lpEventData, nullptr);
}

// The plug-in's input carries the event as text written without its document: the same bytes.
TEST(TelemetryRecordsTest, EventTextIsTheDocumentsDump) {
    // Every byte value from 0 to 255 is present, so the hand-written text must match the library's
    // dump for each of them.
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    const uint8_t one[] = {0};
    std::vector<Event> events = {Event(240, 19, all.data(), all.size(), 1, 4), Event(230, 20),
                                 Event(UINT32_MAX, UINT32_MAX, one, 1, UINT32_MAX, UINT32_MAX)};
    Event sized(240, 1);
    sized.dataSize = 12;  // a size without its bytes writes no data, as the document does
    events.push_back(sized);
    // The times are empty, plain, and one that needs escaping: a quote, a backslash, a newline,
    // the control bytes 0x01 and 0x7f, and non-ASCII bytes.
    for (const char* time : {"", "2026-12-17T10:00:00.000+01:00", "q\"uote\\ \n\x01\x7f \xc3\xa9"}) {
        events.push_back(Event(240, 2, one, 1));
        events.back().time = time;
    }
    for (const Event& event : events) {
        // Starting from "before" checks that AppendEventJsonText appends to the string rather than
        // replacing it.
        std::string text = "before";
        AppendEventJsonText(text, event);
        EXPECT_EQ(text, "before" + EventToJson(event).dump()) << event.time;
    }
    // A time that is not UTF-8 is refused as the dump refuses it.
    Event broken(240, 2);
    broken.time = "\xff";
    std::string text;
    EXPECT_THROW(AppendEventJsonText(text, broken), json::type_error);
}

TEST(TelemetryRecordsTest, EventReaderTable) {
    // base has every field except dataSize; each case merges its own changes over it with update,
    // so a case names only the fields it tests.
    const json base = {{"dwControl", 1}, {"dwEventType", 2}, {"dwChannel", 0}, {"dwLevel", 0}, {"time", "t"}};
    struct Case {
        const char* what;
        json changes;
        std::vector<uint8_t> bytes;
        uint64_t size;
    } cases[] = {
        {"more bytes than size",
         {{"dataSize", 4}, {"lpEventData", {{"bytes", {1, 2, 3, 4, 5, 6}}}}},
         {1, 2, 3, 4},
         4},
        {"fewer bytes than size", {{"dataSize", 4}, {"lpEventData", {{"bytes", {7, 8}}}}}, {7, 8, 0, 0}, 4},
        {"no data element", {{"dataSize", 8}}, {}, 8},
        {"data of another kind", {{"dataSize", 8}, {"lpEventData", "text"}}, {}, 8},
        {"object without bytes", {{"dataSize", 8}, {"lpEventData", json::object()}}, {}, 8},
        {"size zero ignores bytes", {{"dataSize", 0}, {"lpEventData", {{"bytes", {1}}}}}, {}, 0},
    };
    // The reader cuts the data to dataSize or pads it with zeros: dataSize 4 with bytes {7,8}
    // gives {7,8,0,0}. Data that is missing, of another kind or without "bytes" leaves the buffer
    // null but keeps the size 8.
    for (const auto& c : cases) {
        json document = base;
        document.update(c.changes);
        const Event event = EventFromJson(document);
        EXPECT_EQ(Bytes(event), c.bytes) << c.what;
        EXPECT_EQ(event.dataSize, c.size) << c.what;
    }

    struct Bad {
        const char* what;
        json document;
    } bad[] = {
        {"no time",
         [&] {
             json d = base;
             d.erase("time");
             // dataSize is set here so that time is the only required field missing.
             d["dataSize"] = 0;
             return d;
         }()},
        {"no dataSize", base},
        {"not an object", json::array({1})},
        {"bytes not an array",
         [&] {
             json d = base;
             d["dataSize"] = 2;
             d["lpEventData"] = {{"bytes", 5}};
             return d;
         }()},
        {"wrong kind",
         [&] {
             json d = base;
             d["dataSize"] = "x";
             return d;
         }()},
        // Converting these floats would be undefined: they are refused like any damaged number.
        {"control out of range",
         [&] {
             json d = base;
             d["dwControl"] = 1e20;
             return d;
         }()},
        {"negative size",
         [&] {
             json d = base;
             d["dataSize"] = -1.5;
             return d;
         }()},
        {"byte out of range",
         [&] {
             json d = base;
             d["dataSize"] = 1;
             d["lpEventData"] = {{"bytes", {1e3}}};
             return d;
         }()},
    };
    // Every bad document must throw some kind of json::exception, the common base of the library's
    // errors.
    for (const auto& b : bad) EXPECT_THROW(EventFromJson(b.document), json::exception) << b.what;
    json huge = base;
    // A size of 2^62 with a single byte is well-formed JSON; the test expects the reader to refuse
    // it with std::length_error rather than a json exception.
    huge["dataSize"] = uint64_t{1} << 62;
    huge["lpEventData"] = {{"bytes", {1}}};
    EXPECT_THROW(EventFromJson(huge), std::length_error);
}

TEST(TelemetryRecordsTest, EventKeyDefaultsEqualityAndHash) {
    // Only dwControl is required: dwEventType defaults to kAnyEventType, dwChannel to 0, and an
    // unknown key such as "comment" is ignored.
    const EventKey any = json{{"dwControl", 220}, {"comment", "x"}}.get<EventKey>();
    EXPECT_EQ(any.dwEventType, kAnyEventType);
    EXPECT_EQ(any.dwChannel, 0u);
    const json written = any;
    // The wildcard is written as 4294967295 and reads back as the wildcard.
    EXPECT_EQ(written["dwEventType"], 4294967295u);
    EXPECT_EQ(written.get<EventKey>().dwEventType, kAnyEventType);
    // A non-object throws type_error, while a missing dwControl or a float that is out of range or
    // fractional throws out_of_range.
    EXPECT_THROW(json::array().get<EventKey>(), json::type_error);
    EXPECT_THROW(json::object().get<EventKey>(), json::out_of_range);
    EXPECT_THROW((json{{"dwControl", 1e20}}.get<EventKey>()), json::out_of_range);
    EXPECT_THROW((json{{"dwControl", 1}, {"dwEventType", -1e30}}.get<EventKey>()), json::out_of_range);
    EXPECT_THROW((json{{"dwControl", 1}, {"dwLevel", 0.5}}.get<EventKey>()), json::out_of_range);
    // A float that holds a whole number in range is that number.
    EXPECT_EQ((json{{"dwControl", 230.0}, {"dwEventType", -1.0}}.get<EventKey>()).dwEventType, kAnyEventType);

    // b differs from a only in dwLevel yet compares and hashes equal; c differs in dwChannel and
    // does not, so the level is not part of a key's identity.
    const EventKey a{230, 20, 0, 0}, b{230, 20, 0, 5}, c{230, 20, 1, 0};
    EXPECT_EQ(a, b);
    EXPECT_EQ(EventKeyHash{}(a), EventKeyHash{}(b));
    EXPECT_FALSE(a == c);
    // The standard hash of one 32-bit value, by fields, combined by XOR.
    const auto fnv = [](uint32_t v) {
        uint64_t h = 0xcbf29ce484222325ULL;
        // This is 64-bit FNV-1a over the value's four bytes, low byte first.
        for (int i = 0; i < 4; ++i) h = (h ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001b3ULL;
        return h;
    };
    // The hash XORs the FNV hashes of control, event type and channel; the level is left out, in
    // line with equality.
    EXPECT_EQ(EventKeyHash{}(c), static_cast<size_t>(fnv(230) ^ fnv(20) ^ fnv(1)));
}

TEST(TelemetryRecordsTest, QueuedItemOf205) {
    struct Case {
        std::string data;
        size_t size;
        std::string plugin, payload;
    } cases[] = {
        {std::string("my-plugin, C:\\p\\payload.json") + '\0' + "junk,x", 0, "my-plugin",
         "C:\\p\\payload.json"},
        {" 'quoted' , ' spaced '", 22, "quoted", "spaced"},
        {"a,b,c", 5, "a", "b"},
        {"only", 4, "only", ""},
        // No NUL within dataSize: the text ends at dataSize.
        {"name,path-and-more", 9, "name", "path"},
    };
    for (const auto& c : cases) {
        // A size of 0 in a case means the whole string, NUL and junk included. The first case
        // checks that the text is cut at the NUL, while the event still carries every byte.
        const size_t size = c.size == 0 ? c.data.size() : c.size;
        const TelemetryEvent item = MakeQueuedEvent(Event(205, 0, c.data.data(), size));
        EXPECT_EQ(item.Plugin, c.plugin) << c.data;
        EXPECT_EQ(item.Payload, c.payload) << c.data;
        // The queued item's event keeps the whole buffer, not just the part that was parsed.
        EXPECT_EQ(Bytes(item.SysEvent).size(), size);
    }
    // A 205 with a size but no buffer is read as nothing.
    Event hollow(205, 0);
    // A size of 16 with a null buffer gives an empty plugin name; the item keeps both the size and
    // the null pointer.
    hollow.dataSize = 16;
    const TelemetryEvent item = MakeQueuedEvent(hollow);
    EXPECT_TRUE(item.Plugin.empty());
    EXPECT_EQ(item.SysEvent.dataSize, 16u);
    EXPECT_EQ(item.SysEvent.lpEventData, nullptr);
}

TEST(TelemetryRecordsTest, ItemCopyMoveAndJson) {
    const uint8_t data[] = {9, 8};
    // The fifth argument is the channel, which is read back as 3 after the JSON round trip.
    TelemetryEvent item = MakeQueuedEvent(Event(240, 19, data, 2, 3));
    TelemetryEvent copy = item;
    // A copy owns a buffer of its own: the pointer differs and the bytes are equal.
    EXPECT_NE(copy.SysEvent.lpEventData, item.SysEvent.lpEventData);
    EXPECT_EQ(Bytes(copy.SysEvent), Bytes(item.SysEvent));

    TelemetryEvent moved = std::move(copy);
    // A moved-from item is left with a null buffer and a size of 0, not a dangling pointer.
    EXPECT_EQ(copy.SysEvent.lpEventData, nullptr);
    EXPECT_EQ(copy.SysEvent.dataSize, 0u);

    Event sized(230, 1);
    sized.dataSize = 8;
    TelemetryEvent hollow;
    hollow.SysEvent = sized;
    // Copying an item whose event has a size but no buffer keeps that size.
    EXPECT_EQ(TelemetryEvent(hollow).SysEvent.dataSize, 8u);

    const json document = TelemetryEventToJson(moved);
    const TelemetryEvent back = TelemetryEventFromJson(json::parse(document.dump()));
    EXPECT_EQ(back.Type, moved.Type);
    EXPECT_EQ(back.Type.dwChannel, 3u);
    EXPECT_EQ(Bytes(back.SysEvent), (std::vector<uint8_t>{9, 8}));
    EXPECT_FALSE(back.IsStop);
    json missing = document;
    // IsStop round-trips as false and is required: a document without it throws out_of_range.
    missing.erase("IsStop");
    EXPECT_THROW(TelemetryEventFromJson(missing), json::out_of_range);

    const auto error = MakeCollectorError(CollectorErrorEnum::PublishFailed, "m");
    // These pin the error's type string and numeric code 14 for PublishFailed.
    EXPECT_EQ(error.type(), "enum zelko::plenar::agent::Collector::CollectorErrorEnum");
    EXPECT_EQ(error.code(), 14);
}

}  // namespace
}  // namespace zelko::plenar::agent::test
