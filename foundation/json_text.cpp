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

// The document, with the members the caller names written by a CompactWriter instead.
class KeepingParser : public Raise {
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

    json Take() { return std::move(root_); }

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

    const std::function<bool(const MemberPath&)>& asText_;
    std::vector<std::string>& texts_;
    json root_;
    std::vector<json*> containers_;  // from the root to the one being read
    MemberPath path_;                // of the value being read: an object's key, an array's index
    std::optional<CompactWriter> writer_;
};

}  // namespace

std::string Compact(std::string_view text) {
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
    KeepingParser parser(asText, texts);
    json::sax_parse(text, &parser);
    return parser.Take();
}

int64_t KeptTextIndex(const json& value) {
    if (!value.is_binary() || !value.get_binary().has_subtype()) return -1;
    return static_cast<int64_t>(value.get_binary().subtype());
}

}  // namespace zelko::plenar::agent::json_text
