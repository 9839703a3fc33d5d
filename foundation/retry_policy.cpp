#include "foundation/retry_policy.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "foundation/logging.h"
#include "foundation/settings.h"
#include "foundation/utils_time.h"
#include "platform/clock.h"
#include "platform/file_replace.h"
#include "platform/last_error.h"

namespace zelko::plenar::agent {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kDefaultMaxDelay =
    R"({"base_value": {"count": 4, "units": "hr"}, "interval": {"count": 10, "units": "min"},
        "interval_type": "StartingWithBase"})";
constexpr const char* kDefaultDiffOrBase =
    R"({"base_value": {"count": 3, "units": "sec"}, "interval": {"count": 100, "units": "milli"},
        "interval_type": "StartingWithBase"})";
constexpr const char* kDefaultEndTime =
    R"({"base_value": {"count": 10, "units": "min"}, "interval": {"count": 30, "units": "sec"},
        "interval_type": "StartingWithBase"})";

int64_t ToMs(int64_t ticks) { return ticks / platform::kTicksPerMillisecond; }

uint32_t LastError() { return platform::ErrorFromErrno(errno); }

// The count of the duration's base or interval that is present and no whole number, if any.
const json* MistypedCount(const json& duration) {
    if (!duration.is_object()) return nullptr;
    for (const char* part : {"base_value", "interval"}) {
        const auto member = duration.find(part);
        if (member == duration.end() || !member->is_object()) continue;
        const auto count = member->find("count");
        if (count == member->end()) continue;
        if (count->is_number_integer()) continue;
        if (count->is_number_float() && std::isfinite(count->get<double>()) &&
            count->get<double>() == std::trunc(count->get<double>())) {
            continue;
        }
        return &*count;
    }
    return nullptr;
}

// The count of the duration's base or interval that is below zero, if any. Huge counts need no
// check: they saturate at the longest wait.
const json* NegativeCount(const json& duration) {
    if (!duration.is_object()) return nullptr;
    for (const char* part : {"base_value", "interval"}) {
        const auto member = duration.find(part);
        if (member == duration.end() || !member->is_object()) continue;
        const auto count = member->find("count");
        if (count == member->end() || !count->is_number()) continue;
        if (count->is_number_integer() ? !count->is_number_unsigned() && count->get<int64_t>() < 0
                                       : count->get<double>() < 0) {
            return &*count;
        }
    }
    return nullptr;
}

// A duration of the policy; a count of the wrong type gives the default duration (none for a
// duration without one) with a warning naming the policy and the key. A count below zero damages
// the whole document: it raises, naming the key, and the owner takes its built-in policy. So does a
// later delay or cap that can only draw 0: every attempt would follow the last at once, for ever.
std::shared_ptr<IRandomValue> Duration(const json& policy, const std::string& name, const char* key,
                                       const char* default_text) {
    if (policy.contains(key) && MistypedCount(policy[key]) != nullptr) {
        LOG_WARNING << "Setting \"" << key << "\" of retry policy \"" << name << "\" has a count that is not a whole number ("
                    << policy[key].dump(-1, ' ', false, json::error_handler_t::replace) << "); using "
                    << (default_text ? "the default" : "none");
        return default_text ? CreateRandomValue(json::parse(default_text)) : nullptr;
    }
    if (policy.contains(key)) {
        if (const json* negative = NegativeCount(policy[key])) {
            throw std::invalid_argument(std::string("\"") + key + "\" has a count below zero (" +
                                        negative->dump() + ")");
        }
        auto value = CreateRandomValue(policy[key]);
        const std::string_view which = key;
        if ((which == "diff_or_base" || which == "max_delay") && LargestDrawMs(policy[key]) <= 0) {
            throw std::invalid_argument(std::string("\"") + key + "\" gives no wait (it can only draw 0)");
        }
        return value;
    }
    return default_text ? CreateRandomValue(json::parse(default_text)) : nullptr;
}

constexpr int64_t kMaxDelayMs = kMaxDurationMs;

