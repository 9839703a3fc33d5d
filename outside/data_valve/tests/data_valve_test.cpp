#include "outside/data_valve/data_valve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_device_info.h"
#include "testing/scripted_http_client.h"

namespace zelko::shared::valve {
namespace {

using nlohmann::json;

class DataValveClientTest : public ::testing::Test {
  protected:
    DataValveClientTest()
        : http_([](const http::HttpRequest&) {
              return zelko::testing::ScriptedHttpClient::Answer{
                  200,
                  R"({"rules":[{"gun":"paths","allow":["keep","nested.inner"]},{"gun":"all.*","allow":["x","*"]}]})",
                  {}};
          }),
          configuration_(Stack::Dev, "key", &http_),
          client_(configuration_, &device_) {}

    // The filter's answer: its error code (0 for none) and the text it wrote.
    std::pair<int32_t, std::string> Filter(const std::string& data, const char* gun) {
        std::vector<char> buffer(data.size() + 64, 'x');
        const error::Error error = client_.FilterCDMTrees(data.c_str(), gun, buffer.data(), buffer.size(), metadata_);
        return {error ? error.code() : 0, error ? std::string() : std::string(buffer.data())};
    }

    zelko::testing::FakeDeviceInfo device_;
    zelko::testing::ScriptedHttpClient http_;
    Configuration configuration_;
    DataValveClient<Configuration> client_;
    ValveControllerMetadata metadata_{"US", "desktop", "", "", "sn", "", "", "", "snr"};
};

// A rule that lets the whole tree pass writes the tree's compact dump, whatever its blanks, key
// order or escapes; the text is checked, not trusted.
TEST_F(DataValveClientTest, TheWholeTreePassesAsItsDocumentsDump) {
    ASSERT_FALSE(client_.GetError()) << client_.GetError().what();
    const int32_t invalid = static_cast<int32_t>(ValveClientErrorCodes::InvalidData);
    const int32_t no_consent = static_cast<int32_t>(ValveFilterError::ValveFilterErrorType::NoConsent);
    struct Case {
        const char* data;
        bool object;
    };
    const Case cases[] = {
        {R"({"a":1})", true},
        {" {\n \"b\" : [1, 2.50, {\"z\":null, \"y\":\"\\u00e9\\n\"}], \"a\":true, \"a\":false } ", true},
        {R"({"bytes":[60,0,69,0],"subtype":null})", true},
        {"{}", true},
        {"[1]", false},
        {"\"text\"", false},
        {"", false},
        {"{\"a\":", false},
        {"not json", false},
        {"{} {}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        const auto [code, text] = Filter(c.data, "all.of.it");
        if (c.object) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(text, json::parse(c.data).dump());
        } else {
            EXPECT_EQ(code, invalid);
        }
        // Without a rule a tree that is no object is still said to be so first.
        EXPECT_EQ(Filter(c.data, "no.rule").first, c.object ? no_consent : invalid);
    }
    // Paths still pick their members; a buffer too small is said.
    EXPECT_EQ(Filter(R"({"keep":1,"drop":2,"nested":{"inner":3,"other":4}})", "paths").second,
              R"({"keep":1,"nested":{"inner":3}})");
    char small[4];
    EXPECT_EQ(client_.FilterCDMTrees(R"({"a":12345})", "all.of.it", small, sizeof small, metadata_).code(),
              static_cast<int32_t>(ValveClientErrorCodes::BufferTooSmall));
}

}  // namespace
}  // namespace zelko::shared::valve
