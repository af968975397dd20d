// A plug-in for the end-to-end tests: it uses every part of the command interface the way a
// third-party plug-in would (only through the SDK's exports) and says in the log what it saw,
// so that scenarios can check what reached it and what it gave back.
#include <cstdio>
#include <cstring>
#include <string>

#include "sdk/sdk.h"

namespace {

void say(const std::string& text) { Log(("probe: " + text).c_str()); }

std::string number(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// IMGUI_IMAGE_BUTTON (label, id, width, height): reads each kind, then tests for the end of the
// arguments (there is none: the command's arguments end without the code); the flag says id > 0.
int8_t KIVO_CALL image_button(KivoContext* context) {
  char label[64];
  GetStringParam(context, label, sizeof label);
  const int32_t id = GetIntParam(context);
  const float width = GetFloatParam(context);
  const float height = GetFloatParam(context);
  const bool end = IsEndOfArguments(context) != 0;
  say("image button " + std::string(label) + " " + std::to_string(id) + " " + number(width) + " " + number(height) +
      (end ? " end" : " more"));
  UpdateCompareFlag(context, id > 0);
  return 0;
}

// IMGUI_COLOR_PICKER (label) -> four ints.
int8_t KIVO_CALL color_picker(KivoContext* context) {
  char label[8];
  GetStringParam(context, label, 4);  // strncpy: the first 4 bytes, no terminating zero
  label[4] = '\0';
  say("color picker " + std::string(label));
  for (int32_t value : {1, -2, 300000, 2147483647}) SetIntParam(context, value);
  return 0;
}

// IMGUI_INPUT_TEXT (label) -> a text.
int8_t KIVO_CALL input_text(KivoContext* context) {
  char label[64];
  GetStringParam(context, label, sizeof label);
  SetStringParam(context, (std::string(label) + " typed").c_str());
  return 0;
}

// IMGUI_GET_DISPLAY_SIZE () -> two floats; registered with the token "probe".
int8_t KIVO_CALL display_size(KivoContext* context) {
  SetFloatParam(context, 640.5f);
  SetFloatParam(context, 1e20f);
  return 0;
}

int8_t KIVO_CALL fails(KivoContext*) { return -1; }
int8_t KIVO_CALL ends_the_script(KivoContext*) { return 7; }

int8_t KIVO_CALL bullet(KivoContext*) {
  say("bullet");
  return 0;
}

// IMGUI_TEXT: the first registration, replaced by `text_second` below.
int8_t KIVO_CALL text_first(KivoContext*) {
  say("the replaced handler ran");
  return 0;
}

// The second registration of IMGUI_TEXT; registers IMGUI_BULLET from inside the handler.
int8_t KIVO_CALL text_second(KivoContext* context) {
  char text[64];
  GetStringParam(context, text, sizeof text);
  say("text " + std::string(text));
  RegisterCommand("IMGUI_BULLET", bullet, nullptr);
  return 0;
}

// Imports of *.probe files: a JSON object naming the file; null for a file named "none.probe".
char* KIVO_CALL load_probe(const char* path) {
  const std::string name = std::strrchr(path, '/') ? std::strrchr(path, '/') + 1 : path;
  const std::string base = name.substr(name.find_last_of('\\') == std::string::npos ? 0 : name.find_last_of('\\') + 1);
  if (base == "none.probe") return nullptr;
  const std::string json = "{\"file\":\"" + base + "\",\"lines\":[1,2]}";
  char* text = static_cast<char*>(AllocMem(static_cast<uint32_t>(json.size() + 1)));
  std::memcpy(text, json.c_str(), json.size() + 1);
  return text;
}

void KIVO_CALL before_scripts(uint32_t time_ms, int32_t step_ms) {
  static int calls = 0;
  if (calls++ < 2) say("before scripts " + std::to_string(time_ms) + " " + std::to_string(step_ms));
}

void KIVO_CALL after_scripts(uint32_t time_ms, int32_t) {
  static int calls = 0;
  if (calls++ < 2) say("after scripts " + std::to_string(time_ms));
}

// The host's symbols, once the runtime has a locator (asked at load: the text lookup's address).
bool g_has_symbols = false;

// After the hooks are placed, the table's name of the script space gives the array itself (the
// table holds the place in the host's code that stores it).
void KIVO_CALL runtime_init() {
  say("runtime init");
  if (g_has_symbols) say("script space " + std::to_string(GetSymbolAddress("CTheScripts::ScriptSpace")));
}

void KIVO_CALL show_text_box(const char* text) { say("text box " + std::string(text)); }

// Runs when the runtime loads the library, before its runtime API is generated.
struct Registration {
  Registration() {
    if (!KivoSdkSupported()) {
      Log("probe: the runtime's SDK is older than this plug-in's");
      return;
    }
    say("loaded");
    RegisterCommand("IMGUI_IMAGE_BUTTON", image_button, nullptr);
    RegisterCommand("IMGUI_COLOR_PICKER", color_picker, nullptr);
    RegisterCommand("IMGUI_INPUT_TEXT", input_text, nullptr);
    RegisterCommand("IMGUI_GET_DISPLAY_SIZE", display_size, "probe");
    RegisterCommand("IMGUI_SLIDER_FLOAT", fails, nullptr);
    RegisterCommand("IMGUI_END", ends_the_script, nullptr);
    RegisterCommand("IMGUI_TEXT", text_first, nullptr);
    RegisterCommand("IMGUI_TEXT", text_second, nullptr);
    RegisterCommand("NOT_IN_ANY_DEFINITIONS", text_first, nullptr);
    RegisterLoader("*.probe", load_probe);
    RegisterLoader("[", load_probe);  // not a pattern
    OnBeforeScripts(before_scripts);
    OnAfterScripts(after_scripts);
    OnRuntimeInit(runtime_init);
    OnShowTextBox(show_text_box);
    const uint32_t text_get = GetSymbolAddress("CText::Get");
    g_has_symbols = text_get != 0;
    say("symbol " + std::to_string(text_get));
  }
} registration;

}  // namespace
