/*
 * Builds event-log subscriptions and delivers their entries. A plain subscription makes its query
 * from a channel and an event id. An extended one reads its query and summary query from the
 * configuration array at the given index. Each subscription closes the handle stored in its Pimpl
 * once, and copies never take that handle. Win32SubscriptionCallback gets the subscription as its
 * context. It renders a delivered entry's XML and its channel, id and record number into a
 * WindowsEvent and hands it to the owner's callback. Other notifications are reported as repeated
 * failures, keyed by DamageKey.
 */
#include "telemetry/windows_event_subscription.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "foundation/logging.h"
#include "foundation/repeated_failures.h"
#include "foundation/utils.h"
#include "platform/last_error.h"

namespace zelko::plenar::agent {

namespace {

// Values are read into this many bytes first; a larger buffer only when the log asks for one.
constexpr uint32_t kValuesBufferBytes = 6144;

std::u16string ToWide(const std::string& text) { return Utils::Utf8ToWideChecked(text); }

// For channel System and id 506 this yields Path="System" in both Query and Select, with the
// filter *[System[(EventID=506)]].
std::u16string PlainQuery(const std::u16string& channel, int32_t eventId) {
    const std::u16string id = ToWide(std::to_string(eventId));
    return u"<QueryList><Query Id=\"0\" Path=\"" + channel + u"\"><Select Path=\"" + channel +
           u"\">*[System[(EventID=" + id + u")]]</Select></Query></QueryList>";
}

}  // namespace

WindowsEvent::WindowsEvent(std::u16string channel, int32_t eventId, std::u16string xml, int32_t level,
                           uint64_t recordId, std::string log)
    : _pimpl(std::make_unique<Pimpl>(
          Pimpl{std::move(channel), eventId, std::move(xml), level, recordId, std::move(log)})) {}

// Deep copy: each WindowsEvent owns its own Pimpl, so copies share nothing.
WindowsEvent::WindowsEvent(const WindowsEvent& other) : _pimpl(std::make_unique<Pimpl>(*other._pimpl)) {}

WindowsEvent& WindowsEvent::operator=(const WindowsEvent& other) {
    if (this != &other) *_pimpl = *other._pimpl;
    return *this;
}

WindowsEvent::~WindowsEvent() = default;

// The query is built from this->channel because the parameter was already moved into the member.
// summaryQuery stays empty for plain subscriptions.
WindowsEventSubscription::Pimpl::Pimpl(std::u16string channel, int32_t eventId, int32_t level, void* context,
                                       WindowsEventCallback callback)
    : channel(std::move(channel)), eventId(eventId), level(level), callback(callback), context(context) {
    query = PlainQuery(this->channel, eventId);
    LOG_DEBUG << "EventID= " << eventId << " channel: " << this->channel << " Query: " << query;
}

// The extended form leaves channel empty; the queries come ready-made from the configuration
// rather than from PlainQuery.
WindowsEventSubscription::Pimpl::Pimpl(int32_t eventId, void* context, WindowsEventCallback callback,
                                       std::u16string query, std::u16string summaryQuery)
    : eventId(eventId),
      callback(callback),
      query(std::move(query)),
      summaryQuery(std::move(summaryQuery)),
      context(context) {
    LOG_DEBUG << "ID= " << eventId << " Query: " << this->query;
    LOG_DEBUG << "ID= " << eventId << " SummaryQuery: " << this->summaryQuery;
}

namespace {
// Runs inside the member initializer, so a null channel throws before any Pimpl is allocated.
std::u16string CheckedChannel(const char16_t* channel) {
    if (channel == nullptr) throw std::invalid_argument("channel cannot be null");
    return channel;
}
}  // namespace

WindowsEventSubscription::WindowsEventSubscription(const char16_t* channel, int32_t eventId, int32_t level,
                                                   void* context, WindowsEventCallback callback)
    : _pimpl(std::make_unique<Pimpl>(CheckedChannel(channel), eventId, level, context, callback)) {}

// Rebuilds the Pimpl from channel, id, level, context and callback only, so the query is
// regenerated and no handle is shared with the source.
WindowsEventSubscription::WindowsEventSubscription(const WindowsEventSubscription& other)
    : _pimpl(std::make_unique<Pimpl>(other._pimpl->channel, other._pimpl->eventId, other._pimpl->level,
                                     other._pimpl->context, other._pimpl->callback)) {}

WindowsEventSubscription::WindowsEventSubscription(std::unique_ptr<Pimpl> pimpl) : _pimpl(std::move(pimpl)) {}

// Closes this object's own handle before overwriting the fields, and never copies other's handle.
// Each open handle therefore keeps exactly one owner and is closed once. A missing Pimpl is first
// replaced by an empty one.
WindowsEventSubscription& WindowsEventSubscription::operator=(const WindowsEventSubscription& other) {
    if (!_pimpl) _pimpl = std::make_unique<Pimpl>(std::u16string(), 0, 0, nullptr, nullptr);
    CloseHandle();
    _pimpl->channel = other._pimpl->channel;
    _pimpl->eventId = other._pimpl->eventId;
    _pimpl->level = other._pimpl->level;
    _pimpl->context = other._pimpl->context;
    _pimpl->callback = other._pimpl->callback;
    _pimpl->query = other._pimpl->query;
    _pimpl->summaryQuery = other._pimpl->summaryQuery;
    return *this;
}

WindowsEventSubscription::~WindowsEventSubscription() { CloseHandle(); }

// Nulling the handle after closing lets the destructor, or a later assignment, call this again
// without a second EvtClose. A null Pimpl is tolerated.
void WindowsEventSubscription::CloseHandle() {
    if (_pimpl && _pimpl->handle) {
        platform::EvtClose(_pimpl->handle);
        _pimpl->handle = nullptr;
    }
}

namespace {
// Reads the configuration from the "Configuration Files" folder beside the executable. An empty
// executable path is refused with logic_error before any file is read.
std::unique_ptr<WindowsEventSubscription::Pimpl> ExtPimpl(int32_t eventId, void* context,
                                                          WindowsEventCallback callback) {
    const auto folder = Utils::GetExecutableDirectory();
    if (folder.empty()) throw std::logic_error("no executable path found");
    const nlohmann::json config = Utils::LoadWinEventsConfig(folder, "Configuration Files");
    // An id without an element reads as null, whose value() raises the JSON library's type error,
    // as does an element that is not an object.
    const nlohmann::json& queries = config["queries_by_evnet_id"];
    // The event id is an index into queries_by_evnet_id. A negative or out-of-range id falls back
    // to a null element instead of indexing past the array.
    const nlohmann::json element = eventId >= 0 && static_cast<size_t>(eventId) < queries.size()
                                       ? queries[static_cast<size_t>(eventId)]
                                       : nlohmann::json();
    // A key absent from an object element reads as an empty string. An element holding only
    // on_event gives an empty summary query.
    auto text = [&](const char* key) { return ToWide(element.value(key, std::string())); };
    std::u16string query = text("on_event");
    std::u16string summary = text("on_summary");
    return std::make_unique<WindowsEventSubscription::Pimpl>(eventId, context, callback, std::move(query),
                                                             std::move(summary));
}
}  // namespace

// Delegates to the base constructor that takes a finished Pimpl, so the plain query is never built
// for extended subscriptions.
WindowsEventExtSubscription::WindowsEventExtSubscription(int32_t eventId, void* context,
                                                         WindowsEventCallback callback)
    : WindowsEventSubscription(ExtPimpl(eventId, context, callback)) {}

// Copies both query texts as they are, without rereading the configuration, and leaves the new
// object without a handle.
WindowsEventExtSubscription::WindowsEventExtSubscription(const WindowsEventExtSubscription& other)
    : WindowsEventSubscription(std::make_unique<Pimpl>(other._pimpl->eventId, other._pimpl->context,
                                                       other._pimpl->callback, other._pimpl->query,
                                                       other._pimpl->summaryQuery)) {}

WindowsEventExtSubscription::~WindowsEventExtSubscription() = default;

}  // namespace zelko::plenar::agent