// A draw below zero (a symmetric interval wider than twice its base) waits nothing.
int64_t Draw(IRandomValue& value) {
    return std::clamp<int64_t>(value.Next().value_or(std::chrono::milliseconds(0)).count(), 0, kMaxDelayMs);
}

// The longest wait a duration built by CreateRandomValue can draw, read back from its document
// (a draw below zero waits nothing).
int64_t Largest(const IRandomValue& value) { return std::max<int64_t>(LargestDrawMs(value.ToJson()), 0); }

// A stored time text read as UTC, in whole seconds; fallback when the text is not of the accepted shape.
int64_t TimeFromText(const std::string& text, int64_t fallback) {
    if (!IsIso8601WithOffset(text)) return fallback;
    std::tm fields = ParseTime(text);
    return static_cast<int64_t>(::timegm(&fields)) * platform::kTicksPerSecond;
}

constexpr int64_t kMaxCount = Settings::kMaxInt;
constexpr const char* kNotAFile = "is not a file";

std::string Shown(const json& value) {
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > 64) text = text.substr(0, 61) + "...";
    return text;
}

std::string Joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

// State files whose save failed and has been said, process-wide: a policy saves at every step, and
// one made again for the same file (a renewed policy) must not say it again either.
class SaveFailures {
  public:
    static SaveFailures& Instance() {
        static SaveFailures failures;
        return failures;
    }
    // Whether this is the first failure since the file was last saved.
    bool First(const std::string& file) {
        std::lock_guard lock(mutex);
        return files.insert(file).second;
    }
    // Whether a failure had been said, which this save ends.
    bool Cleared(const std::string& file) {
        std::lock_guard lock(mutex);
        return files.erase(file) > 0;
    }

  private:
    std::mutex mutex;
    std::set<std::string> files;
};

}  // namespace

RateLimiterPolicy::RateLimiterPolicy(std::string name, std::string folder, PolicyEndType endType,
                                     std::shared_ptr<IRandomValue> maxDelay,
                                     std::shared_ptr<IRandomValue> diffOrBase,
                                     std::shared_ptr<IRandomValue> endTime,
                                     std::shared_ptr<IRandomValue> initialDelay, PolicyType type)
    : endType(endType),
      maxDelay(std::move(maxDelay)),
      diffOrBase(std::move(diffOrBase)),
      endTime(std::move(endTime)),
      initialDelay(std::move(initialDelay)),
      type(type),
      firstCallTime(platform::NowTicks()),
      lastCallTime(platform::NowTicks()),
      name(std::move(name)),
      folder(std::move(folder)) {
    LoadPersistedSate();
}

std::optional<std::chrono::milliseconds> RateLimiterPolicy::Next() {
    if (ended) return std::nullopt;
    const int64_t now = platform::NowTicks();
    const int64_t now_ms = ToMs(now);
    const bool first_call = count == 0;
    if (first_call) {
        firstCallTime = lastCallTime = now;
    } else if (lastCallTime > now || firstCallTime > now) {
        // A call time after now is what a clock set back leaves: read as now, no wait outgrows
        // the policy's own delay, and the file no longer holds the jump for the next start.
        lastCallTime = std::min(lastCallTime, now);
        firstCallTime = std::min(firstCallTime, now);
        SavePersistedSate();
    }
    const int64_t start_ms = ToMs(firstCallTime);
    const int64_t last_ms = ToMs(lastCallTime);
    int64_t due = last_ms + lastDelay;
    if (due > now_ms) return std::chrono::milliseconds(due - now_ms);

    int64_t delay = 0;
    int64_t anchor = 0;
    if (first_call) {
        delay = initialDelay ? Draw(*initialDelay) : 0;
        anchor = now_ms;
    } else if (type == PolicyType::Exp) {
        // Doubling a wait of 0, or holding a cap of 0, would never wait again: a base or cap that
        // drew 0 (a base of 0 with a short interval, a state file left so) is drawn afresh instead.
        if (isMaxedOut && lastDelay > 0) {
            delay = lastDelay;
        } else {
            isMaxedOut = false;
            delay = count == 1 || lastDelay == 0 ? Draw(*diffOrBase) : std::min(2 * lastDelay, kMaxDelayMs);
            const int64_t cap = Draw(*maxDelay);
            if (delay > cap) {
                delay = cap;
                isMaxedOut = cap > 0;
            }
        }
        // Anchored where the previous wait ended, so a late caller waits correspondingly less.
        anchor = last_ms + lastDelay;
    } else {
        delay = Draw(*diffOrBase);
        anchor = last_ms + lastDelay;
    }

    lastDelay = delay;
    due = anchor + delay;
    lastCallTime = now;
    int64_t wait = std::max<int64_t>(due - now_ms, 0);

    if (endType != PolicyEndType::Infinite) {
        const int64_t end = Draw(*endTime);
        if (end < due - start_ms) {
            if (endType == PolicyEndType::Stop) {
                ended = true;
                wait = std::max<int64_t>(start_ms + end - now_ms, 0);
            } else {
                Reset();
                return std::chrono::milliseconds(wait);
            }
        }
    }
    // Held at its ceiling, the largest count a state file is read back with.
    if (count < static_cast<uint64_t>(kMaxCount)) ++count;
    SavePersistedSate();
    return std::chrono::milliseconds(wait);
}

