// Module set-up: the device information, then every module the service owns, in the order in
// which they depend on each other.

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "config/remote_config.h"
#include "connectivity/connectivity_module.h"
#include "consent/consent_bridge.h"
#include "features/feature_finder.h"
#include "features/network_events.h"
#include "features/system_info.h"
#include "foundation/cryptography.h"
#include "foundation/default_configs.h"
#include "foundation/logging.h"
#include "foundation/settings.h"
#include "foundation/utils.h"
#include "jobs/corvane_enrollment.h"
#include "jobs/vev_e_module.h"
#include "outside/device_info/device_info.h"
#include "outside/device_info/virtual_device_info.h"
#include "outside/http/http_client.h"
#include "outside/s3/s3_client.h"
#include "platform/network.h"
#include "service/service.h"

namespace zelko::plenar::agent {

namespace {

// The connectivity configuration is read from this file for the S3 endpoint, the connectivity
// module, the Corvane enrollment and the performance topic.
constexpr char kConnectivityConfigFileName[] = "connectivity-module-config.json";
// The advise retry delay doubles from the first value and is capped at the last: 1, 2, 4, 8, 16,
// 32, 60, 60, ... seconds.
constexpr std::chrono::seconds kFirstAdviseRetry{1};
constexpr std::chrono::seconds kLastAdviseRetry{60};
constexpr char kCorvaneConfigFileName[] = "corvane-module-config.json";

// Builds one time value of a back-off document. For example, Span(20, "sec", 5, "sec") gives a
// base of 20 seconds with a 5-second interval; interval_type is always "StartingWithBase".
nlohmann::json Span(int base, const char* base_units, int interval, const char* interval_units) {
    return {{"base_value", {{"count", base}, {"units", base_units}}},
            {"interval", {{"count", interval}, {"units", interval_units}}},
            {"interval_type", "StartingWithBase"}};
}

// Runs one step of the feature-source list; a source that cannot be built is left out.
template <typename Make>
void AddSource(std::vector<std::shared_ptr<ISource>>& sources, const char* log_line, const char* name,
               Make make) {
    // Each source is built inside its own try, so one that throws is logged and skipped while the
    // following ones are still attempted. The vector keeps the order of the sources that
    // succeeded.
    LOG_INFO << log_line;
    try {
        sources.push_back(make());
    } catch (const std::exception& e) {
        LOG_WARNING << "Exception on loading " << name << " " << e.what();
    } catch (...) {
        LOG_WARNING << "Unknown exception on loading " << name;
    }
}

// A copy of a main configuration value, null when absent or unreadable.
nlohmann::json ReadSetting(const nlohmann::json& config, const char* key) {
    // Returns null for a configuration that is not an object or lacks the key; any exception from
    // reading the value is logged and also gives null.
    try {
        if (config.is_object() && config.contains(key)) return config.at(key);
    } catch (const std::exception& e) {
        LOG_WARNING << "Failed to read " << key << ". Exception: " << e.what();
    } catch (...) {
        LOG_WARNING << "Failed to read " << key << ".";
    }
    return nullptr;
}

}  // namespace

// Exponential back-off that resets at its end, with an end time of 12 hours and a maximum delay of
// 10 minutes. PrepareForModules turns it into the EnrollCertificateStore policy.
nlohmann::json CertStorePolicyDocument() {
    return {{"type", "Exp"},
            {"end_type", "Reset"},
            {"initial_delay", Span(20, "sec", 5, "sec")},
            {"diff_or_base", Span(20, "sec", 1, "sec")},
            {"end_time", Span(12, "hr", 30, "sec")},
            {"max_delay", Span(10, "min", 5, "sec")}};
}

// Linear back-off with a maximum delay of 1 hour and no end_time entry. It becomes the
// EnrollCertificateStoreSave policy.
nlohmann::json CertStoreSavePolicyDocument() {
    return {{"type", "Linear"},
            {"end_type", "Reset"},
            {"initial_delay", Span(5, "sec", 1, "sec")},
            {"diff_or_base", Span(5, "sec", 1, "sec")},
            {"max_delay", Span(1, "hr", 1, "sec")}};
}

// Exponential back-off with millisecond intervals and the "Stop" end type. Initialize always
// builds the local-delay policy from this document, replacing the one read from the retry
// configuration.
nlohmann::json LocalDelayPolicyDocument() {
    return {{"type", "Exp"},
            {"end_type", "Stop"},
            {"initial_delay", Span(2, "sec", 100, "milli")},
            {"diff_or_base", Span(3, "sec", 100, "milli")},
            {"max_delay", Span(30, "sec", 100, "milli")}};
}

namespace {

// An endpoint the client can put "/<bucket>/<key>" after: http or https, a host, and nothing a
// URL would have to escape, nor a query or fragment that the object's path would land in.
bool IsEndpointUrl(std::string_view text) {
    constexpr size_t kMaxEndpointLength = 2048;
    const size_t scheme = text.rfind("https://", 0) == 0 ? 8 : text.rfind("http://", 0) == 0 ? 7 : 0;
    if (scheme == 0 || text.size() > kMaxEndpointLength) return false;
    const std::string_view host = text.substr(scheme, text.find('/', scheme) - scheme);
    if (host.empty() || host.front() == ':') return false;
    // Every byte of the whole text is checked, not only the host. Controls, space, DEL and every
    // non-ASCII byte are rejected, as are '?', '#' and '\\'.
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte >= 0x7f || c == '?' || c == '#' || c == '\\';
    });
}

}  // namespace

