// A stop's batch of kept runs: its text, its name, and its unpacking into a record a run at the next
// start's first walk.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/logging.h"
#include "foundation/utils.h"
#include "telemetry/kept_run_files.h"
#include "telemetry/kept_run_store.h"
#include "telemetry/stored_bytes.h"
#include "telemetry/sync_group.h"

namespace zelko::plenar::agent {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace kept_files;

namespace kept_files {

// The batch's text: each run's record under its own name, in the list's order, made without a
// document of the whole.
void AddToBatch(std::string& batch, const fs::path& name, const std::string& record) {
    batch += batch.empty() ? "{\"version\":\"1\",\"runs\":[" : ",";
    batch += "{\"name\":";
    batch += json(name.filename().string()).dump();
    batch += ",\"record\":";
    batch += record;
    batch += '}';
}

std::string BatchFileName(int64_t ticks, int lastClash, int again) {
    return std::string(kQueuedRunPrefix) + "batch_" + Utils::FormatTimePoint(ticks, kKeptRunStampFormat, "-") +
           "_" + std::to_string(lastClash) + (again > 0 ? "_" + std::to_string(again) : std::string()) +
           kRunBatchExtension;
}

}  // namespace kept_files

bool IsRunBatchFile(const fs::path& path) { return path.extension() == kRunBatchExtension; }

namespace {

// A run of a batch: the name its record gets, and the record.
struct BatchedRun {
    std::string name;
    json record;
};

// The name a batch gives a run: a record of the queue's runs in the batch's folder.
bool BatchedRunName(const std::string& name) {
    return name.size() < 128 && name.starts_with(kQueuedRunPrefix) && name.ends_with(".ppnd") &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           SaveOrderOf(name, {}).ticks != 0;
}

// The runs of a batch file in their order; raises when the file is damaged as a whole. A run whose
// name or record is not one is said with the file's name and passed over.
std::vector<BatchedRun> ReadBatch(const fs::path& path) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) throw std::runtime_error("cannot be read: " + ec.message());
    if (size > kRunBatchMostBytes)
        throw std::runtime_error("holds " + std::to_string(size) + " bytes, more than a batch has");
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error("cannot be opened");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const json batch = json::parse(text, nullptr, false);
    if (batch.is_discarded()) throw std::runtime_error("is not JSON");
    if (!batch.is_object() || !batch.contains("runs") || !batch["runs"].is_array() ||
        batch.value("version", json()) != "1")
        throw std::runtime_error("is not a batch of runs");
    std::vector<BatchedRun> runs;
    size_t place = 0;
    for (const auto& run : batch["runs"]) {
        ++place;
        const auto name = run.is_object() ? run.find("name") : run.end();
        const auto record = run.is_object() ? run.find("record") : run.end();
        if (name == run.end() || !name->is_string() || !BatchedRunName(name->get<std::string>()) ||
            record == run.end() || !record->is_object() || !record->contains("version") ||
            !(*record)["version"].is_string() || !record->contains("reason") || !(*record)["reason"].is_string() ||
            !record->contains("collector") || !(*record)["collector"].is_string() || !record->contains("event")) {
            LOG_WARNING << "Corrupted run " << place << " passed over in the batch of kept runs " << path.string();
            continue;
        }
        runs.push_back({name->get<std::string>(), *record});
    }
    return runs;
}

// The same name with a clash number no record of the batch's tick has: another record holds it.
std::string NameAside(const std::string& name, int again) {
    auto fields = Utils::Split(fs::path(name).stem().string(), "_");
    const int clash = KeptRunClash(fields);
    fields.resize(3);
    return fields[0] + "_" + fields[1] + "_" + fields[2] + "_" + std::to_string(clash + again * 100'000'000) +
           ".ppnd";
}

bool SameText(const fs::path& path, const std::string& text) {
    std::ifstream in(path, std::ios::binary);
    const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return held == text;
}

void RemoveAll(const std::vector<fs::path>& files) {
    for (const auto& file : files) {
        std::error_code ec;
        fs::remove(file, ec);
    }
}