void RateLimiterPolicy::Reset() {
    count = 0;
    isMaxedOut = false;
    ended = false;
    firstCallTime = platform::NowTicks();
    lastDelay = 0;
    lastCallTime = platform::NowTicks();
    SavePersistedSate();
}

json RateLimiterPolicy::ToJson() const {
    json out = json::object();
    out["type"] = type == PolicyType::Linear ? "Linear" : "Exp";
    out["end_type"] = endType == PolicyEndType::Stop    ? "Stop"
                      : endType == PolicyEndType::Reset ? "Reset"
                                                        : "Infinite";
    out["last_delay_count"] = static_cast<uint64_t>(lastDelay);
    if (initialDelay) out["initial_delay"] = initialDelay->ToJson();
    out["diff_or_base"] = diffOrBase->ToJson();
    if (type == PolicyType::Exp && maxDelay) out["maximal_delay"] = maxDelay->ToJson();
    if (endType != PolicyEndType::Infinite && endTime) out["end_time"] = endTime->ToJson();
    return out;
}

void RateLimiterPolicy::LoadPersistedSate() {
    if (name.empty() || folder.empty()) {
        LOG_VERBOSE << "Policy state without name or state folder is not persisted";
        return;
    }
    stateDoc = json::object();
    const fs::path intended = fs::path(folder) / ("zelko-plenar-service-state-" + name + ".json");
    std::error_code ec;
    errno = 0;
    if (!fs::exists(folder, ec) || ec) {
        if (ec) errno = ec.value();
        // Every save would fail the same way: said once here, for them too.
        const uint32_t code = LastError();
        SaveFailures::Instance().First(intended.string());
        LOG_ERROR << "Cannot get the folder path - GetLastError: " << code << " (" << folder << "): " << name
                  << " keeps its retry state in memory only";
        return;
    }
    statePath = intended;
    const std::string file = statePath.string();

    std::vector<std::string> damage;  // what was wrong with the file, said in one line
    bool partial = false;             // values read before a syntax error are used
    ReadStateFile(damage, partial);
    const int64_t now = platform::NowTicks();
    std::vector<std::string> notes;   // values taken otherwise than stored, the file used
    if (!ApplyState(now, damage, notes)) {
        stateDoc = json::object();
        partial = false;
    }
    if (!damage.empty()) {
        // A path that is no file cannot be saved either: this line says it for the saves as well.
        const bool no_file = std::find(damage.begin(), damage.end(), kNotAFile) != damage.end();
        const bool first = !no_file || SaveFailures::Instance().First(file);
        LOG(first ? ::zelko::logging::warning : ::zelko::logging::verbose)
            << "Retry state file " << file << " " << Joined(damage)
            << (partial ? ": " + name + " goes on from the values read before the damage"
                        : ": " + name + " starts afresh")
            << (no_file ? " and keeps its state in memory only" : "");
    } else if (!notes.empty()) {
        LOG_WARNING << "Retry state file " << file << ": " << Joined(notes);
    }
    // A stored delay no draw of this policy reaches (a damaged file, a policy since shortened)
    // counts as the longest one, and the file no longer holds it for the next start.
    if (const int64_t largest = LargestDelayMs(); lastDelay > largest) {
        LOG_INFO << "The stored last delay of " << file << " (" << lastDelay
                 << " ms) is beyond the policy's longest (" << largest << " ms): read as the longest";
        lastDelay = largest;
        SavePersistedSate();
    }
}

