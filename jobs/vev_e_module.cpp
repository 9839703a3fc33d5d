/*
 * Keeps a grants file and a policy file, shared with another process, in step with module events.
 * On 510 and 511 it takes the grants document from the config service, or a fallback with an empty
 * grant list. It removes the disable grants and, for 510 only, adds the enable grants, then writes
 * the result; on 512 it writes the policies document. The constructor builds one SharedConfigFile
 * per file (index 0 grants, 1 policy), reads both grant lists from the module's JSON config, and
 * seeds each primary file from its shared file. SaveConfigFile holds the file's named mutex around
 * each write and sets its auto-reset event afterwards.
 */
#include "jobs/vev_e_module.h"

#include <cstring>
#include <system_error>

#include "config/config_service.h"
#include "foundation/default_configs.h"
#include "foundation/logging.h"
#include "foundation/string_list.h"
#include "foundation/utils_files.h"

namespace zelko::plenar::agent {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Passed to LoadConfigFile as the defaults for the module's config file. Its lists equal the
// constructor's initial member values, so a missing list and a broken one end with the same
// grants.
const DefaultConfigTable& ModuleDefaults() {
    static const DefaultConfigTable table = {
        {"vev-e-module-config.json", R"({
    "type": "VevE Module json config",
    "feature_overrides": {
        "bkc": {
            "enable_grants": ["zelko.com/corvane", "zelko.com/bkc"],
            "disable_grants": ["zelko.com/bkc"]
        }
    }
})"},
    };
    return table;
}

// Used when the service is gone or has no grants configuration: AddGrants then fills its empty
// list, and RemoveGrants finds nothing to remove.
const Json& GrantsFallback() {
    static const Json document = Json::parse(R"({"data":{"grants":[]}})");
    return document;
}

// A function-local static, so it is parsed once on first use and each caller gets a copy through
// ConfigOrFallback.
const Json& PoliciesFallback() {
    static const Json document = Json::parse(R"({"data":{"preferenceInfo":{}}})");
    return document;
}

// "feature_overrides" → "bkc" → key as a list of texts; raises the JSON error otherwise.
std::vector<std::string> ReadGrantList(const Json& config, const char* key) {
    return config.at("feature_overrides").at("bkc").at(key).get<std::vector<std::string>>();
}

// Raises the library's type error when the value is neither null nor of the expected type.
void RequireNullOr(const Json& value, bool expected, const char* type) {
    // Builds the same message a failed get of the expected type would give, so a caller's log
    // reads alike for both checks.
    if (!value.is_null() && !expected) {
        throw Json::type_error::create(
            302, std::string("type must be ") + type + ", but is " + value.type_name(), &value);
    }
}

// "data" → "grants" of a grants document; null when the document, "data" or "grants" is absent or
// null. Anything else of another shape raises: nothing may be written from such a document.
Json* FindGrants(Json& document) {
    // Example: a document that is a string raises "type must be object, but is string", while a
    // null document returns nullptr and RemoveGrants leaves it alone.
    RequireNullOr(document, document.is_object(), "object");
    if (!document.is_object()) return nullptr;
    auto data = document.find("data");
    if (data == document.end()) return nullptr;
    RequireNullOr(*data, data->is_object(), "object");
    if (!data->is_object()) return nullptr;
    auto list = data->find("grants");
    if (list == data->end()) return nullptr;
    RequireNullOr(*list, list->is_array(), "array");
    return list->is_array() ? &*list : nullptr;
}

}  // namespace

// Example: subfolder "S" and config name "g" give the path folder/S/g-config.json, event
// "g_kvrt_event_" and mutex "kvrt_S_g_mutex".
SharedConfigFile::SharedConfigFile(std::string name, const fs::path& folder, const std::string& subfolder,
                                   const std::string& config_name)
    : name(std::move(name)),
      path(folder / subfolder / (config_name + "-config.json")),
      event_name(config_name + "_kvrt_event_"),
      mutex_name("kvrt_" + subfolder + "_" + config_name + "_mutex") {
    int error = 0;
    // Auto-reset: each write releases one waiter of the 1E client.
    event = platform::NamedEvent::CreateAutoReset(event_name, false, &error);
    // Throwing here means every constructed record holds a non-null event, which SaveConfigFile
    // dereferences without a check.
    if (!event) throw std::system_error(error, std::system_category(), "Failed CreateEvent for:" + event_name);
}

