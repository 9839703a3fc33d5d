#include "foundation/json_text.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace zelko::plenar::agent::json_text {

namespace {

using nlohmann::json;

// The compact text of one value, written as its parse goes: arrays as they come, objects once
// whole (their members sorted by key, as the document's map keeps them), so the whole text is
// held about once and no value costs more than its text.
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
        frames_.emplace_back(true);
        return true;
    }
    bool key(std::string& key) {
        frames_.back().key = std::move(key);
        return true;
    }
    bool end_object() {
        Frame& frame = frames_.back();
        // The largest member's text becomes the object's, written around it in place: a large
        // value is not copied again at each level it is nested in.
        std::string* largest = nullptr;
        size_t size = 2;
        std::vector<std::string> keys;
        keys.reserve(frame.members.size());
        for (auto& [key, value] : frame.members) {
            keys.push_back(json(key).dump());
            size += keys.back().size() + value.size() + 2;
            if (largest == nullptr || value.size() > largest->size()) largest = &value;
        }
        std::string before = "{";
        std::string after;
        std::string* side = &before;
        size_t i = 0;
        for (auto& [key, value] : frame.members) {
            if (i != 0) *side += ',';
            *side += keys[i++];
            *side += ':';
            if (&value == largest) {
                side = &after;
                continue;
            }
            *side += value;
            value = std::string();
        }
        after += '}';
        std::string text = largest != nullptr ? std::move(*largest) : std::string();
        text.reserve(size);
        text.insert(0, before);
        text += after;
        frames_.pop_back();
        return Place(std::move(text));
    }
    bool start_array(std::size_t) {
        frames_.emplace_back(false);
        frames_.back().text = "[";
        return true;
    }
    bool end_array() {
        std::string text = std::move(frames_.back().text);
        text += ']';
        frames_.pop_back();
        return Place(std::move(text));
    }

    // Whether the value is whole.
    bool Done() const { return done_; }
    std::string Take() { return std::move(result_); }

  private:
    struct Frame {
        explicit Frame(bool object) : object(object) {}
        bool object;
        bool first = true;
        std::string text;                            // an array's text so far
        std::map<std::string, std::string> members;  // an object's members' texts
        std::string key;
    };

    template <typename Number>
    bool Integer(Number value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        return Scalar(std::string_view(digits, static_cast<size_t>(end - digits)));
    }

    // An array's element is appended where it stands; a member or the root is kept.
    bool Scalar(std::string_view text) {
        if (!frames_.empty() && !frames_.back().object) {
            Frame& frame = frames_.back();
            if (!std::exchange(frame.first, false)) frame.text += ',';
            frame.text += text;
            return true;
        }
        return Place(std::string(text));
    }

    bool Place(std::string&& text) {
        if (frames_.empty()) {
            result_ = std::move(text);
            done_ = true;
        } else if (Frame& frame = frames_.back(); frame.object) {
            frame.members[std::move(frame.key)] = std::move(text);  // a repeated key: the last counts
        } else {
            if (!std::exchange(frame.first, false)) frame.text += ',';
            frame.text += text;
        }
        return true;
    }

    std::vector<Frame> frames_;
    std::string result_;
    bool done_ = false;
};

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
        json* slot = Slot();
        *slot = json::object();
        frames_.push_back({slot, {}});
        return true;
    }
    bool key(std::string& key) {
        if (writer_) return writer_->key(key);
        frames_.back().key = std::move(key);
        if (asText_(Path())) writer_.emplace();
        return true;
    }
    bool end_object() {
        if (writer_) return Forward([](CompactWriter& w) { return w.end_object(); });
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t size) {
        if (writer_) return Forward([&](CompactWriter& w) { return w.start_array(size); });
        json* slot = Slot();
        *slot = json::array();
        frames_.push_back({slot, {}});
        return true;
    }
    bool end_array() {
        if (writer_) return Forward([](CompactWriter& w) { return w.end_array(); });
        frames_.pop_back();
        return true;
    }

    json Take() { return std::move(root_); }

  private:
    struct Frame {
        json* container;
        std::string key;  // an object's member being read
    };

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
        if (frames_.empty()) return &root_;
        Frame& frame = frames_.back();
        if (frame.container->is_array()) {
            frame.container->push_back(nullptr);
            return &frame.container->back();
        }
        return &(*frame.container)[frame.key];
    }

    MemberPath Path() const {
        MemberPath path;
        path.reserve(frames_.size());
        for (const Frame& frame : frames_) {
            path.push_back(frame.container->is_array() ? std::to_string(frame.container->size() - 1)
                                                       : frame.key);
        }
        return path;
    }

    const std::function<bool(const MemberPath&)>& asText_;
    std::vector<std::string>& texts_;
    json root_;
    std::vector<Frame> frames_;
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
