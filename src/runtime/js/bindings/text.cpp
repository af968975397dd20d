// FxtStore and showTextBox: a script's texts for the host's text lookups, and the host's
// help-message box.
#include <quickjs.h>

#include <cstring>

#include "config/config.h"
#include "fxt/fxt.h"
#include "runtime/shared/shared.h"
#include "runtime/js/bindings/bindings.h"
#include "runtime/js/bindings/common.h"
#include "utils/log.h"
#include "x86/x86.h"

namespace kivo::runtime::js {

namespace {

using utils::HostId;

// Bully shows the help box from a text key; this is the key its text is stored under.
constexpr std::string_view kBullyTextKey = "_$$kivo";
// Bully's help component in CHud::m_HUDComponentPtrArray, and its visibility flag.
constexpr std::size_t kBullyHelpComponent = 0;
// Counted from the start of the component object, not of the pointer array: the flag is the byte
// at component + 4.
constexpr std::size_t kBullyVisibleOffset = 4;
constexpr std::int32_t kBullyDisplayMs = 3000;

// The box is given a key, not the text: the text goes into the global store under kBullyTextKey,
// and the host then gets that key to look up. The visibility byte is written last, so a call that
// fails returns before it.
std::expected<void, std::string> show_on_bully(const hooks::HostInterface& interface, std::string_view text) {
  // Nothing is shown without the text hook that answers the key.
  if (!config::allow_fxt()) return {};
  const hooks::HostFunctions& functions = interface.functions;
  const hooks::Address components = interface.data.bully_hud_components;
  // Checked before the store is touched, so a host without these addresses keeps no text under the
  // key.
  if (!functions.set_help_message || !functions.set_time_to_display || !components)
    return std::unexpected("Can't show a text box: the host's help box is unknown");
  // Must come before set_help_message, which is given only the key.
  fxt::global_store().insert(kBullyTextKey, text);
  hooks::Address component = 0;
  // The slot holds a pointer to the component, so this reads the pointer first. With index 0 the
  // offset is 0 * sizeof component = 0, the first slot.
  std::memcpy(&component, reinterpret_cast<const void*>(components + kBullyHelpComponent * sizeof component),
              sizeof component);
  if (!component) return std::unexpected("Can't show a text box: the host's help box is unknown");
  const std::string key(kBullyTextKey);
  if (auto done = x86::call_thiscall(functions.set_help_message, component, key.c_str()); !done) return done;
  if (auto done = x86::call_thiscall(functions.set_time_to_display, component, kBullyDisplayMs); !done)
    return done;
  *reinterpret_cast<volatile std::uint8_t*>(component + kBullyVisibleOffset) = 1;
  return {};
}

}  // namespace

// Picks the argument list by host, because the same set_help_message address stands for functions
// with different signatures. Failures come back as text, which js_show_text_box throws as a script
// error.
std::expected<void, std::string> show_host_text_box(HostId host, const hooks::HostInterface& interface,
                                                    std::string_view text) {
  if (host == HostId::Gta3Unreal || host == HostId::VcUnreal || host == HostId::SaUnreal)
    return std::unexpected("not implemented");
  // Taken before the general check because show_on_bully tests its own addresses and needs more
  // than set_help_message.
  if (host == HostId::Bully) return show_on_bully(interface, text);
  const hooks::Address set_help_message = interface.functions.set_help_message;
  if (!set_help_message || !utils::is_known_host(host))
    return std::unexpected("Can't show a text box: the host has no help-message function");

  // Both strings are locals, so the pointers given to the host are good only until this function
  // returns. The copy also supplies the ending NUL that a string_view does not promise.
  const std::string narrow(text);
  const std::u16string wide = utils::utf8_to_utf16(text);
  switch (host) {
    case HostId::Re3:
    case HostId::Gta3:
    case HostId::ReLCS:
    case HostId::ReVCS:
      return x86::call_cdecl(set_help_message, wide.c_str(), false);
    case HostId::ReVC:
    case HostId::Vc:
      return x86::call_cdecl(set_help_message, wide.c_str(), false, false);
    case HostId::Sa:
    case HostId::ReSA:
      return x86::call_cdecl(set_help_message, narrow.c_str(), false, false, false);
    case HostId::GtaIv: {
      const hooks::Address script_text = interface.data.iv_script_text;
      if (!script_text) return std::unexpected("Can't show a text box: the host's script text is unknown");
      // With thiscall the called function removes its own stack arguments, so their number must
      // match the host's function exactly or the stack is off after the return.
      return x86::call_thiscall(set_help_message, script_text, wide.c_str(), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                1, 0, 1, -1);
    }
    default:
      return std::unexpected("Can't show a text box: the host has no help-message function");
  }
}

namespace {

using namespace bindings;

// These change what the game thread shows or looks up: a script may call them only in its turn
// (refused first, then held around the change; converting the arguments runs script code).

JSValue js_show_text_box(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  if (JSValue error = check_argument_count(context, argc, 1, 1); JS_IsException(error)) return error;
  // This result is a temporary that ends with the statement, so the conversion below runs without
  // a hold.
  if (!hold_turn_or_throw(context, 0x04)) return JS_EXCEPTION;
  const JsCString text(context, argv[0]);
  if (!text) return JS_EXCEPTION;
  // Converting an object can run the script's own toString, after which the first check proves
  // nothing. The named hold lasts until the function returns.
  const std::optional<TurnHold> hold = hold_turn_or_throw(context, 0x04);
  if (!hold) return JS_EXCEPTION;
  trace(hold->script(), fmt::format("showTextBox({})", text.view()));
  CallbackList<ShowTextBoxCallback>& callbacks = show_text_box_callbacks();
  // Registered callbacks replace the host's box: with one present, the call succeeds even on a
  // host that show_host_text_box refuses.
  if (callbacks.has_callbacks()) {
    const std::string copy(text.view());  // NUL-terminated for the callbacks
    callbacks.invoke(copy.c_str());
    return JS_UNDEFINED;
  }
  if (auto shown = show_host_text_box(utils::host_id(), hooks::host_interface(), text.view()); !shown)
    return throw_error(context, shown.error());
  return JS_UNDEFINED;
}

// Some hosts look every text up in the global store only.
bool always_global(HostId host) {
  return host == HostId::SaUnreal || host == HostId::GtaIv || host == HostId::Bully;
}

// The store `isGlobal` (argument `index`, when given) selects. None when the conversion threw.
std::optional<fxt::TextStore*> store_for(JSContext* context, int argc, JSValueConst* argv, int index) {
  // The flag can only widen the choice. On Bully, insert(key, value, false) gives true || false,
  // still the global store; on Gta3 the same call selects the local one.
  bool global = always_global(utils::host_id());
  // For insert, index is 2: with two arguments 2 > 2 is false, and the host alone decides.
  if (argc > index) {
    const int flag = JS_ToBool(context, argv[index]);
    // A negative flag means an exception is already pending, so callers just return JS_EXCEPTION.
    if (flag < 0) return std::nullopt;
    global = global || flag != 0;
  }
  return global ? &fxt::global_store() : &fxt::local_store();
}

// Key, value and flag are all converted before the second hold, so a conversion that throws leaves
// the store unchanged.
JSValue js_fxt_insert(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  if (JSValue error = check_argument_count(context, argc, 2, 3); JS_IsException(error)) return error;
  if (!hold_turn_or_throw(context, 0x06)) return JS_EXCEPTION;
  const JsCString key(context, argv[0]);
  if (!key) return JS_EXCEPTION;
  const JsCString value(context, argv[1]);
  if (!value) return JS_EXCEPTION;
  const std::optional<fxt::TextStore*> store = store_for(context, argc, argv, 2);
  if (!store) return JS_EXCEPTION;
  const std::optional<TurnHold> hold = hold_turn_or_throw(context, 0x06);
  if (!hold) return JS_EXCEPTION;
  (*store)->insert(key.view(), value.view());
  return JS_UNDEFINED;
}

JSValue js_fxt_delete(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  if (JSValue error = check_argument_count(context, argc, 1, 2); JS_IsException(error)) return error;
  if (!hold_turn_or_throw(context, 0x07)) return JS_EXCEPTION;
  const JsCString key(context, argv[0]);
  if (!key) return JS_EXCEPTION;
  // There is no value argument here, so isGlobal sits at index 1.
  const std::optional<fxt::TextStore*> store = store_for(context, argc, argv, 1);
  if (!store) return JS_EXCEPTION;
  const std::optional<TurnHold> hold = hold_turn_or_throw(context, 0x07);
  if (!hold) return JS_EXCEPTION;
  (*store)->remove(key.view());
  return JS_UNDEFINED;
}

}  // namespace

namespace bindings {

void define_fxt_store(JSContext* context, JSValueConst global) {
  JsValue store(context, JS_NewObject(context));
  // The 3 and the 2 below match the largest argument counts the two functions accept, isGlobal
  // included.
  define_function<js_fxt_insert>(context, store.get(), "insert", 3);
  define_function<js_fxt_delete>(context, store.get(), "delete", 2);
  // release() gives up the local reference, so the destructor of `store` does not free the object
  // now handed to define.
  define(context, global, "FxtStore", store.release());
}

void define_show_text_box(JSContext* context, JSValueConst global) {
  define_function<js_show_text_box>(context, global, "showTextBox", 1);
}

}  // namespace bindings

}  // namespace kivo::runtime::js
