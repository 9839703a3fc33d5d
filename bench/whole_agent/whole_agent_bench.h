#pragma once

// What the whole-agent runs by hand share: their numbers from the environment, the agent run with
// its plug-ins in its own process up to Processing, and the agents of two builds run in turns.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "service/cloud_tests/agent_sandbox.h"

namespace zelko::plenar::agent::test {

// A number the run is set with in the environment, or the fallback where it is unset or empty.
inline int BenchSetting(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

// The programs of one build: this one, or with ZELKO_BENCH_BASE=<another tree's build folder> that
// one's too, run in turns, so both meet the same machine and disk: starts 0, 2, 4... run the other
// build, starts 1, 3, 5... this one.
struct AgentBuild {
    std::string name;
    fs::path agent;
    fs::path executor;
    fs::path plugin;
};

inline std::vector<AgentBuild> BenchBuilds() {
    std::vector<AgentBuild> builds;
    if (const char* base = std::getenv("ZELKO_BENCH_BASE"); base != nullptr && *base != '\0') {
        const fs::path folder = base;
        builds.push_back({"base", folder / "service" / kServiceName,
                          folder / "outside/plugin_manager/zelko-plugin-executor",
                          folder / "telemetry" / (std::string(kPlugin) + ".so")});
    }
    builds.push_back({"this", ZELKO_AGENT_PROGRAM, ZELKO_PLUGIN_EXECUTOR, ZELKO_COLLECTOR_TEST_PLUGIN});
    return builds;
}

// Each build's figures by name, and their medians at the end of the run.
class BenchFigures {
  public:
    static BenchFigures& Of() {
        static BenchFigures figures;
        return figures;
    }
    void Add(const std::string& build, const std::string& figure, double value) {
        values_[figure][build].push_back(value);
    }
    // One line a figure: each build's median and, with two builds, this one's over the other's.
    void Print() const {
        for (const auto& [figure, builds] : values_) {
            std::printf("MEDIAN %s:", figure.c_str());
            std::map<std::string, double> medians;
            for (auto [build, values] : builds) {
                std::sort(values.begin(), values.end());
                const size_t n = values.size();
                medians[build] = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
                std::printf(" %s %.2f (%zu)", build.c_str(), medians[build], n);
            }
            if (medians.count("base") != 0 && medians.count("this") != 0 && medians["base"] != 0)
                std::printf("; this/base %.2f", medians["this"] / medians["base"]);
            std::printf("\n");
        }
        std::fflush(stdout);
    }

  private:
    std::map<std::string, std::map<std::string, std::vector<double>>> values_;
};

// The starts of a run: ZELKO_BENCH_ROUNDS for each build (3 with two builds, else 1).
inline int BenchTurns() {
    const int builds = static_cast<int>(BenchBuilds().size());
    return std::max(1, BenchSetting("ZELKO_BENCH_ROUNDS", builds > 1 ? 3 : 1)) * builds;
}

class InProcessAgentBench : public AgentSandboxTest {
  protected:
    explicit InProcessAgentBench(const char* name, bool in_process = true)
        : name_(name), in_process_(in_process) {}
    Row SandboxRow() const override {
        Row row{name_, Hold::kNothing, nullptr, "Service state changed to Processing",
                "Service state changed to Processing"};
        // One executor per collector would measure the executors; the plug-in runs in the agent.
        row.in_process = in_process_;
        return row;
    }

    // The sandbox runs the programs of the build whose turn it is.
    void UseBuild(const AgentBuild& build) {
        build_ = build.name;
        for (const auto& [built, name] : {std::pair{build.agent, std::string(kServiceName)},
                                          std::pair{build.executor, std::string("zelko-plugin-executor")}}) {
            fs::remove(home_ / name);
            LinkOrCopy(built, home_ / name);
        }
        const fs::path plugin = root() / "ProgramData/Zelko/Telemetry" /
                                (in_process_ ? "inmem" : "collectors") / kPlugin / "1.0.0" /
                                (std::string(kPlugin) + ".so");
        fs::copy_file(build.plugin, plugin, fs::copy_options::overwrite_existing);
    }
    const std::string& build() const { return build_; }

  private:
    const char* name_;
    bool in_process_;
    std::string build_ = "this";
};

}  // namespace zelko::plenar::agent::test
