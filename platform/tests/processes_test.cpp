#include "platform/processes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/opened_file.h"
#include "platform/paths.h"
#include "testing/temp_system_root.h"

namespace zelko::platform {
namespace {

int FunctionOfThisProgram() { return 42; }

const LoadedModule* FindModule(const std::vector<LoadedModule>& modules, const std::string& needle) {
    auto it = std::find_if(modules.begin(), modules.end(), [&](const LoadedModule& m) {
        return m.path.filename().string().find(needle) != std::string::npos;
    });
    return it == modules.end() ? nullptr : &*it;
}

TEST(ProcessesTest, ModuleWalkStartsWithTheProgramAndListsOnlyFiles) {
    auto modules = LoadedModules();
    ASSERT_GE(modules.size(), 2u);
    EXPECT_TRUE(modules.front().main_program);
    EXPECT_EQ(modules.front().path, ExecutablePath());
    for (size_t i = 1; i < modules.size(); ++i) {
        EXPECT_FALSE(modules[i].main_program);
        EXPECT_TRUE(modules[i].path.is_absolute()) << modules[i].path;
    }
    EXPECT_NE(FindModule(modules, "libc.so"), nullptr);
}

TEST(ProcessesTest, SymbolLookupCountsOnlyTheModulesOwnDefinitions) {
    auto modules = LoadedModules();
    const LoadedModule* libc = FindModule(modules, "libc.so");
    ASSERT_NE(libc, nullptr);
    EXPECT_EQ(FindModuleSymbol(*libc, "getenv"), reinterpret_cast<void*>(&::getenv));
    // The program's lookup scope reaches libc, but the definition is not the program's.
    EXPECT_EQ(FindModuleSymbol(modules.front(), "getenv"), nullptr);
    EXPECT_EQ(FindModuleSymbol(*libc, "no_such_symbol_anywhere"), nullptr);
}

TEST(ProcessesTest, ModuleFileOfAddressGivesTheRealProgramPath) {
    EXPECT_EQ(ModuleFileOfAddress(reinterpret_cast<const void*>(&FunctionOfThisProgram)), ExecutablePath());
    auto libc = ModuleFileOfAddress(reinterpret_cast<const void*>(&::getenv));
    EXPECT_NE(libc.filename().string().find("libc.so"), std::string::npos) << libc;
    int on_stack = 0;
    EXPECT_TRUE(ModuleFileOfAddress(&on_stack).empty());
}

TEST(ProcessesTest, LibraryHandleReportsLoaderErrors) {
    LibraryHandle missing("/nonexistent/libnothing.so");
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_FALSE(missing.Error().empty());
    EXPECT_EQ(missing.Symbol("x"), nullptr);

    auto libc_path = ModuleFileOfAddress(reinterpret_cast<const void*>(&::getenv));
    LibraryHandle libc(libc_path);
    ASSERT_TRUE(libc.IsOpen()) << libc.Error();
    EXPECT_EQ(libc.Symbol("getenv"), reinterpret_cast<void*>(&::getenv));
    LibraryHandle moved = std::move(libc);
    EXPECT_FALSE(libc.IsOpen());
    EXPECT_TRUE(moved.IsOpen());
}

class OpenedFileTest : public zelko::testing::SystemRootTest {};

// What was opened is what is loaded, whatever is renamed over the path since, and the library is
// named by that path (log lines name their module by it).
TEST_F(OpenedFileTest, ALibraryLoadedFromAnOpenedFileIsThatFileUnderItsPath) {
    const auto zlib = ModuleFileOfAddress(reinterpret_cast<const void*>(&::getenv)).parent_path() / "libz.so.1";
    ASSERT_TRUE(std::filesystem::exists(zlib));
    const auto path = scratch() / "plug-in.so";
    std::filesystem::copy_file(zlib, path);
    auto opened = OpenedFile::Open(path);
    ASSERT_TRUE(opened);
    const auto identity = opened->Identity();
    ASSERT_TRUE(identity);
    std::ofstream(path.string() + ".new") << "not a library";
    std::filesystem::rename(path.string() + ".new", path);

    LibraryHandle library(*opened);
    ASSERT_TRUE(library.IsOpen()) << library.Error();
    void* version = library.Symbol("zlibVersion");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(ModuleFileOfAddress(version), path);
    EXPECT_NE(FindModule(LoadedModules(), "plug-in.so"), nullptr);
    // The same file still, though its change time moved when the path let go of it.
    EXPECT_EQ(opened->Identity()->inode, identity->inode);
    std::vector<unsigned char> content;
    const size_t size = std::filesystem::file_size(zlib);
    ASSERT_TRUE(opened->ReadAll(content, size));
    EXPECT_EQ(content.size(), size);
    // One byte over the bound reads nothing.
    std::vector<unsigned char> bounded;
    EXPECT_FALSE(opened->ReadAll(bounded, size - 1));
    EXPECT_TRUE(bounded.empty());

    // Only a regular file opens, a pipe in its place holds nobody, and the caller learns why not.
    ASSERT_EQ(::mkfifo((scratch() / "pipe").c_str(), 0600), 0);
    const std::pair<const char*, OpenedFile::Failure> refused[] = {
        {"pipe", OpenedFile::Failure::NotRegular},
        {"", OpenedFile::Failure::NotRegular},  // the folder itself
        {"missing", OpenedFile::Failure::Missing},
        {"plug-in.so/below", OpenedFile::Failure::Missing},
    };
    for (const auto& [name, why] : refused) {
        OpenedFile::Failure failure = OpenedFile::Failure::Unopenable;
        EXPECT_FALSE(OpenedFile::Open(scratch() / name, &failure)) << name;
        EXPECT_EQ(failure, why) << name;
    }

    // A bounded read at an offset, short only at the end.
    unsigned char buffer[8];
    EXPECT_EQ(opened->ReadAt(1, buffer, sizeof buffer), sizeof buffer);
    EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 8),
              std::vector<unsigned char>(content.begin() + 1, content.begin() + 9));
    EXPECT_EQ(opened->ReadAt(content.size() - 3, buffer, sizeof buffer), 3u);
    EXPECT_EQ(opened->ReadAt(content.size() + 10, buffer, sizeof buffer), 0u);
}