// Walks "cloud", "stacks", the stack name and "s3". The document text grows at each step, for
// example connectivity-module-config.json "cloud" "stacks" "prod" "s3", so the readers' warnings
// name the place looked in.
std::string ReadS3Endpoint(const nlohmann::json& connectivity_config, const std::string& stack) {
    std::string document = kConnectivityConfigFileName;
    const nlohmann::json cloud = Settings::Object(connectivity_config, document, "cloud");
    document += " \"cloud\"";
    const nlohmann::json stacks = Settings::Object(cloud, document, "stacks");
    document += " \"stacks\"";
    const nlohmann::json stack_config = Settings::Object(stacks, document, stack);
    document += " \"" + stack + "\"";
    const nlohmann::json s3 = Settings::Object(stack_config, document, "s3");
    document += " \"s3\"";
    // An absent endpoint gives the empty result without any warning.
    if (!Settings::Has(s3, "endpoint")) return {};
    std::string endpoint = Settings::String(s3, document, "endpoint", "");
    // For a non-string endpoint, Settings::String has already returned its default with a warning,
    // so the function returns empty without warning a second time.
    if (!s3.at("endpoint").is_string()) return {};  // the reader has warned
    if (IsEndpointUrl(endpoint)) return endpoint;
    // The logged value is cut to 200 characters and dumped as JSON with the replace handler.
    // Invalid UTF-8 is therefore replaced rather than making the dump throw, and control
    // characters appear escaped.
    LOG_WARNING << "Setting \"endpoint\" of " << document << " is not an http(s) URL: "
                << nlohmann::json(endpoint.substr(0, 200))
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                << "; using the public S3 host of each bucket";
    return {};
}

namespace {
std::string StackOf(const nlohmann::json& cloud) {
    // An absent "stack" gives "prod" silently; a present but damaged one gives "prod" with the
    // typed reader's warning.
    if (!Settings::Has(cloud, "stack")) return "prod";
    return Settings::String(cloud, std::string(kAgentConfigFileName) + " \"cloud\"", "stack", "prod");
}
}  // namespace

std::string ReadStackName(const nlohmann::json& agent_config) { return StackOf(CloudSetting(agent_config)); }

std::shared_ptr<shared::device::IDeviceInfo> Service::NewDeviceInfo() {
    return std::make_shared<shared::device::DeviceInfo>();
}

void Service::ReleaseModulesForRebuild() {
    // On the first set-up there is no module set yet, so nothing is released.
    if (!_modules.Built()) return;
    // Back from FailureState: one set of modules ever lives, so the old set goes first, in the
    // stop's order (its IoT connection, closing thread and registrations with it), and before the
    // device information that the old HTTP client points to is replaced.
    LOG_INFO << "Releasing the modules of the previous initialization...";
    // The subscriptions hand their entries to the telemetry module from their own thread: they
    // end before it goes.
    _event_log.Clear();
    ReleaseModules(false);
    // The jobs task starts again, over the new modules, once the machine is back in Processing.
    _remote_jobs.SetStarted(false);
}

