// Native maps: which host function a GTA IV or Bully command calls, by name. The sources are
// data files (natives/*.json) built into the module; the map of the process's host is built from
// one of them on the first command call and never changes afterwards. The shipped sources are
// empty objects: no public source has given these tables, and an address is never guessed.
#include <atomic>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "runtime/js/bindings/jit/builders.h"
#include "utils/log.h"

namespace kivo::runtime::js::jit {
namespace {

using utils::HostId;

constexpr std::string_view kTarget = "kivo_vesk::runtime::js::bindings::jit::natives";

struct SourceRow {
  HostId host;
  std::optional<ExecutableVersion> version;  // none: any
  std::string_view id;
  bool from_image_base;  // values count from the executable's image base
};

const SourceRow kSources[] = {
    {HostId::Bully, std::nullopt, "bully", false},
    {HostId::GtaIv, ExecutableVersion{1, 2, 0, 43}, "gta_iv_1.2.0.43", true},
    {HostId::GtaIv, ExecutableVersion{1, 2, 0, 59}, "gta_iv_1.2.0.59", true},
};

const SourceRow* source_row(const NativeMapFacts& facts) {
  for (const SourceRow& row : kSources)
    if (row.host == facts.host && (!row.version || row.version == facts.version)) return &row;
  return nullptr;
}

std::expected<std::uint32_t, std::string> parse_hex(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse a number from an empty text"));
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error == std::errc::result_out_of_range) return std::unexpected(std::string("number too large for 32 bits"));
  if (error != std::errc() || end != text.data() + text.size())
    return std::unexpected(fmt::format("invalid hexadecimal digit in \"{}\"", text));
  return value;
}

void log_error(std::string_view message) { log::record(log::Level::Error, kTarget, message); }

NativeMap process_map() {
  NativeMapFacts facts;
  facts.host = record::active_rules().host;
  facts.image_base = platform::executable_image_base();
  if (auto path = platform::executable_path()) facts.version = platform::file_version(*path);
  return build_native_map(facts);
}

// Built once, on first use; concurrent first callers wait for it.
const NativeMap& own_map() {
  static const NativeMap map = process_map();
  return map;
}

std::atomic<const NativeMap*> g_test_map{nullptr};

}  // namespace

std::optional<std::string_view> embedded_native_source(std::string_view id) {
  for (const EmbeddedNativeSource& source : embedded_native_sources())
    if (source.id == id) return source.text;
  return std::nullopt;
}

NativeMap build_native_map(const NativeMapFacts& facts, const NativeSources& sources) {
  NativeMap map;
  const SourceRow* row = source_row(facts);
  if (!row) return map;
  const std::optional<std::string_view> text = sources(row->id);
  if (!text) return map;

  nlohmann::json json;
  try {
    json = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& error) {
    log_error(fmt::format("Failed to deserialize native map: {}", error.what()));
    return map;
  }
  if (!json.is_object()) {
    log_error(fmt::format("Failed to deserialize native map: expected an object, found {}", json.type_name()));
    return map;
  }
  // All or nothing: a source with a value that is not text is no map of this form at all.
  for (const auto& [name, value] : json.items()) {
    if (!value.is_string()) {
      log_error(fmt::format("Failed to deserialize native map: expected a text at \"{}\", found {}", name,
                            value.type_name()));
      return map;
    }
  }
  const std::uintptr_t base = row->from_image_base ? facts.image_base : 0;
  map.reserve(json.size());
  for (const auto& [name, value] : json.items()) {
    const auto parsed = parse_hex(value.get_ref<const std::string&>());
    if (!parsed) {
      log_error(fmt::format("{}: {}", name, parsed.error()));
      continue;
    }
    // A host address is 32 bits: the sum wraps as the host's own arithmetic would.
    map.insert_or_assign(name, static_cast<std::uint32_t>(base + *parsed));
  }
  return map;
}

std::optional<std::uintptr_t> native_address(std::string_view name) {
  const NativeMap* test_map = g_test_map.load(std::memory_order_acquire);
  const NativeMap& used = test_map ? *test_map : own_map();
  const auto found = used.find(name);
  if (found == used.end()) return std::nullopt;
  return found->second;
}

std::optional<std::uintptr_t> native_for_call(record::RunningScript& record, std::string_view name) {
  const auto native = native_address(name);
  if (!native) {
    record::script_error(record, fmt::format("Can't find {} address", name));
    return std::nullopt;
  }
  record::trace_command(record, name);
  return native;
}

const NativeMap* set_native_map_for_tests(const NativeMap* map) {
  return g_test_map.exchange(map, std::memory_order_acq_rel);
}

}  // namespace kivo::runtime::js::jit
