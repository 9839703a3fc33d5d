#pragma once

// The walks that replay the runs kept on disk (telemetry/kept_run_store.h) on the telemetry worker:
// the postponed runs a pass (216) takes, the runs kept at a stop or held by a suspend that the entry
// into Processing (215) takes, and the runs of the queue that wait on disk past its bound. Each takes
// a batch of records at a time, oldest first, claims them in the store while their runs are under
// way, and runs them on the worker with their publishes side by side in a window.
//
// The walks are the module's own (kept_run_walks.cpp) and run on the worker alone; they take the
// store's replay lock to claim and settle records and the intake lock to read the spill's numbers.

#include <memory>

#include "foundation/run_stop.h"
#include "telemetry/publish_window.h"
#include "telemetry/worker_share.h"

namespace zelko::plenar::agent {

// The window of a walk's runs, active on the worker while it lives. Once the run's stop has come no
// publish of it starts any more (those in flight are answered within the stop's grace, and a
// suspend lets them go on); once a halt took the worker's share (the module may be gone then) what
// is in flight is settled without the module: the records of the runs the cloud took go, the
// others stay for the next start.
struct WalkWindow {
    WalkWindow(WorkerShare& share, std::shared_ptr<foundation::StopToken> stop)
        : window(
              kBacklogPublishWindow, [stop = std::move(stop)] { return stop->Cancelled(); },
              [&share] { return share.Taken(); }) {}
    PublishWindow window;
    PublishWindow::Scope scope{&window};
};

}  // namespace zelko::plenar::agent
