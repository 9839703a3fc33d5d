// The runs the room let go of, said by cause with each collector's count.

#include "telemetry/run_drops.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logging.h"
#include "telemetry/run_queue.h"

namespace zelko::plenar::agent {

// Adds to the count under the lock, so runs of one collector and cause gather into one total until
// they are said. It returns true only for the first count after the last saying, since SayLocked
// clears `planned`; later counts return false and join that same saying. A null hold is counted
// but nothing is kept for it.
bool RunDrops::Count(const std::string& collector, const std::string& cause, size_t count,
                     std::shared_ptr<EventHold> hold) {
    std::lock_guard guard(lock);
    counts[{collector, cause}] += count;
    if (hold) holds.push_back(std::move(hold));
    if (planned) return false;
    planned = true;
    return true;
}

void RunDrops::Say() {
    // Their runs settle once the drops are said, after the lock.
    std::vector<std::shared_ptr<EventHold>> said;
    {
        // The holds are swapped out under the lock that guards the lines, and they are settled
        // only once it is released.
        std::lock_guard lock(this->lock);
        said.swap(holds);
        SayLocked();
    }
    for (const auto& hold : said) hold->Settle();
}

void RunDrops::SayLocked() {
    // Cleared first, so a Count that comes after this saying returns true and plans the next one.
    planned = false;
    const std::string bound = "the queue holds its bound of " + std::to_string(kQueuedRunsBound) +
                              " runs or " + std::to_string(kQueuedBytesBound) + " bytes in memory";
    // A line per cause, however many collectors it dropped runs of.
    std::map<std::string, std::vector<std::pair<std::string, size_t>>> byCause;
    // For example, counts of ("a","queue")=2 and ("b","queue")=3 become byCause["queue"] =
    // [(a,2),(b,3)]. That gives a single line: total 5, whose "a (2), b (3)".
    for (const auto& [who, count] : counts) byCause[who.second].emplace_back(who.first, count);
    for (const auto& [cause, runs] : byCause) {
        std::string why;
        if (cause == "resend") {
            why = "their data could be neither sent nor kept for resend, and " + bound;
        } else if (cause == "queue") {
            why = "they came past the queue's bound and could not be written to wait on disk";
        } else if (cause == "stop") {
            why = "the stop could not write them to keep them for the next start";
        } else {
            why = "their postponed records (" + cause + ") could not be written, and " + bound;
        }
        size_t total = 0;
        std::string whose;
        for (const auto& [name, count] : runs) {
            total += count;
            whose += (whose.empty() ? "" : ", ") + name + " (" + std::to_string(count) + ")";
        }
        // With one collector the total already gives its count, so only its name is written:
        // "dropped 4 runs of collector a".
        if (runs.size() == 1) whose = runs.front().first;
        LOG_WARNING << "TelemetryModule dropped " << total << " runs of "
                    << (runs.size() == 1 ? "collector " : "collectors ") << whose << ": " << why;
    }
    // Cleared so that the next saying reports only runs counted after this one.
    counts.clear();
}

}  // namespace zelko::plenar::agent
