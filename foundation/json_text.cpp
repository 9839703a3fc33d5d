#include "foundation/json_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace zelko::plenar::agent::json_text {

namespace {

using nlohmann::json;

// The compact text of one value, from one pass of its parse. The texts of scalars, keys and arrays'
// brackets go into one buffer as they come, placed by segments of it; an object is a segment of its
// own, followed by its members' segments, each member's key first. An object's close only orders its
// members (the document's map keeps them by key, the last of a repeated key counting) by linking their
// records, so no level copies what is nested in it, and the whole text is written once, when the
// value is whole. A level costs a few fixed records, kept in blocks that are never moved.
class CompactWriter {
  public:
    bool null() { return Scalar("null"); }
    bool boolean(bool value) { return Scalar(value ? "true" : "false"); }
    bool number_integer(json::number_integer_t value) { return Integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return Integer(value); }
    bool number_float(json::number_float_t value, const std::string&) { return Scalar(json(value).dump()); }
    bool string(std::string& value) { return Scalar(json(std::move(value)).dump()); }
    bool binary(json::binary_t& value) { return Scalar(json(std::move(value)).dump()); }
    bool start_object(std::size_t) {
        BeginValue();
        frames_.push_back(Frame{segments_.size(), kNoMember, 1});
        segments_.push_back(Segment{kNone, 0, kObject});
        return true;
    }
    bool key(std::string& key) {
        Frame& frame = frames_.back();
        const size_t member = members_.size();
        members_.push_back(Member{keys_.size(), key.size(), segments_.size(), 0, kNone});
        keys_ += key;
        if (frame.last_member == kNoMember) {
            segments_[frame.segment].begin = member;
        } else {
            members_[frame.last_member].next = member;
        }
        frame.last_member = member;
        sealed_ = segments_.size();
        Append(json(std::move(key)).dump());
        Append(":");
        return true;
    }
    bool end_object();
    bool start_array(std::size_t) {
        BeginValue();
        Append("[");
        frames_.push_back(Frame{kNone, kNoMember, 1});
        return true;
    }
    bool end_array() {
        Append("]");
        frames_.pop_back();
        return EndValue();
    }

    // Whether the value is whole.
    bool Done() const { return done_; }
    std::string Take();

  private:
    static constexpr size_t kNone = SIZE_MAX;
    static constexpr size_t kNoMember = (size_t{1} << 63) - 1;  // as a frame holds it
    static constexpr size_t kText = 0;
    static constexpr size_t kObject = 1;
    // Text of the buffer [begin, end); or an object: its first member (begin) and the segment after
    // its members' (end).
    struct Segment {
        size_t begin;
        size_t end : 63;
        size_t kind : 1;
    };
    struct Member {
        size_t key, key_size;  // in keys_
        size_t first, last;    // its segments: its key's, then its value's
        size_t next;           // the object's next member, once it closed: in order
    };
    struct Frame {
        size_t segment;           // an object's, kNone for an array
        size_t last_member : 63;  // an object's member read last
        size_t first : 1;         // an array's first element is yet to come
    };

    std::string_view Key(size_t member) const {
        return std::string_view(keys_).substr(members_[member].key, members_[member].key_size);
    }

    template <typename Number>
    bool Integer(Number value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        return Scalar(std::string_view(digits, static_cast<size_t>(end - digits)));
    }

    bool Scalar(std::string_view text) {
        BeginValue();
        Append(text);
        return EndValue();
    }

    // An array's element after the first follows a comma.
    void BeginValue() {
        if (frames_.empty() || frames_.back().segment != kNone) return;
        if (frames_.back().first == 0) Append(",");
        frames_.back().first = 0;
    }

    // A member's value is whole: its segments end here.
    bool EndValue() {
        if (frames_.empty()) {
            done_ = true;
        } else if (frames_.back().segment != kNone) {
            members_[frames_.back().last_member].last = segments_.size();
            sealed_ = segments_.size();
        }
        return true;
    }

