#pragma once

// The publishes of collector runs side by side, for the walks over runs that wait on disk (kept at a
// stop, beyond the queue's bound, postponed): the cloud's round trip is paid once a window, not once
// a run. The walking thread makes the window active for the runs it makes; their publishes go to a
// few threads of the window's own, and what follows a publish (the run's record removed, its outcome
// reported) runs back on the walking thread, in the runs' order, once the publish and every one
// before it are settled. A run whose publish is still in flight keeps its record on disk, so a kill
// meanwhile sends it again and loses nothing.

#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>

#include "foundation/thread_pool.h"
#include "outside/error/error.h"
#include "outside/iot/iot_result.h"

namespace zelko::plenar::agent {

class PublishWindow {
  public:
    // What a run's publishes came to, once settled.
    struct RunOutcome {
        shared::error::Error failure;  // the last publish that failed
        bool unkept = false;           // a failed publish could not be kept for resend either
    };

    explicit PublishWindow(size_t width);
    // Settles what is in flight, unless abandoned.
    ~PublishWindow();
    PublishWindow(const PublishWindow&) = delete;
    PublishWindow& operator=(const PublishWindow&) = delete;

    // The window of the calling thread's runs; null: they publish one at a time.
    static PublishWindow* Active();
    class Scope {
      public:
        explicit Scope(PublishWindow* window);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        PublishWindow* previous_;
    };

    // A run starts: the outcome its publishes fill in.
    std::shared_ptr<RunOutcome> BeginRun();
    std::shared_ptr<RunOutcome> CurrentRun() const { return current_; }
    // `publish` runs beside those in flight (waiting while the window is full); `settle` gets its
    // answer on the walking thread, in order.
    void Send(std::function<shared::iot::IoTResult()> publish,
              std::function<void(const shared::iot::IoTResult&)> settle);
    // `step` runs on the walking thread once everything sent before it is settled.
    void Then(std::function<void()> step);
    // Settles everything.
    void Drain();
    // The walking thread's owner may be gone: what is in flight ends, nothing more runs on the walking
    // thread (the records of those runs stay on disk for the next walk).
    void Abandon();

  private:
    struct Entry {
        std::function<shared::iot::IoTResult()> publish;
        std::function<void(const shared::iot::IoTResult&)> settle;
        std::function<void()> step;
        std::future<void> done;
        shared::iot::IoTResult answer;
    };
    void SettleFront();
    bool Pool();

    const size_t width_;
    size_t inFlight_ = 0;
    std::deque<std::unique_ptr<Entry>> entries_;
    std::shared_ptr<RunOutcome> current_;
    bool poolFailed_ = false;
    bool abandoned_ = false;
    // Last: its threads end before the entries they answer into.
    std::unique_ptr<thread_pool> pool_;
};

}  // namespace zelko::plenar::agent
