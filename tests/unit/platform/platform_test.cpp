/*
 * Runs the platform layer against the real system and checks its answers through the standard
 * library, which gives a second view of the same files, paths and addresses. Tests that touch the
 * disk work inside a TempDir, with read_file and write_file reaching the files independently of
 * the code under test. Calls that can fail return a value or an error, so tests assert that a
 * value is there before they use it. The current directory and the environment belong to the whole
 * process, so tests that change them put them back. The platform branches swap expected names and,
 * near the end, whole tests.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  // The clock's tick count makes the name differ between directories created one after another. A
  // failure to create the directory throws and so fails the test.
  TempDir() {
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = fs::temp_directory_path() / ("kivo-platform-" + std::to_string(stamp));
    fs::create_directories(path_);
  }
  // Declare a TempDir before any open file inside it: locals are destroyed in reverse, so the file
  // is closed before its folder is removed. The error_code form keeps a failed removal from
  // throwing out of the destructor, which would end the program.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode keeps CR LF as it is on Windows. A file that cannot be opened reads as an empty
// string, so an empty result does not prove that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view text) {
  // The temporary stream is closed at the end of the statement, so the text can be read back on
  // the next line. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Process, ExecutablePathNamesThisProgram) {
  auto path = executable_path();
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_TRUE(path->is_absolute());
  // Tied to the name of the test program. stem() drops ".exe", so one name serves both systems.
  EXPECT_EQ(path->stem(), "platform-tests");
  EXPECT_TRUE(path_exists(*path));
}

TEST(Process, ImageBaseLiesBelowTheProgramsCode) {
  std::uintptr_t base = executable_image_base();
  // Any function compiled into this program would do as a sample address within its image.
  auto code = reinterpret_cast<std::uintptr_t>(&read_file);
  EXPECT_NE(base, 0u);
  EXPECT_LT(base, code);
  // The code of a program sits within a few megabytes of its image's start.
  EXPECT_LT(code - base, std::uintptr_t{64} << 20);
}

TEST(Process, CurrentDirectoryFollowsChanges) {
  TempDir dir;
  fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto cwd = current_directory();
  // Restored before the assertions: a failed ASSERT returns at once and would leave the process
  // inside a directory about to be deleted.
  fs::current_path(before);
  ASSERT_TRUE(cwd.has_value()) << cwd.error().message;
  // Compares the directories, not their spelling, since the temporary path may lead through a
  // symbolic link.
  EXPECT_TRUE(fs::equivalent(*cwd, dir.path()));
}

TEST(Files, PathExistsForFilesAndDirectoriesOnly) {
  TempDir dir;
  write_file(dir.path() / "file.txt", "x");
  EXPECT_TRUE(path_exists(dir.path()));
  EXPECT_TRUE(path_exists(dir.path() / "file.txt"));
  EXPECT_FALSE(path_exists(dir.path() / "missing.txt"));
  EXPECT_FALSE(path_exists(dir.path() / "missing" / "file.txt"));
}

TEST(SharedFile, AppendsWritesAndTruncatesWhenCreatedAgain) {
  TempDir dir;
  fs::path path = dir.path() / "shared.log";
  {
    // The inner scope closes this file before the same path is created again below.
    auto file = create_shared_file(path);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    EXPECT_TRUE(file->write("first line\n"));
    EXPECT_TRUE(file->write("second\n"));
    // An empty write succeeds and adds nothing.
    EXPECT_TRUE(file->write(""));
    // Others may read the file while it is open; writes are not held back in a buffer.
    EXPECT_EQ(read_file(path), "first line\nsecond\n");
  }
  auto again = create_shared_file(path);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(read_file(path), "");
  EXPECT_TRUE(again->write("fresh\n"));
  EXPECT_EQ(read_file(path), "fresh\n");
}

TEST(SharedFile, MayBeDeletedWhileOpen) {
  TempDir dir;
  fs::path path = dir.path() / "shared.log";
  auto file = create_shared_file(path);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  std::error_code ec;
  // Windows refuses this unless the open handle shares delete access, so the check guards how the
  // file was opened.
  fs::remove(path, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(SharedFile, MovingTransfersTheHandle) {
  TempDir dir;
  auto created = create_shared_file(dir.path() / "a.log");
  ASSERT_TRUE(created.has_value());
  SharedFile file = std::move(*created);
  // The moved-from object counts as closed and its write reports failure, so "lost" must not turn
  // up in a.log below.
  EXPECT_FALSE(created->is_open());
  EXPECT_FALSE(created->write("lost"));
  ASSERT_TRUE(file.is_open());
  EXPECT_TRUE(file.write("kept"));

  auto other = create_shared_file(dir.path() / "b.log");
  ASSERT_TRUE(other.has_value());
  file = std::move(*other);  // closes a.log
  EXPECT_TRUE(file.write("b"));
  EXPECT_EQ(read_file(dir.path() / "a.log"), "kept");
  EXPECT_EQ(read_file(dir.path() / "b.log"), "b");
}

TEST(SharedFile, FailsWithTheSystemsMessageWhenTheDirectoryIsMissing) {
  TempDir dir;
  auto file = create_shared_file(dir.path() / "missing" / "x.log");
  ASSERT_FALSE(file.has_value());
  EXPECT_FALSE(file.error().message.empty());
}

TEST(Clock, LocalTimeIsHoursMinutesSeconds) {
  // The size is asserted before the indexing below, which reaches position 7.
  std::string time = local_time_hms();
  ASSERT_EQ(time.size(), 8u) << time;
  for (std::size_t i : {0, 1, 3, 4, 6, 7}) EXPECT_TRUE(std::isdigit(time[i])) << time;
  EXPECT_EQ(time[2], ':');
  EXPECT_EQ(time[5], ':');
  // Comparing as text works because the hour has two digits: "09" sorts before "24".
  EXPECT_LT(time.substr(0, 2), "24");
}

// Must stay a real call with a frame of its own, or the frame counts in the test below would
// shift.
[[gnu::noinline]] std::vector<std::string> trace_from_here(int skip) {
  auto trace = stack_trace(skip);
  asm volatile("");  // keep the call from becoming a tail call
  return trace;
}

TEST(Diagnostics, StackTraceSkipsTheRequestedFrames) {
  auto full = trace_from_here(0);
  auto skipped = trace_from_here(1);
  // The comparison below starts at full.begin() + 3, which would be undefined with fewer frames.
  ASSERT_GE(full.size(), 3u);
  // With one frame dropped, frame i of the full trace is frame i - 1 of the skipped one, which is
  // why 3 is matched with 2 below.
  ASSERT_EQ(skipped.size(), full.size() - 1);
  for (const auto& frame : full) EXPECT_FALSE(frame.empty());
  // Above the helper and the test body (two different call sites) the frames are the same.
  EXPECT_EQ(std::vector<std::string>(full.begin() + 3, full.end()),
            std::vector<std::string>(skipped.begin() + 2, skipped.end()));
}

// Nothing to compare: the calls only have to return, also for an empty name and for one past the
// 15 characters Linux keeps.
TEST(Diagnostics, ThreadNamesOfAnyLengthAreAccepted) {
  set_os_thread_name("");
  set_os_thread_name("a thread name far longer than any system keeps");
  set_os_thread_name("short");
}

// Runs inside the fault handler. _Exit skips destructors and exit handlers, which could fail in a
// broken process, and need not flush streams, hence the explicit fflush. Status 3 is what the
// death test expects.
void report_fault(const char* description) {
  std::fprintf(stderr, "fault: %s\n", description);
  std::fflush(stderr);
  std::_Exit(3);
}

TEST(DiagnosticsDeathTest, FatalFaultReachesTheHandlerWithItsDescription) {
#ifdef _WIN32
  const char* expected =
      "fault: EXCEPTION_ACCESS_VIOLATION writing 0x00000010 at platform-tests.exe";
#else
  const char* expected = "fault: SIGSEGV at 0x10";
#endif
  // The block runs in a child process, so neither the handler nor the crash touches this one.
  // Address 16 is the 0x10 in the expected text, which is matched as a pattern against the child's
  // stderr.
  EXPECT_EXIT(
      {
        install_fatal_fault_handler(report_fault);
        volatile std::uintptr_t address = 16;  // opaque to the optimiser
        *reinterpret_cast<volatile int*>(address) = 1;
      },
      testing::ExitedWithCode(3), expected);
}

// ---- libraries ----------------------------------------------------------------------------

TEST(Library, MissingFileIsNotFound) {
  TempDir dir;
  auto library = load_library(dir.path() / "missing.kivo");
  ASSERT_FALSE(library.has_value());
  EXPECT_EQ(library.error().kind, LibraryErrorKind::NotFound);
  EXPECT_FALSE(library.error().message.empty());
}

TEST(Library, FileThatIsNoLibraryIsInvalidPlatform) {
  TempDir dir;
  // The file exists but has no library header, so the error must differ from the one for a missing
  // file.
  write_file(dir.path() / "text.kivo", std::string(4096, 'x'));
  auto library = load_library(dir.path() / "text.kivo");
  ASSERT_FALSE(library.has_value());
  EXPECT_EQ(library.error().kind, LibraryErrorKind::InvalidPlatform) << library.error().message;
}

TEST(Library, SymbolsOfALoadedLibrary) {
#ifdef _WIN32
  const fs::path name = "kernel32.dll";
  const char* symbol = "GetTickCount";
#else
  const fs::path name = "libc.so.6";
  const char* symbol = "strlen";
#endif
  auto library = load_library(name);
  ASSERT_TRUE(library.has_value()) << library.error().message;
  EXPECT_NE(library_symbol(*library, symbol), nullptr);
  // An unknown name gives null, not an error to unpack.
  EXPECT_EQ(library_symbol(*library, "kivo_no_such_symbol"), nullptr);
  free_library(*library);
}

TEST(Library, LoadedModuleBaseAnswersOnlyForLoadedLibraries) {
#ifdef _WIN32
  const char* name = "kernel32.dll";
  const char* symbol = "GetTickCount";
#else
  const char* name = "libc.so.6";
  const char* symbol = "strlen";
#endif
  auto library = load_library(name);
  ASSERT_TRUE(library.has_value()) << library.error().message;
  const auto base = loaded_module_base(name);
  ASSERT_TRUE(base.has_value());
  // The base is the start of the mapped image, so no symbol of the library can lie below it.
  EXPECT_LE(*base, reinterpret_cast<std::uintptr_t>(library_symbol(*library, symbol)));
  free_library(*library);
  EXPECT_EQ(loaded_module_base("kivo_never_loaded.asi"), std::nullopt);
  // On Linux the loader lists the main program under an empty name, so an empty query must not
  // match it.
  EXPECT_EQ(loaded_module_base(""), std::nullopt);
}

// ---- the stand-ins for Windows-only sources -----------------------------------------------

#ifndef _WIN32

TEST(FileVersion, ReadFromTheVersionFileBesideTheExecutable) {
  struct Case {
    const char* content;
    std::optional<std::array<std::uint16_t, 4>> expected;
  };
  // Only the first line counts, and it must hold exactly four decimal parts that each fit 16 bits:
  // 65535 is accepted and 65536 is not.
  const Case cases[] = {
      {"1.0.0.2\n", std::array<std::uint16_t, 4>{1, 0, 0, 2}},
      {"3.1.4.65535\r\nignored second line\n", std::array<std::uint16_t, 4>{3, 1, 4, 65535}},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.65536", std::nullopt},
      {"1.2.x.4", std::nullopt},
      {"1..3.4", std::nullopt},
      {"-1.2.3.4", std::nullopt},
      {"", std::nullopt},
  };
  TempDir dir;
  fs::path exe = dir.path() / "game.exe";
  write_file(exe, "MZ");
  EXPECT_EQ(file_version(exe), std::nullopt) << "no version file";
  for (const auto& c : cases) {
    // ".version" is added to the full file name and does not replace ".exe". Each case overwrites
    // the last one's file.
    write_file(dir.path() / "game.exe.version", c.content);
    EXPECT_EQ(file_version(exe), c.expected) << "content: " << c.content;
  }
}

// Sets an environment variable for the scope (empty optional: unset) and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied because setenv may invalidate the pointer from getenv. An empty
    // optional records that the variable was unset, which differs from set but empty.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  // Not copied: the name must outlive this object, as the string literals used below do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RoamingAppData, TakesAppDataThenXdgConfigHomeThenHomeConfig) {
  struct Case {
    std::optional<std::string> appdata, xdg, home;
    std::optional<fs::path> expected;
  };
  // An empty APPDATA counts as unset, so the second case falls through to the next variable. Only
  // HOME gets ".config" appended.
  const Case cases[] = {
      {"/r/appdata", "/r/xdg", "/r/home", fs::path("/r/appdata")},
      {"", "/r/xdg", "/r/home", fs::path("/r/xdg")},
      {std::nullopt, std::nullopt, "/r/home", fs::path("/r/home/.config")},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // All three are set or unset in each case, so the values of the machine running the test
    // cannot leak in. They are restored at the end of each pass.
    ScopedEnv appdata("APPDATA", c.appdata), xdg("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
    EXPECT_EQ(roaming_app_data(), c.expected);
  }
}

#else

TEST(FileVersion, ReadFromTheVersionResource) {
  const char* root = std::getenv("SystemRoot");
  ASSERT_NE(root, nullptr);
  auto version = file_version(fs::path(root) / "System32" / "kernel32.dll");
  ASSERT_TRUE(version.has_value());
  EXPECT_GT((*version)[0], 0);
  TempDir dir;
  write_file(dir.path() / "plain.exe", "MZ");
  // A file without a version resource gives no version.
  EXPECT_EQ(file_version(dir.path() / "plain.exe"), std::nullopt);
}

TEST(RoamingAppData, IsAnExistingDirectory) {
  auto dir = roaming_app_data();
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(fs::is_directory(*dir));
}

#endif

}  // namespace
}  // namespace kivo::platform