VevEModule::VevEModule(fs::path config_path, fs::path folder, std::string subfolder, std::string grants_config_name,
                       std::string primary_grants_name, std::string policies_config_name,
                       std::string primary_policies_name, std::weak_ptr<config::ConfigService> config_service,
                       std::chrono::milliseconds mutex_timeout)
    : _config_path(std::move(config_path)),
      _folder(std::move(folder)),
      _subfolder(std::move(subfolder)),
      _grants_config_name(std::move(grants_config_name)),
      _primary_grants_name(std::move(primary_grants_name)),
      _policies_config_name(std::move(policies_config_name)),
      _primary_policies_name(std::move(primary_policies_name)),
      _config_service(std::move(config_service)),
      _enable_grants{kCorvaneGrant, kBkcGrant},
      _disable_grants{kBkcGrant},
      _mutex_timeout(mutex_timeout) {
    // Order matters: SaveConfigFile addresses grants as index 0 and policy as 1. If either event
    // fails, the constructor ends before the config is read.
    _files.emplace_back("Grants", _folder, _subfolder, _grants_config_name);
    _files.emplace_back("Policy", _folder, _subfolder, _policies_config_name);

    // Read only here, so a later change to the config file reaches the grant lists only through a
    // new module.
    const Json config = Utils::LoadConfigFile(_config_path, false, "sub", ModuleDefaults());
    // Each list is read on its own, so a bad enable list still lets a good disable list take
    // effect.
    try {
        _enable_grants = ReadGrantList(config, "enable_grants");
    } catch (const std::exception& e) {
        LOG_ERROR << "VevEModule: Invalid config file: " << e.what()
                  << " Use default grants to enable BKC: " << WriteStringList(_enable_grants);
    }
    try {
        _disable_grants = ReadGrantList(config, "disable_grants");
    } catch (const std::exception& e) {
        LOG_ERROR << "VevEModule: Invalid config file: " << e.what()
                  << " Use default grants to disable BKC: " << WriteStringList(_disable_grants);
    }

    // Runs last because CopyToPrimary reads _folder and _subfolder; a copy error propagates out of
    // the constructor.
    CopyToPrimary(_grants_config_name, _primary_grants_name);
    CopyToPrimary(_policies_config_name, _primary_policies_name);
}

void VevEModule::CopyToPrimary(const std::string& config_name, const std::string& primary_name) const {
    const fs::path dir = _folder / _subfolder;
    const fs::path source = dir / (config_name + "-config.json");
    const fs::path primary = dir / (primary_name + "-config.json");
    // Never overwrites an existing primary file, and does nothing when the shared file is absent.
    if (fs::exists(source) && !fs::exists(primary)) fs::copy_file(source, primary);
}

void VevEModule::Process(Event& event) {
    // Any other code returns before the try block and logs nothing.
    if (event.dwControl != VevEBkcEnable && event.dwControl != VevEBkcDisable && event.dwControl != VevEPolicies)
        return;
    // A document of the wrong shape ends this event only; the next one is handled as usual.
    try {
        HandleEvent(event);
    } catch (const std::exception& e) {
        LOG_ERROR << "VevEModule: event " << event.dwControl << " failed: " << e.what();
    }
}

void VevEModule::HandleEvent(Event& event) {
    switch (event.dwControl) {
        case VevEBkcEnable: {
            LOG_INFO << "VevEModule: GrantEnableVevEBkcEvent";
            // Removing before adding matters because both default lists hold kBkcGrant. Example:
            // [kCorvaneGrant, kBkcGrant] becomes [kCorvaneGrant] after the removal, then
            // [kCorvaneGrant, kBkcGrant] again after the addition; disable stops at
            // [kCorvaneGrant].
            Json document = GetGrantsConfig();
            RemoveGrants(document, _disable_grants);
            AddGrants(document, _enable_grants);
            SaveConfigFile(0, document);
            break;
        }
        case VevEBkcDisable: {
            LOG_INFO << "VevEModule: GrantDisableVevEBkcEvent";
            Json document = GetGrantsConfig();
            RemoveGrants(document, _disable_grants);
            SaveConfigFile(0, document);
            break;
        }
        case VevEPolicies: {
            std::string text;
            // The payload is only logged. strnlen bounds the read by dataSize, so text without a
            // terminator stops at the buffer's end.
            if (event.lpEventData) {
                const char* data = reinterpret_cast<const char*>(event.lpEventData);
                text.assign(data, ::strnlen(data, event.dataSize));
            }
            LOG_INFO << "VevEModule: Updating policy " << text;
            // The written document comes from the config service, not from the event's payload.
            SaveConfigFile(1, GetPoliciesConfig());
            break;
        }
        default:
            break;
    }
}

