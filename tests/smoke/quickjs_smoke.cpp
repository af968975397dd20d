// Proves that the QuickJS build of this preset works: a module that uses a promise, a BigInt
// and a regular expression is evaluated, its jobs run, and the result is compared.
// Prints one line and exits 0 on success, 1 on any difference.
#include <quickjs.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kModule = R"js(
const match = /(?<year>\d{4})-(?<day>\d+)/u.exec("released 2021-27");
const big = 2n ** 64n + BigInt(match.groups.day);
globalThis.result = "pending";
Promise.resolve(big)
  .then((value) => `${value}:${match.groups.year}`)
  .then((text) => { globalThis.result = text; });
)js";

constexpr const char* kExpected = "18446744073709551643:2021";

std::string run_module() {
  JSRuntime* runtime = JS_NewRuntime();
  JSContext* context = JS_NewContext(runtime);
  std::string outcome;

  JSValue value = JS_Eval(context, kModule, std::strlen(kModule), "smoke.mjs", JS_EVAL_TYPE_MODULE);
  if (JS_IsException(value)) {
    JSValue error = JS_GetException(context);
    const char* text = JS_ToCString(context, error);
    outcome = std::string("exception: ") + (text ? text : "?");
    JS_FreeCString(context, text);
    JS_FreeValue(context, error);
  } else {
    JSContext* job_context = nullptr;
    while (JS_ExecutePendingJob(runtime, &job_context) > 0) {
    }
    JSValue global = JS_GetGlobalObject(context);
    JSValue result = JS_GetPropertyStr(context, global, "result");
    const char* text = JS_ToCString(context, result);
    outcome = text ? text : "";
    JS_FreeCString(context, text);
    JS_FreeValue(context, result);
    JS_FreeValue(context, global);
  }
  JS_FreeValue(context, value);
  JS_FreeContext(context);
  JS_FreeRuntime(runtime);
  return outcome;
}

}  // namespace

int main() {
  const std::string outcome = run_module();
  const bool ok = outcome == kExpected;
  std::printf("QuickJS %s: %s (%s)\n", ok ? "smoke passed" : "smoke FAILED", outcome.c_str(),
              sizeof(void*) == 4 ? "32-bit" : "64-bit");
  return ok ? 0 : 1;
}
