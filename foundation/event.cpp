/*
 * Tracks when an event-log record is safe and lets an Event own its data bytes. EventHold keeps an
 * unsettled-run count and flags under its mutex. Take, Settle and Delivered each change them, then
 * ask SafeNow whether the record has just become safe. Safe is then called after the lock is
 * released, so the derived class's callback never runs under the hold's lock. Copying an Event
 * copies its buffer and shares its hold; moving one takes the buffer and leaves the source empty.
 */
#include "foundation/event.h"

#include <cstring>
#include <utility>

#include "foundation/logging.h"
#include "foundation/utils_time.h"

namespace zelko::plenar::agent {

EventHold::~EventHold() {
    // Only a record that was taken, still has runs counted, was not left unkept and was not told
    // safe is reported. Destruction never calls Safe.
    if (taken_ && unsettled_ > 0 && !unkept_ && !told_) {
        LOG_ERROR
            << "Event log: a record is let go of while " << unsettled_
            << " runs made of it had not settled; it is not told safe, and the next start hands it on again";
    }
}

bool EventHold::SafeNow() {
    // told_ lets Safe fire at most once. Example: after Take(2), the first Settle leaves 1
    // unsettled (false) and the second leaves 0 with taken_ set (true). Take(0) is safe at once.
    if (told_ || unkept_ || unsettled_ > 0 || !(taken_ || delivered_)) return false;
    told_ = true;
    return true;
}

void EventHold::Take(size_t runs) noexcept {
    bool safe = false;
    {
        std::lock_guard guard(lock_);
        if (taken_) {
            LOG_ERROR << "Event log: a record was taken twice; its runs are counted once more";
        }
        taken_ = true;
        unsettled_ += runs;
        safe = SafeNow();
    }
    if (safe) Safe();
}

void EventHold::Settle() noexcept {
    bool safe = false;
    {
        std::lock_guard guard(lock_);
        // Returning here keeps the size_t count from wrapping below zero.
        if (unsettled_ == 0) {
            LOG_ERROR << "Event log: a run of a record settled that it did not count; the record is told "
                         "safe no sooner for it";
            return;
        }
        --unsettled_;
        safe = SafeNow();
    }
    if (safe) Safe();
}

void EventHold::Delivered() noexcept {
    bool safe = false;
    {
        std::lock_guard guard(lock_);
        delivered_ = true;
        safe = SafeNow();
    }
    if (safe) Safe();
}

void EventHold::Unkept() noexcept {
    {
        std::lock_guard guard(lock_);
        // exchange yields the old flag, so only the first call reaches LeftUnkept, which runs
        // outside the lock.
        if (std::exchange(unkept_, true)) return;
    }
    LeftUnkept();
}

bool EventHold::unkept() const {
    std::lock_guard guard(lock_);
    return unkept_;
}

Event::Event() : time(NowLocalIso8601()) {}

Event::Event(uint32_t control, uint32_t event_type, const void* data, uint64_t size, uint32_t channel,
             uint32_t level)
    : dwControl(control),
      dwEventType(event_type),
      dwChannel(channel),
      dwLevel(level),
      time(NowLocalIso8601()) {
    CopyData(data, size);
}

Event::~Event() { delete[] lpEventData; }

void Event::CopyData(const void* data, uint64_t size) {
    // With no bytes, lpEventData stays null and dataSize stays 0.
    if (data == nullptr || size == 0) return;
    lpEventData = new uint8_t[size];
    std::memcpy(lpEventData, data, size);
    dataSize = size;
}

Event::Event(const Event& other)
    : dwControl(other.dwControl),
      dwEventType(other.dwEventType),
      dwChannel(other.dwChannel),
      dwLevel(other.dwLevel),
      time(other.time),
      hold(other.hold) {
    CopyData(other.lpEventData, other.dataSize);
    // A record read back without its bytes keeps its stated size.
    if (lpEventData == nullptr) dataSize = other.dataSize;
}

Event& Event::operator=(const Event& other) {
    if (this != &other) {
        // The copy is made first, so an allocation failure leaves *this unchanged.
        Event copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Event::Event(Event&& other) noexcept
    : dwControl(other.dwControl),
      dwEventType(other.dwEventType),
      dwChannel(other.dwChannel),
      dwLevel(other.dwLevel),
      lpEventData(std::exchange(other.lpEventData, nullptr)),
      dataSize(std::exchange(other.dataSize, 0)),
      time(std::move(other.time)),
      hold(std::move(other.hold)) {}

Event& Event::operator=(Event&& other) noexcept {
    if (this != &other) {
        // The old buffer is freed before the other's is taken; the self check above keeps a
        // self-move from freeing its own data.
        delete[] lpEventData;
        dwControl = other.dwControl;
        dwEventType = other.dwEventType;
        dwChannel = other.dwChannel;
        dwLevel = other.dwLevel;
        lpEventData = std::exchange(other.lpEventData, nullptr);
        dataSize = std::exchange(other.dataSize, 0);
        time = std::move(other.time);
        hold = std::move(other.hold);
    }
    return *this;
}

}  // namespace zelko::plenar::agent
