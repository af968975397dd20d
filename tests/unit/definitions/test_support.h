// Shared by the definitions tests: a temporary KIVO/.config, log capture, small documents and
// the real definition files.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "definitions/definitions.h"
#include "definitions/internal.h"
#include "utils/log.h"
#include "utils/temp_tree.h"
#include "utils/utils.h"

namespace kivo::definitions::test {

using json = nlohmann::json;

// A temporary tree whose ".config" is the site's config directory, with the log open in the
// tree's "log" folder while the object lives.
class ConfigTree {
 public:
  ConfigTree() {
    site.config_dir = tree_.dir(".config");
    log_path_ = log::init_log(tree_.dir("log"));
    EXPECT_TRUE(log_path_);
  }
  ~ConfigTree() { log::close_log_for_tests(); }

  const fs::path& config_dir() const { return site.config_dir; }
  fs::path file(std::string_view name, std::string_view text) {
    return tree_.file(fs::path(".config") / name, text);
  }
  std::string logged() const {
    return log_path_ ? utils::read_file(*log_path_).value_or("") : std::string();
  }

  internal::Site site;

 private:
  kivo::test::TempTree tree_;
  std::optional<fs::path> log_path_;
};

inline std::string shown(const fs::path& path) { return utils::display_path(path); }

// The file's text; none when it cannot be read.
inline std::optional<std::string> text_of(const fs::path& path) {
  auto text = utils::read_file(path);
  return text ? std::optional(*std::move(text)) : std::nullopt;
}

inline json meta_of(std::string_view version) {
  return {{"last_update", 1}, {"url", "https://example.invalid"}, {"version", version}};
}

// A valid document: one extension holding `commands`, and `classes` when given.
inline json document(json commands, std::string_view version = "1.0",
                     std::optional<json> classes = std::nullopt) {
  const json extension = {{"name", "default"}, {"commands", std::move(commands)}};
  json doc = {{"meta", meta_of(version)}, {"extensions", json::array({extension})}};
  if (classes) doc["classes"] = *std::move(classes);
  return doc;
}

inline std::string encode_base64(std::string_view bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k)
      group = (group << 8) | (k < count ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k)
      out += k <= count ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// The folder of the real definition files; none where it is absent (the Windows test VM).
inline std::optional<fs::path> fixtures_dir() {
#ifdef KIVO_FIXTURES_DIR
  const fs::path dir = fs::path(KIVO_FIXTURES_DIR) / "definitions";
  if (fs::is_directory(dir)) return dir;
#endif
  return std::nullopt;
}

}  // namespace kivo::definitions::test
