#include "platform/processes.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/linux/event_log_internal.h"
#include <system_error>
#include <utility>

#include "platform/opened_file.h"
#include "platform/paths.h"

namespace zelko::platform {

namespace {

constexpr std::string_view kDescriptorNames = "/proc/self/fd/";
constexpr std::string_view kDeleted = " (deleted)";
constexpr std::string_view kSealedCopy = "/memfd:";

// A library loaded from a held descriptor is known to the loader as "/proc/self/fd/<n>": it is
// named by the file that descriptor holds, and a sealed copy by the file it copies.
std::filesystem::path FileOfLoaderName(const char* name) {
    const std::string_view text(name);
    if (text.substr(0, kDescriptorNames.size()) != kDescriptorNames) return name;
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(name, ec).string();
    if (ec) return name;
    if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
    if (target.starts_with(kSealedCopy)) target.erase(0, kSealedCopy.size());
    return target;
}

std::string DescriptorName(int fd) { return std::string(kDescriptorNames) + std::to_string(fd); }

int CollectModule(dl_phdr_info* info, size_t, void* data) {
    auto& modules = *static_cast<std::vector<LoadedModule>*>(data);
    const char* name = info->dlpi_name;
    if (modules.empty() && (name == nullptr || *name == '\0')) {
        modules.push_back({ExecutablePath(), true});
    } else if (name != nullptr && std::strchr(name, '/') != nullptr) {
        // Names without a slash (linux-vdso.so.1) have no file behind them.
        std::error_code ec;
        auto path = std::filesystem::absolute(FileOfLoaderName(name), ec);
        modules.push_back({ec ? std::filesystem::path(name) : path, false});
    }
    return 0;
}

// The loader's record of the module that defines the address, or null.
const link_map* LinkMapOfAddress(const void* address) {
    Dl_info info{};
    void* extra = nullptr;
    if (::dladdr1(address, &info, &extra, RTLD_DL_LINKMAP) == 0) return nullptr;
    return static_cast<const link_map*>(extra);
}

}  // namespace

std::vector<LoadedModule> LoadedModules() {
    std::vector<LoadedModule> modules;
    ::dl_iterate_phdr(&CollectModule, &modules);
    return modules;
}

void* FindModuleSymbol(const LoadedModule& module, const char* name) {
    // RTLD_NOLOAD only takes a reference on a module that is already there.
    void* handle = module.main_program ? ::dlopen(nullptr, RTLD_LAZY)
                                       : ::dlopen(module.path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    void* symbol = ::dlsym(handle, name);
    link_map* own = nullptr;
    if (symbol != nullptr &&
        (::dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0 || LinkMapOfAddress(symbol) != own)) {
        symbol = nullptr;
    }
    ::dlclose(handle);
    return symbol;
}

void EndProcessNow(int exit_code) {
    event_log::WriteMemoryBeforeExit();
    std::fflush(nullptr);
    ::_exit(exit_code);
}

std::filesystem::path ModuleFileOfAddress(const void* address) {
    const link_map* map = LinkMapOfAddress(address);
    if (map == nullptr) return {};
    // The loader names the main program by its argv[0]; the kernel knows its real path.
    if (map->l_name == nullptr || map->l_name[0] == '\0') return ExecutablePath();
    return FileOfLoaderName(map->l_name);
}

LibraryHandle::LibraryHandle(const std::filesystem::path& path) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* message = ::dlerror();
        error_ = message != nullptr ? message : "dlopen failed";
    }
}

LibraryHandle::LibraryHandle(const OpenedFile& file) {
    // A descriptor of our own for the loader to open, never the path, which may name another file
    // by now. It stays open while the library may be loaded: the loader knows libraries by name,
    // and a later library opened under the same descriptor number would be taken for this one.
    held_ = ::fcntl(file.NativeHandle(), F_DUPFD_CLOEXEC, 0);
    if (held_ < 0) {
        error_ = "cannot hold " + file.Path().string() + ": " + std::system_category().message(errno);
        return;
    }
    handle_ = ::dlopen(DescriptorName(held_).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* message = ::dlerror();
        error_ = message != nullptr ? message : "dlopen failed";
        ::close(std::exchange(held_, -1));
    }
}

LibraryHandle::~LibraryHandle() { Close(); }

LibraryHandle::LibraryHandle(LibraryHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      error_(std::move(other.error_)),
      held_(std::exchange(other.held_, -1)) {}

LibraryHandle& LibraryHandle::operator=(LibraryHandle&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, nullptr);
        error_ = std::move(other.error_);
        held_ = std::exchange(other.held_, -1);
    }
    return *this;
}

void* LibraryHandle::Symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

void LibraryHandle::Close() {
    if (handle_ != nullptr) ::dlclose(std::exchange(handle_, nullptr));
    if (held_ < 0) return;
    // A library the loader never unloads (GNU-unique symbols) keeps its descriptor, and so its name,
    // for the life of the process.
    if (void* still = ::dlopen(DescriptorName(held_).c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
        ::dlclose(still);
        held_ = -1;
        return;
    }
    ::close(std::exchange(held_, -1));
}

}  // namespace zelko::platform
