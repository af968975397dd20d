// The global bindings every script finds (HOST, log, exit, native, wait, asyncWait, ONMISSION,
// TIMERA/B, FxtStore, showTextBox, KIVO), registered by the context set-up, and the pure parts
// behind them. Script thread only where a context is involved: the values belong to the
// context of the calling script.
#pragma once

#include <quickjs.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "hooks/interfaces/interfaces.h"
#include "utils/utils.h"

namespace kivo::runtime::js {

// ---- log ----------------------------------------------------------------------------------

// The text of one value as `log` prints it. None when a conversion threw: the exception is then
// pending in the context (the caller returns JS_EXCEPTION into the script).
std::optional<std::string> format_value(JSContext* context, JSValueConst value);

// Every argument formatted and joined with one space.
std::optional<std::string> format_values(JSContext* context, int argc, JSValueConst* argv);

// ---- version objects ------------------------------------------------------------------------

// A version text split at every character that is not a letter or digit. Numeric parts are
// written as decimal numbers ("01" gives "1"); a textual fourth part is the pre-release tag,
// and the build number follows it.
struct VersionParts {
  std::optional<std::string> major, minor, patch, pre, build;
  bool operator==(const VersionParts&) const = default;
};
VersionParts version_parts(std::string_view text);

// ---- the host's text box --------------------------------------------------------------------

// Shows `text` in the host's help-message box through its CHud::SetHelpMessage, with the
// arguments each host takes. The error text when this host cannot show it.
std::expected<void, std::string> show_host_text_box(utils::HostId host,
                                                    const hooks::HostInterface& interface,
                                                    std::string_view text);

// ---- the mission flag -----------------------------------------------------------------------

// The address of the host's on-mission flag: the script space plus the offset stored at
// CTheScripts::OnAMissionFlag. The error text (without the script prefix) when unknown.
std::expected<std::uintptr_t, std::string> mission_flag_address(const hooks::HostInterface& interface);

}  // namespace kivo::runtime::js
