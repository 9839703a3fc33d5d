#include "telemetry/stored_bytes.h"

#include <system_error>

#include "platform/steady_clock.h"

namespace zelko::plenar::agent {

namespace fs = std::filesystem;

// A refusal lists the folder again at most this often: a flood of refused saves into a folder of
// many files would otherwise list it for each one.
constexpr int64_t kRecountNanos = 1'000'000'000;

bool StoredBytes::Above(const fs::path& folder, uintmax_t cap) {
    std::lock_guard guard(mutex_);
    if (folder_ != folder) Count(folder);
    if (total_ <= cap) return false;
    if (platform::SteadyNowNanos() - counted_ns_ >= kRecountNanos) Count(folder);
    return total_ > cap;
}

void StoredBytes::Add(const fs::path& folder, uintmax_t bytes) {
    std::lock_guard guard(mutex_);
    if (folder_ == folder) total_ += bytes;
}

void StoredBytes::Count(const fs::path& folder) {
    folder_.clear();
    uintmax_t total = 0;
    // Raises when the folder cannot be listed; the next call counts again.
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::error_code ec;
        if (entry.is_regular_file(ec) && (!counts_ || counts_(entry.path()))) {
            const uintmax_t size = entry.file_size(ec);
            if (!ec) total += size;
        }
    }
    total_ = total;
    folder_ = folder;
    counted_ns_ = platform::SteadyNowNanos();
}

// Never destroyed: a save on a thread that outlives main still finds them.
StoredBytes& ResendStoredBytes() {
    static auto* bytes = new StoredBytes;
    return *bytes;
}

}  // namespace zelko::plenar::agent
