// One whole-file write (temporary file, sync, rename) against the number of files already in its
// folder. Each write is of a path not written before, as a postponed record, a kept run or a raised
// event-log entry is. The folder of 1 000 000 files takes a while to lay out and remove: it is
// measured only with ZELKO_BENCH_MILLION_FILES=1 in the environment. And a stop's keep: files written
// without a sync each, then synced together, against one sync of the whole file system.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <system_error>

#include "platform/file_replace.h"

namespace {

namespace fs = std::filesystem;

// A temporary folder holding `files` empty files, removed with the object.
class FilledFolder {
  public:
    explicit FilledFolder(int64_t files) : files_(files) {
        std::string pattern = (fs::temp_directory_path() / "zelko-bench-replace-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        path_ = pattern;
        for (int64_t i = 0; i < files; ++i) {
            const std::string name = (path_ / ("entry-" + std::to_string(i))).string();
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) {
                ok_ = false;
                return;
            }
            ::close(fd);
        }
    }
    ~FilledFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    FilledFolder(const FilledFolder&) = delete;
    FilledFolder& operator=(const FilledFolder&) = delete;

    int64_t files() const { return files_; }
    bool ok() const { return ok_ && !path_.empty(); }
    const fs::path& path() const { return path_; }

  private:
    int64_t files_;
    bool ok_ = true;
    fs::path path_;
};

// The benchmark runs each size several times in a row: one folder is laid out per size.
FilledFolder& FolderOf(int64_t files) {
    static std::unique_ptr<FilledFolder> current;
    if (!current || current->files() != files) {
        current.reset();
        current = std::make_unique<FilledFolder>(files);
    }
    return *current;
}

void BM_WriteOfANewPathByFilesInItsFolder(benchmark::State& state) {
    FilledFolder& folder = FolderOf(state.range(0));
    if (!folder.ok()) {
        state.SkipWithError("the folder could not be laid out");
        return;
    }
    static int64_t next = 0;
    const std::string bytes(512, 'x');
    for (auto _ : state) {
        const fs::path path = folder.path() / ("record-" + std::to_string(next++) + ".json");
        if (zelko::platform::ReplaceFileContent(path, bytes) != zelko::platform::FileReplace::Ok) {
            state.SkipWithError("the write failed");
            return;
        }
    }
}

void FolderSizes(benchmark::internal::Benchmark* bench) {
    bench->Arg(0)->Arg(100'000);
    const char* million = std::getenv("ZELKO_BENCH_MILLION_FILES");
    if (million != nullptr && std::string(million) == "1") bench->Arg(1'000'000);
}

BENCHMARK(BM_WriteOfANewPathByFilesInItsFolder)
    ->ArgName("files")
    ->Apply(FolderSizes)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// A queue of state.range(0) runs kept as a stop keeps it: each written whole without a sync, then
// the files and their folder synced together (range(1) 0), or the whole file system synced once
// (range(1) 1), which also waits for whatever else is being written on the disk.
void BM_KeepOfFilesWrittenWithoutASync(benchmark::State& state) {
    FilledFolder& folder = FolderOf(0);
    if (!folder.ok()) {
        state.SkipWithError("the folder could not be made");
        return;
    }
    const fs::path kept = folder.path() / "kept";
    const std::string record(150, 'r');
    double writeMs = 0;
    double syncMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(kept, ec);
        fs::create_directories(kept, ec);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        std::vector<fs::path> files;
        for (int64_t i = 0; i < state.range(0); ++i) {
            files.push_back(kept / ("queued_" + std::to_string(i) + ".ppnd"));
            if (zelko::platform::CreateFileWithContent(files.back(), record) != zelko::platform::FileReplace::Ok) {
                state.SkipWithError("the write failed");
                return;
            }
        }
        const auto written = std::chrono::steady_clock::now();
        bool synced = true;
        if (state.range(1) == 0) {
            synced = static_cast<bool>(zelko::platform::SyncFiles(files));
        } else {
            const int fd = ::open(kept.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            synced = fd >= 0 && ::syncfs(fd) == 0;
            if (fd >= 0) ::close(fd);
        }
        if (!synced) {
            state.SkipWithError("the sync failed");
            return;
        }
        const auto done = std::chrono::steady_clock::now();
        writeMs += std::chrono::duration<double, std::milli>(written - start).count();
        syncMs += std::chrono::duration<double, std::milli>(done - written).count();
    }
    state.counters["write_ms"] = benchmark::Counter(writeMs, benchmark::Counter::kAvgIterations);
    state.counters["sync_ms"] = benchmark::Counter(syncMs, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_KeepOfFilesWrittenWithoutASync)
    ->ArgNames({"runs", "whole_fs"})
    ->Args({3001, 0})
    ->Args({3001, 1})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
