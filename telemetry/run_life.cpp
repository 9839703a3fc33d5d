// A collector run's moves, each checked against the state it comes from (telemetry/run_life.h).

#include "telemetry/run_life.h"

#include <algorithm>
#include <initializer_list>

#include "foundation/logging.h"

namespace zelko::plenar::agent {

std::string_view RunStateName(RunState state) {
    switch (state) {
        case RunState::kNone:
            return "none";
        case RunState::kTaken:
            return "taken";
        case RunState::kWaitingInMemory:
            return "waiting in memory";
        case RunState::kWaitingOnDisk:
            return "waiting on disk";
        case RunState::kInHand:
            return "in hand";
        case RunState::kStarting:
            return "starting";
        case RunState::kInPlugin:
            return "in its plug-in";
        case RunState::kPublishing:
            return "publishing";
        case RunState::kTakenByHalt:
            return "taken by a halt";
        case RunState::kLeftToFinish:
            return "left to finish";
        case RunState::kSent:
            return "sent";
        case RunState::kKeptForResend:
            return "kept for resend";
        case RunState::kKeptOnDisk:
            return "kept on disk";
        case RunState::kDropped:
            return "dropped";
        case RunState::kUnkept:
            return "unkept";
    }
    // Reached only for a value outside the enumerators.
    return "unknown";
}

// Depends on the enum's order: kSent and every state declared after it count as settled. A new
// state declared after kSent would therefore count as settled too.
bool IsSettled(RunState state) { return state >= RunState::kSent; }

std::string_view RunMoveName(RunMove move) {
    switch (move) {
        case RunMove::kQueue:
            return "queue";
        case RunMove::kWrite:
            return "write";
        case RunMove::kPick:
            return "pick";
        case RunMove::kClear:
            return "clear";
        case RunMove::kStartRun:
            return "start its run";
        case RunMove::kEnterPlugin:
            return "enter its plug-in";
        case RunMove::kLeavePlugin:
            return "leave its plug-in";
        case RunMove::kEndRun:
            return "end its run";
        case RunMove::kTakeByHalt:
            return "be taken by a halt";
        case RunMove::kTakeRest:
            return "be left to finish";
        case RunMove::kSettle:
            return "settle";
    }
    return "unknown";
}

// Each case lists the states the move may start from. The lambda checks `from` against that list.
bool RunMoveAllowed(RunState from, RunMove move) {
    using S = RunState;
    const auto any = [from](std::initializer_list<S> states) {
        return std::find(states.begin(), states.end(), from) != states.end();
    };
    switch (move) {
        case RunMove::kQueue:
            // Not from kWaitingInMemory: a run already queued is not queued a second time.
            return any({S::kTaken, S::kWaitingOnDisk, S::kInHand, S::kTakenByHalt});
        case RunMove::kWrite:
            return any({S::kTaken, S::kWaitingInMemory, S::kInHand, S::kTakenByHalt});
        case RunMove::kPick:
            // A new run's life, from a run that waited or settled, or none.
            return IsSettled(from) || any({S::kNone, S::kWaitingInMemory, S::kWaitingOnDisk, S::kInHand});
        // Allowed from every state but kInPlugin, including kNone and the settled states.
        case RunMove::kClear:
            // Not while a plug-in runs.
            return from != S::kInPlugin;
        case RunMove::kStartRun:
            return from == S::kInHand;
        case RunMove::kEnterPlugin:
            // From the hand: a custom run, which has no collector's run around its plug-in.
            return any({S::kInHand, S::kStarting});
        case RunMove::kLeavePlugin:
            return from == S::kInPlugin;
        case RunMove::kEndRun:
            return any({S::kStarting, S::kPublishing});
        case RunMove::kTakeByHalt:
            return any({S::kStarting, S::kInPlugin});
        case RunMove::kTakeRest:
            return from == S::kPublishing;
        case RunMove::kSettle:
            // This allows a single settling per life, none from kNone, and none while a plug-in
            // runs.
            return !IsSettled(from) && from != S::kNone && from != S::kInPlugin;
    }
    return false;
}

// On a refusal, state_ is left as it was and ofRun_ is untouched. Callers see false and the line
// in the log.
bool RunLife::Move(RunMove move, RunState to) {
    if (!RunMoveAllowed(state_, move)) {
        LOG_ERROR << "TelemetryModule: a collector run cannot " << RunMoveName(move) << " from "
                  << RunStateName(state_) << "; it stays " << RunStateName(state_);
        return false;
    }
    state_ = to;
    return true;
}

// A plug-in entered from the hand, as a custom run, does not count, because ofRun_ stays false.
bool RunLife::InRun() const {
    switch (state_) {
        case RunState::kStarting:
        case RunState::kPublishing:
            return true;
        case RunState::kInPlugin:
            return ofRun_;
        default:
            return false;
    }
}

bool RunLife::Pick() {
    // A new life starts outside any collector's run, so the flag from the last life is reset.
    if (!Move(RunMove::kPick, RunState::kInHand)) return false;
    ofRun_ = false;
    return true;
}

bool RunLife::Clear() {
    if (!Move(RunMove::kClear, RunState::kNone)) return false;
    ofRun_ = false;
    return true;
}

bool RunLife::EnterPlugin() {
    // Must be read before Move sets state_ to kInPlugin. From kStarting it gives true; from
    // kInHand, a custom run, it gives false.
    const bool ofRun = state_ == RunState::kStarting;
    if (!Move(RunMove::kEnterPlugin, RunState::kInPlugin)) return false;
    ofRun_ = ofRun;
    return true;
}

bool RunLife::LeavePlugin(bool answered) {
    // A halt that took the run keeps it: the plug-in's return changes nothing of it.
    if (TakenByHalt()) return false;
    // A custom run goes back to the hand whether or not it answered. A collector's run goes to
    // kPublishing when it answered and back to kStarting otherwise.
    if (!ofRun_) return Move(RunMove::kLeavePlugin, RunState::kInHand);
    return Move(RunMove::kLeavePlugin, answered ? RunState::kPublishing : RunState::kStarting);
}

bool RunLife::EndRun() {
    // Returns false only when a halt took the run.
    if (TakenByHalt()) return false;
    Move(RunMove::kEndRun, RunState::kInHand);
    return true;
}

void SettleRecordRun(const TelemetryEvent& item, RunState how) {
    // This accepts a settled state or kWaitingOnDisk; any other state is logged and leaves the
    // record's count as it was.
    if (!IsSettled(how) && how != RunState::kWaitingOnDisk) {
        LOG_ERROR << "TelemetryModule: a collector run's record cannot count it settled as "
                  << RunStateName(how);
        return;
    }
    // An unkept run has its hold told Unkept rather than Settle, so the record is handed on again.
    // A null hold changes nothing in either case.
    if (how == RunState::kUnkept) {
        if (item.SysEvent.hold) item.SysEvent.hold->Unkept();
        return;
    }
    if (item.SysEvent.hold) item.SysEvent.hold->Settle();
}

bool RunLife::Settle(RunState how) {
    // This check is needed because Move checks only the state the run comes from, not the state it
    // goes to, so without it a run could "settle" into kStarting.
    if (!IsSettled(how)) {
        LOG_ERROR << "TelemetryModule: a collector run cannot settle as " << RunStateName(how);
        return false;
    }
    return Move(RunMove::kSettle, how);
}

}  // namespace zelko::plenar::agent
