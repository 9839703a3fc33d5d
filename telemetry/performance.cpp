/*
 * Samples the CPU share, working set and I/O byte rate of named processes through PDH counters, on
 * one timer thread per monitor, and publishes their averages over HTTP. Each
 * ProcessPerformanceMonitor opens its query when it is built. Start arms a periodic timer, and
 * each tick wakes ThreadFunc to add one sample to a bounded buffer under `mutex`. Stop ends that
 * thread. PerformanceCollector keeps one monitor per process name, and Process averages every
 * monitor's buffered samples into one metrics message. It clears the buffers only when the publish
 * succeeds, so the samples of a failed round are averaged again the next time.
 */
#include "telemetry/performance.h"

#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "foundation/error_conversion.h"
#include "foundation/logging.h"
#include "foundation/utils.h"

namespace zelko::plenar::agent {

namespace {
// Converts the name for the UTF-16 counter paths built in InitPDH.
std::u16string Wide(const std::string& text) { return Utils::Utf8ToWideChecked(text); }

// Throws std::invalid_argument on an empty name, so no counter path is ever built for one.
const std::string& CheckedName(const std::string& name) {
    if (name.empty()) throw std::invalid_argument("process_name is empty");
    return name;
}
}  // namespace

// Throws when the name is empty or when the stop event or timer cannot be made. A failed PDH setup
// only logs and leaves `query` null, so the monitor is still built.
ProcessPerformanceMonitor::ProcessPerformanceMonitor(const std::string& processName, int32_t capacity,
                                                     uint64_t intervalSeconds)
    : systemInfo(platform::GetSystemInfo()),
      processName(CheckedName(processName)),
      samples(capacity),
      capacity(capacity),
      processorCount(systemInfo.dwNumberOfProcessors),
      intervalSeconds(intervalSeconds) {
    stopEvent = platform::Event::Create(false, false);
    if (!stopEvent) throw std::runtime_error("Failed to create stop event.");
    timer = platform::WaitableTimer::Create();
    if (!timer) throw std::runtime_error("Failed to create wait timer.");
    InitPDH();
}

// Stop joins the sampling thread before the handles and the query it uses are released. The query
// is closed under `mutex`, the lock that readers of the samples take.
ProcessPerformanceMonitor::~ProcessPerformanceMonitor() {
    Stop();
    stopEvent.reset();
    timer.reset();
    std::lock_guard lock(mutex);
    samples.Clear();
    if (query) platform::PdhCloseQuery(query);
    query = nullptr;
}

// If any counter fails to add, the whole query is discarded, so the monitor reads all three
// counters or none.
void ProcessPerformanceMonitor::InitPDH() {
    if (platform::PdhOpenQuery(nullptr, 0, &query) != platform::kPdhOk) {
        LOG_ERROR << "Failed to open PDH query.";
        query = nullptr;
        return;
    }
    const std::u16string name = Wide(processName);
    const struct {
        std::u16string path;
        platform::PdhCounter* counter;
        const char* failure;
    } counters[] = {
        {u"\\Process(" + name + u")\\% Processor Time", &cpuCounter, "Failed to add CPU counter."},
        {u"\\Process(" + name + u")\\Working Set", &memoryCounter, "Failed to add memory counter."},
        {u"\\Process(" + name + u")\\IO Data Bytes/sec", &diskCounter, "Failed to add disk counter."},
    };
    bool failed = false;
    for (const auto& counter : counters) {
        if (platform::PdhAddCounter(query, counter.path.c_str(), 0, counter.counter) != platform::kPdhOk) {
            LOG_ERROR << counter.failure;
            failed = true;
        }
    }
    if (failed) {
        LOG_ERROR << "Failed to add counters.";
        platform::PdhCloseQuery(query);
        query = nullptr;
        return;
    }
    // The rate and time counters compare each reading with the one before.
    platform::PdhCollectQueryData(query);
}

// A thread that is already running is stopped first. All of this happens under controlMutex, so
// concurrent Start and Stop calls cannot both own `thread`.
void ProcessPerformanceMonitor::Start() {
    LOG_DEBUG << "ProcessPerformanceMonitor: Starting...";
    std::lock_guard control(controlMutex);
    StopLocked();
    // A stop signalled after the thread had already ended must not end the next one.
    stopEvent->Reset();
    // The due time counts from now, in 100-nanosecond units, and the period is in milliseconds.
    // With intervalSeconds 5, the first tick comes at -50,000,000 (5 s from now) and then one
    // every 5000 ms.
    timer->Set(-static_cast<int64_t>(intervalSeconds) * 10'000'000,
               static_cast<uint32_t>(intervalSeconds * 1000));
    try {
        thread = std::make_unique<std::thread>(&ProcessPerformanceMonitor::ThreadFunc, this);
    } catch (...) {
        // Nothing samples: the timer is not left running for nobody.
        timer->Cancel();
        throw;
    }
}

void ProcessPerformanceMonitor::Stop() {
    std::lock_guard control(controlMutex);
    StopLocked();
}

// The caller holds controlMutex. The stop event is set only when a thread exists to wake, and the
// join makes sure no sample is still being taken when this returns.
void ProcessPerformanceMonitor::StopLocked() {
    timer->Cancel();
    if (!thread) return;
    stopEvent->Set();
    if (thread->joinable()) thread->join();
    thread.reset();
}

// Index 0 is the stop event and index 1 the timer, in the order they are passed. Any other wait
// result, such as a failure, ends the thread just as a stop does.
void ProcessPerformanceMonitor::ThreadFunc() {
    while (true) {
        const uint32_t result =
            platform::WaitForMultipleObjects({stopEvent.get(), timer.get()}, platform::kInfinite);
        if (result == platform::kWaitObject0) {
            LOG_DEBUG << "ProcessPerformanceMonitor: Stop event signaled";
            return;
        }
        if (result != platform::kWaitObject0 + 1) return;
        CalculatePerformance();
    }
}

// Holds `mutex` for the whole sample, so Samples and PerformanceCollector::Process never see a
// half-written buffer. A counter that cannot be read counts as 0 and is left out of the log line.
void ProcessPerformanceMonitor::CalculatePerformance() {
    std::lock_guard lock(mutex);
    if (platform::PdhCollectQueryData(query) != platform::kPdhOk) {
        LOG_ERROR << "Failed to collect PDH query data.";
        return;
    }
    auto read = [](platform::PdhCounter counter, uint32_t format, double& out) {
        platform::PdhFmtCounterValue value{};
        if (platform::PdhGetFormattedCounterValue(counter, format, nullptr, &value) != platform::kPdhOk) {
            out = 0;
            return false;
        }
        out = format == platform::kPdhFmtDouble ? value.doubleValue : static_cast<double>(value.largeValue);
        return true;
    };
    PerformanceData sample;
    const bool cpu_read = read(cpuCounter, platform::kPdhFmtDouble, sample.cpu);
    // The process counter adds up time across all processors, so dividing by processorCount gives
    // the share of the whole machine: 150 on 4 processors becomes 37.5.
    if (cpu_read) sample.cpu /= processorCount;
    const bool memory_read = read(memoryCounter, platform::kPdhFmtLarge, sample.memory);
    const bool disk_read = read(diskCounter, platform::kPdhFmtLarge, sample.disk);
    // A sample whose three values are all 0 is dropped rather than stored, and so is a reading
    // where all three counters failed.
    if (sample.cpu == 0 && sample.memory == 0 && sample.disk == 0) {
        LOG_DEBUG << "PDH query returned 0 values, value will be ignored";
        return;
    }
    std::ostringstream line;
    line << "ProcessPerformanceMonitor: Collecting for " << processName << " ";
    if (cpu_read) line << "CPU (%): " << sample.cpu;
    // Memory and disk are logged in KB, but the stored sample keeps the raw byte values.
    if (memory_read) line << " Memory (KB): " << static_cast<uint64_t>(sample.memory / 1024) << "KB";
    if (disk_read) line << " Disk (KBytes/sec): " << static_cast<uint64_t>(sample.disk / 1024);
    LOG_DEBUG << line.str();
    samples.Push(sample, capacity);
}

// Copies the buffered samples under `mutex`, so the caller can use them while sampling goes on.
std::vector<ProcessPerformanceMonitor::PerformanceData> ProcessPerformanceMonitor::Samples() const {
    std::lock_guard lock(mutex);
    std::vector<PerformanceData> out;
    for (int32_t i = 0; i < samples.Count(); ++i) out.push_back(samples.At(i));
    return out;
}

// Both dependencies are required: a null module or an empty URL throws std::invalid_argument.
// `this->` is needed because the moved-from parameter of the same name would be empty.
PerformanceCollector::PerformanceCollector(std::shared_ptr<ConnectivityModule> connectivityModule,
                                           std::string iot_pub_url)
    : connectivity(std::move(connectivityModule)), iot_pub_url(std::move(iot_pub_url)) {
    if (!connectivity) throw std::invalid_argument("connectivityModule is null");
    if (this->iot_pub_url.empty()) throw std::invalid_argument("iot_pub_url is empty");
}

// Stops every monitor's thread. A monitor handed out by GetPerformanceMonitor stays alive
// afterwards but no longer samples.
PerformanceCollector::~PerformanceCollector() {
    for (auto& [name, monitor] : monitors) monitor->Stop();
}

// A second monitor for a name already present is ignored with a warning, and the first keeps its
// capacity and interval. This method does not call Start.
void PerformanceCollector::AddPerformanceMonitor(const std::string& processName, int32_t capacity,
                                                 uint64_t intervalSeconds) {
    if (monitors.count(processName)) {
        LOG_WARNING << "Monitor for process " << processName << " already exists";
        return;
    }
    auto monitor = std::make_shared<ProcessPerformanceMonitor>(processName, capacity, intervalSeconds);
    monitors.emplace(processName, std::move(monitor));
}

// Returns null when no monitor was added for the name.
std::shared_ptr<ProcessPerformanceMonitor> PerformanceCollector::GetPerformanceMonitor(
    const std::string& processName) const {
    const auto it = monitors.find(processName);
    return it == monitors.end() ? nullptr : it->second;
}

// Each monitor contributes the mean of its buffered samples: cpu samples 10, 20 and 30 give 20. A
// monitor with no samples reports zeros.
shared::error::Error PerformanceCollector::Process() {
    nlohmann::json message = {
        {"version", 1},
        {"type", "com.zelko.pciot.metrics"},
        {"data", {{"end", Utils::GetUtcTimestamp()}, {"samples", nlohmann::json::array()}}}};
    for (const auto& [name, monitor] : monitors) {
        double cpu = 0, memory = 0, disk = 0;
        {
            std::lock_guard lock(monitor->mutex);
            const int32_t count = monitor->samples.Count();
            for (int32_t i = 0; i < count; ++i) {
                const auto& sample = monitor->samples.At(i);
                cpu += sample.cpu;
                memory += sample.memory;
                disk += sample.disk;
            }
            if (count > 0) cpu /= count, memory /= count, disk /= count;
        }
        LOG_DEBUG << "Process: " << name << " CPU: " << cpu << " Memory: " << memory << " Disk: " << disk;
        message["data"]["samples"].push_back(
            {{"process", name},
             {"metrics",
              {{"cpu", {{"usage", cpu}}}, {"memory", {{"usage", memory}}}, {"disk", {{"usage", disk}}}}}});
    }

    const shared::iot::IoTResult result = connectivity->PubByHttp(iot_pub_url, message.dump());
    // Success needs an HTTP code of 0 or 200, an IoT code of 0 and no error. Only then are the
    // buffers cleared, which also removes samples taken after the averages were read.
    if ((result.httpCode == 0 || result.httpCode == 200) && result.iotCode == 0 && !result.error) {
        LOG_INFO << "PefromanceCollector message was submitted successfully";
        for (const auto& [name, monitor] : monitors) {
            std::lock_guard lock(monitor->mutex);
            monitor->samples.Clear();
        }
        return {};
    }
    // When there is no error object, the HTTP code becomes the error code, so a 200 with a
    // non-zero iotCode is reported with code 200.
    shared::error::Error failure =
        result.error
            ? result.error
            : shared::error::Error(shared::error::ErrorCategory::EC_Component, result.httpCode,
                                   "Server result code indicates error ", "int", "PeformanceCollector");
    LOG_ERROR << "PefromanceCollector message publishing failed with code : "
              << error::ErrorToString(failure);
    return failure;
}

}  // namespace zelko::plenar::agent
