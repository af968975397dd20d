#include "runtime/ts/ts.h"

#include "utils/log.h"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace kivo::runtime::ts {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLines[] = {
    R"({)",
    R"(  "compilerOptions": {)",
    R"(    "target": "ES2020",)",
    R"(    "module": "esnext",)",
    R"(    "noEmit": true,)",
    R"(    "moduleDetection": "force",)",
    R"(    "moduleResolution": "bundler",)",
    R"(    "resolveJsonModule": true,)",
    R"(    "allowSyntheticDefaultImports": true,)",
    R"(    "allowImportingTsExtensions": true,)",
    R"(    "allowArbitraryExtensions": true,)",
    R"(    "allowJs": true,)",
    R"(    "checkJs": true,)",
    R"(    "lib": ["ES2020"],)",
    R"(    "types": [])",
    R"(  },)",
    // .config holds the generated typings of the runtime API
    R"(  "include": ["**/*.ts", "**/*.mts", ".config/*.d.ts"])",
    R"(})",
};

// The reason a file stream could not be opened or written. The streams report no error of
// their own; the C library's errno from the failed call is the best there is.
std::string stream_error(int saved_errno, std::string_view fallback) {
  if (saved_errno == 0) return std::string(fallback);
  return std::generic_category().message(saved_errno);
}

}  // namespace

std::string tsconfig_text() {
  std::string text;
  for (std::string_view line : kLines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

void ensure_tsconfig(const std::filesystem::path& kivo_dir) {
  const fs::path path = kivo_dir / "tsconfig.json";
  std::error_code ec;
  // symlink_status: a dangling link is the user's too, and must not be written through
  if (fs::exists(fs::symlink_status(path, ec))) return;

  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    log::error("Failed to create tsconfig.json in KIVO directory: {}",
               stream_error(errno, "cannot open the file"));
    return;
  }
  const std::string text = tsconfig_text();
  errno = 0;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) {
    const std::string reason = stream_error(errno, "cannot write the file");
    // A cut-off file would stay forever, since an existing file is never replaced.
    fs::remove(path, ec);
    log::error("Failed to create tsconfig.json in KIVO directory: {}", reason);
  }
}

}  // namespace kivo::runtime::ts
