#pragma once

// The record every module receives from the service's event bus. It owns a copy of the data it
// was made with, so the sender's bytes are not needed once it exists.

#include <cstdint>
#include <memory>
#include <string>

namespace zelko::plenar::agent {

// What an event made of an event-log record holds while it is in memory. Every copy of the event
// shares it, and the last one to go tells the record safe: by then its runs were sent, written to
// disk, or dropped with their count said. Never written with the event.
class EventHold {
  public:
    virtual ~EventHold() = default;
    // The event is let go of neither run nor kept (a stop took the queue already): its record is
    // handed on again rather than told safe.
    virtual void Unkept() noexcept = 0;
    // Every run made of the event is kept on disk: its record is safe now, though a copy may outlive
    // this call (a run that hangs in a plug-in inside the process holds one for ever).
    virtual void Kept() noexcept = 0;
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
