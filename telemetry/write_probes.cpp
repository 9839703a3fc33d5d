/*
 * Keeps one process-wide map of wanted probes, keyed by folder and tag, each holding the callback
 * that says its failure ended. WantWriteProbe adds or replaces entries under the lock and raises
 * `any`. ProbeWrites takes the whole map out, probes each distinct folder once, puts back the ones
 * still failing, and then runs the endings of the folders that took a write.
 */
#include "telemetry/write_probes.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/file_replace.h"

namespace zelko::plenar::agent {

namespace {

struct Probes {
    std::mutex lock;
    std::map<std::pair<std::filesystem::path, std::string>, std::function<void()>> wanted;
    // Set and cleared only under `lock` together with changes to `wanted`, so the lock-free reads
    // in WriteProbesWanted and ProbeWrites can skip the lock when nothing waits.
    std::atomic<bool> any{false};
};

// Leaked: a probe may be wanted by a save during the process's exit.
Probes& All() {
    static auto* probes = new Probes;
    return *probes;
}

}  // namespace

void WantWriteProbe(const std::filesystem::path& folder, const std::string& tag,
                    std::function<void()> ended) {
    Probes& probes = All();
    std::lock_guard lock(probes.lock);
    probes.wanted[{folder, tag}] = std::move(ended);
    probes.any = true;
}

bool WriteProbesWanted() { return All().any.load(); }

bool ProbeWrites() {
    Probes& probes = All();
    if (!probes.any) return false;
    std::map<std::pair<std::filesystem::path, std::string>, std::function<void()>> wanted;
    {
        std::lock_guard lock(probes.lock);
        wanted.swap(probes.wanted);
        probes.any = false;
    }
    std::map<std::filesystem::path, bool> writable;
    std::vector<std::function<void()>> ended;
    for (auto& [key, end] : wanted) {
        // Each folder is probed once per pass: with tags a and b on one folder, a's entry makes
        // the write and b's reuses the result.
        auto [at, fresh] = writable.try_emplace(key.first, false);
        if (fresh) at->second = platform::CanWriteInto(key.first);
        if (at->second) ended.push_back(std::move(end));
    }
    {
        std::lock_guard lock(probes.lock);
        for (auto& [key, end] : wanted) {
            // Still failing: wanted again, unless a save wanted it meanwhile with a newer ending.
            if (end && !writable[key.first]) probes.wanted.try_emplace(key, std::move(end));
        }
        probes.any = !probes.wanted.empty();
    }
    // Endings run after the lock is released, so an ending may call WantWriteProbe without
    // deadlocking.
    for (const auto& end : ended) end();
    return WriteProbesWanted();
}

}  // namespace zelko::plenar::agent
