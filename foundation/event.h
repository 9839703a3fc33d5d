#pragma once

// The record every module receives from the service's event bus. It owns a copy of the data it
// was made with, so the sender's bytes are not needed once it exists.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace zelko::plenar::agent {

// What an event made of an event-log record holds while it is in memory: how many runs the module
// made of it have not settled yet. Every copy of the event shares it. The record is told safe by one
// call (Safe), when the last of its runs settles (sent, kept for resend, kept on disk, or dropped with
// its count said), or as its delivery returns when nothing took it; never when a run of it was let go
// of unkept, nor by a copy's going. Never written with the event.
class EventHold {
  public:
    EventHold() = default;
    // A record let go of while runs of it had not settled is a fault, said; it is not told safe, so
    // the next start hands it on again.
    virtual ~EventHold();
    EventHold(const EventHold&) = delete;
    EventHold& operator=(const EventHold&) = delete;

    // The module took the event as `runs` runs, each of which settles once; none: safe now.
    void Take(size_t runs) noexcept;
    // One run of it settled: the last one tells the record safe.
    void Settle() noexcept;
    // Its delivery returned: a record nothing took, nor left unkept, is safe now.
    void Delivered() noexcept;
    // The event, or a run of it, is let go of neither run nor kept: its record is handed on again
    // rather than told safe, whatever its other runs come to.
    void Unkept() noexcept;
    bool unkept() const;

  protected:
    // The record is safe: called once, outside the hold's lock.
    virtual void Safe() noexcept = 0;
    // The first Unkept.
    virtual void LeftUnkept() noexcept {}

  private:
    // Under lock_: whether the record is safe now and not told yet (it is told then).
    bool SafeNow();

    mutable std::mutex lock_;
    size_t unsettled_ = 0;
    bool taken_ = false;
    bool delivered_ = false;
    bool unkept_ = false;
    bool told_ = false;
};

struct Event {
    // All numbers 0, no data, time now.
    Event();
    // Copies `size` bytes of `data` (none when data is null or size 0); time now.
    Event(uint32_t control, uint32_t event_type, const void* data = nullptr, uint64_t size = 0,
          uint32_t channel = 0, uint32_t level = 0);
    ~Event();
    Event(const Event& other);
    Event& operator=(const Event& other);
    // Takes the buffer; the source is left without data.
    Event(Event&& other) noexcept;
    Event& operator=(Event&& other) noexcept;

    uint32_t dwControl = 0;
    uint32_t dwEventType = 0;
    uint32_t dwChannel = 0;
    uint32_t dwLevel = 0;
    uint8_t* lpEventData = nullptr;  // owned; null when there is no data
    uint64_t dataSize = 0;
    std::string time;  // local creation time, as NowLocalIso8601 writes it
    std::shared_ptr<EventHold> hold;  // none for an event that no record made

  private:
    void CopyData(const void* data, uint64_t size);
};

}  // namespace zelko::plenar::agent
