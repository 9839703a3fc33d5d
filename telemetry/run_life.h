#pragma once

// A collector run's life in one type: the states a run goes through, from the event the module took
// to the way it settled, and the moves between them. Each move is a named function here (run_life.cpp)
// that checks it is allowed from the state the run is in; a move that is not is logged as a fault and
// refused (the run keeps its state), never a crash.
//
//   kTaken -Queue-> kWaitingInMemory -Pick-> kInHand -StartRun-> kStarting -EnterPlugin-> kInPlugin
//      |  Write          |  ^ Queue    ^ Pick     ^  |                  ^   LeavePlugin(none) |
//      +------> kWaitingOnDisk --------+          |  +--EndRun----------+--------------------+
//                                                 +--EndRun-- kPublishing <-LeavePlugin(answer)
//   (a custom run goes kInHand -EnterPlugin-> kInPlugin -LeavePlugin-> kInHand)
//   A halt takes the worker's run: kInPlugin/kStarting --> kTakenByHalt (the halt holds it and the rest
//   of its item); kPublishing --> kLeftToFinish (the halt holds the rest; the worker settles the run).
//   Every state but kNone, kInPlugin and the settled ones may Settle: kSent, kKeptForResend, kKeptOnDisk,
//   kDropped, kUnkept; a new run's life is picked from a settled one.
//
// Which part moves a run, and under which lock: ARCHITECTURE.md ("A run's states"). The worker's run in
// hand is a RunLife in its share (telemetry/worker_share.h), under WorkerShare::lock; a record of the
// event log counts its runs that have not settled (foundation/event.h, EventHold).

#include <cstdint>
#include <string_view>

#include "telemetry/telemetry_records.h"

namespace zelko::plenar::agent {

enum class RunState : uint8_t {
    kNone,             // no run: the worker is between runs
    kTaken,            // Process took its event
    kWaitingInMemory,  // in the queue, held by a halt, or waiting unwritten for its gate
    kWaitingOnDisk,    // in a kept-run record: past the queue's bound, at a shut gate, a suspend or a stop
    kInHand,           // the worker's: matched to its collector, outside the collector's run
    kStarting,  // in its collector's run, outside the plug-in (its gate met, or a plug-in that gave nothing)
    kInPlugin,  // running its plug-in, a seat held
    kPublishing,    // its plug-in answered: the collector sends the answer or keeps it for resend
    kTakenByHalt,   // a halt took it from the worker, with the rest of its item
    kLeftToFinish,  // a halt took the rest of its item: the run, past its plug-in, is the worker's to settle
    // Settled: its event's record needs it no more.
    kSent,           // its run ended: what it had was sent (or it had nothing to send)
    kKeptForResend,  // what it could not send is in a resend record
    kKeptOnDisk,     // waits in a kept-run record (postponed, queue, suspend, stop)
    kDropped,        // let go of, and said with its count
    kUnkept,         // neither run nor kept: its record is handed on again
};

// The moves of a run, each a function of RunLife.
enum class RunMove : uint8_t {
    kQueue,        // to kWaitingInMemory
    kWrite,        // to kWaitingOnDisk
    kPick,         // to kInHand: the worker begins a run
    kClear,        // to kNone: the worker is between runs
    kStartRun,     // to kStarting
    kEnterPlugin,  // to kInPlugin
    kLeavePlugin,  // to kPublishing, kStarting or (a custom run) kInHand
    kEndRun,       // to kInHand
    kTakeByHalt,   // to kTakenByHalt
    kTakeRest,     // to kLeftToFinish
    kSettle,       // to a settled state
};

// The names of a state and a move, for the log.
std::string_view RunStateName(RunState state);
std::string_view RunMoveName(RunMove move);
// Whether the run has settled: a settled run moves no more, but a new run's life begins from it.
bool IsSettled(RunState state);
// Whether the move is allowed from the state (the table of run_life.cpp).
bool RunMoveAllowed(RunState from, RunMove move);

class RunLife {
  public:
    RunLife() = default;
    explicit RunLife(RunState state) : state_(state) {}

    RunState state() const { return state_; }
    // In its collector's run, in its plug-in or not (a custom run is in its plug-in only).
    bool InRun() const;
    bool InPlugin() const { return state_ == RunState::kInPlugin; }
    // Its plug-in answered, and it is still in its collector's run.
    bool Publishing() const { return state_ == RunState::kPublishing; }
    // A halt took it, or the rest of its item: the worker touches nothing of the module.
    bool TakenByHalt() const { return state_ == RunState::kTakenByHalt || state_ == RunState::kLeftToFinish; }
    bool LeftToFinish() const { return state_ == RunState::kLeftToFinish; }

    // The moves; each false (and logged) when the run's state does not allow it.
    bool Queue() { return Move(RunMove::kQueue, RunState::kWaitingInMemory); }
    bool Write() { return Move(RunMove::kWrite, RunState::kWaitingOnDisk); }
    // The worker begins a run: a new life, from none, a run that waited, or one that settled.
    bool Pick();
    // The worker is between runs.
    bool Clear();
    bool StartRun() { return Move(RunMove::kStartRun, RunState::kStarting); }
    bool EnterPlugin();
    // `answered`: the plug-in gave an answer to send.
    bool LeavePlugin(bool answered);
    // The collector's run returned: false when a halt took it meanwhile (it stays the halt's).
    bool EndRun();
    // A halt takes the worker's run: the whole of it, or (past its plug-in) only the rest of its item.
    bool TakeByHalt(bool past) {
        return past ? Move(RunMove::kTakeRest, RunState::kLeftToFinish)
                    : Move(RunMove::kTakeByHalt, RunState::kTakenByHalt);
    }
    // The run settles: `how` is one of the settled states.
    bool Settle(RunState how);

  private:
    bool Move(RunMove move, RunState to);

    RunState state_ = RunState::kNone;
    // The run entered its plug-in from its collector's run (not as a custom run).
    bool ofRun_ = false;
};

// A run of the item leaves memory as `how` (a settled state, or kWaitingOnDisk: written to wait there):
// the one call by which its event's record counts it settled (EventHold::Settle). A run settles once;
// a run written on disk carries no record after (telemetry/collector_table.cpp), nor does one read
// back from there.
void SettleRecordRun(const TelemetryEvent& item, RunState how);

}  // namespace zelko::plenar::agent
