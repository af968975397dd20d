// Helpers shared by the sources of this folder; not part of its interface.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::utils::internal {

// A JSON object; none for invalid JSON, another kind of value, or a field that occurs twice
// (the JSON library would silently keep the last one).
std::optional<nlohmann::json> parse_json_object(std::string_view text);

}  // namespace kivo::utils::internal
