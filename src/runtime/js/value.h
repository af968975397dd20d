// Owned QuickJS values. `JsValue` owns one reference and frees it in its destructor;
// duplicating is explicit (`dup`). `JsCString` owns a C string from JS_ToCString;
// `PropertyNames` an object's own property names. Raw `JSValue` does not leave runtime/js.
// Every value belongs to the context of one script and is used only on that script's thread.
#pragma once

#include <quickjs.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kivo::runtime::js {

class JsValue {
 public:
  JsValue() = default;
  // Takes ownership of `value` (a reference the caller owned).
  JsValue(JSContext* context, JSValue value) : context_(context), value_(value) {}
  JsValue(JsValue&& other) noexcept
      : context_(other.context_), value_(std::exchange(other.value_, JS_UNDEFINED)) {}
  JsValue& operator=(JsValue&& other) noexcept {
    if (this != &other) {
      reset();
      context_ = other.context_;
      value_ = std::exchange(other.value_, JS_UNDEFINED);
    }
    return *this;
  }
  JsValue(const JsValue&) = delete;
  JsValue& operator=(const JsValue&) = delete;
  ~JsValue() { reset(); }

  // A new owned reference to a borrowed value.
  static JsValue dup(JSContext* context, JSValueConst value) {
    return JsValue(context, JS_DupValue(context, value));
  }

  JSValueConst get() const { return value_; }
  // Gives up ownership (for QuickJS calls that consume their argument).
  JSValue release() { return std::exchange(value_, JS_UNDEFINED); }
  bool is_exception() const { return JS_IsException(value_); }
  JSContext* context() const { return context_; }

  void reset() {
    if (context_) JS_FreeValue(context_, std::exchange(value_, JS_UNDEFINED));
  }

 private:
  JSContext* context_ = nullptr;
  JSValue value_ = JS_UNDEFINED;
};

class JsCString {
 public:
  JsCString(JSContext* context, JSValueConst value)
      : context_(context), text_(JS_ToCStringLen(context, &length_, value)) {}
  JsCString(const JsCString&) = delete;
  JsCString& operator=(const JsCString&) = delete;
  ~JsCString() {
    if (text_) JS_FreeCString(context_, text_);
  }

  // False when the conversion threw (the exception is pending in the context).
  explicit operator bool() const { return text_ != nullptr; }
  std::string_view view() const { return text_ ? std::string_view(text_, length_) : std::string_view(); }
  std::string str() const { return std::string(view()); }

 private:
  JSContext* context_;
  size_t length_ = 0;
  const char* text_;
};

// The own property names of an object; frees the atoms and the table.
class PropertyNames {
 public:
  PropertyNames(JSContext* context, JSValueConst object, int flags) : context_(context) {
    ok_ = JS_GetOwnPropertyNames(context, &table_, &count_, object, flags) == 0;
  }
  PropertyNames(const PropertyNames&) = delete;
  PropertyNames& operator=(const PropertyNames&) = delete;
  ~PropertyNames() {
    if (!table_) return;
    for (std::uint32_t i = 0; i < count_; ++i) JS_FreeAtom(context_, table_[i].atom);
    js_free(context_, table_);
  }

  // False when listing threw (a proxy's trap); the exception is pending.
  explicit operator bool() const { return ok_; }
  std::uint32_t size() const { return count_; }
  JSAtom operator[](std::uint32_t index) const { return table_[index].atom; }

 private:
  JSContext* context_;
  JSPropertyEnum* table_ = nullptr;
  std::uint32_t count_ = 0;
  bool ok_ = false;
};

}  // namespace kivo::runtime::js
