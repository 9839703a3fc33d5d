// The worker's share: the seats of the collectors' plug-ins and what the worker has in hand.

#include "telemetry/worker_share.h"

#include <utility>

namespace zelko::plenar::agent {

bool WorkerShare::Enter(const Collector& collector) {
    bool seated = false;
    {
        std::unique_lock guard(seats->lock);
        // Halt() notifies under this lock, so the wait cannot miss it.
        seats->freed.wait(guard, [&] { return stopping || !seats->taken.contains(&collector); });
        if (!stopping) seated = seats->taken.insert(&collector).second;
    }
    bool entered = false;
    {
        std::lock_guard guard(lock);
        refused = stopping;
        entered = seated && !stopping && run.EnterPlugin();
    }
    if (seated && !entered) {
        std::lock_guard guard(seats->lock);
        seats->taken.erase(&collector);
        seats->freed.notify_all();
    }
    return entered;
}

bool WorkerShare::Leave(const Collector& collector, bool answered) {
    {
        std::lock_guard guard(seats->lock);
        seats->taken.erase(&collector);
        seats->freed.notify_all();
    }
    std::lock_guard guard(lock);
    // A plug-in the stop ended (or that failed) left nothing for the collector to send or keep.
    run.LeavePlugin(answered);
    return !run.TakenByHalt();
}

void WorkerShare::Halt() {
    {
        std::lock_guard guard(lock);
        stopping = true;
    }
    std::lock_guard guard(seats->lock);
    seats->freed.notify_all();
}

bool WorkerShare::Taken() const {
    std::lock_guard guard(lock);
    return run.TakenByHalt();
}

bool WorkerShare::TookRest() const {
    std::lock_guard guard(lock);
    return run.LeftToFinish();
}

void WorkerShare::Begin(CollectorPtr collector, const RunList* runs, size_t at,
                        std::shared_ptr<TelemetryEvent> of) {
    std::lock_guard guard(lock);
    if (collector) {
        run.Pick();
    } else {
        run.Clear();
    }
    running = std::move(collector);
    list = runs;
    index = at;
    item = std::move(of);
}

CollectorPtr WorkerShare::Running() const {
    std::lock_guard guard(lock);
    return running;
}

bool WorkerShare::TakeRefused() {
    std::lock_guard guard(lock);
    return std::exchange(refused, false);
}

bool WorkerShare::Halted() const { return stopping; }

}  // namespace zelko::plenar::agent