void RateLimiterPolicy::ReadStateFile(std::vector<std::string>& damage, bool& partial) {
    std::error_code ec;
    const auto status = fs::status(statePath, ec);
    if (!fs::exists(status)) {
        // The first start: nothing to say at the log's level.
        LOG_VERBOSE << "Cannot open the state config file (" << statePath.string()
                    << ") - GetLastError: " << platform::ErrorFromErrno(ENOENT);
        return;
    }
    if (!fs::is_regular_file(status)) {
        damage.emplace_back(kNotAFile);
        return;
    }
    errno = 0;
    std::ifstream in(statePath);
    if (!in.is_open()) {
        const uint32_t code = LastError();
        LOG_VERBOSE << "Cannot open the state config file (" << statePath.string() << ") - GetLastError: " << code;
        damage.push_back("cannot be read (GetLastError: " + std::to_string(code) + ")");
        return;
    }
    if (in.peek() == std::ifstream::traits_type::eof()) {
        damage.emplace_back(in.bad() ? "cannot be read" : "is empty");
        return;
    }
    json parsed;
    try {
        in >> parsed;
        stateDoc = std::move(parsed);
    } catch (const std::exception& e) {
        LOG_VERBOSE << "Cannot load the state config file (" << statePath.string()
                    << ") - GetLastError: " << LastError();
        LOG_VERBOSE << e.what();
        // A syntax error leaves what the parser had read before it: those values count.
        partial = parsed.is_object() && !parsed.empty();
        std::string error = e.what();
        if (error.size() > 160) error = error.substr(0, 157) + "...";
        damage.push_back(std::string(partial ? "is cut short or damaged" : "is not valid JSON") + " (" + error + ")");
        if (partial) stateDoc = std::move(parsed);
    }
}

bool RateLimiterPolicy::ApplyState(int64_t now, std::vector<std::string>& damage, std::vector<std::string>& notes) {
    if (!stateDoc.is_object()) {
        damage.push_back("is not a JSON object (" + Shown(stateDoc) + ")");
        return false;
    }
    // All or nothing: a known key of the wrong type or out of range counts as an unreadable file.
    std::string why;
    const auto wrong = [&damage, &why](const char* key) {
        if (why.empty()) return false;
        damage.push_back(std::string("has \"") + key + "\" that " + why);
        why.clear();
        return true;
    };
    bool bad = false;
    const auto last_text = Settings::CheckedString(stateDoc, "last_call_time", why);
    bad |= wrong("last_call_time");
    const auto first_text = Settings::CheckedString(stateDoc, "first_call_time", why);
    bad |= wrong("first_call_time");
    const auto saved_count = Settings::CheckedInt(stateDoc, "count", 0, kMaxCount, why);
    bad |= wrong("count");
    const auto saved_ended = Settings::CheckedBool(stateDoc, "ended", why);
    bad |= wrong("ended");
    const auto saved_maxed = Settings::CheckedBool(stateDoc, "is_maxed_out", why);
    bad |= wrong("is_maxed_out");
    const auto saved_delay = Settings::CheckedInt(stateDoc, "last_delay_count", 0, kMaxDelayMs, why);
    bad |= wrong("last_delay_count");
    if (bad) return false;

    lastCallTime = StoredTime(last_text, "last_call_time", now, notes);
    firstCallTime = StoredTime(first_text, "first_call_time", now, notes);
    if (saved_count) count = static_cast<uint64_t>(*saved_count);
    if (saved_ended) ended = *saved_ended;
    if (saved_maxed) isMaxedOut = *saved_maxed;
    if (saved_delay) lastDelay = *saved_delay;
    return true;
}

