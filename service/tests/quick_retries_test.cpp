// The retry configuration that the sandbox's quick mode installs: only the road to Processing is
// quick, the agent configuration is fetched again every 10 s (it has no topic to follow) and the
// remote jobs task builds the jobs it lists every 10 s, every other periodic state and task keeps its
// built-in policy, and the service takes the file without a warning of its own.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "foundation/default_configs.h"
#include "service/tests/road_fixture.h"

namespace zelko::plenar::agent::test {
namespace {

using logging::warning;

const std::set<std::string> kRoad = {
    "FailureState", "Attestating",           "AttestatingPoP",  "Discovery",       "PreEnrollZelko",
    "EnrollZelko",  "PollEnrollZelkoStatus", "GettingIotCreds", "ConnectingToIot", "RequiredOnStarting"};

// Every 10 s, so that an operator's new version, and a job it lists, show within seconds.
const std::set<std::string> kRefetch = {"tavragent-config_fetch", "RemoteJobsProcessing"};

json QuickDocument() {
    std::ifstream in(ZELKO_QUICK_RETRIES_CONFIG);
    return json::parse(in);
}

json BuiltInDocument() {
    return json::parse(*FindDefaultConfig(DefaultConfigs(), kRetriesConfigFileName, ConfigVariant::Standard));
}

class QuickRetriesTest : public RoadTest {
  protected:
    // The warnings and errors of a start and a set-up of the modules.
    std::set<std::string> SetUpComplaints() {
        log_.Clear();
        Make();
        OnWorker([this] {
            service_->InitializeDeviceInfo();
            service_->Initialize();
        });
        std::set<std::string> complaints;
        for (const auto& [severity, message] : log_.Lines())
            if (severity <= warning) complaints.insert(message);
        return complaints;
    }

    // The first delays, in milliseconds, of a policy whose every attempt comes at its due moment.
    std::vector<int64_t> Draws(IRandomValue& policy) {
        std::vector<int64_t> draws;
        for (int i = 0; i < 3; ++i) {
            const auto wait = policy.Next();
            if (!wait) break;
            draws.push_back(wait->count());
            clock_.Advance(wait->count() * platform::kTicksPerMillisecond);
        }
        return draws;
    }
};

TEST_F(QuickRetriesTest, OnlyTheRoadToProcessingIsQuickAndTheFileGivesNoWarning) {
    const auto built_in_complaints = SetUpComplaints();
    std::filesystem::copy_file(ZELKO_QUICK_RETRIES_CONFIG, Config() / kRetriesConfigFileName);
    const auto quick_complaints = SetUpComplaints();
    for (const auto& complaint : quick_complaints)
        EXPECT_TRUE(built_in_complaints.count(complaint)) << complaint;

    // Every state and task the service binds, and the fetch and subscribe tasks of the remote
    // configurations, among them one the file does not name.
    auto& service = *service_;
    std::vector<std::pair<std::string, std::shared_ptr<IRandomValue>>> policies;
    for (const ServiceState* state :
         {&service.NotInited, &service.FailureState, &service.Initializing, &service.Onboarding,
          &service.Attestating, &service.AttestatingPoP, &service.Discovery, &service.PreEnrollZelko,
          &service.EnrollZelko, &service.PollEnrollZelkoStatus, &service.GettingIotCreds,
          &service.ConnectingToIot, &service.UpdatingConsent, &service.RequiredOnStarting,
          &service.Processing, &service.Stopping})
        policies.emplace_back(state->name, state->policy);
    auto& feedback = service.Feedback();
    for (const ServiceTask* task :
         {&service.WaitingForNetwork, &service.RemoteJobsProcessing, &feedback.Enroll1E(),
          &feedback.CorvaneEnrollment(), &feedback.CollectPerformance(), &feedback.ResetDataValveClient(),
          &feedback.PerformanceMeasure()})
        policies.emplace_back(task->name, task->policy);
    for (const char* config :
         {"tavragent-config", "job-corvane-grants", "job-corvane-policies", "sandbox-settings"}) {
        for (const char* suffix : {"_fetch", "_sub"}) {
            ServiceTask task;
            task.InitTask(std::string(config) + suffix, service._retry_config, scratch());
            policies.emplace_back(task.name, task.policy);
        }
    }
    service_.reset();  // the clock moves by hours below

    for (const auto& [name, policy] : policies) {
        ASSERT_TRUE(policy) << name;
        const auto draws = Draws(*policy);
        ASSERT_EQ(draws.size(), 3u) << name;
        for (const int64_t ms : draws) {
            if (kRoad.count(name)) {
                EXPECT_LT(ms, 1000) << name;
            } else if (kRefetch.count(name)) {
                EXPECT_EQ(ms, 10000) << name;
            } else {
                EXPECT_GE(ms, 1000) << name;
            }
        }
    }
}

// Off the road, the file names the policies the built-in document names, with the same documents,
// so the periodic tasks keep their periods; the policy of names it leaves out is the built-in one too.
TEST(QuickRetriesFile, KeepsTheBuiltInPoliciesOffTheRoad) {
    const json quick = QuickDocument();
    const json built_in = BuiltInDocument();
    EXPECT_EQ(quick["states"].size(), built_in["states"].size());
    for (const auto& [name, policy] : built_in["states"].items()) {
        ASSERT_TRUE(quick["states"].contains(name)) << name;
        if (kRoad.count(name)) {
            EXPECT_EQ(quick["states"][name], "quick") << name;
            continue;
        }
        if (kRefetch.count(name)) {
            EXPECT_EQ(quick["states"][name], "refetch") << name;
            continue;
        }
        EXPECT_EQ(quick["states"][name], policy) << name;
        EXPECT_EQ(quick["policies"][policy.get<std::string>()],
                  built_in["policies"][policy.get<std::string>()])
            << name;
    }
    for (const char* policy : {"attest", "local_delay"})
        EXPECT_EQ(quick["policies"][policy], built_in["policies"][policy]) << policy;
}

}  // namespace
}  // namespace zelko::plenar::agent::test
