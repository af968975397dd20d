// The permission decision for commands that carry a permission token.
#include <algorithm>

#include <fmt/format.h>

#include "config/config.h"

namespace kivo::config {

namespace {

// A caller with a null token list holds nothing; otherwise the whole token has to match an entry,
// not just part of one.
bool holds(const Caller& caller, std::string_view token) {
  return caller.tokens != nullptr && std::ranges::find(*caller.tokens, token) != caller.tokens->end();
}

std::unexpected<std::string> not_in_file_name(std::string_view command, std::string_view token) {
  return std::unexpected(fmt::format(
      "{} is not allowed as the script's file name does not include [{}]", command, token));
}

}  // namespace

// Success is an empty expected; a refusal carries the message text, which names the rule that
// failed.
std::expected<void, std::string> is_allowed(const PermissionLevel& level, std::string_view command,
                                            std::string_view token, const Caller& caller) {
  // Tested before the level, so a command without a token passes even under None.
  if (token.empty()) return {};
  switch (level.kind) {
    case PermissionLevel::Kind::All:
      return {};
    case PermissionLevel::Kind::Lax:
      // The host's own scripts carry no file-name markers; Lax trusts them.
      if (caller.host_script || holds(caller, token)) return {};
      return not_in_file_name(command, token);
    case PermissionLevel::Kind::Strict:
      // This comes before the caller is looked at, so under Strict even a host script is refused a
      // token missing from the enabled list. With only "fs" enabled, "mem" fails here whatever the
      // caller holds.
      if (std::ranges::find(level.enabled, token) == level.enabled.end())
        return std::unexpected(fmt::format(
            "{} is not allowed as \"{}\" is not enabled in the Permissions section of the config",
            command, token));
      if (caller.host_script || holds(caller, token)) return {};
      return not_in_file_name(command, token);
    case PermissionLevel::Kind::None:
      break;
  }
  // None ends here, as would a kind outside the enumerators, so an unhandled level refuses.
  return std::unexpected(
      fmt::format("{} is not allowed as the permission level is None", command));
}

std::expected<void, std::string> is_allowed(std::string_view command, std::string_view token,
                                            const Caller& caller) {
  // Returning here spares tokenless commands the permission_level() call.
  if (token.empty()) return {};
  // A copy, so the lock is not held while deciding.
  return is_allowed(permission_level(), command, token, caller);
}

}  // namespace kivo::config
