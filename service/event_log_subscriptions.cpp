#include "service/event_log_subscriptions.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "foundation/event_log_channel.h"
#include "foundation/logging.h"
#include "foundation/run_stop.h"
#include "foundation/utils.h"
#include "platform/event_log.h"
#include "platform/last_error.h"
#include "platform/paths.h"
#include "service/service.h"
#include "telemetry/telemetry_records.h"
#include "telemetry/windows_event_subscription.h"

namespace zelko::plenar::agent {

namespace {
constexpr uint32_t kWindowsEventLogEvent = 240;
constexpr uint32_t kWindowsEventExtEvent = 245;
constexpr Duration kLongestRetryWait = std::chrono::minutes(1);

std::u16string Digits(int64_t number) {
    const std::string text = std::to_string(number);
    return std::u16string(text.begin(), text.end());
}

// The state's handler has the system's control signature: the record rides beside it on the
// delivering thread, for the duration of the call.
thread_local std::shared_ptr<EventHold> record_in_hand;

class InHand {
  public:
    explicit InHand(std::shared_ptr<EventHold> record) { record_in_hand = std::move(record); }
    ~InHand() { record_in_hand.reset(); }
    InHand(const InHand&) = delete;
    InHand& operator=(const InHand&) = delete;
};

// Tells the log the record is safe, once: when the last run made of it settles, or as its delivery
// returns when nothing took it (EventHold).
class RecordSafety final : public EventHold {
  public:
    RecordSafety(std::shared_ptr<const EventLogSubscriptions::RecordSafeCall> safe, std::u16string channel,
                 std::string log, uint64_t record)
        : _safe(std::move(safe)), _channel(std::move(channel)), _log(std::move(log)), _record(record) {}

  protected:
    void Safe() noexcept override {
        try {
            (*_safe)(_channel, _log, _record);
        } catch (const std::exception& e) {
            LOG_ERROR << "Event log: record " << _record << " of " << _channel
                      << " could not be told safe: " << e.what();
        }
    }

