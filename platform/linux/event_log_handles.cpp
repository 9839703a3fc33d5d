// The handle table: every open handle of the event log, so that a stale or foreign one is refused
// instead of followed. Guarded by its own mutex, never taken while the hub's is wanted.

#include <unordered_map>

#include "platform/last_error.h"
#include "platform/linux/event_log_internal.h"

namespace zelko::platform {
namespace event_log {

namespace {

// Every open handle, so that a stale or foreign handle is refused instead of followed.
struct Handles {
    std::mutex mutex;
    std::unordered_map<EvtObject*, std::shared_ptr<EvtObject>> objects;
    size_t subscriptions = 0;
};
Handles& AllHandles() {
    static auto* handles = new Handles;  // outlives every subscription thread
    return *handles;
}

}  // namespace

EvtHandle RegisterHandle(std::shared_ptr<EvtObject> object) {
    auto& handles = AllHandles();
    std::lock_guard lock(handles.mutex);
    EvtHandle handle = object.get();
    if (IsSubscription(*handle)) ++handles.subscriptions;
    handles.objects.emplace(handle, std::move(object));
    return handle;
}

std::shared_ptr<EvtObject> UnregisterHandle(EvtHandle handle) {
    auto& handles = AllHandles();
    std::lock_guard lock(handles.mutex);
    const auto it = handles.objects.find(handle);
    if (it == handles.objects.end()) return nullptr;
    auto object = std::move(it->second);
    handles.objects.erase(it);
    if (IsSubscription(*object)) --handles.subscriptions;
    return object;
}

std::shared_ptr<EvtObject> FindObject(EvtHandle handle) {
    auto& handles = AllHandles();
    std::lock_guard lock(handles.mutex);
    const auto it = handles.objects.find(handle);
    return it == handles.objects.end() ? nullptr : it->second;
}

bool Fail(uint32_t error) {
    SetLastError(error);
    return false;
}

}  // namespace event_log

using namespace event_log;

bool EvtClose(EvtHandle object) {
    auto closed = UnregisterHandle(object);
    if (!closed) return Fail(kErrorInvalidHandle);
    Closed(*closed);
    return true;
}

std::string EvtGetExtendedStatus() { return t_extended_status; }

size_t OpenEventLogSubscriptions() {
    auto& handles = AllHandles();
    std::lock_guard lock(handles.mutex);
    return handles.subscriptions;
}

}  // namespace zelko::platform
