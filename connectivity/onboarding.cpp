/*
 * Registers the device with the cloud's autoprovisioning service and keeps the outcome in a JSON
 * state file in the executable's folder or a given folder. The constructor takes the stack's
 * section of the configuration for the host, falling back to a built-in host for the stack name,
 * and loads the saved is_onboarded flag. Perform posts the serial and product numbers only while
 * the device is not onboarded: a 200 marks it onboarded and saves the state, a 202 takes the
 * server's backoffHint, and any other status with a JSON body sets a fixed hint.
 */
#include "connectivity/onboarding.h"

#include <system_error>
#include <utility>

#include "foundation/error_conversion.h"
#include "foundation/logging.h"
#include "foundation/settings.h"
#include "foundation/utils.h"
#include "outside/device_info/device_info.h"
#include "outside/http/http_client.h"
#include "platform/last_error.h"

namespace zelko::plenar::agent {

namespace {

constexpr char kStateFileName[] = "zelko-plenar-onboarding-state.json";
// Used when the configuration has no onboarding_path.
constexpr char kDefaultPath[] = "/pciot-autoprovisiong/v1/device";

}  // namespace

// Any other name, the empty one included, gets the us-east-1 host.
std::string OnboardingHost(const std::string& stack) {
    if (stack == "dev") return "https://api.dev.pciot.zelko.com";
    if (stack == "pie") return "https://api.pie.pciot.zelko.com";
    if (stack == "stage") return "https://api.stage.pciot.zelko.com";
    return "https://api.us-east-1.pciot.zelko.com";
}

Onboarding::Onboarding(std::filesystem::path configPath, std::string stack,
                       std::shared_ptr<shared::http::IHttpClient> httpClient_,
                       std::shared_ptr<shared::device::IDeviceInfo> deviceInfo_, std::filesystem::path stateFolder)
    : deviceInfo(std::move(deviceInfo_)), httpClient(std::move(httpClient_)), configPath_(configPath) {
    config = Utils::LoadConfigFile(configPath, false, "sub");
    // A missing or non-object stacks section, or an absent stack, leaves stackConfig null.
    if (config.is_object() && config.contains("stacks") && config["stacks"].is_object()) {
        auto it = config["stacks"].find(stack);
        if (it != config["stacks"].end()) stackConfig = *it;
    }
    // A stack the configuration lacks raises "cannot use value() with null".
    if (!stackConfig.is_object()) (void)stackConfig.value("host", std::string());
    host = Settings::String(stackConfig, configPath_.string(), "host", OnboardingHost(stack));

    const std::filesystem::path folder = stateFolder.empty() ? Utils::GetExecutableDirectory() : stateFolder;
    std::error_code ec;
    // A failed check throws with its own code; a folder that does not exist throws too, carrying
    // the platform's last error.
    const bool exists = std::filesystem::exists(folder, ec);
    if (ec) throw std::filesystem::filesystem_error("exists", folder, ec);
    if (!exists) {
        const uint32_t last = platform::GetLastError();
        LOG_ERROR << "Cannot get the folder path - GetLastError: " << last;
        throw std::filesystem::filesystem_error("Cannot get the folder path", folder,
                                                std::error_code(static_cast<int>(last), std::system_category()));
    }
    onboardingStatePath = folder / kStateFileName;
    // A missing file, bad JSON or a non-object all fall back to not onboarded with an empty state.
    try {
        onboardingState = Utils::LoadJsonFile(onboardingStatePath);
        if (!onboardingState.is_object()) throw std::runtime_error("not an object");
        onboarded = Settings::Bool(onboardingState, onboardingStatePath.string(), "is_onboarded", false);
    } catch (...) {
        LOG_WARNING << "Onboarding Cannot find state file: " << onboardingStatePath.string() << " Using defalult";
        onboardingState = nlohmann::json::object();
        onboarded = false;
    }
}

Onboarding::~Onboarding() = default;

// Failures are only logged; onboarding goes on with the in-memory state.
void Onboarding::SaveState() {
    try {
        Utils::SaveJsonFile(onboardingStatePath, onboardingState);
    } catch (const std::exception& e) {
        LOG_WARNING << "Onboarding Cannot save state file: " << onboardingStatePath.string() << " exc: " << e.what();
    }
}

// Returns no error for a 200, a 202 with a valid hint, or another status with a JSON body;
// transport failures and exceptions return errors.
shared::error::Error Onboarding::Perform() {
    if (onboarded) {
        inProgress = false;
        LOG_INFO << "Device is already onboarded";
        return {};
    }
    // Stays -1 when this attempt gets 200 or fails before an answer.
    backoffHint = -1;
    inProgress = true;
    onboarded = false;
    // Written before the request, so the state file exists with is_onboarded false even if the
    // attempt fails.
    onboardingState["is_onboarded"] = false;
    SaveState();

    shared::http::IHttpResponse* response = nullptr;
    try {
        // Missing device info or null strings send empty strings.
        const char* serial = deviceInfo ? deviceInfo->GetSerialNumber() : nullptr;
        const char* product = deviceInfo ? deviceInfo->GetProductId() : nullptr;
        const nlohmann::json body = {{"serialNumber", serial != nullptr ? serial : ""},
                                     {"productNumber", product != nullptr ? product : ""}};
        const std::string path = Settings::String(config, configPath_.string(), "onboarding_path", kDefaultPath);
        const std::string url = Utils::JoinUrl(host, path);
        shared::http::HttpRequest request(shared::http::HttpMethod::POST, url, body.dump(), 600);
        (void)request.AddHeader("Content-Type", "application/json");
        // Checked after building the request; the throw lands in the catch below.
        if (!httpClient) throw std::invalid_argument("Onboarding has no HTTP client");
        // The response is released before returning the client's own error.
        if (shared::error::Error failure = httpClient->Perform(request, response)) {
            LOG_ERROR << "Onboarding failed with error: " << error::ErrorToString(failure);
            shared::http::ReleaseHttpResponse(httpClient->GetAllocator(), response);
            return failure;
        }
        const int32_t status = response->GetStatusCode();
        // Copied by size, so the body need not end in a null character.
        const std::string text = response->GetBody() != nullptr ? std::string(response->GetBody(), response->GetBodySize()) : "";
        if (status == 200) {
            LOG_INFO << "Onboarding suceeded.";
            onboarded = true;
            onboardingState["is_onboarded"] = true;
            SaveState();
        } else if (status == 202) {
            // The body must be JSON with an integer backoffHint: {"backoffHint": 30} sets 30,
            // while a non-JSON body or a missing key throws and the catch returns an error.
            backoffHint = nlohmann::json::parse(text).at("backoffHint").get<int32_t>();
            LOG_INFO << "Onboarding is Accepted, backoff hint " << status << " backoff hint: " << backoffHint;
        } else {
            const nlohmann::json ignored = nlohmann::json::parse(text);  // an answer that is not JSON is a failure
            (void)ignored;
            // A 500 with body {} lands here: hint 1440 and no error returned.
            backoffHint = 1440;
            LOG_INFO << "Onboarding failed with HTTP error, backoff hint " << status << " backoff hint: " << backoffHint;
        }
        shared::http::ReleaseHttpResponse(httpClient->GetAllocator(), response);
        return {};
    } catch (...) {
        LOG_ERROR << "Onboarding failed with unknown exception";
        if (httpClient) shared::http::ReleaseHttpResponse(httpClient->GetAllocator(), response);
        return error::ErrorFromException(std::current_exception(), "onboarding");
    }
}

}  // namespace zelko::plenar::agent
