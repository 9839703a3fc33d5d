// A collector run's moves: each allowed one from the states it is allowed from, and every other one
// refused with a logged fault, the run keeping its state.

#include "telemetry/run_life.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace zelko::plenar::agent::test {
namespace {

using S = RunState;

// A run brought to `state` by allowed moves only, as the worker and the halts bring it there.
RunLife At(S state) {
    RunLife run;
    switch (state) {
        case S::kNone:
            break;
        case S::kTaken:
            run = RunLife(S::kTaken);
            break;
        case S::kWaitingInMemory:
            run = RunLife(S::kTaken);
            run.Queue();
            break;
        case S::kWaitingOnDisk:
            run = RunLife(S::kTaken);
            run.Write();
            break;
        case S::kInHand:
            run.Pick();
            break;
        case S::kStarting:
            run.Pick();
            run.StartRun();
            break;
        case S::kInPlugin:
            run.Pick();
            run.StartRun();
            run.EnterPlugin();
            break;
        case S::kPublishing:
            run.Pick();
            run.StartRun();
            run.EnterPlugin();
            run.LeavePlugin(true);
            break;
        case S::kTakenByHalt:
            run.Pick();
            run.StartRun();
            run.EnterPlugin();
            run.TakeByHalt(false);
            break;
        case S::kLeftToFinish:
            run = At(S::kPublishing);
            run.TakeByHalt(true);
            break;
        default:
            run.Pick();
            run.Settle(state);
            break;
    }
    return run;
}

TEST(RunLifeTest, EachMoveGoesOnlyFromTheStatesThatAllowIt) {
    struct Move {
        const char* name;
        std::function<bool(RunLife&)> move;
        S to;
        std::vector<S> from;  // allowed from these; refused from every other
    };
    const std::vector<S> unsettled = {S::kTaken,    S::kWaitingInMemory, S::kWaitingOnDisk, S::kInHand,
                                      S::kStarting, S::kPublishing,      S::kTakenByHalt,   S::kLeftToFinish};
    const std::vector<S> settled = {S::kSent, S::kKeptForResend, S::kKeptOnDisk, S::kDropped, S::kUnkept};
    std::vector<S> picked = {S::kNone, S::kWaitingInMemory, S::kWaitingOnDisk, S::kInHand};
    picked.insert(picked.end(), settled.begin(), settled.end());
    const Move moves[] = {
        {"queue",
         [](RunLife& r) { return r.Queue(); },
         S::kWaitingInMemory,
         {S::kTaken, S::kWaitingOnDisk, S::kInHand, S::kTakenByHalt}},
        {"write",
         [](RunLife& r) { return r.Write(); },
         S::kWaitingOnDisk,
         {S::kTaken, S::kWaitingInMemory, S::kInHand, S::kTakenByHalt}},
        {"pick", [](RunLife& r) { return r.Pick(); }, S::kInHand, picked},
        {"start its run", [](RunLife& r) { return r.StartRun(); }, S::kStarting, {S::kInHand}},
        // From the hand: a custom run, which has no collector's run around its plug-in.
        {"enter its plug-in",
         [](RunLife& r) { return r.EnterPlugin(); },
         S::kInPlugin,
         {S::kInHand, S::kStarting}},
        {"taken in its plug-in",
         [](RunLife& r) { return r.TakeByHalt(false); },
         S::kTakenByHalt,
         {S::kStarting, S::kInPlugin}},
        {"the rest taken past its plug-in",
         [](RunLife& r) { return r.TakeByHalt(true); },
         S::kLeftToFinish,
         {S::kPublishing}},
        {"sent", [](RunLife& r) { return r.Settle(S::kSent); }, S::kSent, unsettled},
        {"dropped", [](RunLife& r) { return r.Settle(S::kDropped); }, S::kDropped, unsettled},
    };
    const std::vector<S> all = {
        S::kNone,     S::kTaken,         S::kWaitingInMemory, S::kWaitingOnDisk, S::kInHand,
        S::kStarting, S::kInPlugin,      S::kPublishing,      S::kTakenByHalt,   S::kLeftToFinish,
        S::kSent,     S::kKeptForResend, S::kKeptOnDisk,      S::kDropped,       S::kUnkept};
    for (const Move& move : moves) {
        for (const S from : all) {
            SCOPED_TRACE(std::string(move.name) + " from " + std::string(RunStateName(from)));
            RunLife run = At(from);
            ASSERT_EQ(run.state(), from);
            const bool allowed = std::find(move.from.begin(), move.from.end(), from) != move.from.end();
            zelko::testing::LogCapture log;
            EXPECT_EQ(move.move(run), allowed);
            EXPECT_EQ(run.state(), allowed ? move.to : from);
            EXPECT_EQ(log.Contains(logging::error, "a collector run cannot"), !allowed);
        }
    }
}

// The plug-in's return: a collector's run publishes what it answered, or goes on outside the plug-in;
// a custom run is back in hand; a run a halt took stays the halt's, and its end says so.
TEST(RunLifeTest, APlugInsReturnLeavesTheRunWhereItsAnswerAndItsHaltPutIt) {
    RunLife answered = At(S::kInPlugin);
    EXPECT_TRUE(answered.InRun());
    EXPECT_TRUE(answered.LeavePlugin(true));
    EXPECT_EQ(answered.state(), S::kPublishing);
    EXPECT_TRUE(answered.EndRun());
    EXPECT_EQ(answered.state(), S::kInHand);

    RunLife silent = At(S::kInPlugin);
    EXPECT_TRUE(silent.LeavePlugin(false));
    EXPECT_EQ(silent.state(), S::kStarting);

    RunLife custom = At(S::kInHand);
    ASSERT_TRUE(custom.EnterPlugin());
    EXPECT_FALSE(custom.InRun()) << "a custom run is in its plug-in only";
    EXPECT_TRUE(custom.LeavePlugin(true));
    EXPECT_EQ(custom.state(), S::kInHand);

    zelko::testing::LogCapture log;
    RunLife taken = At(S::kTakenByHalt);
    EXPECT_FALSE(taken.LeavePlugin(true));
    EXPECT_FALSE(taken.EndRun());
    EXPECT_EQ(taken.state(), S::kTakenByHalt);
    RunLife left = At(S::kLeftToFinish);
    EXPECT_FALSE(left.EndRun());
    EXPECT_TRUE(left.LeftToFinish());
    EXPECT_TRUE(left.Settle(S::kSent));
    EXPECT_FALSE(log.Contains(logging::error, "a collector run cannot")) << "none of these is a wrong move";

    // Between runs, though never while a plug-in runs.
    EXPECT_TRUE(taken.Clear());
    RunLife inPlugin = At(S::kInPlugin);
    EXPECT_FALSE(inPlugin.Clear());
    EXPECT_FALSE(inPlugin.Settle(S::kInHand));
    EXPECT_EQ(inPlugin.state(), S::kInPlugin);
}

}  // namespace
}  // namespace zelko::plenar::agent::test
