/*
 * Checks that an installed component is present, driven by a JSON object whose "files",
 * "processes" and "services" lists hold the entries to test. Validate first refuses any of these
 * keys that is present but not a list, then runs the file, process and service entries in that
 * order, and the first entry that fails throws and skips the rest. Every throw becomes the
 * returned Error at one place: a CheckFailure gets code 1 and the check origin, and any other
 * exception, JSON lookup and type errors included, gets kOrigin. Process checks go through the
 * injected ProcessSource, so a caller can supply its own process and module lists.
 */
#include "jobs/component_validator.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "foundation/error_conversion.h"
#include "foundation/logging.h"
#include "foundation/utils_strings.h"
#include "foundation/utils_system.h"
#include "jobs/windows_paths.h"
#include "platform/process_modules.h"
#include "platform/service_control.h"

namespace zelko::plenar::agent {

using nlohmann::json;
using shared::error::Error;

namespace {

// Origin for errors from malformed parameters, missing files or version mismatches; kCheckOrigin
// tags only process and service check failures.
const char* const kOrigin = "ComponentValidator";
const char* const kCheckOrigin = "zelko-plenar-agent-componentvalidator";

// A failed process or service check.
struct CheckFailure {
    // Becomes the text of the code 1 Error that Validate returns.
    std::string message;
};

// Lowers only ASCII A to Z, so module paths match case-blind for ASCII letters only.
std::u16string Lower(std::u16string text) {
    for (auto& c : text) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return text;
}

// An empty list counts as no checks, both here and in HasChecks.
bool NonEmptyArray(const json& params, const char* key) {
    return params.contains(key) && params[key].is_array() && !params[key].empty();
}

// A check list of another type names checks that cannot be read: it must fail, never pass as nothing.
bool MistypedList(const json& params, const char* key) { return params.contains(key) && !params[key].is_array(); }

const char* const kCheckLists[] = {"files", "processes", "services"};

}  // namespace

// The default source reads the live system's process ids and module lists.
ComponentValidator::ComponentValidator()
    : ComponentValidator(ProcessSource{platform::ListProcessIds, platform::ListProcessModules}) {}

ComponentValidator::ComponentValidator(ProcessSource processes) : processes_(std::move(processes)) {}

// Example: {"files": []} gives false, while {"files": "x"} gives true so that Validate sees the
// mistyped list and fails on it; anything that is not an object gives false.
bool ComponentValidator::HasChecks(const json& params) {
    if (!params.is_object()) return false;
    return std::any_of(std::begin(kCheckLists), std::end(kCheckLists),
                       [&](const char* key) { return NonEmptyArray(params, key) || MistypedList(params, key); });
}

Error ComponentValidator::Validate(const json& params, const std::string& jobName) const {
    LOG_INFO << "Install Component: Job " << jobName << " validation started";
    Error result;
    try {
        // Params that are not an object run no check and return a default Error.
        if (params.is_object()) {
            for (const char* key : kCheckLists) {
                // All three keys are type-checked before any entry runs, so a bad "services" fails
                // the job before any file is looked at.
                if (MistypedList(params, key)) throw std::logic_error(std::string("\"") + key + "\" is not a list");
            }
            if (NonEmptyArray(params, "files")) {
                for (const auto& entry : params["files"]) ValidateFile(entry, jobName);
            }
            if (NonEmptyArray(params, "processes")) {
                for (const auto& entry : params["processes"]) ValidateProcess(entry, jobName);
            }
            if (NonEmptyArray(params, "services")) {
                for (const auto& entry : params["services"]) ValidateService(entry, jobName);
            }
        }
    } catch (const CheckFailure& failure) {
        result = error::ErrorFromCode(1, failure.message, kCheckOrigin);
    } catch (const std::logic_error& e) {
        // The JSON library's errors derive from std::exception, not logic_error: they go below.
        result = error::ErrorFromStdException(e, kOrigin);
    } catch (...) {
        // Reached by JSON library errors, such as an entry without "path" or "name", or a value
        // that is not a string.
        result = error::ErrorFromException(std::current_exception(), kOrigin);
    }
    // A default-built Error tests false, so only a caught exception is logged here.
    if (result) {
        LOG_ERROR << "Install Component: Job " << jobName << " Validation failed: " << error::ErrorToString(result);
    }
    LOG_INFO << "Install Component: Job " << jobName << " validation finished";
    return result;
}

void ComponentValidator::ValidateFile(const json& entry, const std::string& jobName) const {
    std::string path = entry.at("path").get<std::string>();
    auto native = winpath::ToNative(path);
    if (!std::filesystem::exists(native)) throw std::logic_error("File not found");
    LOG_INFO << "Install Component: " << "Job " << jobName << " File found " << path;
    // Without "resultVersion", the file existing is enough.
    if (entry.contains("resultVersion")) {
        std::string installed = Utils::GetFileVersion(native.string());
        std::string expected = entry["resultVersion"].get<std::string>();
        LOG_INFO << "Install Component: Job " << jobName << " installed version: " << installed << " expected version"
                 << expected;
        // Equal strings pass at once; otherwise the installed version must order above the
        // expected one, and versions that cannot be ordered count as lower and fail.
        if (installed != expected) {
            if (!IsHigherVersion(installed, expected)) throw std::logic_error("Version file mismatch and lower version found");
            LOG_INFO << "Install Component: Job " << jobName << " installed version: " << installed
                     << " is higher than the aws shadow version : " << expected;
        }
    }
    LOG_INFO << "Install Component: " << "Job " << jobName << " File validated successfully " << path;
}

void ComponentValidator::ValidateProcess(const json& entry, const std::string& jobName) const {
    std::string path = entry.at("path").get<std::string>();
    // The whole native path is compared, lower-cased, so the same module loaded from another
    // folder does not match.
    std::u16string wanted = Lower(Utf8ToWide(winpath::ToNative(path).string()));
    auto ids = processes_.list();
    // A null list means no process list could be read; an empty one also fails rather than
    // reporting "not found".
    if (!ids) throw CheckFailure{"Unable to create process snapshot"};
    if (ids->empty()) throw CheckFailure{"Unable to retrieve proccess"};
    for (int pid : *ids) {
        // A process whose modules cannot be listed (gone, or another user's) cannot hold the
        // module we look for as far as we can tell: go on with the others.
        auto modules = processes_.modules(pid);
        if (!modules) continue;
        for (const auto& module : *modules) {
            // The first process holding a matching module ends the check with success.
            if (Lower(Utf8ToWide(module)) == wanted) {
                LOG_INFO << "Install Component: " << "Job " << jobName << "Process exists";
                return;
            }
        }
    }
    throw CheckFailure{"Process was not found"};
}

void ComponentValidator::ValidateService(const json& entry, const std::string& jobName) const {
    std::string name = entry.at("name").get<std::string>();
    // The check passes once the service can be opened for status queries; its running state is
    // never read.
    auto manager = platform::OpenSCManager(nullptr, nullptr, platform::kScManagerConnect);
    if (!manager) throw CheckFailure{"Unable to open SCM"};
    auto service = platform::OpenService(manager, name, platform::kServiceQueryStatus);
    if (!service) {
        // Closed here because nothing else releases the manager handle on this path.
        platform::CloseServiceHandle(manager);
        throw CheckFailure{"Unable to open service"};
    }
    platform::CloseServiceHandle(service);
    platform::CloseServiceHandle(manager);
    LOG_INFO << "Install Component: " << "Job " << jobName << "Service exists: " << name;
}

// Compares dot-separated parts pairwise, and the first pair of numbers that differ decides. A pair
// that differs without both being numbers stops the walk, as does running out of parts, and then
// the version with more parts is higher. Example: "1.2.10" against "1.2.9" is true at 10 > 9;
// "1.2.0" against "1.2" is true by length; "1.a" against "1.b" is false.
bool IsHigherVersion(const std::string& installed, const std::string& expected) {
    auto a = Utils::Split(installed, ".");
    auto b = Utils::Split(expected, ".");
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int32_t x = 0, y = 0;
        if (Utils::ToInt(a[i], x) && Utils::ToInt(b[i], y)) {
            if (x != y) return x > y;
            continue;
        }
        if (a[i] != b[i]) break;
    }
    return a.size() > b.size();
}

std::u16string Utf8ToWide(const std::string& text) {
    // An empty string, or one with an embedded NUL, gives an empty result without conversion.
    if (text.empty() || text.find('\0') != std::string::npos) return {};
    return Utils::Utf8ToWideChecked(text);
}

}  // namespace zelko::plenar::agent