Json VevEModule::ConfigOrFallback(const std::string& name, const Json& fallback) const {
    // A destroyed service, or one with no configuration of that name, yields a copy of the
    // fallback.
    if (auto service = _config_service.lock()) {
        if (auto config = service->GetConfig(name)) return config->GetConfig();
    }
    return fallback;
}

Json VevEModule::GetGrantsConfig() const { return ConfigOrFallback(_grants_config_name, GrantsFallback()); }

Json VevEModule::GetPoliciesConfig() const { return ConfigOrFallback(_policies_config_name, PoliciesFallback()); }

void VevEModule::AddGrants(Json& document, const std::vector<std::string>& grants) {
    // operator[] creates missing "data" and "grants" members as null, and push_back turns a null
    // list into an array. The first added grant therefore makes the list, and the presence check
    // is skipped while it is not yet an array.
    Json& list = document["data"]["grants"];
    for (const auto& grant : grants) {
        bool present = false;
        if (list.is_array()) {
            // Each grant is compared against the list as it grows, so a grant named twice in
            // grants is added once.
            for (const auto& element : list) present = present || element == grant;
        }
        if (!present) list.push_back(grant);
    }
}

void VevEModule::RemoveGrants(Json& document, const std::vector<std::string>& grants) {
    // Unlike AddGrants, this never creates members, so removing from an empty document leaves it
    // unchanged.
    Json* list = FindGrants(document);
    if (list == nullptr) return;
    for (const auto& grant : grants) {
        // Removes one occurrence per listed grant; break also stops the loop before it reuses the
        // iterator that erase invalidated. Example: [a, a] minus [a] leaves [a].
        for (auto it = list->begin(); it != list->end(); ++it) {
            if (*it == grant) {
                list->erase(it);
                break;
            }
        }
    }
}

void VevEModule::SaveConfigFile(size_t index, const Json& document) {
    // at() throws std::out_of_range for an index past the two records.
    SharedConfigFile& file = _files.at(index);
    LOG_INFO << "VevEModule: " << file.name << ": saving config to file: " << file.path.string();

    uint32_t error = 0;
    // Opening first and creating only on failure lets either process be the first to start.
    auto mutex = platform::NamedMutex::Open(file.mutex_name, &error);
    if (!mutex) mutex = platform::NamedMutex::Create(file.mutex_name, &error);
    if (!mutex) {
        LOG_ERROR << "VevEModule: Failed saving " << file.name << ": could not create mutex: " << file.mutex_name
                  << ". Error: " << error;
        return;
    }
    // The handle closes when `mutex` goes, on every path.
    switch (mutex->Wait(_mutex_timeout, &error)) {
        case platform::MutexWait::Acquired:
            LOG_DEBUG << "VevEModule: " << file.name << ": signaled mutex: " << file.mutex_name;
            try {
                // The folder may not exist yet on a fresh device; a failure shows in the save's log.
                std::error_code ignored;
                fs::create_directories(file.path.parent_path(), ignored);
                Utils::SaveJsonFile(file.path, document);
                // Reached only after SaveJsonFile returns, so a throwing save never wakes a
                // waiter.
                if (!file.event->Set(nullptr)) {
                    LOG_ERROR << "VevEModule: " << file.name << ": could not set event: " << file.event_name;
                }
            } catch (...) {
                // Released before rethrowing so a failed write never leaves the mutex held;
                // Process logs the exception.
                mutex->Release();
                throw;
            }
            mutex->Release();
            break;
        case platform::MutexWait::Abandoned:
            LOG_ERROR << "VevEModule: Failed saving " << file.name << ": abandoned mutex: " << file.mutex_name;
            // The write is skipped, but this thread is still released from the mutex, as after an
            // acquired wait.
            mutex->Release();
            break;
        case platform::MutexWait::TimedOut:
            // Without ownership nothing is released. The document is dropped, and the next event
            // writes a whole document again.
            LOG_ERROR << "VevEModule: Failed saving " << file.name << ": timed out mutex: " << file.mutex_name;
            break;
        case platform::MutexWait::Failed:
            LOG_ERROR << "VevEModule: Failed saving " << file.name << ": unexpected wait result: " << error
                      << " for mutex : " << file.mutex_name;
            break;
    }
}

}  // namespace zelko::plenar::agent
