// Which collector entry a kept run's record names, read back against the collectors listed now.

#include "telemetry/kept_run_identity.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logging.h"
#include "telemetry/collector.h"
#include "telemetry/kept_run_store.h"

namespace zelko::plenar::agent {

namespace fs = std::filesystem;
using nlohmann::json;
using CollectorPtr = std::shared_ptr<Collector>;

namespace {

// The entry of "collectors" a record names, as far as it can be read: its place, the digest of its
// own settings and, in records of this build, its place among the entries of its plug-in and their
// digests then.
struct EntryIdentity {
    std::optional<int64_t> place;
    std::optional<std::string> digest;
    std::optional<int64_t> pluginPlace;
    std::vector<std::string> pluginDigests;
    bool damaged = false;
};

// A place in the configuration's array, or none.
std::optional<int64_t> ReadPlace(const json& value, const char* key) {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_number_integer()) return std::nullopt;
    const bool inRange = found->is_number_unsigned()
                             ? found->get<uint64_t>() <= INT32_MAX
                             : found->get<int64_t>() >= 0 && found->get<int64_t>() <= INT32_MAX;
    return inRange ? std::optional<int64_t>(found->get<int64_t>()) : std::nullopt;
}

// A digest is 64 digits long.
bool IsDigest(const json& value) {
    return value.is_string() && value.get_ref<const std::string&>().size() == 64;
}

// An entry of the plug-in in a record: its digest's start (earlier builds: the whole digest).
bool IsPluginDigest(const json& value) {
    return IsDigest(value) ||
           (value.is_string() && value.get_ref<const std::string&>().size() == kShortDigest);
}

// Whether a record's entry of the plug-in, a digest's start or whole, is this digest.
bool IsNamedBy(const std::string& digest, const std::string& named) { return digest.starts_with(named); }

// The record's "collector_entry"; none for a record written before it was kept. What cannot be read
// of it is left out, with a warning naming the file: a readable digest still finds its entry.
std::optional<EntryIdentity> ReadEntryIdentity(const fs::path& path, const json& record) {
    const auto found = record.find(kKeptRunEntryKey);
    if (found == record.end()) return std::nullopt;
    const json& value = *found;
    EntryIdentity identity;
    if (value.is_object()) {
        identity.place = ReadPlace(value, "place");
        if (const auto digest = value.find("digest"); digest != value.end() && IsDigest(*digest)) {
            identity.digest = digest->get<std::string>();
        }
        const auto digests = value.find("plugin_digests");
        if (value.contains("plugin_place") || digests != value.end()) {
            const auto place = ReadPlace(value, "plugin_place");
            const bool readable = place && digests != value.end() && digests->is_array() &&
                                  *place < static_cast<int64_t>(digests->size()) &&
                                  std::all_of(digests->begin(), digests->end(), IsPluginDigest);
            if (readable) {
                identity.pluginPlace = place;
                identity.pluginDigests = digests->get<std::vector<std::string>>();
            }
            identity.damaged = !readable;
        }
    }
    identity.damaged = identity.damaged || !identity.place || !identity.digest;
    if (identity.damaged) {
        LOG_WARNING << "TelemetryModule postponed file " << path.string()
                    << " names its collector entry in an "
                    << "unreadable \"" << kKeptRunEntryKey << "\"; matched by "
                    << (identity.digest  ? "its digest"
                        : identity.place ? "its place"
                                         : "the collector's name");
    }
    if (!identity.place && !identity.digest) return std::nullopt;
    return identity;
}

// How many entries before `place` of the list have the digest at `place`: which one of identical
// entries it is.
size_t Occurrence(const std::vector<std::string>& digests, int64_t place) {
    return static_cast<size_t>(std::count(digests.begin(), digests.begin() + place, digests[place]));
}

// The collector whose entry took the run. Its own settings' digest finds it wherever it is now, among
// identical entries the one of the same rank (or place); else the entry at the run's place, edited in
// place: of its plug-in, among as many entries of it as then, and none of the entries of then moved
// there. Without any of that, the entry is gone: the run is never given to another entry. A record
// written before entries were kept goes by the collector's name.
CollectorPtr TakingCollector(const std::vector<CollectorPtr>& listed, const std::string& name,
                             const std::optional<EntryIdentity>& identity) {
    std::vector<CollectorPtr> named;
    for (const auto& collector : listed) {
        // A collector listed both by its key and by its code is still one collector.
        if (collector->name == name && std::find(named.begin(), named.end(), collector) == named.end()) {
            named.push_back(collector);
        }
    }
    if (named.empty()) return nullptr;
    if (!identity) return named.front();
    const bool ranked = identity->pluginPlace.has_value();
    if (identity->digest) {
        CollectorPtr same;
        for (const auto& collector : named) {
            if (collector->entryDigest != *identity->digest) continue;
            const bool samePlace = ranked
                                       ? collector->pluginPlace >= 0 &&
                                             Occurrence(collector->pluginDigests, collector->pluginPlace) ==
                                                 Occurrence(identity->pluginDigests, *identity->pluginPlace)
                                       : identity->place == collector->entryPlace;
            if (samePlace) return collector;
            if (!same) same = collector;
        }
        if (same) return same;
        // An entry of that digest that this event does not select still holds the identity.
        for (const auto& digest : named.front()->pluginDigests) {
            if (digest == *identity->digest) return nullptr;
        }
    }
    for (const auto& collector : named) {
        if (!ranked) {
            if (identity->place == collector->entryPlace) return collector;
            continue;
        }
        const auto& then = identity->pluginDigests;
        if (collector->pluginPlace == *identity->pluginPlace &&
            collector->pluginDigests.size() == then.size() &&
            std::none_of(then.begin(), then.end(), [&](const std::string& entry) {
                return IsNamedBy(collector->entryDigest, entry);
            })) {
            return collector;
        }
    }
    return nullptr;
}

}  // namespace

CollectorPtr CollectorOfRecord(const std::vector<CollectorPtr>& listed, const std::string& name,
                               const fs::path& path, const json& record) {
    return TakingCollector(listed, name, ReadEntryIdentity(path, record));
}

}  // namespace zelko::plenar::agent