    // Text joins the last segment when nothing began since.
    void Append(std::string_view text) {
        const size_t begin = text_.size();
        text_ += text;
        if (segments_.size() > sealed_ && segments_.back().kind == kText && segments_.back().end == begin) {
            segments_.back().end = text_.size();
        } else {
            segments_.push_back(Segment{begin, text_.size(), kText});
        }
    }

    std::string text_;
    std::string keys_;
    std::deque<Segment> segments_;
    std::deque<Member> members_;
    std::deque<Frame> frames_;
    std::vector<size_t> order_;  // an object's members being ordered
    size_t sealed_ = 0;          // the first segment text may join
    bool done_ = false;
};

bool CompactWriter::end_object() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    Segment& object = segments_[frame.segment];
    object.end = segments_.size();
    sealed_ = segments_.size();
    // Members read in order, as most are, stay linked as they came.
    bool ordered = true;
    for (size_t member = object.begin; ordered && member != kNone && members_[member].next != kNone;
         member = members_[member].next) {
        ordered = Key(member) < Key(members_[member].next);
    }
    if (!ordered) {
        order_.clear();
        for (size_t member = object.begin; member != kNone; member = members_[member].next)
            order_.push_back(member);
        std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) { return Key(a) < Key(b); });
        // Of a repeated key the last read counts: the last of its run once sorted stably.
        size_t* link = &object.begin;
        for (size_t i = 0; i < order_.size(); ++i) {
            if (i + 1 < order_.size() && Key(order_[i + 1]) == Key(order_[i])) continue;
            *link = order_[i];
            link = &members_[order_[i]].next;
        }
        *link = kNone;
    }
    return EndValue();
}

// Walks the segments in order, an object's members in their order, without recursion: a stack holds,
// for each object being written, the member written last and where to go on after the object.
std::string CompactWriter::Take() {
    struct Open {
        size_t member;
        size_t resume;  // the segments after the object, up to the end of the range it is in
        size_t end;
    };
    std::string out;
    out.reserve(text_.size() + 2 * frames_.size());
    std::vector<Open> open;
    size_t at = 0;
    size_t end = segments_.size();
    const auto enter = [&](size_t member) {
        at = members_[member].first;
        end = members_[member].last;
        open.back().member = member;
    };
    for (;;) {
        if (at < end) {
            const Segment& segment = segments_[at++];
            if (segment.kind == kText) {
                out.append(text_, segment.begin, segment.end - segment.begin);
                continue;
            }
            out += '{';
            open.push_back(Open{kNone, segment.end, end});
            if (segment.begin != kNone) {
                enter(segment.begin);
                continue;
            }
        }
        if (open.empty()) break;
        const size_t next = open.back().member == kNone ? kNone : members_[open.back().member].next;
        if (next != kNone) {
            out += ',';
            enter(next);
            continue;
        }
        out += '}';
        at = open.back().resume;
        end = open.back().end;
        open.pop_back();
    }
    *this = CompactWriter();
    return out;
}

// ---- compact texts, read without the JSON library's lexer ----

// What a compact text's scalar is.
enum class ScalarKind { kString, kUnsigned, kInteger, kFloat, kTrue, kFalse, kNull };

