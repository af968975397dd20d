// Helpers shared by the sources of this folder; not part of its interface. The functions here
// take the config directory and manifest explicitly, so tests can run them over a temporary
// tree; the public ones call them with the process's values.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "definitions/definitions.h"
#include "platform/platform.h"
#include "utils/utils.h"

namespace kivo::definitions::internal {

// Where a host's files live.
struct Site {
  fs::path config_dir;           // KIVO/.config
  utils::ManifestFile manifest;  // names a custom host's files
  bool merge_shared = false;     // whether loads append the shared library from config_dir

  fs::path definitions_path(utils::HostId host) const;
  fs::path enums_path(utils::HostId host) const;
  std::optional<fs::path> shared_path() const;  // none unless merge_shared
};

// KIVO/.config, the process's manifest, and whether the process's host takes the shared library.
Site process_site();

// Why a library did not load: its file could not be read, or it did not decode.
struct LoadError {
  bool unreadable = false;
  std::string message;  // the read error's reason, or what did not decode
};

// The file's library, with the shared file's appended when `shared` is given and that file
// exists and parses (a shared file there but unreadable is logged and left out).
std::expected<Library, LoadError> load_library(const fs::path& path,
                                               const std::optional<fs::path>& shared);

bool ensure_definitions(utils::HostId host, bool force, const Endpoints& endpoints,
                        const Fetch& fetch, const Site& site);
void download_enums(utils::HostId host, const Endpoints& endpoints, const Fetch& fetch,
                    const Site& site);
std::set<std::string> write_enums_index(const std::vector<utils::HostId>& hosts, const Site& site);

CommandMap build_command_map(const Library& library);


// The request `http_fetch` sends for `url`.
platform::HttpRequest http_request(const Endpoints& endpoints, const std::string& url);

// The line that follows a failed download's report: what went wrong, in the words of the
// failure `reason` ("URL: the system's text"), and what the user can do about it; `shown` is
// where the file belongs.
std::string download_failure_line(std::string_view reason, std::string_view shown);



// ---- runtime API and typings ----

// Whether the text matches [A-Za-z_$][A-Za-z0-9_$]*: only such names from the definitions are
// written into generated code.
bool is_identifier(std::string_view text);
// The script name of an input parameter: "this" for "self", else "_" + name.
std::string param_js_name(std::string_view name);
// The class's description without the warning; an `extends` that is not an identifier is
// dropped here (`class_description` reports it).
std::optional<ClassMeta> find_class(const Library& library, std::string_view name);
// "// Quorvane Library v{version}\n", the first line of both texts; the version cannot end the
// comment.
std::string library_header(const Library& library);

// The fixed scripts of the runtime API (embedded_api.cpp). Both are global strict-mode script
// text run before the bindings exist: they use `asyncWait`, `KIVO`, `log` and the `Memory`
// natives only inside functions.
extern const std::string_view kEventsAndTimersScript;  // addEventListener, dispatchEvent, timers
extern const std::string_view kMemoryHelpersScript;    // statements adding to `Memory`

// The fixed parts of the typings (embedded_typings.cpp): the head of the file (global
// bindings, int, float, Vector3) and the member lines of the Math and Memory declarations.
extern const std::string_view kTypingsHead;
extern const std::string_view kMathMembers;
extern const std::string_view kMemoryMembers;

}  // namespace kivo::definitions::internal