namespace {
// What tells a notification's failure apart: its error and, for a damaged record ("<segment>: line N
// (record R) <why>[; more lines ...]"), the channel's folder and why, not the line.
std::string DamageKey(const std::string& error, const std::string& status) {
    std::string key = "Event log subscription error " + error + ": ";
    const auto line = status.find(": line ");
    const auto why = line == std::string::npos ? line : status.find(") ", line);
    if (why == std::string::npos) return key + status;
    const auto more = status.find("; ", why);
    return key + std::filesystem::path(status.substr(0, line)).parent_path().string() + " " +
           status.substr(why + 2, more == std::string::npos ? more : more - why - 2);
}
}  // namespace

// Returns 0 on every path.
uint32_t Win32SubscriptionCallback(zelko::platform::EvtSubscribeNotifyAction action, void* context,
                                   zelko::platform::EvtHandle event) {
    namespace platform = zelko::platform;
    using zelko::plenar::agent::WindowsEvent;
    using zelko::plenar::agent::WindowsEventSubscription;

    // On these notifications the handle carries an error number, not an entry. The key decides
    // which failures count as one repeat, while the full message keeps the detail.
    if (action != platform::EvtSubscribeActionDeliver) {
        // The handle is an error number; the entry it stands for cannot be read. The log says damage
        // once a pass, but damaged lines written one by one come a pass each, to every subscription of
        // the channel: said as a repeated failure of the channel's kind of damage, with its count.
        const std::string status = platform::EvtGetExtendedStatus();
        const std::string error = std::to_string(reinterpret_cast<uintptr_t>(event));
        zelko::plenar::agent::SayFailure(DamageKey(error, status), zelko::logging::warning,
                   "Event log subscription error " + error + ": " + status);
        return 0;
    }

    std::u16string xml;
    uint32_t used = 0;
    uint32_t count = 0;
    // The first call passes no buffer only to learn the size in bytes. The XML is rendered only
    // when that call fails for lack of buffer and asks for at least one character. On any other
    // failure xml stays empty and delivery still goes on.
    if (!platform::EvtRender(nullptr, event, platform::kEvtRenderEventXml, 0, nullptr, &used, &count) &&
        platform::GetLastError() == platform::kErrorInsufficientBuffer && used >= sizeof(char16_t)) {
        std::u16string rendered(used / sizeof(char16_t), u'\0');
        if (platform::EvtRender(nullptr, event, platform::kEvtRenderEventXml, used, rendered.data(), &used,
                                &count)) {
            // Taking c_str() cuts the string at its first NUL, dropping the terminator counted in
            // used.
            xml = rendered.c_str();
        }
    }

    // The record's number goes with the entry: the agent tells the log once what it made of it is safe.
    const char16_t* paths[] = {u"Event/System/Channel", u"Event/System/EventID",
                               u"Event/System/EventRecordID"};
    platform::EvtHandle render_context =
        platform::EvtCreateRenderContext(3, paths, platform::kEvtRenderContextValues);
    if (render_context == nullptr) return 0;
    // The element count rounds 6144 bytes up to whole EvtVariants, so the first buffer is never
    // smaller than kValuesBufferBytes.
    std::vector<platform::EvtVariant> values(
        (zelko::plenar::agent::kValuesBufferBytes + sizeof(platform::EvtVariant) - 1) /
        sizeof(platform::EvtVariant));
    bool rendered =
        platform::EvtRender(render_context, event, platform::kEvtRenderEventValues,
                            zelko::plenar::agent::kValuesBufferBytes, values.data(), &used, &count);
    if (!rendered && platform::GetLastError() == platform::kErrorInsufficientBuffer) {
        // Grown to the size the log reported, rounded up the same way, for one retry. A second
        // failure drops the entry.
        values.resize((used + sizeof(platform::EvtVariant) - 1) / sizeof(platform::EvtVariant));
        rendered = platform::EvtRender(render_context, event, platform::kEvtRenderEventValues,
                                       static_cast<uint32_t>(values.size() * sizeof(platform::EvtVariant)),
                                       values.data(), &used, &count);
    }
    platform::EvtClose(render_context);
    // Channel and event id are required. The record number is optional and reads as 0 when absent
    // or of another type.
    if (!rendered || count < 2) return 0;

    const platform::EvtVariant& channel_value = values[0];
    std::u16string channel;
    if (channel_value.Type == platform::EvtVarTypeString && channel_value.StringVal != nullptr) {
        channel = channel_value.StringVal;
    }
    // Only a UInt16 id is taken; any other type reads as 0. The level handed on is always 0.
    const int32_t event_id = values[1].Type == platform::EvtVarTypeUInt16 ? values[1].UInt16Val : 0;
    const uint64_t record_id =
        count >= 3 && values[2].Type == platform::EvtVarTypeUInt64 ? values[2].UInt64Val : 0;
    // And the log it was read from: a channel cleared meanwhile numbers its new records from 1 again.
    WindowsEvent windows_event(channel, event_id, xml, 0, record_id, platform::EventLogOf(event));

    // The context is the subscription registered at subscribe time. Without a callback the entry
    // is rendered and logged but reaches no one.
    const auto* subscription = static_cast<const WindowsEventSubscription*>(context);
    const auto& pimpl = subscription->pimpl();
    if (pimpl.callback != nullptr) pimpl.callback(pimpl.context, windows_event);
    LOG_DEBUG << "Windows Event: " << channel << " " << event_id;
    return 0;
}
