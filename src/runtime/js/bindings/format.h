// The text `log` prints for script values. Script thread only: the values belong to the
// context of the calling script.
#pragma once

#include <quickjs.h>

#include <optional>
#include <string>

namespace kivo::runtime::js {

// The text of one value as `log` prints it. None when a conversion threw: the exception is then
// pending in the context (the caller returns JS_EXCEPTION into the script).
std::optional<std::string> format_value(JSContext* context, JSValueConst value);

// Every argument formatted and joined with one space.
std::optional<std::string> format_values(JSContext* context, int argc, JSValueConst* argv);

}  // namespace kivo::runtime::js