int64_t RateLimiterPolicy::StoredTime(const std::optional<std::string>& text, const char* key, int64_t now,
                                      std::vector<std::string>& notes) const {
    if (!text) return now;
    const int64_t fallback = std::numeric_limits<int64_t>::min();
    const int64_t stored = TimeFromText(*text, fallback);
    if (stored == fallback) {
        notes.push_back(std::string("\"") + key + "\" is no time stamp (" + Shown(*text) + "): " + name +
                        " counts it as now");
        return now;
    }
    if (stored > now) {
        // Next reads a call after now (a clock set back) as now and saves it so.
        notes.push_back(std::string("\"") + key + "\" " + *text + " is after now: " + name + " counts it as now");
    }
    return stored;
}

int64_t RateLimiterPolicy::LargestDelayMs() const {
    // Later Exp delays stay within the cap and later Linear ones are draws of their delay; the
    // first is a draw of the initial delay, which nothing caps.
    const auto& later = type == PolicyType::Exp ? maxDelay : diffOrBase;
    return std::max(initialDelay ? Largest(*initialDelay) : 0, Largest(*later));
}

void RateLimiterPolicy::SavePersistedSate() {
    if (name.empty() || folder.empty()) return;
    const std::string file =
        (statePath.empty() ? fs::path(folder) / ("zelko-plenar-service-state-" + name + ".json") : statePath).string();
    // A failure that lasts is said once, at its first save, not at every step of the policy.
    const auto failed = [this, &file](uint32_t code, const std::string& what) {
        const bool first = SaveFailures::Instance().First(file);
        LOG(first ? ::zelko::logging::error : ::zelko::logging::verbose)
            << "Cannot save the state config file - GetLastError: " << code << " (" << file << what << "): "
            << name << " keeps its retry state in memory and saves it again at its next step";
    };
    try {
        if (!stateDoc.is_object()) stateDoc = json::object();
        stateDoc["count"] = count;
        stateDoc["ended"] = ended;
        stateDoc["is_maxed_out"] = isMaxedOut;
        stateDoc["last_call_time"] = FormatUtcIso8601(lastCallTime);
        stateDoc["first_call_time"] = FormatUtcIso8601(firstCallTime);
        stateDoc["last_delay_count"] = static_cast<uint64_t>(lastDelay);
        errno = 0;
        if (statePath.empty() ||
            platform::ReplaceFileContent(statePath, stateDoc.dump(4)) != platform::FileReplace::Ok) {
            failed(LastError(), "");
        } else if (SaveFailures::Instance().Cleared(file)) {
            LOG_INFO << "Retry state file " << file << " is saved again";
        }
    } catch (const std::exception& e) {
        failed(LastError(), std::string(", ") + e.what());
    }
}

std::shared_ptr<IRandomValue> CreateRateLimiterPolicy(const json& policy, std::string name,
                                                      std::string folder) {
    const std::string type_text = policy.value("type", std::string("Exp"));
    const std::string end_text = policy.value("end_type", std::string("Reset"));
    const PolicyType type = type_text == "Linear" ? PolicyType::Linear : PolicyType::Exp;
    const PolicyEndType end_type = end_text == "Reset"      ? PolicyEndType::Reset
                                   : end_text == "Infinite" ? PolicyEndType::Infinite
                                                            : PolicyEndType::Stop;
    std::shared_ptr<IRandomValue> max_delay;
    if (type == PolicyType::Exp) max_delay = Duration(policy, name, "max_delay", kDefaultMaxDelay);
    auto diff_or_base = Duration(policy, name, "diff_or_base", kDefaultDiffOrBase);
    std::shared_ptr<IRandomValue> end_time;
    if (end_type != PolicyEndType::Infinite) end_time = Duration(policy, name, "end_time", kDefaultEndTime);
    std::shared_ptr<IRandomValue> initial_delay = Duration(policy, name, "initial_delay", nullptr);
    return std::make_shared<RateLimiterPolicy>(std::move(name), std::move(folder), end_type,
                                               std::move(max_delay), std::move(diff_or_base),
                                               std::move(end_time), std::move(initial_delay), type);
}

}  // namespace zelko::plenar::agent
