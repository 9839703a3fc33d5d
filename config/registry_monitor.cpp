/*
 * Watches a registry key on a background thread and turns its change notifications into
 * RegistryData callbacks. The constructor reads the listed values, writing each empty one's
 * default back to the registry, and then starts Monitor on a State it shares with that thread.
 * Monitor opens the key, registers for notifications, announces that it is listening, and then
 * waits on either the registry event or the stop event. Each registry signal registers again and
 * runs CompareValues, which reports the values whose text differs from the stored copy. The
 * destructor sets the stop event and then joins the thread, or detaches it when called on that
 * thread.
 */
#include "config/registry_monitor.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "foundation/error_conversion.h"
#include "foundation/logging.h"
#include "foundation/registry_values.h"
#include "platform/kernel_objects.h"
#include "platform/registry.h"

namespace zelko::plenar::agent {

using shared::error::Error;
using shared::error::ErrorCategory;

namespace {

// Prefixes for log lines only; kOrigin is also the origin given to every error built here.
constexpr const char* kConstructorName = "zelko::plenar::agent::RegistryMonitor::RegistryMonitor";
constexpr const char* kMonitorName = "zelko::plenar::agent::RegistryMonitor::Monitor";
constexpr const char* kOrigin = "RegistryMonitor";

// Setup failures in Monitor use codes -1 to -4, one for each step, so the code alone tells which
// step failed.
Error MonitorError(int32_t code, const std::string& message) {
    return Error(ErrorCategory::EC_Component, code, message, "int", kOrigin);
}

// Used for the wait failure (with errno) and for a failed re-registration (with its status).
Error SystemError(int code, const char* message) {
    return error::ErrorFromSystemError(std::system_error(code, std::system_category(), message), kOrigin);
}

}  // namespace

// Building a std::string from a null pointer is undefined, so each text is checked first. Because
// the constructor is noexcept, every throw must be caught here and kept in error.
RegistryData::RegistryData(const char* key_, const char* sub_key_, const char* value_) noexcept {
    try {
        if (key_ == nullptr) throw std::invalid_argument("key_ is null.");
        if (sub_key_ == nullptr) throw std::invalid_argument("sub_key is null.");
        if (value_ == nullptr) throw std::invalid_argument("value is null.");
        *this = RegistryData(std::string(key_), std::string(sub_key_), std::string(value_));
    } catch (const std::exception& e) {
        error = error::ErrorFromStdException(e, "RegistryData");
    }
}

RegistryData::RegistryData(const std::string& key_, const std::string& sub_key_,
                           const std::string& value_) noexcept {
    // step names the assignment in progress, so the error says which copy failed to allocate.
    const char* step = "key_ allocation failed.";
    try {
        key = key_;
        step = "sub_key allocation failed.";
        sub_key = sub_key_;
        step = "value allocation failed.";
        value = value_;
    } catch (...) {
        // All three texts are cleared so that a half-filled record is never seen next to its
        // error.
        key.clear();
        sub_key.clear();
        value.clear();
        try {
            error = error::ErrorFromStdException(std::logic_error(step), "RegistryData");
        } catch (...) {
            // Used when building the descriptive error itself throws; for example, it may need
            // memory that cannot be had.
            error = Error(ErrorCategory::EC_StdException, 1);
        }
    }
}

struct RegistryMonitor::State {
    platform::RegistryKey key;
    platform::RegistryHive hive = platform::RegistryHive::LocalMachine;
    std::unique_ptr<platform::RegistryChangeNotification> registryEvent;
    std::unique_ptr<platform::Event> stopEvent;
    std::string subKey;
    mutable std::mutex valuesMutex;
    std::map<std::string, RegistryData> values;
    ChangeCallback onChange;
    ErrorCallback onError;
    ListeningCallback onListening;

    void Report(Error error) const {
        if (onError) Call([&] { onError(std::move(error)); }, "error");
    }
    void Changed(RegistryData data) const {
        if (onChange) Call([&] { onChange(std::move(data)); }, "change");
    }
    void Listening() const {
        if (onListening) Call(onListening, "listening");
    }

