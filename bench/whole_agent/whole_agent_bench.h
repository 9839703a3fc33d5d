#pragma once

// What the whole-agent runs by hand share: their numbers from the environment, and the agent run
// with its plug-ins in its own process up to Processing.

#include <cstdlib>

#include "service/cloud_tests/agent_sandbox.h"

namespace zelko::plenar::agent::test {

// A number the run is set with in the environment, or the fallback where it is unset or empty.
inline int BenchSetting(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

class InProcessAgentBench : public AgentSandboxTest {
  protected:
    explicit InProcessAgentBench(const char* name) : name_(name) {}
    Row SandboxRow() const override {
        Row row{name_, Hold::kNothing, nullptr, "Service state changed to Processing",
                "Service state changed to Processing"};
        // One executor per collector would measure the executors; the plug-in runs in the agent.
        row.in_process = true;
        return row;
    }

  private:
    const char* name_;
};

}  // namespace zelko::plenar::agent::test
