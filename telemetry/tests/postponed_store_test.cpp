// The postponed-run store on disk: names and content, the storage cap, ageing and choosing under
// spreading, replay order, orphans, older formats, damaged files and the SendPostponed task.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "foundation/cryptography.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "platform/full_disk.h"
#include "platform/steady_clock.h"
#include "telemetry/telemetry_module.h"
#include "telemetry/tests/telemetry_module_fixture.h"
#include "testing/log_capture.h"

namespace zelko::plenar::agent::test {
namespace {

namespace fs = std::filesystem;
using logging::debug;
using logging::info;
using logging::warning;

// One hour in the platform clock's ticks; the ageing cases give ages as multiples of it, with one
// tick less marking the boundary.
constexpr int64_t kHour = 3600 * platform::kTicksPerSecond;
// The date-and-time layout of a name's stamp; March5 and NameAt both use it, so the stamps the
// tests make match the stamps the module writes.
constexpr char kStamp[] = "%Y-%m-%d-%H-%M-%S";

// A fixed instant, passed to the fake clocks, so saved names carry a known stamp; the names
// expected in SavedNamesAndContentWithAFixedClock show the same stamp.
int64_t March5() { return Utils::ToTimePoint("2024-03-05-14-07-09-0123456", kStamp, "-"); }

// Lists the postponed folder, sorted so comparisons do not depend on directory order; the
// error_code form yields an empty list when the folder is missing instead of throwing.
std::vector<std::string> Names() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(PostponedFolder(), ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Builds a record in the shape the store writes: version "1", a reason (here "time"), the
// collector's name, an empty "ver" and the serialized event.
json Record(const std::string& collector, uint32_t control, uint32_t type) {
    TelemetryEvent item;
    item.Type = {control, type, 0, 0};
    // SysEvent is filled as well as Type, so both survive the event's JSON round trip.
    item.SysEvent = Event(control, type);
    return {{"version", "1"}, {"reason", "time"}, {"collector", collector}, {"ver", ""},
            {"event", TelemetryEventToJson(item)}};
}

// Writes a postponed file whose last-write time is `age_order` seconds in the past, so tests
// choose the replay order.
fs::path Put(const std::string& name, const json& record, int age_order = 0) {
    // Tests remove the folder between cases, so it is made again before each write.
    fs::create_directories(PostponedFolder());
    const auto path = PostponedFolder() / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its time is set below; a later flush would move the time forward again.
    std::ofstream(path) << record.dump();
    // A larger age_order means an older file. Without spreading, the oldest is replayed first:
    // ages 20, 10, 5 and 1 in WithoutSpreadingAllReplayOldestFirstAndNothingAges replay in that
    // order.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_order));
    return path;
}

// A name with an origin and a stamp but no counter suffix, e.g.
// "postponed_sched-20_2024-03-05-14-07-09-0123456.ppnd" for origin "sched-20" at March5.
std::string NameAt(const std::string& origin, int64_t ticks) {
    return "postponed_" + origin + "_" + Utils::FormatTimePoint(ticks, kStamp, "-") + ".ppnd";
}

// Adds to the telemetry fixture a module with two collectors, a walk that finishes each replayed
// run, a log capture and a cryptography object shared with encrypted records.
class PostponedStoreTest : public TelemetryModuleTest {
  protected:
    // Collector "a" takes any type of events 230 and 11, and "b" only 230/20. So a record of "b"
    // tests a second collector, and an 11 record always has a taker.
    std::unique_ptr<TelemetryModule> Spreading(bool on, int64_t interval = 300) {
        json any = {{{"dwControl", 230}, {"dwEventType", -1}}, {{"dwControl", 11}, {"dwEventType", -1}}};
        // The default interval of 300 seconds is the one the task test advances by.
        return Make({{"spread_collectors", on},
                     {"spread_collectors_interval_sec", interval},
                     {"collectors", {Entry("a", any), Entry("b", {{{"dwControl", 230}, {"dwEventType", 20}}})}}},
                    nullptr, false, true, crypto);
    }
    // Walks the folder once, as the module's replay does, and names each run as
    // "collector:control/type" in the order returned.
    std::vector<std::string> Replay(TelemetryModule& module) {
        TelemetryModule::RunList runs;
        // An empty event stands for the pass that triggers the walk; the runs come back through
        // the list.
        module.DeserializedAllPostponedCollectors(TelemetryEvent{}, runs);
        std::vector<std::string> names;
        for (const auto& [collector, item] : runs) {
            names.push_back(collector->name + ":" + std::to_string(item->Type.dwControl) + "/" +
                            std::to_string(item->Type.dwEventType));
            // Its record stays until the run is done.
            EXPECT_TRUE(fs::exists(item->KeptFile)) << item->KeptFile;
            // Finishing each run removes its record. Without it the files would stay, and the next
            // Replay would return them again.
            module.FinishReplay(*item);
        }
        return names;
    }

    // Captures for the whole test, from before the module is made, so lines logged at construction
    // (such as the task's creation on initialization) are seen.
    zelko::testing::LogCapture log;
    // The same object serves the module and SaveEncryptedJsonFile, so the module can read the
    // encrypted record written in WithoutSpreadingAllReplayOldestFirstAndNothingAges.
    std::shared_ptr<crypto::Cryptography> crypto = std::make_shared<crypto::Cryptography>("SNR-POSTPONED");
};

TEST_F(PostponedStoreTest, SavedNamesAndContentWithAFixedClock) {
    // With the clock fixed, all three saves fall in one tick, so only their counter suffixes tell
    // them apart.
    platform::ScopedFakeClock clock(March5());
    auto module = Spreading(false);
    const auto collector = module->Collectors()[0];
    TelemetryEvent daily;
    daily.Type = {230, 20, 0, 0};
    daily.SysEvent = Event(230, 20);
    TelemetryEvent arrival;
    arrival.Type = {11, 0x8000, 0, 0};
    arrival.SysEvent = Event(11, 0x8000);
    // A 230/20 event is saved under origin "sched-20" and an 11 event under "system". Traced: the
    // first daily save is unsuffixed, the arrival gets _1 and the second daily save _2.
    module->SavePostponed(collector, daily, "game");
    module->SavePostponed(collector, arrival, "cpu");
    module->SavePostponed(collector, daily, "time");  // same tick: a file of its own
    // Saves of one tick are numbered in save order, whatever their origin.
    EXPECT_EQ(Names(), (std::vector<std::string>{"postponed_sched-20_2024-03-05-14-07-09-0123456.ppnd",
                                                 "postponed_sched-20_2024-03-05-14-07-09-0123456_2.ppnd",
                                                 "postponed_system_2024-03-05-14-07-09-0123456_1.ppnd"}));
    // In sorted order the first name is the first daily save, whose reason was "game".
    const json record = Utils::LoadJsonFile(PostponedFolder() / Names()[0]);
    EXPECT_EQ(record["version"], "1");
    EXPECT_EQ(record["reason"], "game");
    EXPECT_EQ(record["collector"], "a");
    EXPECT_EQ(record["ver"], "");
    EXPECT_EQ(TelemetryEventFromJson(record["event"]).Type, daily.Type);
    // Three saves make the task once: later saves find it already there.
    EXPECT_EQ(log.Count(debug, "SendPostponed Task created."), 1);
    // Not loaded yet: no version found, and the line says so with the version asked for.
    EXPECT_TRUE(log.Contains(info, "Postponed data saved for plugin a version not yet known (>=1.0.0) the file " +
                                       (PostponedFolder() / Names()[0]).string()));
    // Replayed in the order saved, also where the file system gives the three one modification time.
    const auto written = fs::last_write_time(PostponedFolder() / Names()[0]);
    // All three get one modification time, so the order asserted next can come only from the
    // names; 0x8000 appears as 32768.
    for (const auto& saved : Names()) fs::last_write_time(PostponedFolder() / saved, written);
    EXPECT_EQ(Replay(*module), (std::vector<std::string>{"a:230/20", "a:11/32768", "a:230/20"}));
    // Replay finished every run, so no record is left.
    EXPECT_TRUE(Names().empty());
}

TEST_F(PostponedStoreTest, StorageCapAtExactly100000000Bytes) {
    // A refusal's count of the folder holds for a second.
    platform::ScopedFakeSteadyClock steady;
    // The module has no replay task yet, so the assertion on the task after the refused save is
    // meaningful.
    auto module = Spreading(false);
    const auto collector = module->Collectors()[0];
    fs::create_directories(PostponedFolder());
    // A filler file stands for other content of the folder; its size alone decides the cap.
    const auto filler = PostponedFolder() / "filler.bin";
    std::ofstream(filler).close();
    // One byte over 100,000,000: the folder is already past the cap, so the save is refused and
    // only the filler remains.
    fs::resize_file(filler, 100'000'001);
    TelemetryEvent item;
    item.Type = {11, 1, 0, 0};
    module->SavePostponed(collector, item, "cpu");
    EXPECT_EQ(Names().size(), 1u);
    EXPECT_TRUE(log.Contains(warning, "Collector SaveJsonFile failed with storage overflow for plugin a version "
                                      "not yet known (>=1.0.0) saving the file \""));
    // A refused save makes no replay task.
    EXPECT_FALSE(module->HasSendPostponedTask());

    // Exactly 100,000,000 bytes is not over the cap, so the save below is written even though the
    // folder then passes 100,000,000.
    fs::resize_file(filler, 100'000'000);
    // Without this advance, the count remembered from the refusal would still read 100,000,001 and
    // the save would be refused again.
    steady.Advance(std::chrono::seconds(1));
    module->SavePostponed(collector, item, "cpu");
    EXPECT_EQ(Names().size(), 2u);
    EXPECT_TRUE(module->HasSendPostponedTask());
}

TEST_F(PostponedStoreTest, AgeingUnderSpreading) {
    // Ages come from the stamp in the name, not from the file time, since Put leaves the file time
    // at now.
    const int64_t now = March5();
    platform::ScopedFakeClock clock(now);
    // The interval scales the weekly limit: 336 h at 300 s, and 672 h at 600 s. An age equal to
    // the limit is stale, and one tick less is kept.
    struct Case {
        const char* what;
        std::string origin;
        int64_t interval;
        int64_t age;
        bool kept;
    } cases[] = {
        {"weekly just under 336 h", "sched-30", 300, 336 * kHour - 1, true},
        {"weekly at 336 h", "sched-30", 300, 336 * kHour, false},
        {"weekly, interval 600, 671 h", "sched-30", 600, 671 * kHour, true},
        {"weekly, interval 600, 672 h", "sched-30", 600, 672 * kHour, false},
        {"minute under an hour", "sched-1", 300, kHour - 1, true},
        {"minute at an hour", "sched-1", 300, kHour, false},
        {"hourly at 6 h", "sched-10", 300, 6 * kHour, false},
        {"daily under 48 h", "sched-20", 300, 48 * kHour - 1, true},
        {"system at 48 h", "system", 300, 48 * kHour, false},
        {"system under 48 h", "system", 300, 48 * kHour - 1, true},
        // 10080 x 36000 x 12 seconds overflows 32 bits: a day-old monthly run is still young.
        {"monthly, long interval", "sched-40", 36000, 24 * kHour, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(PostponedFolder());
        auto module = Spreading(true, c.interval);
        // The event type comes from the origin's number: "sched-30" gives 30 and "sched-1" gives
        // 1. "system" has only six characters, so it gives 0.
        const uint32_t type = static_cast<uint32_t>(std::stoul(c.origin.size() > 6 ? c.origin.substr(6) : "0"));
        // Control 11 for "system" and 230 for a schedule, both taken by collector "a", so a kept
        // record always has a collector to replay it.
        const auto path = Put(NameAt(c.origin, now - c.age), Record("a", c.origin == "system" ? 11 : 230, type));
        EXPECT_EQ(Replay(*module).size(), c.kept ? 1u : 0u);
        // The file is gone either way: a kept run's record is removed when Replay finishes it, and
        // a stale one by the cleaning.
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(log.Contains(info, "TelemetryModule DeserializedAllPostponedCollectors cleaning stale file " +
                                         path.string()),
                  !c.kept);
    }
}

TEST_F(PostponedStoreTest, OldSchemesAndUnreadableNamesAreRemovedUnderSpreading) {
    platform::ScopedFakeClock clock(March5());
    auto module = Spreading(true);
    // An origin of "sched" with no number is an old naming scheme, logged as "old stale" and
    // removed.
    const auto old = Put("postponed_sched_2024-03-05-14-07-09-0123456.ppnd", Record("a", 230, 20));
    // A stamp with an underscore and a three-digit fraction is an older layout still; it is
    // removed as stale, not as corrupted.
    const auto oldest = Put("postponed_2024-03-05_14-07-09-123.ppnd", Record("a", 230, 20));
    // A name too short to hold an origin and a stamp, and below one without a stamp, is treated as
    // corruption, not as age.
    const auto short_name = Put("postponed_x.ppnd", Record("a", 230, 20));
    const auto no_stamp = Put("postponed_system_garbage.ppnd", Record("a", 11, 0));
    const auto bad_date = Put("postponed_system_2024-xx-05-14-07-09-0123456.ppnd", Record("a", 11, 0));
    EXPECT_TRUE(Replay(*module).empty());
    EXPECT_TRUE(Names().empty());
    EXPECT_TRUE(log.Contains(info, "TelemetryModule DeserializedAllPostponedCollectors cleaning old stale file " +
                                       old.string()));
    EXPECT_TRUE(log.Contains(info, "TelemetryModule DeserializedAllPostponedCollectors cleaning stale file " +
                                       oldest.string()));
    EXPECT_TRUE(log.Contains(warning, "Corrupted file removed " + short_name.string()));
    EXPECT_TRUE(log.Contains(warning, "Corrupted file removed " + no_stamp.string()));
    // A date that cannot be read is damage, not age.
    EXPECT_TRUE(log.Contains(warning, "Corrupted file removed " + bad_date.string()));
    // Every file was removed, so the module sees nothing postponed.
    EXPECT_FALSE(module->IsAnyPostponedCollectors());
}

TEST_F(PostponedStoreTest, SpreadingAlternatesOriginsAndReplaysOnePerPass) {
    // Each record's file time (the third argument) differs from its stamp. The replay order shows
    // which of the two the walk follows.
    const int64_t now = March5();
    platform::ScopedFakeClock clock(now);
    auto module = Spreading(true);
    Put(NameAt("system", now - kHour), Record("a", 11, 1), 50);  // oldest of all
    Put(NameAt("sched-20", now - 3 * kHour), Record("b", 230, 20), 40);
    Put(NameAt("sched-20", now - 2 * kHour), Record("a", 230, 20), 30);
    Put(NameAt("system", now - 2 * kHour), Record("a", 11, 2), 20);
    Put(NameAt("system", now - 3 * kHour), Record("a", 11, 3), 10);
    // One run per pass. The schedule run "b" comes first even though the system run with file age
    // 50 is older.
    EXPECT_EQ(Replay(*module), (std::vector<std::string>{"b:230/20"}));  // schedule runs first
    // Within the system origin, the order follows file time, not stamp: a:11/1 has the newest
    // stamp (now minus 1 h) but the oldest file time, and a:11/3, with the oldest stamp, goes
    // last.
    EXPECT_EQ(Replay(*module), (std::vector<std::string>{"a:11/1"}));
    EXPECT_EQ(Replay(*module), (std::vector<std::string>{"a:230/20"}));
    EXPECT_EQ(Replay(*module), (std::vector<std::string>{"a:11/2"}));
    // No schedule run left: the preferred origin falls back to the other.
    EXPECT_EQ(Replay(*module), (std::vector<std::string>{"a:11/3"}));
    EXPECT_TRUE(Names().empty());
}

TEST_F(PostponedStoreTest, WithoutSpreadingAllReplayOldestFirstAndNothingAges) {
    platform::ScopedFakeClock clock(March5());
    auto module = Spreading(false);
    // A stamp of tick 0 is far past any ageing limit, yet without spreading it is replayed.
    Put(NameAt("system", 0), Record("a", 11, 7), 5);  // 1970: ancient, still replayed
    Put(NameAt("sched-20", March5()), Record("b", 230, 20), 10);
    // Without spreading, a name that follows no scheme is still read as a record and replayed.
    Put("anything.txt", Record("a", 230, 1), 1);
    // A record of a collector that no entry names is removed with the "old collector" line instead
    // of being replayed.
    const auto orphan = Put(NameAt("system", March5()), Record("gone", 11, 0), 3);
    const auto encrypted = PostponedFolder() / NameAt("sched-5", March5() - 1);
    // An encrypted record stands for an older format; the walk decrypts it with the module's
    // cryptography and logs it as "loaded old".
    Utils::SaveEncryptedJsonFile(encrypted, Record("a", 230, 5), *crypto);
    // Set after writing, because the write sets the time to now. Twenty seconds back makes it the
    // oldest, so it replays first.
    fs::last_write_time(encrypted, fs::file_time_type::clock::now() - std::chrono::seconds(20));

    // The order is by file time: 20, 10, 5 and then 1. The orphan, at 3, is dropped between the
    // last two.
    EXPECT_EQ(Replay(*module), (std::vector<std::string>{"a:230/5", "b:230/20", "a:11/7", "a:230/1"}));
    EXPECT_TRUE(Names().empty());
    EXPECT_TRUE(log.Contains(info, "TelemetryModule DeserializedAllPostponedCollectors loaded old " +
                                       encrypted.string()));
    EXPECT_TRUE(log.Contains(info, "Removing postponed file generated by old collector." + orphan.string()));
}

TEST_F(PostponedStoreTest, DamagedFilesAreRemovedAndTheWalkGoesOn) {
    auto module = Spreading(false);
    // A collector that is a number, not a text.
    json wrong_types = Record("a", 230, 1);
    wrong_types["collector"] = 5;
    json no_stop = Record("a", 230, 1);
    // IsStop must be a boolean; a text there makes the record damaged.
    no_stop["event"]["IsStop"] = "no";
    // Half of this valid record gives the "cut" case.
    const std::string valid = Record("a", 230, 1).dump();
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"cut", valid.substr(0, valid.size() / 2)},
        {"not JSON", "\x01\x02 not json at all"},
        {"wrong shape", "[1,2,3]"},
        {"no event", json{{"version", "1"}, {"reason", "cpu"}, {"collector", "a"}}.dump()},
        {"wrong types", wrong_types.dump()},
        {"IsStop not a boolean", no_stop.dump()},
        {"huge", std::string(3'000'000, '{')},
    };
    // The first case is written 100 seconds back and each next one a second newer, so the walk
    // meets them in case order, all before the valid record.
    int order = 100;
    std::vector<fs::path> damaged;
    for (const auto& c : cases) {
        // Names without a stamp are read without spreading, so only the content decides whether a
        // file is damaged.
        const auto path = PostponedFolder() / (std::string("postponed_system_") + std::to_string(order) + ".ppnd");
        fs::create_directories(PostponedFolder());
        std::ofstream(path, std::ios::binary) << c.content;
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(order--));
        damaged.push_back(path);
    }
    // Age 0 makes it the newest, so the walk has to get past every damaged file to reach it.
    Put(NameAt("system", March5()), Record("a", 11, 9));  // the newest, after all damaged ones
    // Each damaged file is removed and logged, and the walk still returns the one valid run.
    EXPECT_EQ(Replay(*module), (std::vector<std::string>{"a:11/9"}));
    EXPECT_TRUE(Names().empty());
    for (size_t i = 0; i < damaged.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(log.Contains(warning, "Corrupted file removed " + damaged[i].string() + " due to exception: "));
    }
}

// Several collectors of one plug-in on one event, told apart by their configurations; the last two
// entries are the same, told apart by their places only.
json SamePlugin(std::vector<std::string> whos) {
    // Every entry names plug-in "p" on the same event; only the "who" in its configuration
    // differs, and equal "who" values give identical entries.
    json entries = json::array();
    for (const auto& who : whos) {
        json entry = Entry("p", {{{"dwControl", 230}, {"dwEventType", 20}}});
        entry["configuration"] = {{"who", who}};
        entries.push_back(entry);
    }
    return {{"collectors", entries}};
}

TEST_F(PostponedStoreTest, RunsPostponedByTheGateComeBackToTheCollectorsThatTookThem) {
    // An empty status configuration for the checker; the gate is then driven only by its cpu flag.
    std::ofstream(scratch() / kSystemStatusConfigFileName) << "{}";
    auto checker = std::make_shared<BusyChecker>(scratch() / kSystemStatusConfigFileName);
    checker->cpu = true;
    auto module = Make(SamePlugin({"A", "B", "C"}), checker);
    module->Process(Event(230, 20));
    // Each of the three postponed runs reports a callback, though no plug-in ran.
    ASSERT_TRUE(journal.WaitCallbacks(3));
    EXPECT_TRUE(Runs().empty());
    checker->cpu = false;
    // Event 216 replays once the gate is open; the callbacks reach six.
    module->Process(Event(216, 0));
    ASSERT_TRUE(journal.WaitCallbacks(6));
    // Each run comes back to the configuration that took it, shown by its "who" beside the
    // plug-in's name.
    EXPECT_EQ(Runs(), (std::vector<std::string>{"p/A:230", "p/B:230", "p/C:230"}));
    EXPECT_TRUE(Names().empty());
}

TEST_F(PostponedStoreTest, RunsKeptAtAStopComeBackToTheirCollectorsEvenAfterTheirEntriesMoved) {
    TelemetryEvent daily;
    daily.Type = {230, 20, 0, 0};
    daily.SysEvent = Event(230, 20);
    const auto item = std::make_shared<TelemetryEvent>(daily);
    std::vector<Collector*> kept;
    {
        auto module = Make(SamePlugin({"A", "B", "B"}));
        const auto& c = module->Collectors();
        // The runs are saved in reverse collector order; the count returned is the number written.
        ASSERT_EQ(module->SavePostponedRuns({{c[2], item}, {c[1], item}, {c[0], item}}, "stop"), 3u);
        // The first name in sorted order is the first one saved, c[2]'s, so place and plugin_place
        // read 2.
        const json record = Utils::LoadJsonFile(PostponedFolder() / Names()[0]);
        EXPECT_EQ(record["collector"], "p");
        // Each entry of the plug-in by its digest's start: a record does not grow by a digest an entry.
        const auto start = [](const std::string& digest) { return digest.substr(0, 16); };
        // place is the index among all collectors and plugin_place the index among the entries of
        // "p" (the same here); the entry's own digest is kept whole, the others by their first 16
        // characters.
        EXPECT_EQ(record["collector_entry"],
                  (json{{"place", 2},
                        {"digest", c[2]->entryDigest},
                        {"plugin_place", 2},
                        {"plugin_digests", {start(c[0]->entryDigest), start(c[1]->entryDigest),
                                            start(c[2]->entryDigest)}}}));
        // A whole digest has 64 characters, so only the list of the plug-in's digests is
        // shortened.
        EXPECT_EQ(record["collector_entry"]["digest"].get<std::string>().size(), 64u);
        // The two "B" entries have one digest, so only their rank among entries of that digest
        // tells their runs apart.
        EXPECT_EQ(c[1]->entryDigest, c[2]->entryDigest);
        EXPECT_NE(c[0]->entryDigest, c[1]->entryDigest);
        TelemetryModule::RunList runs;
        module->DeserializedAllPostponedCollectors(TelemetryEvent{}, runs);
        ASSERT_EQ(runs.size(), 3u);
        for (const auto& [collector, run] : runs) {
            kept.push_back(collector.get());
            // Each run is saved again under "cpu" before its old record is finished, so the block
            // ends with three cpu records for the module made below.
            module->SavePostponed(collector, *run, "cpu");
            module->FinishReplay(*run);
        }
        // The walk returns the runs to their own collectors, in the order they were saved.
        EXPECT_EQ(kept, (std::vector<Collector*>{c[2].get(), c[1].get(), c[0].get()}));
    }
    // A new entry of the plug-in comes first: entries of the same configurations, each one place
    // further, still take their runs (the same entries twice are one configuration).
    auto module = Make(SamePlugin({"new", "A", "B", "B"}));
    TelemetryModule::RunList runs;
    module->DeserializedAllPostponedCollectors(TelemetryEvent{}, runs);
    std::vector<std::string> whos;
    for (const auto& [collector, run] : runs) whos.push_back(collector->configuration.value("who", ""));
    // The kept order was c[2], c[1], c[0], so in the new layout the takers read B, B, A; the "new"
    // entry takes none.
    EXPECT_EQ(whos, (std::vector<std::string>{"B", "B", "A"}));
}

// Runs kept of the collectors of one plug-in, then the configuration changed before they replay:
// each run goes to the entry that took it, wherever it is now and whatever the defaults, or is the
// run of a collector gone; never another entry's.
TEST_F(PostponedStoreTest, AKeptRunKeepsToItsEntryThroughChangesOfTheConfiguration) {
    const json daily = {{{"dwControl", 230}, {"dwEventType", 20}}};
    // Builds an entry of a given plug-in on 230/20 with a "who" configuration.
    const auto entry = [&](const std::string& who, const char* plugin = "p") {
        json made = Entry(plugin, daily);
        made["configuration"] = {{"who", who}};
        return made;
    };
    // The variants change B's configuration, or its events to any type of 230, which still takes a
    // 230/20 run.
    const json a = entry("A"), b = entry("B");
    json b_edited = b;
    b_edited["configuration"]["note"] = "edited";
    json b_events = b;
    b_events["events"] = {{{"dwControl", 230}, {"dwEventType", -1}}};
    struct Case {
        const char* what;
        json before;
        json after;
        // For each run, of the collector at that index of `before`: the index in `after` of the
        // collector that takes it, -1 for none.
        std::vector<int> takers;
    } cases[] = {
        {"unchanged", {{"collectors", {a, b}}}, {{"collectors", {a, b}}}, {0, 1}},
        {"a default added",
         {{"collectors", {a, b}}},
         {{"configuration_default", {{"unread", 1}}}, {"collectors", {a, b}}},
         {0, 1}},
        {"a default changed",
         {{"configuration_default", {{"unread", 1}}}, {"collectors", {a, b}}},
         {{"configuration_default", {{"unread", 2}}}, {"collectors", {a, b}}},
         {0, 1}},
        {"B edited in place", {{"collectors", {a, b}}}, {{"collectors", {a, b_edited}}}, {0, 1}},
        {"B's events edited in place", {{"collectors", {a, b}}}, {{"collectors", {a, b_events}}}, {0, 1}},
        {"both edited in place",
         {{"collectors", {a, b}}},
         {{"collectors", {entry("A2"), entry("B2")}}},
         {0, 1}},
        {"an entry of the plug-in inserted ahead",
         {{"collectors", {a, b}}},
         {{"collectors", {entry("N"), a, b}}},
         {1, 2}},
        {"an entry of another plug-in inserted ahead, B edited",
         {{"collectors", {a, b}}},
         {{"collectors", {entry("N", "other"), a, b_edited}}},
         {1, 2}},
        {"swapped", {{"collectors", {a, b}}}, {{"collectors", {b, a}}}, {1, 0}},
        {"A removed", {{"collectors", {a, b}}}, {{"collectors", {b}}}, {-1, 0}},
        {"B removed", {{"collectors", {a, b}}}, {{"collectors", {a}}}, {0, -1}},
        // Two changes at once that cannot be told apart from others: B's run is not guessed.
        {"A removed and B edited", {{"collectors", {a, b}}}, {{"collectors", {b_edited}}}, {-1, -1}},
        {"the one entry edited", {{"collectors", {a}}}, {{"collectors", {entry("A2")}}}, {0}},
        // Identical entries are told apart by their rank among the entries of their digest.
        {"identical entries, one inserted ahead",
         {{"collectors", {a, b, b}}},
         {{"collectors", {entry("N"), a, b, b}}},
         {1, 2, 3}},
        {"identical entries, one removed", {{"collectors", {a, b, b}}}, {{"collectors", {a, b}}}, {0, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty folder, so only this case's records are walked.
        fs::remove_all(PostponedFolder());
        {
            // This module is destroyed at the end of the block, before the changed configuration's
            // module is made.
            auto module = Make(c.before);
            const auto& collectors = module->Collectors();
            ASSERT_EQ(collectors.size(), c.takers.size());
            for (size_t i = 0; i < collectors.size(); ++i) {
                TelemetryEvent item;
                item.Type = {230, 20, 0, 0};
                item.SysEvent = Event(230, 20);
                // The payload holds the run's index in `before`, so the taker can be mapped back
                // at replay.
                item.Payload = std::to_string(i);
                ASSERT_TRUE(module->SavePostponed(collectors[i], item, "stop"));
            }
        }
        auto module = Make(c.after);
        const auto& collectors = module->Collectors();
        // Runs left with no taker keep -1.
        std::vector<int> takers(c.takers.size(), -1);
        TelemetryModule::RunList runs;
        module->DeserializedAllPostponedCollectors(TelemetryEvent{}, runs);
        for (const auto& [collector, run] : runs) {
            const auto at = std::find(collectors.begin(), collectors.end(), collector);
            // The run's payload picks the slot, and the slot gets the taker's index in `after`;
            // at() throws on an index out of range.
            takers.at(std::stoul(run->Payload)) = static_cast<int>(at - collectors.begin());
            module->FinishReplay(*run);
        }
        EXPECT_EQ(takers, c.takers);
        // Taken and dropped records alike are gone after the walk.
        EXPECT_TRUE(Names().empty());
        const size_t gone = std::count(c.takers.begin(), c.takers.end(), -1);
        // Each run without a taker gives one "old collector" line.
        EXPECT_EQ(log.Count(info, "Removing postponed file generated by old collector."),
                  static_cast<int>(gone));
        // Cleared, so each case counts only its own lines.
        log.Clear();
    }
}

TEST_F(PostponedStoreTest, ACollectorEntryReadInPartsFindsWhatItCan) {
    // The default configuration is present, so the digests are made with defaults in play.
    const json configuration = {{"configuration_default", {{"unread", 1}}},
                                {"collectors", SamePlugin({"A", "B"})["collectors"]}};
    auto module = Make(configuration);
    const auto& c = module->Collectors();
    const std::string digest = c[1]->entryDigest;
    // Whole digests, so the cases can write the list in both forms.
    const json plugin = c[1]->pluginDigests;  // whole digests, as earlier builds wrote them
    json starts = json::array();
    // The first 16 characters of each digest, as this build writes them.
    for (const auto& whole : c[1]->pluginDigests) starts.push_back(whole.substr(0, 16));
    // A 64-character digest that belongs to no entry.
    const std::string other(64, 'f');
    struct Case {
        const char* what;
        std::optional<json> entry;
        // Where the entry cannot be read at all, the run goes to the first collector of its name,
        // index 0.
        int taker;            // the collector that takes the run; -1: none, the collector is gone
        const char* matched;  // how the warning says it was matched; none when not warned
    } cases[] = {
        {"missing: written before the entry was kept", std::nullopt, 0, nullptr},
        {"not an object", json("B"), 0, "the collector's name"},
        {"an array", json::array({1, digest}), 0, "the collector's name"},
        {"place not a number", json{{"place", "1"}, {"digest", digest}}, 1, "its digest"},
        {"place a fraction", json{{"place", 1.5}, {"digest", digest}}, 1, "its digest"},
        {"place negative", json{{"place", -1}, {"digest", digest}}, 1, "its digest"},
        {"place huge", json{{"place", uint64_t{1} << 40}, {"digest", digest}}, 1, "its digest"},
        {"no digest", json{{"place", 1}}, 1, "its place"},
        {"digest not a text", json{{"place", 1}, {"digest", 7}}, 1, "its place"},
        {"digest huge", json{{"place", 1}, {"digest", std::string(1'000'000, 'a')}}, 1, "its place"},
        {"plugin place out of the digests",
         json{{"place", 1}, {"digest", digest}, {"plugin_place", 2}, {"plugin_digests", plugin}}, 1,
         "its digest"},
        {"plugin digests not texts",
         json{{"place", 1}, {"digest", digest}, {"plugin_place", 1}, {"plugin_digests", {1, 2}}}, 1,
         "its digest"},
        {"plugin digests missing", json{{"place", 1}, {"digest", digest}, {"plugin_place", 1}}, 1,
         "its digest"},
        {"plugin digests cut elsewhere",
         json{{"place", 1}, {"digest", digest}, {"plugin_place", 1}, {"plugin_digests", {"ab", "cd"}}}, 1,
         "its digest"},
        // Written by earlier builds, of the entry merged with the defaults: by its place.
        {"digest of no entry, written before", json{{"place", 1}, {"digest", other}}, 1, nullptr},
        {"place of no entry, digest of B", json{{"place", 9}, {"digest", digest}}, 1, nullptr},
        {"digest and place of no entry", json{{"place", 9}, {"digest", other}}, -1, nullptr},
        {"readable", json{{"place", 1}, {"digest", digest}, {"plugin_place", 1}, {"plugin_digests", starts}},
         1, nullptr},
        {"readable, whole digests of earlier builds",
         json{{"place", 1}, {"digest", digest}, {"plugin_place", 1}, {"plugin_digests", plugin}}, 1, nullptr},
        // Edited in place: the entry at the place, of as many entries as then, none of them.
        {"edited in place",
         json{{"place", 1},
              {"digest", other},
              {"plugin_place", 1},
              {"plugin_digests", {other.substr(0, 16), other.substr(0, 16)}}},
         1, nullptr},
        // The entry at its place is one of the entries of then: it moved there, the run's entry is gone.
        {"place of another entry of then",
         json{{"place", 0},
              {"digest", other},
              {"plugin_place", 0},
              {"plugin_digests", {other.substr(0, 16), c[0]->entryDigest.substr(0, 16)}}},
         -1, nullptr},
        {"place of another entry of then, whole digests",
         json{{"place", 0},
              {"digest", other},
              {"plugin_place", 0},
              {"plugin_digests", {other, c[0]->entryDigest}}},
         -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.Clear();
        json record = Record("p", 230, 20);
        // Without an entry the record has no "collector_entry" field at all.
        if (c.entry) record["collector_entry"] = *c.entry;
        // Every case reuses one name, since the previous case's file is gone by then.
        const auto path = Put(NameAt("sched-20", March5()), record);
        TelemetryModule::RunList runs;
        module->DeserializedAllPostponedCollectors(TelemetryEvent{}, runs);
        if (c.taker < 0) {
            EXPECT_TRUE(runs.empty());
            EXPECT_TRUE(
                log.Contains(info, "Removing postponed file generated by old collector." + path.string()));
        } else {
            ASSERT_EQ(runs.size(), 1u);
            // The taker is checked by identity against the module's own collector list.
            EXPECT_EQ(runs[0].first, module->Collectors()[c.taker]);
            // Finishing the run removes the record, as the check below expects.
            module->FinishReplay(*runs[0].second);
        }
        EXPECT_FALSE(fs::exists(path));
        const std::string warned =
            "TelemetryModule postponed file " + path.string() +
            " names its collector entry in an unreadable \"collector_entry\"; matched by ";
        // The warning is logged only where "collector_entry" cannot be read, and it names the
        // means of matching.
        EXPECT_EQ(log.Contains(warning, warned), c.matched != nullptr);
        if (c.matched) {
            EXPECT_TRUE(log.Contains(warning, warned + c.matched));
        }
    }
}

TEST_F(PostponedStoreTest, TaskIsCancelledByAnEmptyPassAndMadeAgainByTheNextSave) {
    platform::ScopedFakeClock clock(March5());
    // Written before the module exists, so the module finds it on initialization and makes the
    // task then.
    Put(NameAt("system", March5()), Record("a", 11, 4));
    auto module = Spreading(false);
    EXPECT_TRUE(log.Contains(debug, "SendPostponed Task created on initialization."));
    EXPECT_TRUE(module->HasSendPostponedTask());

    // One interval later the task's 216 replays the leftover run.
    clock.Advance(300 * platform::kTicksPerSecond);
    // The task runs apart from the test thread, so the test waits for the callback.
    ASSERT_TRUE(journal.WaitCallbacks(1));
    EXPECT_EQ(Runs(), (std::vector<std::string>{"a:11"}));
    EXPECT_TRUE(Names().empty());

    // The next pass finds nothing: the task goes.
    clock.Advance(300 * platform::kTicksPerSecond);
    // Waited for, because the cancelling pass runs on the task's own schedule.
    ASSERT_TRUE(log.WaitFor(debug, "SendPostponed Task canceled."));
    EXPECT_TRUE(log.Contains(info, "TelemetryModule SendPostponed nothing to send, exiting..."));
    EXPECT_FALSE(module->HasSendPostponedTask());
    EXPECT_FALSE(module->IsAnyPostponedCollectors());  // empty folder

    TelemetryEvent item;
    item.Type = {11, 1, 0, 0};
    // The first save after the cancel makes the task again; the count does not include the "on
    // initialization" line, whose text differs.
    module->SavePostponed(module->Collectors()[0], item, "cpu");
    EXPECT_EQ(log.Count(debug, "SendPostponed Task created."), 1);
    EXPECT_TRUE(module->IsAnyPostponedCollectors());

    // A vanished folder: nothing to send, but the task stays.
    fs::remove_all(PostponedFolder());
    EXPECT_FALSE(module->IsAnyPostponedCollectors());
    EXPECT_TRUE(Replay(*module).empty());
    // A walk called directly does not cancel the task; only the task's own empty pass did so
    // above.
    EXPECT_TRUE(module->HasSendPostponedTask());
}

// The runs a stop keeps, one batch file for all.
class StopBatchTest : public PostponedStoreTest {
  protected:
    // One collector, "a", on every type of event 13, so each run's type shows up in the journal.
    std::unique_ptr<TelemetryModule> Module() {
        return Make({{"collectors", {Entry("a", {{{"dwControl", 13}, {"dwEventType", -1}}})}}});
    }
    // Each type becomes one run of the module's only 13 collector.
    TelemetryModule::RunList RunsOf(TelemetryModule& module, std::vector<uint32_t> types) {
        TelemetryModule::RunList runs;
        for (const uint32_t type : types) {
            auto item = std::make_shared<TelemetryEvent>();
            item->Type = {13, type, 0, 0};
            item->SysEvent = Event(13, type);
            runs.emplace_back(module.CollectorsForCode(13)[0], item);
        }
        return runs;
    }
    // Types from..from+count-1: as many runs as a batch holds at least.
    static std::vector<uint32_t> Types(uint32_t from, size_t count = kRunsInABatchAtLeast) {
        std::vector<uint32_t> types(count);
        for (size_t i = 0; i < count; ++i) types[i] = from + static_cast<uint32_t>(i);
        return types;
    }
    // Replays what is kept and returns the types run since the last call.
    std::vector<uint32_t> Replayed(TelemetryModule& module) {
        // Event 215 replays the kept runs.
        module.Process(Event(215, 0));
        Drain(module);
        std::lock_guard guard(journal.lock);
        // Exchanged under the journal's lock, since the worker writes to it; the list is emptied,
        // so the next call sees only its own runs.
        return std::exchange(journal.types, {});
    }
};

TEST_F(StopBatchTest, AStopsKeepIsOneFileReplayedInItsOrderOnceThoughAnUnpackWasCut) {
    // A few runs are records of their own.
    {
        auto module = Module();
        // One run fewer than a batch needs: each run is written as a record file of its own.
        ASSERT_EQ(module->SavePostponedRuns(RunsOf(*module, Types(0, kRunsInABatchAtLeast - 1)), "stop", nullptr,
                                            nullptr, KeptRunStore::Kept::Batch),
                  kRunsInABatchAtLeast - 1);
        EXPECT_EQ(Names().size(), kRunsInABatchAtLeast - 1);
        EXPECT_EQ(Replayed(*module), Types(0, kRunsInABatchAtLeast - 1));
    }
    auto module = Module();
    std::vector<fs::path> paths;
    const size_t n = kRunsInABatchAtLeast;
    // A full batch goes into one file, and paths receives the names its runs will take when it is
    // unpacked.
    ASSERT_EQ(module->SavePostponedRuns(RunsOf(*module, Types(0)), "stop", &paths, nullptr, KeptRunStore::Kept::Batch),
              n);
    ASSERT_EQ(Names().size(), 1u);
    const fs::path batch = PostponedFolder() / Names()[0];
    EXPECT_TRUE(IsRunBatchFile(batch)) << batch;
    // The batch's runs are counted one by one, all as "stop".
    EXPECT_EQ(TelemetryModule::PostponedRuns(), (std::vector<std::pair<std::string, std::string>>(n, {"a", "stop"})));

    // A kill cut the last start's unpack after two records, and another record holds a third's name
    // (a clock set back): those two are not made twice, the third is set aside.
    const json runs = Utils::LoadJsonFile(batch)["runs"];
    ASSERT_EQ(runs.size(), n);
    // The batch holds each run under the name returned through paths.
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i]["name"], paths[i].filename().string());
    // The first two records already exist under their own names, as an interrupted unpack would
    // have left them.
    for (size_t i = 0; i < 2; ++i) std::ofstream(PostponedFolder() / paths[i].filename()) << runs[i]["record"].dump();
    json other = Record("a", 13, 99);
    other["reason"] = "queue";
    // A different record, of type 99 and reason "queue", sits under the third run's name.
    std::ofstream(PostponedFolder() / paths[2].filename()) << other.dump();

    // The expected types for n runs: 0, 1, 99, 3 up to n-1, then 2. The first two are not
    // duplicated, the 99 record is replayed in the third run's place, and run 2 is set aside and
    // replayed last.
    std::vector<uint32_t> order = Types(0);
    order[2] = 99;
    order.push_back(2);
    EXPECT_EQ(Replayed(*module), order);
    EXPECT_TRUE(Names().empty());
    EXPECT_TRUE(log.Contains(info, "TelemetryModule unpacked " + std::to_string(n) + " runs kept at a stop from " +
                                       batch.string()));
    // The batch was unpacked and removed, so a second replay finds nothing.
    EXPECT_TRUE(Replayed(*module).empty());
}

TEST_F(StopBatchTest, ABatchThatCannotBeUnpackedStaysWholeAndNoneOfItsRunsIsTakenMeanwhile) {
    auto module = Module();
    ASSERT_EQ(module->SavePostponedRuns(RunsOf(*module, Types(100)), "stop", nullptr, nullptr,
                                        KeptRunStore::Kept::Batch),
              kRunsInABatchAtLeast);
    const auto batch = Names();
    {
        // With the disk full the batch cannot be unpacked, so no run is taken from it.
        platform::ScopedFullDisk full(PostponedFolder());
        EXPECT_TRUE(Replayed(*module).empty());
        EXPECT_TRUE(log.Contains(warning, "The batch of kept runs \"" + (PostponedFolder() / batch[0]).string() +
                                              "\" could not be unpacked"));
        // The batch file stays as it was.
        EXPECT_EQ(Names(), batch);
    }
    // Once there is room, every run replays in the batch's order.
    EXPECT_EQ(Replayed(*module), Types(100));
    EXPECT_TRUE(Names().empty());
}

TEST_F(StopBatchTest, DamagedBatchesAreRemovedAndNamedTheirDamagedRunsPassedOver) {
    auto module = Module();
    const std::string stamp = "2026-01-01-00-00-00-0000000";
    json good = Record("a", 13, 9);
    good["reason"] = "stop";
    // A one-run batch, whose half makes the "cut" case.
    const std::string valid = json{{"version", "1"}, {"runs", {{{"name", "queued_system_" + stamp + "_1.ppnd"},
                                                                {"record", good}}}}}
                                  .dump();
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"cut", valid.substr(0, valid.size() / 2)},
        {"not JSON", "\x01\x02 not json at all"},
        {"wrong shape", "[1,2,3]"},
        {"runs not a list", json{{"version", "1"}, {"runs", 5}}.dump()},
        {"another version", json{{"version", 2}, {"runs", json::array()}}.dump()},
        {"huge", ""},
    };
    fs::create_directories(PostponedFolder());
    std::vector<fs::path> damaged;
    int n = 0;
    for (const auto& c : cases) {
        // Each damaged batch gets a suffix of its own, 1 to 7, so all seven sit in the folder
        // together.
        damaged.push_back(PostponedFolder() / ("queued_batch_" + stamp + "_" + std::to_string(++n) + ".ppnb"));
        std::ofstream(damaged.back(), std::ios::binary) << c.content;
    }
    fs::resize_file(damaged.back(), kRunBatchMostBytes + 1);  // sparse: refused by its size, never read
    // Runs damaged one by one in a batch whose last run is whole.
    json bad_types = good;
    bad_types["collector"] = 5;
    // In order, the runs are: a name that leaves the folder, a record that is a number, a run that
    // is not an object, a name with the "postponed_" prefix, a stamp that cannot be read, a
    // collector of the wrong type, and a whole run.
    const json runs = {{{"name", "../queued_system_" + stamp + "_2.ppnd"}, {"record", good}},
                       {{"name", "queued_system_" + stamp + "_3.ppnd"}, {"record", 5}},
                       7,
                       {{"name", "postponed_system_" + stamp + "_4.ppnd"}, {"record", good}},
                       {{"name", "queued_system_not-a-stamp_5.ppnd"}, {"record", good}},
                       {{"name", "queued_system_" + stamp + "_6.ppnd"}, {"record", bad_types}},
                       {{"name", "queued_system_" + stamp + "_7.ppnd"}, {"record", good}}};
    // The mixed batch holds seven runs, the last of them whole.
    const fs::path mixed = PostponedFolder() / ("queued_batch_" + stamp + "_7_1.ppnb");
    std::ofstream(mixed) << json{{"version", "1"}, {"runs", runs}}.dump();

    // Type 9 appears once: from the last run of the mixed batch. The "cut" batch also held a run
    // of type 9, but that batch was removed whole.
    EXPECT_EQ(Replayed(*module), (std::vector<uint32_t>{9}));
    EXPECT_TRUE(Names().empty());
    for (size_t i = 0; i < damaged.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(log.Contains(warning, "Corrupted file removed " + damaged[i].string() + " due to exception: "));
    }
    // Runs are counted from 1 in the warnings; places 1 to 6 are the damaged ones.
    for (int place = 1; place <= 6; ++place) {
        EXPECT_TRUE(log.Contains(warning, "Corrupted run " + std::to_string(place) +
                                              " passed over in the batch of kept runs " + mixed.string()))
            << place;
    }
}

}  // namespace
}  // namespace zelko::plenar::agent::test
