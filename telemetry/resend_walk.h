#pragma once

// The walk over the resend records: the data of collector runs that could not be published, kept
// by the collectors in the resend folder, oldest record first, filtered again, enveloped and
// published with several publishes in flight, and removed once sent. A walk a refusal of the
// cloud's cut short says so (Cut), and its owner tries it again on a schedule of its own.
//
// Owns nothing but the flag of the last walk's end; the records' folder, naming and cap are
// telemetry/resend_record.h's. No lock: one walk at a time, on the telemetry worker (or a test's
// thread); Cut may be read from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connectivity/connectivity_module.h"
#include "foundation/cryptography.h"
#include "outside/error/error.h"

namespace zelko::plenar::agent {

class ResendWalk {
  public:
    using Error = shared::error::Error;

    ResendWalk(std::shared_ptr<ConnectivityModule> connectivity, bool byHttp,
               std::shared_ptr<crypto::Cryptography> cryptography)
        : connectivity_(std::move(connectivity)), byHttp_(byHttp), cryptography_(std::move(cryptography)) {}

    // The walk, ended between records once `halted` says so (the records left stay on disk): empty,
    // code 15 without a valid enrollment, or code 14 for the last failed publish.
    Error Walk(const std::function<bool()>& halted);
    // Whether the last walk ended at a refusal of the cloud's.
    bool Cut() const { return cut; }

    struct Decision {
        Error error;
        bool skip = false;
        bool remove = false;
    };
    // One record: filter again, let it wait or drop it. `filtered` receives the filtered tree.
    Decision Decide(const std::string& path, const nlohmann::json& record, std::vector<char>& filtered);
    // A record ready to publish: its gun and envelope.
    struct Envelope {
        std::string gun;
        std::string payload;
    };
    // One record read, decided and wrapped; none when it is not to be published now (skipped, or
    // removed as damaged).
    std::optional<Envelope> Prepare(const std::filesystem::path& path);

  private:
    const std::shared_ptr<ConnectivityModule> connectivity_;
    const bool byHttp_;
    const std::shared_ptr<crypto::Cryptography> cryptography_;
    std::atomic<bool> cut{false};
};

// A walk that a refusal of the cloud's cut short, or a run that kept its data for resend as its
// publish failed, has the walk tried again on the module's scheduler (the module's own 215 of the
// type kEvent, reported to no one), soon and then less often, and at once when a run's publish goes
// through meanwhile, so a cloud that recovers gets the records without waiting for the next entry
// into Processing. `lock` guards the fields.
struct ResendRetry {
    static constexpr uint32_t kEvent = 0x5253;
    static constexpr std::chrono::seconds kFirst{2};
    static constexpr std::chrono::seconds kLast{30};

    std::mutex lock;
    bool planned = false;
    bool soon = false;        // planned at once
    uint64_t generation = 0;  // a retry brought forward leaves the one planned before to nothing
    std::chrono::seconds delay = kFirst;
};

}  // namespace zelko::plenar::agent