// Unpacks one batch (see KeptRunStore::UnpackBatches); true when it is gone.
bool UnpackBatch(const fs::path& batch) {
    std::vector<BatchedRun> runs;
    try {
        runs = ReadBatch(batch);
    } catch (const std::exception& e) {
        KeptRunStore::RemoveCorrupted(batch, e.what());
        std::error_code ec;
        return !fs::exists(batch, ec) && !ec;
    }
    std::error_code ec;
    const fs::file_time_type written = fs::last_write_time(batch, ec);
    const bool dated = !ec;
    const fs::path folder = batch.parent_path();
    std::vector<fs::path> made;  // by this unpack, or by one a kill cut short
    StoredBytes& stored = QueuedRunsStoredBytes();
    for (const auto& run : runs) {
        const std::string text = run.record.dump();
        bool failed = false;
        for (int again = 0; again < 10; ++again) {
            const fs::path path = folder / (again == 0 ? run.name : NameAside(run.name, again));
            if (CreateWithoutSync(path, text, failed)) {
                // Its time is the batch's: the postponed runs' pass orders by it.
                if (dated) fs::last_write_time(path, written, ec);
                stored.Add(folder, text.size());
                made.push_back(path);
                break;
            }
            if (failed) break;
            // Made by an unpack a kill cut short; another record of that name is set aside.
            if (SameText(path, text)) {
                made.push_back(path);
                break;
            }
        }
        if (failed) {
            const int why = errno;
            RemoveAll(made);
            SaySaveFailure(folder, "runs kept at a stop stay in their batch",
                           "The batch of kept runs " + Quoted(batch) + " could not be unpacked: " +
                               std::strerror(why));
            return false;
        }
    }
    // Durable before the batch goes: a power cut then finds the runs or the batch.
    SyncKeptFiles(made);
    ec.clear();
    if (!fs::remove(batch, ec) && ec) {
        // Left, it would be unpacked again once its runs are done: they go instead, and wait in it.
        RemoveAll(made);
        LOG_WARNING << "The batch of kept runs " << batch.string() << " could not be removed (" << ec.message()
                    << "): its runs wait in it";
        return false;
    }
    SaySaved(folder);
    LOG_INFO << "TelemetryModule unpacked " << made.size() << " runs kept at a stop from " << batch.string();
    return true;
}

}  // namespace

bool KeptRunStore::UnpackBatches(const fs::path& folder) {
    static std::mutex unpacking;
    std::lock_guard lock(unpacking);
    std::vector<fs::path> batches;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::error_code entryError;
        if (IsRunBatchFile(entry.path()) && entry.is_regular_file(entryError)) batches.push_back(entry.path());
    }
    std::sort(batches.begin(), batches.end());
    bool any = false;
    for (const auto& batch : batches) any = UnpackBatch(batch) || any;
    return any;
}
std::vector<std::pair<std::string, std::string>> KeptRunStore::List() {
    std::vector<std::pair<SaveOrder, std::optional<json>>> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(PostponedFolder(), ec)) {
        std::error_code entryError;
        if (!entry.is_regular_file(entryError)) continue;
        const auto written = entry.last_write_time(entryError);
        if (!IsRunBatchFile(entry.path())) {
            found.emplace_back(SaveOrderOf(entry.path(), written), std::nullopt);
            continue;
        }
        try {
            for (auto& run : ReadBatch(entry.path()))
                found.emplace_back(SaveOrderOf(run.name, written), std::move(run.record));
        } catch (const std::exception&) {
            found.emplace_back(SaveOrderOf(entry.path(), written), json());
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, std::string>> runs;
    for (const auto& [order, batched] : found) {
        try {
            const json record = batched ? *batched : Utils::LoadJsonFile(PostponedFolder() / order.name);
            runs.emplace_back(record.value("collector", ""), record.value("reason", ""));
        } catch (const std::exception&) {
            runs.emplace_back("", "");
        }
    }
    return runs;
}

}  // namespace zelko::plenar::agent
