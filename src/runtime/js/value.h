// Owned QuickJS values. `JsValue` owns one reference and frees it in its destructor;
// duplicating is explicit (`dup`). `JsCString` owns a C string from JS_ToCString. Raw
// `JSValue` does not leave runtime/js. Every value belongs to the context of one script and
// is used only on that script's thread.
#pragma once

#include <quickjs.h>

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

}  // namespace kivo::runtime::js