// A sealed copy is the bytes given, for good: a library loaded from it is those bytes whatever the
// path holds, named by that path, and nothing can write, grow or cut the copy.
TEST_F(OpenedFileTest, ASealedCopyIsTheBytesGivenUnderThePathForGood) {
    const auto zlib =
        ModuleFileOfAddress(reinterpret_cast<const void*>(&::getenv)).parent_path() / "libz.so.1";
    std::ifstream in(zlib, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    const auto path = scratch() / "plug-in.so";
    std::ofstream(path) << "not a library";
    const auto copy = OpenedFile::SealedCopy(path, bytes);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->Path(), path);
    std::vector<unsigned char> content;
    ASSERT_TRUE(copy->ReadAll(content, bytes.size()));
    EXPECT_EQ(content, bytes);

    LibraryHandle library(*copy);
    ASSERT_TRUE(library.IsOpen()) << library.Error();
    void* version = library.Symbol("zlibVersion");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(ModuleFileOfAddress(version), path);
    EXPECT_NE(FindModule(LoadedModules(), "plug-in.so"), nullptr);

    const int fd = copy->NativeHandle();
    EXPECT_LT(::pwrite(fd, "x", 1, 0), 0);
    EXPECT_LT(::pwrite(fd, "x", 1, static_cast<off_t>(bytes.size())), 0);
    EXPECT_NE(::ftruncate(fd, 1), 0);
    ASSERT_TRUE(copy->ReadAll(content, bytes.size()));
    EXPECT_EQ(content, bytes);
}

}  // namespace
}  // namespace zelko::platform