// One UTF-8 character at `at` as the library's lexer accepts it (no overlong form, no surrogate,
// nothing past U+10FFFF); its size, or 0.
size_t Utf8Size(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0; };
    const auto in = [](unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; };
    const unsigned char first = byte(0);
    if (in(first, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
    if (in(first, 0xE0, 0xEF)) {
        const unsigned char low = first == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = first == 0xED ? 0x9F : 0xBF;
        return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    }
    if (in(first, 0xF0, 0xF4)) {
        const unsigned char low = first == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = first == 0xF4 ? 0x8F : 0xBF;
        return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // the dump writes lower case only
}

// The end of the string that starts at `at` (its quote) as the dump writes it: the escapes it
// writes and no other; npos when it is not. `escaped` says whether it holds any.
size_t CompactStringEnd(std::string_view text, size_t at, bool& escaped) {
    escaped = false;
    size_t i = at + 1;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') return i + 1;
        if (c == '\\') {
            escaped = true;
            if (i + 1 >= text.size()) return std::string_view::npos;
            switch (text[i + 1]) {
                case '"':
                case '\\':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    i += 2;
                    continue;
                case 'u': {
                    // Only the control characters without a short escape.
                    if (i + 5 >= text.size() || text[i + 2] != '0' || text[i + 3] != '0')
                        return std::string_view::npos;
                    const int high = HexDigit(text[i + 4]);
                    const int low = HexDigit(text[i + 5]);
                    if (high < 0 || high > 1 || low < 0) return std::string_view::npos;
                    const int code = high * 16 + low;
                    if (code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C || code == 0x0D)
                        return std::string_view::npos;
                    i += 6;
                    continue;
                }
                default:
                    return std::string_view::npos;
            }
        }
        if (c < 0x20) return std::string_view::npos;
        if (c < 0x80) {
            ++i;
            continue;
        }
        const size_t size = Utf8Size(text, i);
        if (size == 0) return std::string_view::npos;
        i += size;
    }
    return std::string_view::npos;
}

// The end of the number at `at` when the dump writes it so; npos otherwise. A float's value is
// read into `number`.
size_t CompactNumberEnd(std::string_view text, size_t at, ScalarKind& kind, double& number) {
    size_t i = at;
    const auto digit = [&](size_t j) { return j < text.size() && text[j] >= '0' && text[j] <= '9'; };
    if (i < text.size() && text[i] == '-') ++i;
    if (!digit(i)) return std::string_view::npos;
    if (text[i] == '0') {
        ++i;
    } else {
        while (digit(i)) ++i;
    }
    bool fraction = false;
    if (i < text.size() && text[i] == '.') {
        fraction = true;
        if (!digit(++i)) return std::string_view::npos;
        while (digit(i)) ++i;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        fraction = true;
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digit(i)) return std::string_view::npos;
        while (digit(i)) ++i;
    }
    const char* first = text.data() + at;
    const char* last = text.data() + i;
    if (fraction) {
        // The dump's own form of the value it reads as, compared: rare enough to cost a dump.
        const auto [end, error] = std::from_chars(first, last, number);
        if (error != std::errc() || end != last) return std::string_view::npos;
        if (json(number).dump() != std::string_view(first, static_cast<size_t>(last - first)))
            return std::string_view::npos;
        kind = ScalarKind::kFloat;
        return i;
    }
    // A whole number out of range reads as a float, and -0 as 0: neither is written as it came.
    // Shorter than 19 digits, and not -0, it is in range and written as it came.
    const size_t digits = static_cast<size_t>(last - first) - (*first == '-' ? 1 : 0);
    if (digits < 19 && !(*first == '-' && first[1] == '0')) {
        kind = *first == '-' ? ScalarKind::kInteger : ScalarKind::kUnsigned;
        return i;
    }
    char again[24];
    char* again_end = nullptr;
    if (*first == '-') {
        int64_t value = 0;
        const auto [end, error] = std::from_chars(first, last, value);
        if (error != std::errc() || end != last || value == 0) return std::string_view::npos;
        again_end = std::to_chars(again, again + sizeof again, value).ptr;
        kind = ScalarKind::kInteger;
    } else {
        uint64_t value = 0;
        const auto [end, error] = std::from_chars(first, last, value);
        if (error != std::errc() || end != last) return std::string_view::npos;
        again_end = std::to_chars(again, again + sizeof again, value).ptr;
        kind = ScalarKind::kUnsigned;
    }
    return std::string_view(again, static_cast<size_t>(again_end - again)) ==
                   std::string_view(first, static_cast<size_t>(last - first))
               ? i
               : std::string_view::npos;
}