  private:
    // Callbacks belong to the owner; whatever they raise must not end the thread uncaught.
    template <typename Invoke>
    static void Call(const Invoke& invoke, const char* which) {
        try {
            invoke();
        } catch (const std::exception& e) {
            LOG_ERROR << "Registry monitor " << which << " callback failed: " << e.what();
        } catch (...) {
            LOG_ERROR << "Registry monitor " << which << " callback failed";
        }
    }
};

RegistryMonitor::RegistryMonitor(const std::string& subKey,
                                 const std::vector<std::pair<std::string, std::string>>& values,
                                 ChangeCallback onChange, ErrorCallback onError,
                                 ListeningCallback onListening)
    : state(std::make_shared<State>()) {
    // A null event is not reported here; Monitor reports it on the thread as error -1.
    state->stopEvent = platform::Event::Create(false, false);
    state->onChange = std::move(onChange);
    state->onError = std::move(onError);
    state->onListening = std::move(onListening);
    state->subKey = subKey;
    LOG_INFO << kConstructorName << " "
             << " Subscribing to registry changes";
    for (const auto& [name, defaultText] : values) {
        std::string text = ReadRegistryValueText(state->hive, subKey, name);
        if (text.empty()) {
            text = defaultText;
            WriteRegistryStringValue(state->hive, subKey, name, text);
        }
        // No lock is needed here, because the thread that also touches values has not started yet.
        state->values[name] = RegistryData(subKey, name, text);
    }
    LOG_DEBUG << kConstructorName << " "
              << " Staring the registry monitor thread...";
    // The thread gets its own copy of the shared pointer, so State outlives this object when the
    // thread is detached.
    thread = std::thread(&RegistryMonitor::Monitor, state);
}

RegistryMonitor::~RegistryMonitor() {
    LOG_INFO << "zelko::plenar::agent::RegistryMonitor::~RegistryMonitor"
             << " Closing registry event and registry.";
    // Setting the stop event is what lets the wait in Monitor return, so the join below can
    // finish.
    if (state->stopEvent) state->stopEvent->Set();
    if (!thread.joinable()) return;
    // Joining the calling thread would raise std::system_error, so a release made from inside a
    // callback must take the other branch.
    if (thread.get_id() == std::this_thread::get_id()) {
        // Released inside one of its own callbacks: the thread ends on its own once the callback
        // returns, and keeps its data alive until then.
        thread.detach();
    } else {
        thread.join();
    }
}

// Locked because CompareValues updates values on the monitor thread; the text is returned as a
// copy.
std::string RegistryMonitor::GetValue(const std::string& name) const {
    std::lock_guard lock(state->valuesMutex);
    auto it = state->values.find(name);
    return it == state->values.end() ? std::string() : it->second.value;
}

// Each setup failure is reported once and then returns, which ends the thread for good.
void RegistryMonitor::Monitor(const std::shared_ptr<State>& shared) {
    State& state = *shared;
    LOG_INFO << kMonitorName << " "
             << " Registry monitor thread started";
    if (!state.stopEvent) {
        state.Report(MonitorError(-1, "Unable to create stop event"));
        return;
    }
    // The opened key is kept in State because every later registration needs it.
    if (platform::RegistryKey::Open(state.hive, state.subKey, state.key) != platform::kErrorSuccess) {
        state.Report(MonitorError(-2, "Unable to open registry key"));
        return;
    }
    state.registryEvent = platform::RegistryChangeNotification::Create();
    if (!state.registryEvent) {
        state.Report(MonitorError(-3, "Unable to create registry event"));
        return;
    }
    if (state.registryEvent->Register(state.key, true, platform::kRegNotifyChangeLastSet) !=
        platform::kErrorSuccess) {
        state.Report(MonitorError(-4, "Error registering for change notifications"));
        return;
    }
    LOG_INFO << kMonitorName << " "
             << " Listening for registry changes...";
    // This is called only after registration succeeds, so every change from here on raises the
    // event.
    state.Listening();
    while (true) {
        uint32_t result = platform::WaitForMultipleObjects({state.registryEvent.get(), state.stopEvent.get()},
                                                           platform::kInfinite);
        // Index 0 in the wait list is the registry event and index 1 is the stop event, so
        // kWaitObject0 + 1 means stop.
        if (result == platform::kWaitObject0 + 1) {
            LOG_DEBUG << "RegistryMonitor: Stop event signaled";
            return;
        }
        if (result != platform::kWaitObject0) {
            state.Report(SystemError(errno, "WaitForMultipleObjects failed"));
            return;
        }
        // Registered again before the values are read, so changes made meanwhile are not lost.
        uint32_t status = state.registryEvent->Register(state.key, true, platform::kRegNotifyChangeLastSet);
        // The comparison runs even when re-registration failed, so the change that woke this round
        // is still delivered before the error.
        CompareValues(state);
        if (status != platform::kErrorSuccess) {
            state.Report(SystemError(static_cast<int>(status), "Error registering for change notifications"));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Names are copied under the lock and the registry is read outside it, so GetValue is not blocked
// by slow reads.
void RegistryMonitor::CompareValues(State& state) {
    std::vector<std::string> names;
    {
        std::lock_guard lock(state.valuesMutex);
        for (const auto& [name, record] : state.values) names.push_back(name);
    }
    // With no listed values, every notification becomes one record carrying only the key.
    if (names.empty()) {
        state.Changed(RegistryData(state.subKey, std::string(), std::string()));
        return;
    }
    for (const std::string& name : names) {
        std::string current = ReadRegistryValueText(state.hive, state.subKey, name);
        RegistryData changed;
        {
            std::lock_guard lock(state.valuesMutex);
            // The name came from the map and entries are never removed, so operator[] finds an
            // existing entry here.
            RegistryData& stored = state.values[name];
            // continue leaves the block, which releases the lock for the unchanged value.
            if (stored.value == current) continue;
            stored = RegistryData(state.subKey, name, current);
            // A copy is made under the lock and the callback runs outside it. A callback that
            // calls GetValue would otherwise deadlock on the non-recursive mutex.
            changed = stored;
        }
        state.Changed(std::move(changed));
    }
}

}  // namespace zelko::plenar::agent
