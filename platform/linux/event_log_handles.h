#pragma once

// The handle table of the simulated event log and what every part of it shares.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/event_log.h"

namespace zelko::platform {

struct EvtObject {
    virtual ~EvtObject() = default;
};

namespace event_log {

namespace fs = std::filesystem;

// A longer line is damaged: a record is one entry, not a log.
constexpr size_t kMaxLineBytes = 1 << 20;
// No record number goes past this: positions stay exact in any JSON reader.
constexpr uint64_t kLargestRecordNumber = uint64_t{1} << 53;

// The failure EvtGetExtendedStatus reports on this thread.
inline thread_local std::string t_extended_status;
// The callback running on this thread declined the entry it was handed.
inline thread_local bool t_declined = false;

// ---- Handles (event_log_handles.cpp) ---------------------------------------------------------------

EvtHandle RegisterHandle(std::shared_ptr<EvtObject> object);
std::shared_ptr<EvtObject> UnregisterHandle(EvtHandle handle);
std::shared_ptr<EvtObject> FindObject(EvtHandle handle);
template <typename T>
std::shared_ptr<T> Find(EvtHandle handle) {
    return std::dynamic_pointer_cast<T>(FindObject(handle));
}
bool Fail(uint32_t error);

}  // namespace event_log
}  // namespace zelko::platform