void Service::InitializeDeviceInfo() {
    // The old modules are released before _device_info is replaced, because the HTTP client built
    // by InitHttpClient keeps a raw pointer to the device information.
    ReleaseModulesForRebuild();
    // Read once for the stack and the impersonation alike: a damaged "cloud" is an empty one.
    const nlohmann::json cloud = CloudSetting(_agent_config);
    // _stack is set here; PrepareForModules reads the stack itself only when _stack is still
    // empty.
    _stack = StackOf(cloud);
    _device_info = MakeDeviceInfo(nlohmann::json{{"cloud", cloud}}, _config_folder, NewDeviceInfo());
}

void Service::InitHttpClient() {
    LOG_INFO << "Initialilizing http client...";
    // The client receives raw pointers to _allocator and to the current device information, so it
    // must not outlive either of them.
    _modules.http_client = std::make_shared<shared::http::HttpClient>(&_allocator, _device_info.get());
}

// Only internet connectivity decides readiness. The OOBE and clock-synchronisation checks are run,
// but their results are discarded.
bool Service::CheckSystemReadiness() {
    (void)SystemInfo::HasOOBECompleted();
    (void)SystemInfo::HasClockSynchronized();
    return SystemInfo::HasInternetConnectivity();
}

std::vector<std::shared_ptr<ISource>> Service::MakeFeatureSources() {
    // The "fbf" and "fhi" values are read once, before the sources are built; a missing or
    // unreadable value reaches its source as null.
    const nlohmann::json fbf = ReadSetting(_agent_config, "fbf");
    const nlohmann::json fhi = ReadSetting(_agent_config, "fhi");
    std::vector<std::shared_ptr<ISource>> sources;
    AddSource(sources, "Initial FeatureByteSource", "FeatureByteSource",
              [&] { return std::make_shared<FeatureByteSource>(_device_info, fbf); });
    AddSource(sources, "Initial ZelkoInitiativesSource", "ZelkoInitiativesSource",
              [&] { return std::make_shared<ZelkoInitiativesSource>(_device_info, fhi); });
    AddSource(sources, "Initialize SFS", "SFS", [&] { return std::make_shared<SimulateFeaturesSource>(_agent_config); });
    AddSource(sources, "Initialize RegistrySource", "RegistrySource", [] { return std::make_shared<RegistrySource>(); });
    return sources;
}

void Service::InitFeatureFinder() {
    LOG_INFO << "Loading feature finder...";
    auto sources = MakeFeatureSources();
    try {
        // Any exception while building the finder or scanning its features is logged and rethrown.
        // A standard exception is rethrown as std::runtime_error carrying the same message.
        _modules.feature_finder = std::make_shared<FeatureFinder>(std::move(sources));
        LOG_INFO << "Initial Features:";
        bool ss_or_te = false;
        // The flags are cleared before the scan, so a rebuild does not keep flags set by an
        // earlier feature list.
        _is_commercial_managed = _has_vxm_deployer = _is_test_env = false;
        for (const auto& feature : _modules.feature_finder->GetFeatures()) {
            if (!feature) continue;
            const std::string name = feature->GetName();
            if (name == "commercialManaged") _is_commercial_managed = true;
            if (name == "Deployers") _has_vxm_deployer = true;
            if (name == "ss" || name == "te") ss_or_te = true;
            if (name == "EnableTestEnv") _is_test_env = true;
        }
        _has_ss_or_te = ss_or_te;
        _is_vxm_managed_subscription = false;
        // With "ss" or "te" present, a managed or deployed device is only marked as a VXM-managed
        // subscription. Without them it is asked to stop unless "EnableTestEnv" is present:
        // {commercialManaged} sets _stop_for_vxm, {commercialManaged, EnableTestEnv} sets neither.
        if (_has_ss_or_te) {
            if (_is_commercial_managed || _has_vxm_deployer) {
                LOG_INFO << "This Device is managed or deployed by VXM.";
                _is_vxm_managed_subscription = true;
            }
        } else if (!_is_test_env && (_is_commercial_managed || _has_vxm_deployer)) {
            LOG_INFO << "Device is managed or deployed by VXM, stopping service.";
            _stop_for_vxm = true;
        }
    } catch (const std::exception& e) {
        LOG_ERROR << "Exception on loading feature finder " << e.what();
        throw std::runtime_error(e.what());
    } catch (...) {
        LOG_ERROR << "Unknown exception on loading feature finder";
        throw;
    }
}