  private:
    const std::shared_ptr<const EventLogSubscriptions::RecordSafeCall> _safe;
    const std::u16string _channel;
    const std::string _log;
    const uint64_t _record;
};
}  // namespace

std::shared_ptr<EventHold> EventLogSubscriptions::RecordInHand() { return record_in_hand; }

EventLogSubscriptions::EventLogSubscriptions(Scheduler& scheduler, Host host)
    : _scheduler(scheduler), _host(std::move(host)) {
    // What each start took is kept, so that a later start does not hand it on again.
    platform::SetEventLogTakenFile(platform::ProgramDataFolder() / "Zelko" / "Zelko Plenar Agent" /
                                   "event-log-taken.json");
}

EventLogSubscriptions::~EventLogSubscriptions() {
    Clear();
    DropOrigin();
    for (const auto& [key, bookmark] : _bookmarks) platform::EvtClose(bookmark);
}

void EventLogSubscriptions::Post(WindowsEvent event, bool extended) {
    // Handed on from the subscription's thread, never queued behind the scheduler's worker: what
    // waits there at a stop is lost, and a subscription does not deliver an entry twice. Close
    // waits for a delivery in progress, so the modules it reaches outlive it.
    const auto state = _host.current_state();
    if (_scheduler.destroyed.load() || !state || !state->OnProcess || _host.closing()) {
        // Stopping and FailureState drop what their handler hears: the entry is left to the event
        // log, before this subscription's bookmark, for the next set or the next start.
        // The subscription hands on nothing more until it is closed: what comes after it is not seen.
        platform::EvtDeclineDelivery();
        _declined.fetch_add(1);
        LOG_DEBUG << "Event log: an entry came as its subscription closed; it and those after it are left "
                     "to the event log";
        return;
    }
    auto* xml = const_cast<char16_t*>(event.xml().data());
    const uint64_t size = event.xml().size() * sizeof(char16_t);
    const auto id = static_cast<uint32_t>(event.eventId());
    // The runs the handler makes of the entry settle its record; when it makes none, it is safe as
    // this call returns.
    std::shared_ptr<RecordSafety> record;
    if (event.recordId() != 0)
        record = std::make_shared<RecordSafety>(_record_safe, event.channel(), event.log(), event.recordId());
    {
        const InHand in_hand(record);
        if (extended) {
            state->OnProcess(kWindowsEventExtEvent, id, 0, 0, xml, size);
        } else {
            state->OnProcess(kWindowsEventLogEvent, id, ParseEventChannel(event.channel()),
                             static_cast<uint32_t>(event.level()), xml, size);
        }
    }
    if (record) record->Delivered();
    if (record && record->unkept()) {
        // A stop came between the state's test and the queue: the entry is left to the log, as above.
        platform::EvtDeclineDelivery();
        _declined.fetch_add(1);
        LOG_DEBUG << "Event log: an entry came as the service stopped; it and those after it are left to the "
                     "event log";
    }
}

void EventLogSubscriptions::LogCallback(void* context, WindowsEvent event) {
    if (context != nullptr) static_cast<EventLogSubscriptions*>(context)->Post(std::move(event), false);
}

void EventLogSubscriptions::ExtCallback(void* context, WindowsEvent event) {
    if (context != nullptr) static_cast<EventLogSubscriptions*>(context)->Post(std::move(event), true);
}

void EventLogSubscriptions::Create(const std::vector<EventLogSubscriptionKey>& keys,
                                   const std::vector<int32_t>& ext_ids) {
    // Made first and added under the lock: a stop's Close may walk the lists meanwhile.
    std::vector<std::shared_ptr<WindowsEventSubscription>> plain;
    for (const auto& key : keys) {
        const std::u16string channel = EventChannelName(static_cast<uint32_t>(key.dwChannel));
        plain.push_back(std::make_shared<WindowsEventSubscription>(
            channel.c_str(), key.dwEventType, key.dwLevel, this, &EventLogSubscriptions::LogCallback));
    }
    {
        std::lock_guard lock(_mutex);
        _plain.insert(_plain.end(), plain.begin(), plain.end());
    }
    for (const int32_t id : ext_ids) {
        // A missing or damaged query configuration costs the collectors of that id their event,
        // not the start of the whole agent.
        try {
            auto subscription =
                std::make_shared<WindowsEventExtSubscription>(id, this, &EventLogSubscriptions::ExtCallback);
            std::shared_ptr<WindowsEventExtSubscription> replaced;  // ends after the lock
            std::lock_guard lock(_mutex);
            replaced = std::exchange(_extended[id], std::move(subscription));
        } catch (const std::exception& e) {
            LOG_WARNING
                << "No event-log subscription for query id " << id << " from "
                << (Utils::GetExecutableDirectory() / kConfigFolderName / "win-events-config.ejson").string()
                << ": " << e.what();
            continue;
        }
        LOG_DEBUG << "Subscription WindowsEventExt ID " << id;
    }
}

namespace {
// A bookmark's text, empty when it cannot be rendered.
std::u16string BookmarkText(platform::EvtHandle bookmark) {
    uint32_t used = 0;
    uint32_t count = 0;
    platform::EvtRender(nullptr, bookmark, platform::kEvtRenderBookmark, 0, nullptr, &used, &count);
    std::u16string text(used / sizeof(char16_t), u'\0');
    if (!platform::EvtRender(nullptr, bookmark, platform::kEvtRenderBookmark, used, text.data(), &used,
                             &count)) {
        return {};
    }
    return text.c_str();
}
}  // namespace

void ConfiguredEventLogKeys(const nlohmann::json& telemetry_config,
                            std::vector<EventLogSubscriptionKey>& keys, std::vector<int32_t>& ext_ids) {
    const auto collectors = telemetry_config.is_object() ? telemetry_config.find("collectors")
                                                         : nlohmann::json::const_iterator();
    if (!telemetry_config.is_object() || collectors == telemetry_config.end() || !collectors->is_array()) {
        return;
    }
    for (const auto& collector : *collectors) {
        const auto events = collector.is_object() ? collector.find("events") : collector.end();
        if (!collector.is_object() || events == collector.end() || !events->is_array()) continue;
        for (const auto& event : *events) {
            try {
                const EventKey key = event.get<EventKey>();
                if (key.dwControl == kWindowsEventLogEvent) {
                    const auto i32 = [](uint32_t value) { return static_cast<int32_t>(value); };
                    keys.push_back({i32(key.dwChannel), i32(key.dwEventType), i32(key.dwLevel)});
                } else if (key.dwControl == kWindowsEventExtEvent) {
                    ext_ids.push_back(static_cast<int32_t>(key.dwEventType));
                }
            } catch (const std::exception&) {
                // The module says it when it reads the configuration.
            }
        }
    }
}

void EventLogSubscriptions::TellChannels() {
    std::vector<std::pair<std::u16string, std::u16string>> queries;  // channel path, query
    for (const auto& subscription : _plain) {
        if (subscription) queries.emplace_back(subscription->pimpl().channel, subscription->pimpl().query);
    }
    for (const auto& [id, subscription] : _extended) {
        if (subscription) queries.emplace_back(subscription->pimpl().channel, subscription->pimpl().query);
    }
    if (queries.empty() && _host.configured) {
        std::vector<EventLogSubscriptionKey> keys;
        std::vector<int32_t> ids;
        _host.configured(keys, ids);
        for (const auto& key : keys) {
            const std::u16string channel = EventChannelName(static_cast<uint32_t>(key.dwChannel));
            const WindowsEventSubscription subscription(channel.c_str(), key.dwEventType, key.dwLevel,
                                                        nullptr, nullptr);
            queries.emplace_back(subscription.pimpl().channel, subscription.pimpl().query);
        }
        for (const int32_t id : ids) {
            try {
                const WindowsEventExtSubscription subscription(id, nullptr, nullptr);
                queries.emplace_back(subscription.pimpl().channel, subscription.pimpl().query);
            } catch (const std::exception&) {
                // Its subscription is never made either (Create says so).
            }
        }
    }
    for (const auto& [channel, query] : queries) {
        if (!platform::EventLogWillFollow(channel.c_str(), query.c_str())) {
            LOG_DEBUG << "Event log: the channels of query " << query << " cannot be told - GetLastError: "
                      << platform::GetLastError();
        }
    }
}

void EventLogSubscriptions::TakeOrigin() {
    if (_origin != nullptr) return;
    TellChannels();
    // Held open until every key has a bookmark of its own: the log keeps what it still needs.
    _origin = platform::EvtCreateBookmark(nullptr);
    if (_origin == nullptr) {
        LOG_WARNING << "Event log: no starting point for the subscriptions - GetLastError: "
                    << platform::GetLastError() << " - " << platform::EvtGetExtendedStatus();
    }
}

void EventLogSubscriptions::DropOrigin() {
    if (_origin == nullptr) return;
    platform::EvtClose(_origin);
    _origin = nullptr;
}

platform::EvtHandle EventLogSubscriptions::BookmarkAtOrigin() {
    if (_origin == nullptr) return platform::EvtCreateBookmark(nullptr);
    const std::u16string text = BookmarkText(_origin);
    platform::EvtHandle bookmark = platform::EvtCreateBookmark(text.c_str());
    if (bookmark != nullptr) return bookmark;
    LOG_WARNING << "Event log: the subscriptions' starting point " << text
                << " is refused as damaged - GetLastError: " << platform::GetLastError()
                << " - the subscription starts from now";
    return platform::EvtCreateBookmark(nullptr);
}

void EventLogSubscriptions::Hold() {
    Close();
    std::lock_guard lock(_mutex);
    TakeOrigin();
}

void EventLogSubscriptions::Open() {
    std::lock_guard lock(_mutex);
    // Stopping is current before it closes them under this lock: an opening that comes after the
    // closing must not leave them open.
    if (_host.closing()) return;
    TakeOrigin();
    bool retry = false;
    std::map<std::u16string, int> ranks;
    std::set<std::u16string> keys;
    auto open = [&](WindowsEventSubscription& subscription, const std::u16string& kind) {
        auto& p = subscription.pimpl();
        std::u16string key = kind + u" " + p.query + u" #";
        key += Digits(ranks[key]++);
        keys.insert(key);
        if (p.handle != nullptr) return;
        platform::EvtHandle& bookmark = _bookmarks[key];
        if (bookmark == nullptr) bookmark = BookmarkAtOrigin();
        // The subscription's own address comes back to the callback: it lives on the heap and
        // does not move while subscribed.
        p.handle = platform::EvtSubscribe(nullptr, nullptr, p.channel.c_str(), p.query.c_str(), bookmark,
                                          &subscription, &Win32SubscriptionCallback,
                                          bookmark != nullptr ? platform::kEvtSubscribeStartAfterBookmark
                                                              : platform::kEvtSubscribeToFutureEvents);
        if (p.handle != nullptr) return;
        const uint32_t error = platform::GetLastError();
        const std::string status = platform::EvtGetExtendedStatus();
        // A query or channel the event log refuses stays refused; anything else may pass later.
        const bool refused =
            error == platform::kErrorEvtInvalidQuery || error == platform::kErrorEvtChannelNotFound ||
            error == platform::kErrorInvalidParameter || error == platform::kErrorNotSupported;
        retry = retry || !refused;
        if (refused) {
            // Tried again only with a new set: its bookmark would keep the log's entries meanwhile.
            platform::EvtClose(bookmark);
            _bookmarks.erase(key);
        }
        LOG_WARNING << "Failed to subscribe to event id " << p.eventId << " channel: " << p.channel
                    << " - GetLastError: " << error << (status.empty() ? "" : " - " + status)
                    << (refused ? "" : " - tried again later");
    };
    // A stop waits for this lock: it cuts the pass short, and nothing opens after it.
    const auto stopping = [&] { return foundation::RunStopping() || _host.closing(); };
    for (const auto& subscription : _plain) {
        if (stopping()) return;
        if (subscription) open(*subscription, u"240");
    }
    for (const auto& [id, subscription] : _extended) {
        if (stopping()) return;
        if (subscription) open(*subscription, u"245");
    }
    // Every key has its bookmark now: one that comes later (a collector added since) starts when it
    // is first tried.
    DropOrigin();
    // The bookmarks of keys the current set no longer has.
    if (!keys.empty()) {
        std::erase_if(_bookmarks, [&](const auto& item) {
            if (keys.count(item.first) != 0) return false;
            platform::EvtClose(item.second);
            return true;
        });
    }
    if (!retry) _retry_wait = Duration::zero();
    if (!retry || _retry_pending) return;
    _retry_wait = _retry_wait == Duration::zero()
                      ? _retry_delay
                      : std::max(_retry_delay, std::min(_retry_wait * 2, kLongestRetryWait));
    _retry_pending = true;
    _scheduler.In(_retry_wait, [this] {
        {
            std::lock_guard again(_mutex);
            _retry_pending = false;
        }
        Open();
    });
}

void EventLogSubscriptions::Close() {
    std::lock_guard lock(_mutex);
    auto close = [](WindowsEventSubscription& subscription) {
        auto& p = subscription.pimpl();
        if (p.handle == nullptr) return;
        platform::EvtClose(p.handle);
        p.handle = nullptr;
    };
    for (const auto& subscription : _plain) {
        if (subscription) close(*subscription);
    }
    for (const auto& [id, subscription] : _extended) {
        if (subscription) close(*subscription);
    }
    // Counted once no callback runs any more.
    if (const uint64_t declined = _declined.exchange(0); declined > 0) {
        LOG_INFO << "Event log: entries came as " << declined
                 << " subscriptions closed; they are left to the event log, and the next subscriptions (or "
                    "the next start) hand them on";
    }
}

void EventLogSubscriptions::Clear() {
    Close();
    std::lock_guard lock(_mutex);
    _plain.clear();
    _extended.clear();
}

}  // namespace zelko::plenar::agent