// Reads a text that is one value written as the dump writes it, telling the visitor its values as
// they come: Open(object, at) and Close(end) of containers, Key(text) of a member (no escape in it),
// Scalar(kind, begin, end, number). Each level's keys must come in the order the dump writes them:
// by their bytes, none twice. False at the first thing that is not so (the visitor may have been told
// part of the text then). No recursion: a level costs a few bytes of a stack.
template <typename Visitor>
bool ScanCompact(std::string_view text, Visitor& visitor) {
    struct Level {
        bool object;
        size_t key_begin, key_size;  // an object's last key, in the text
    };
    std::vector<Level> levels;
    const size_t npos = std::string_view::npos;
    size_t i = 0;
    const auto at = [&](char c) { return i < text.size() && text[i] == c; };
    const auto literal = [&](std::string_view word) { return text.substr(i, word.size()) == word; };
    for (;;) {
        // A value starts at i.
        if (i >= text.size()) return false;
        const char c = text[i];
        bool closed = false;
        if (c == '{' || c == '[') {
            const bool object = c == '{';
            visitor.Open(object, i);
            ++i;
            if (at(object ? '}' : ']')) {
                visitor.Close(++i);
                closed = true;
            } else {
                levels.push_back(Level{object, npos, 0});
            }
        } else if (c == '"') {
            bool escaped = false;
            const size_t end = CompactStringEnd(text, i, escaped);
            if (end == npos) return false;
            visitor.Scalar(ScalarKind::kString, i, end, 0.0);
            i = end;
            closed = true;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            ScalarKind kind = ScalarKind::kUnsigned;
            double number = 0;
            const size_t end = CompactNumberEnd(text, i, kind, number);
            if (end == npos) return false;
            visitor.Scalar(kind, i, end, number);
            i = end;
            closed = true;
        } else {
            ScalarKind kind;
            std::string_view word;
            if (literal("true")) {
                kind = ScalarKind::kTrue, word = "true";
            } else if (literal("false")) {
                kind = ScalarKind::kFalse, word = "false";
            } else if (literal("null")) {
                kind = ScalarKind::kNull, word = "null";
            } else {
                return false;
            }
            visitor.Scalar(kind, i, i + word.size(), 0.0);
            i += word.size();
            closed = true;
        }
        // After a value: the next member or element, or the end of its container.
        for (;;) {
            if (levels.empty()) return closed && i == text.size();
            Level& level = levels.back();
            if (closed) {
                if (at(',')) {
                    ++i;
                } else if (at(level.object ? '}' : ']')) {
                    ++i;
                    levels.pop_back();
                    visitor.Close(i);
                    continue;
                } else {
                    return false;
                }
            }
            if (level.object) {
                if (!at('"')) return false;
                bool escaped = false;
                const size_t end = CompactStringEnd(text, i, escaped);
                if (end == npos || escaped || end >= text.size() || text[end] != ':') return false;
                const std::string_view key = text.substr(i + 1, end - i - 2);
                // In the order of the document's map: after the last, never the same.
                if (level.key_begin != npos && !(text.substr(level.key_begin, level.key_size) < key)) return false;
                level.key_begin = i + 1;
                level.key_size = key.size();
                visitor.Key(key);
                i = end + 1;
            }
            break;
        }
    }
}

// Tells nothing: the scan alone says whether the text is compact.
struct NoVisitor {
    void Open(bool, size_t) {}
    void Close(size_t) {}
    void Key(std::string_view) {}
    void Scalar(ScalarKind, size_t, size_t, double) {}
};

// The value of a compact string (its quotes included): the escapes the dump writes undone.
std::string CompactStringValue(std::string_view quoted) {
    const std::string_view inner = quoted.substr(1, quoted.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return std::string(inner);
    std::string value;
    value.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] != '\\') {
            value += inner[i];
            continue;
        }
        switch (inner[++i]) {
            case 'b': value += '\b'; break;
            case 'f': value += '\f'; break;
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            case 'u':
                value += static_cast<char>(HexDigit(inner[i + 3]) * 16 + HexDigit(inner[i + 4]));
                i += 4;
                break;
            default: value += inner[i]; break;  // a quote or a backslash
        }
    }
    return value;
}

// json::parse raises the parser's own error.
struct Raise {
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }
};