void Service::InitS3Client() {
    LOG_INFO << "Loading S3 client...";
    // The connectivity file is read again on each call. An empty endpoint makes the client use the
    // public S3 host of each bucket.
    const std::string endpoint = ReadS3Endpoint(
        Utils::LoadConfigFile(_config_folder / kConnectivityConfigFileName, false, "sub"), _stack);
    if (!endpoint.empty()) {
        LOG_INFO << "S3 locations of the stack " << _stack << " go to " << endpoint;
    }
    _modules.s3_client = std::make_shared<shared::s3::S3Client>(nullptr, endpoint);
}

void Service::InitConnectivityModule() {
    const bool mock = ConfigBool("mock_enroll", false);
    LOG_INFO << "Loading connectivity module...";
    ConnectivityModule::Environment environment;
    environment.executableFolder = ExecutableFolder();
    // Must come after the HTTP client, the feature finder, the consent bridge and the S3 client
    // are built; any of them not yet built is passed as an empty pointer.
    _modules.conn_module = std::make_shared<ConnectivityModule>(
        _stack, (_config_folder / kConnectivityConfigFileName).string(), _modules.http_client, _modules.feature_finder,
        _device_info, _modules.consent_bridge_module, nullptr, _modules.s3_client, mock, nullptr, std::move(environment));
    LOG_INFO << "Loading connectivity module completed.";
}

void Service::Initialize() {
    LOG_INFO << "Loading modules...";
    ReleaseModulesForRebuild();
    _modules.Build(*this);

    // Replaces whatever PrepareForModules built from the retry configuration with the built-in
    // local-delay document.
    _local_delay_policy = CreateRateLimiterPolicy(LocalDelayPolicyDocument(), "", "");
    // The network sink: the connected and waiting notices of the network list.
    _modules.network_events = std::make_shared<NetworkEvents>();
    // Both callbacks check the scheduler first, so a network notice that arrives after teardown
    // has begun does not reach the service.
    _modules.network_events->SetInternetAvailableCallback([this] {
        if (!_scheduler.destroyed.load()) OnNetworkConnected();
    });
    _modules.network_events->SetNetworkWaitCallback([this] {
        if (!_scheduler.destroyed.load()) OnNetworkLost();
    });
    // The first advise attempt is made at once; a failure schedules the next try kFirstAdviseRetry
    // later.
    AdviseNetworkEvents(kFirstAdviseRetry);

    // The options are added only once per application object; a rebuild finds "--payload" already
    // present and skips adding them again.
    if (_app.get_option_no_throw("--payload") == nullptr) {
        _app.add_option("-l,--payload", _plugin_payload_path,
                        "Absolute path to plugin payload file, like 'c:/temp/payload.json' ");
        _app.add_option("-p,--plugin", _plugin_name, "plugin name with version, like 'my_plugin_ver_1.2.0'");
    }

    LOG_INFO << "Loading telemetry module completed.";
}

void Service::AdviseNetworkEvents(Duration delay) {
    uint32_t cookie = 0;
    std::string problem;
    const platform::HResult advised =
        platform::AdviseNetworkListManagerEvents(_modules.network_events.get(), &cookie, &problem);
    // On success the cookie is kept. A non-zero cookie also stops any retry already queued.
    if (advised == platform::kSOk) {
        _modules.nlm_advise_cookie = cookie;
        return;
    }
    // Polling covers the network meanwhile; the sink is advised again once what it lacked is there.
    LOG_WARNING << "Service: Advise failed, using old method only:" << advised
                << (problem.empty() ? "" : " (" + problem + ")") << "; tried again in "
                << std::chrono::duration_cast<std::chrono::seconds>(delay).count() << " s";
    // For example, after a 32-second try the next delay is 60 seconds, and every delay after that
    // stays at 60 seconds.
    const Duration next = std::min<Duration>(delay * 2, kLastAdviseRetry);
    // The retry runs only if the same sink is still the current one and no cookie has been stored.
    // A rebuild creates a new sink, which ends the old chain of retries.
    _scheduler.In(delay, [this, weak = std::weak_ptr<NetworkEvents>(_modules.network_events), next] {
        const auto sink = weak.lock();
        if (sink && sink == _modules.network_events && _modules.nlm_advise_cookie == 0)
            AdviseNetworkEvents(next);
    });
}

