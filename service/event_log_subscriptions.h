#pragma once

// The event-log subscriptions of the collectors' events 240 and 245: made with the telemetry
// module, opened once the required collectors have run, closed by Stopping; their entries reach
// the current state's handler as pseudo-controls, on the subscription's own thread. Each one follows
// a bookmark that outlives it: one opened late (after a failed try, or rebuilt with the modules)
// first hands on what was written since its first try, since the one it replaces stopped, or since
// FailureState held the watch, so no entry written while the agent runs is lost to the time its
// watch took to open. Each entry delivered goes with its record's number: the log is told the record
// is safe once the last run made of it has settled (see EventHold), so a kill hands on again what
// was still only in memory rather than losing it. The log is told the channels they follow
// before each starting point is taken, so that point stands at those channels' ends.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/event.h"
#include "foundation/scheduler.h"
#include "platform/event_log.h"
#include "state_machine/service_state.h"

namespace zelko::plenar::agent {

class WindowsEvent;
class WindowsEventExtSubscription;
class WindowsEventSubscription;

// What a collector's event-log event selects: the channel number, the event id and its level.
struct EventLogSubscriptionKey {
    int32_t dwChannel = 0;
    int32_t dwEventType = 0;
    int32_t dwLevel = 0;
};

// The event-log keys (control 240) and query ids (245) of the collectors a telemetry configuration
// names (its "collectors", each one's "events"); an entry that cannot be read adds nothing.
void ConfiguredEventLogKeys(const nlohmann::json& telemetry_config,
                            std::vector<EventLogSubscriptionKey>& keys, std::vector<int32_t>& ext_ids);

class EventLogSubscriptions {
  public:
    struct Host {
        // The state whose handler gets the entries.
        std::function<std::shared_ptr<const ServiceState>()> current_state;
        // Stopping or FailureState is the current state: nothing opens (the modules of FailureState
        // are built again, and the new ones open them).
        std::function<bool()> closing;
        // The keys and query ids the collectors' configuration names, told to the log before a starting
        // point is taken while no set was made yet (a start that failed before its modules were built).
        std::function<void(std::vector<EventLogSubscriptionKey>& keys, std::vector<int32_t>& ext_ids)>
            configured;
    };

    // How the log is told that a delivered record is safe, in the log it was read from.
    using RecordSafeCall =
        std::function<void(const std::u16string& channel, const std::string& log, uint64_t record)>;

    EventLogSubscriptions(Scheduler& scheduler, Host host);
    EventLogSubscriptions(const EventLogSubscriptions&) = delete;
    EventLogSubscriptions& operator=(const EventLogSubscriptions&) = delete;
    ~EventLogSubscriptions();

    // The event log's callbacks of the plain and the extended subscriptions (context: this
    // object): each hands the entry to the current state's handler as control 240 or 245.
    static void LogCallback(void* context, WindowsEvent event);
    static void ExtCallback(void* context, WindowsEvent event);
    // The record that the entry being handed to the current state's handler on this thread was made
    // of, for the event the handler makes of it; none outside such a delivery.
    static std::shared_ptr<EventHold> RecordInHand();

    // Makes one plain subscription per key, in order, and one extended subscription per query id
    // (a repeated id replaces the earlier one). An id whose queries cannot be read from the query
    // configuration is logged and gets none.
    void Create(const std::vector<EventLogSubscriptionKey>& keys, const std::vector<int32_t>& ext_ids);
    // Subscribes every subscription that is not open: the plain ones in order, then the extended
    // ones by id, each after its bookmark. A refused one is logged and stays closed; one that failed
    // for want of something that may come back (a thread, watches, descriptors, its folder) is tried
    // again after the retry delay, doubled at each failed try up to a minute.
    void Open();
    // Closes every open subscription; their bookmarks stay where they stopped.
    void Close();
    // Closes and forgets them all: their module set is gone. The bookmarks stay for the set built
    // next, whose subscriptions of the same keys go on from them.
    void Clear();
    // Closes them and takes the watch's starting point when none was taken yet: FailureState, whose
    // handler drops what it hears, and whose modules are built again.
    void Hold();

    void SetRetryDelay(Duration delay) { _retry_delay = delay; }
    // Tests: what is called for a record made safe (platform::EventLogRecordSafe by default); set
    // before the subscriptions open.
    void SetRecordSafe(RecordSafeCall call) {
        _record_safe = std::make_shared<const RecordSafeCall>(std::move(call));
    }
    // The subscriptions themselves, for tests; not while another thread opens or closes them.
    std::vector<std::shared_ptr<WindowsEventSubscription>>& plain() { return _plain; }
    std::map<int32_t, std::shared_ptr<WindowsEventExtSubscription>>& extended() { return _extended; }

  private:
    void Post(WindowsEvent event, bool extended);
    // Takes the starting point of the bookmarks the next pass of Open makes, unless one is taken;
    // caller holds _mutex, as for the two below.
    void TakeOrigin();
    // Tells the log the channels the subscriptions follow, before a starting point is taken.
    void TellChannels();
    void DropOrigin();
    // A new key's bookmark: at the starting point, or at the end of the log now when none was taken
    // or its text is refused (said in the log).
    platform::EvtHandle BookmarkAtOrigin();

    Scheduler& _scheduler;
    Host _host;
    std::vector<std::shared_ptr<WindowsEventSubscription>> _plain;
    std::map<int32_t, std::shared_ptr<WindowsEventExtSubscription>> _extended;
    // Opening (on the worker) and closing (also on a stop request's thread) of the subscriptions.
    std::mutex _mutex;
    Duration _retry_delay = std::chrono::seconds(1);
    Duration _retry_wait{};       // the last retry's delay; zero when none failed; under _mutex
    bool _retry_pending = false;  // under _mutex
    // Where the bookmarks made in the next pass of Open start: taken by Hold or by that pass, and
    // held until the pass has made them. Under _mutex.
    platform::EvtHandle _origin = nullptr;
    // One bookmark per subscription key (kind, query and rank among equal ones), under _mutex.
    std::map<std::u16string, platform::EvtHandle> _bookmarks;
    // Subscriptions that left entries to the event log since they last closed (one declined entry
    // holds a subscription, which is handed nothing more), said when they close.
    std::atomic<uint64_t> _declined{0};
    // Shared with the records in memory, which may outlive this object.
    std::shared_ptr<const RecordSafeCall> _record_safe =
        std::make_shared<const RecordSafeCall>(&platform::EventLogRecordSafe);
};

}  // namespace zelko::plenar::agent