struct CompactHandler : CompactWriter, Raise {};

// Takes every value: the parse alone says whether the text is JSON.
struct CheckHandler : Raise {
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(std::string&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
};

// The document being built as a parse goes: where its next value goes, and the path to it.
class DocumentSlots {
  public:
    json Take() { return std::move(root_); }

  protected:
    // Where the next value goes.
    json* Slot() {
        if (containers_.empty()) return &root_;
        json& container = *containers_.back();
        if (container.is_array()) {
            container.push_back(nullptr);
            return &container.back();
        }
        return &container[path_.back()];
    }

    // The path is kept as the parse goes (an array's index set only where a container starts in
    // it), not made anew for each key: that cost the depth at every key.
    void Open(json&& container) {
        json* slot = Slot();
        *slot = std::move(container);
        if (!containers_.empty() && containers_.back()->is_array()) {
            path_.back() = std::to_string(containers_.back()->size() - 1);
        }
        containers_.push_back(slot);
        path_.emplace_back();
    }

    void Close() {
        containers_.pop_back();
        path_.pop_back();
    }

    json root_;
    std::vector<json*> containers_;  // from the root to the one being read
    MemberPath path_;                // of the value being read: an object's key, an array's index
};

// The document, with the members the caller names written by a CompactWriter instead.
class KeepingParser : public Raise, DocumentSlots {
  public:
    KeepingParser(const std::function<bool(const MemberPath&)>& asText, std::vector<std::string>& texts)
        : asText_(asText), texts_(texts) {}

    bool null() {
        return Route([](CompactWriter& w) { return w.null(); }, [] { return json(nullptr); });
    }
    bool boolean(bool value) {
        return Route([&](CompactWriter& w) { return w.boolean(value); }, [&] { return json(value); });
    }
    bool number_integer(json::number_integer_t value) {
        return Route([&](CompactWriter& w) { return w.number_integer(value); }, [&] { return json(value); });
    }
    bool number_unsigned(json::number_unsigned_t value) {
        return Route([&](CompactWriter& w) { return w.number_unsigned(value); }, [&] { return json(value); });
    }
    bool number_float(json::number_float_t value, const std::string& text) {
        return Route([&](CompactWriter& w) { return w.number_float(value, text); },
                     [&] { return json(value); });
    }
    bool string(std::string& value) {
        return Route([&](CompactWriter& w) { return w.string(value); },
                     [&] { return json(std::move(value)); });
    }
    bool binary(json::binary_t& value) {
        return Route([&](CompactWriter& w) { return w.binary(value); },
                     [&] { return json(std::move(value)); });
    }
    bool start_object(std::size_t size) {
        if (writer_) return Forward([&](CompactWriter& w) { return w.start_object(size); });
        Open(json::object());
        return true;
    }
    bool key(std::string& key) {
        if (writer_) return writer_->key(key);
        path_.back() = std::move(key);
        if (asText_(path_)) writer_.emplace();
        return true;
    }
    bool end_object() {
        if (writer_) return Forward([](CompactWriter& w) { return w.end_object(); });
        Close();
        return true;
    }
    bool start_array(std::size_t size) {
        if (writer_) return Forward([&](CompactWriter& w) { return w.start_array(size); });
        Open(json::array());
        return true;
    }
    bool end_array() {
        if (writer_) return Forward([](CompactWriter& w) { return w.end_array(); });
        Close();
        return true;
    }

    using DocumentSlots::Take;

  private:
    template <typename ToWriter, typename Value>
    bool Route(ToWriter&& toWriter, Value&& value) {
        if (writer_) return Forward(toWriter);
        *Slot() = value();
        return true;
    }

    // To the writer; once its value is whole, the text is kept and its index put in its place.
    template <typename ToWriter>
    bool Forward(ToWriter&& toWriter) {
        const bool going = toWriter(*writer_);
        if (writer_->Done()) {
            texts_.push_back(writer_->Take());
            writer_.reset();
            *Slot() =
                json::binary(json::binary_t::container_type(), static_cast<std::uint64_t>(texts_.size() - 1));
        }
        return going;
    }