void Service::PrepareForModules() {
    // Persisted state is loaded and reset before any policy is built.
    LoadPersistedSate();
    ResetState();

    InitializePolicies();

    const std::string exe_folder = ExecutableFolder().string();
    _cert_store_policy_doc = CertStorePolicyDocument();
    // The two certificate-store policies get a name and the executable folder; the local-delay
    // policies are built with empty ones.
    _cert_store_policy = CreateRateLimiterPolicy(_cert_store_policy_doc, "EnrollCertificateStore", exe_folder);
    _cert_store_save_policy_doc = CertStoreSavePolicyDocument();
    _cert_store_save_policy =
        CreateRateLimiterPolicy(_cert_store_save_policy_doc, "EnrollCertificateStoreSave", exe_folder);

    // Replaced after the set-up by the built-in local-delay document; a retry configuration
    // without a usable "local_delay" must not end the set-up here.
    try {
        // at throws when "policies" or "local_delay" is missing or when a level is not an object.
        // The pointer is then left empty until Initialize rebuilds it.
        _local_delay_policy = CreateRateLimiterPolicy(_retry_config.at("policies").at("local_delay"), "", "");
    } catch (const std::exception& e) {
        LOG_WARNING << "Retry configuration has no usable \"local_delay\" policy: " << e.what();
        _local_delay_policy.reset();
    }

    // A stack already set by InitializeDeviceInfo is kept.
    if (_stack.empty()) _stack = ReadStackName(_agent_config);
}

void Service::InitConsentBridge() {
    // The feature finder is dereferenced, so InitFeatureFinder must have succeeded before this
    // runs.
    _modules.consent_bridge_module =
        SetUpConsent(*_modules.feature_finder, _stack, _config_folder, _device_info, _modules.http_client);
}

void Service::PrepareScheduler() {
    if (_scheduler_reinitialized) return;
    // Once per run: the calendar events registered and started by the first set-up keep serving
    // the modules built after it, so a second set-up neither re-registers nor restarts them.
    _scheduler.Reinit();
    // The flag lives for the whole run and is never cleared, so every later set-up returns at the
    // check above.
    _scheduler_reinitialized = true;
}

void Service::InitRemoteConfigs() { _remote_configs.Init(); }

void Service::InitCorvaneEnrollment() {
    _modules.corvane_enrollment = std::make_shared<corvane::Enrollment>(
        _modules.conn_module, _modules.feature_finder, _device_info, _config_folder / kConnectivityConfigFileName,
        _config_folder / kCorvaneConfigFileName, _stack);
}

std::string Service::DeviceSnrId() const {
    const char* snr = _device_info->GetDeviceSNRId();
    // A null SNR id becomes the empty string, which the cryptography object and the performance
    // topic then receive.
    return snr != nullptr ? snr : "";
}

void Service::InitCryptography() { _modules.cryptography = std::make_shared<crypto::Cryptography>(DeviceSnrId()); }

void Service::InitPerformanceCollector() {
    std::string perf_topic;
    if (ConfigBool("collect_perf", false)) {
        const auto connectivity_config_path = _config_folder / kConnectivityConfigFileName;
        try {
            nlohmann::json connectivity_config = Utils::LoadConfigFile(connectivity_config_path, false, "sub");
            // operator[] on this local copy adds missing levels as null instead of throwing. An
            // exception comes only from a level that is not an object, or from GetEnrollmentTopic
            // itself; in either case the topic built from an empty object is used.
            perf_topic = corvane::Enrollment::GetEnrollmentTopic(connectivity_config["cloud"]["stacks"][_stack]["iot"]);
        } catch (const std::exception& e) {
            LOG_WARNING << "No enrollment topic in " << connectivity_config_path.string()
                        << " for the performance collector, using the built-in one: " << e.what();
            perf_topic = corvane::Enrollment::GetEnrollmentTopic(nlohmann::json::object());
        }
        // The topic always ends with the device's SNR id.
        perf_topic += DeviceSnrId();
    }
    // The topic is empty when collect_perf is off. The overload reads collect_perf again and, when
    // it is off, stores an empty collector.
    InitPerformanceCollector(perf_topic);
}

}  // namespace zelko::plenar::agent
