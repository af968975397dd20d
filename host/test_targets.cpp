// Functions and data of known shape for scripts that test the Memory API against real memory and
// real calls: `--test-targets FILE` writes their addresses as a JSON object before the runtime
// starts, and scripts import it. Each calling convention the API offers has one function.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "test_targets.h"

#if defined(__i386__)
#define TARGET_STDCALL __attribute__((stdcall))
#define TARGET_THISCALL __attribute__((thiscall))
#else
#define TARGET_STDCALL
#define TARGET_THISCALL
#endif

namespace {

struct TestObject {
  std::int32_t field;
};

// Little-endian words a script reads back: -1 as a byte, 0x7F, 0x80, then 1.0f, then 0x12345678.
std::uint8_t g_bytes[32] = {0xFF, 0x7F, 0x80, 0x01, 0x00, 0x00, 0x80, 0x3F, 0x78, 0x56, 0x34, 0x12};
TestObject g_object = {42};
// What the standard-call function was given: the number, then the text.
char g_seen[64];

extern "C" {

// C convention: the caller pops.
__attribute__((noinline, used)) std::int32_t kivo_test_add3(std::int32_t a, std::int32_t b, std::int32_t c) {
  return a * 100 + b * 10 + c;
}

// Standard call: the callee pops; keeps what it got.
__attribute__((noinline, used)) std::int32_t TARGET_STDCALL kivo_test_describe(std::int32_t n, const char* text) {
  std::snprintf(g_seen, sizeof g_seen, "%d %s", n, text ? text : "(null)");
  return n * 1000 + static_cast<std::int32_t>(text ? std::strlen(text) : 0);
}

// This-call: the object in ECX.
__attribute__((noinline, used)) std::int32_t TARGET_THISCALL kivo_test_field_plus(TestObject* self, std::int32_t add) {
  return self->field + add;
}

// A float result, on the x87 stack.
__attribute__((noinline, used)) float kivo_test_half(std::int32_t value) { return static_cast<float>(value) / 2.0f; }

}  // extern "C"

std::string address(const void* pointer) { return std::to_string(reinterpret_cast<std::uintptr_t>(pointer)); }

}  // namespace

bool write_test_targets(const std::filesystem::path& file) {
  const std::string json = "{\"add3\":" + address(reinterpret_cast<const void*>(&kivo_test_add3)) +
                           ",\"describe\":" + address(reinterpret_cast<const void*>(&kivo_test_describe)) +
                           ",\"fieldPlus\":" + address(reinterpret_cast<const void*>(&kivo_test_field_plus)) +
                           ",\"half\":" + address(reinterpret_cast<const void*>(&kivo_test_half)) +
                           ",\"object\":" + address(&g_object) + ",\"bytes\":" + address(g_bytes) +
                           ",\"seen\":" + address(g_seen) + "}\n";
  std::FILE* out = std::fopen(file.string().c_str(), "wb");
  if (!out) return false;
  const bool written = std::fwrite(json.data(), 1, json.size(), out) == json.size();
  return std::fclose(out) == 0 && written;
}