    const std::function<bool(const MemberPath&)>& asText_;
    std::vector<std::string>& texts_;
    std::optional<CompactWriter> writer_;
};


// ParseKeepingTexts of a compact text: the document built from ScanCompact's values, a kept
// member's text taken as it stands there (being compact, it is its own Compact).
class CompactKeepingBuilder : public DocumentSlots {
  public:
    CompactKeepingBuilder(std::string_view text, const std::function<bool(const MemberPath&)>& asText,
                          std::vector<std::string>& texts)
        : text_(text), asText_(asText), texts_(texts) {}

    void Open(bool object, size_t at) {
        if (keeping_) {
            if (kept_depth_++ == 0) kept_begin_ = at;
            return;
        }
        DocumentSlots::Open(object ? json::object() : json::array());
    }
    void Close(size_t end) {
        if (keeping_) {
            if (--kept_depth_ == 0) Keep(kept_begin_, end);
            return;
        }
        DocumentSlots::Close();
    }
    void Key(std::string_view key) {
        if (keeping_) return;
        path_.back().assign(key);
        keeping_ = asText_(path_);
    }
    void Scalar(ScalarKind kind, size_t begin, size_t end, double number) {
        if (keeping_) {
            if (kept_depth_ == 0) Keep(begin, end);
            return;
        }
        const std::string_view token = text_.substr(begin, end - begin);
        json* slot = Slot();
        switch (kind) {
            case ScalarKind::kString: *slot = CompactStringValue(token); break;
            case ScalarKind::kUnsigned: {
                json::number_unsigned_t value = 0;
                std::from_chars(token.data(), token.data() + token.size(), value);
                *slot = value;
                break;
            }
            case ScalarKind::kInteger: {
                json::number_integer_t value = 0;
                std::from_chars(token.data(), token.data() + token.size(), value);
                *slot = value;
                break;
            }
            case ScalarKind::kFloat: *slot = number; break;
            case ScalarKind::kTrue: *slot = true; break;
            case ScalarKind::kFalse: *slot = false; break;
            case ScalarKind::kNull: *slot = nullptr; break;
        }
    }

  private:
    void Keep(size_t begin, size_t end) {
        keeping_ = false;
        texts_.emplace_back(text_.substr(begin, end - begin));
        *Slot() = json::binary(json::binary_t::container_type(), static_cast<std::uint64_t>(texts_.size() - 1));
    }

    const std::string_view text_;
    const std::function<bool(const MemberPath&)>& asText_;
    std::vector<std::string>& texts_;
    bool keeping_ = false;
    size_t kept_depth_ = 0;  // the containers of the kept member open
    size_t kept_begin_ = 0;
};

}  // namespace

bool IsCompact(std::string_view text) {
    NoVisitor none;
    return ScanCompact(text, none);
}

std::string Compact(std::string_view text) {
    // Most texts come from a dump already: they pass as they are.
    if (IsCompact(text)) return std::string(text);
    CompactHandler handler;
    json::sax_parse(text, &handler);
    return handler.Take();
}

void Check(std::string_view text) {
    CheckHandler handler;
    json::sax_parse(text, &handler);
}

json ParseKeepingTexts(std::string_view text, const std::function<bool(const MemberPath&)>& asText,
                       std::vector<std::string>& texts) {
    const size_t kept = texts.size();
    {
        CompactKeepingBuilder builder(text, asText, texts);
        if (ScanCompact(text, builder)) return builder.Take();
    }
    // Not compact: what the scan kept goes, and the library's parse reads it.
    texts.resize(kept);
    KeepingParser parser(asText, texts);
    json::sax_parse(text, &parser);
    return parser.Take();
}

int64_t KeptTextIndex(const json& value) {
    if (!value.is_binary() || !value.get_binary().has_subtype()) return -1;
    return static_cast<int64_t>(value.get_binary().subtype());
}

}  // namespace zelko::plenar::agent::json_text
