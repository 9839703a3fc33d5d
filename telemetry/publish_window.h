#pragma once

// The publishes of collector runs side by side, for the walks over runs that wait on disk (kept at a
// stop, beyond the queue's bound, postponed): the cloud's round trip is paid once a window, not once
// a run. The walking thread makes the window active for the runs it makes; their publishes go to a
// few threads of the window's own, and what follows a publish (the run's record removed, its outcome
// reported) runs back on the walking thread, in the runs' order, once the publish and every one
// before it are settled. A run whose publish is still in flight keeps its record on disk, so a kill
// meanwhile sends it again and loses nothing: a kill -9 may send again the runs of up to a window of
// publishes the cloud took but whose answers it cut. At a stop no publish starts any more; those in
// flight are awaited (within the stop's bound, as a single publish under way is) and settled, and
// the runs whose publishes did not go keep their records for the next start.

#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>

#include "foundation/thread_pool.h"
#include "outside/error/error.h"
#include "outside/iot/iot_result.h"

namespace zelko::plenar::agent {

// How many publishes of a walk over the runs or records waiting on disk may be in flight at once:
// also how many of them a kill -9 may send again beyond those a single publish would.
inline constexpr size_t kBacklogPublishWindow = 8;

class PublishWindow {
  public:
    // What a run's publishes came to, once settled.
    struct RunOutcome {
        shared::error::Error failure;  // the last publish that failed
        bool unkept = false;           // a failed publish could not be kept for resend either
        bool unsent = false;           // a publish the stop came before or cut: the run's record stays
    };

    // `halted`: the run's stop has come, no publish starts any more (asked on the window's threads
    // too). `abandoned`: the walking thread's owner may be gone, so what follows a publish
    // takes its form that touches nothing of the owner.
    explicit PublishWindow(size_t width, std::function<bool()> halted = {}, std::function<bool()> abandoned = {});
    // Settles what is in flight.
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
    // answer on the walking thread, in order, with whether the halt had come by then (a publish the
    // halt came before did not start: its answer is a failure).
    using Settle = std::function<void(const shared::iot::IoTResult&, bool halted)>;
    void Send(std::function<shared::iot::IoTResult()> publish, Settle settle);
    // `step` runs on the walking thread once everything sent before it is settled; `left` in its place
    // once the owner may be gone.
    void Then(std::function<void()> step, std::function<void()> left = {});
    // Settles everything.
    void Drain();
    // The walking thread's owner may be gone: everything is settled, the steps in their `left` form.
    void Abandon();

  private:
    struct Entry {
        std::function<shared::iot::IoTResult()> publish;
        Settle settle;
        std::function<void()> step;
        std::function<void()> left;
        bool isStep = false;
        std::future<void> done;
        shared::iot::IoTResult answer;
        bool halted = false;
    };
    void SettleFront();
    bool Pool();
    bool Abandoned() const;
    // On the publishing thread: the publish, unless the halt came before it.
    static void Publish(Entry& entry, const std::function<bool()>& halted);

    const size_t width_;
    const std::function<bool()> halted_;
    const std::function<bool()> abandoned_;
    size_t inFlight_ = 0;
    std::deque<std::unique_ptr<Entry>> entries_;
    std::shared_ptr<RunOutcome> current_;
    bool poolFailed_ = false;
    bool abandonedNow_ = false;
    // Last: its threads end before the entries they answer into.
    std::unique_ptr<thread_pool> pool_;
};

}  // namespace zelko::plenar::agent
