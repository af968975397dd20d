// Driving the runtime over a live KIVO tree in tests: frames until a condition holds, and script
// files changed the way the watcher sees every change.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "runtime/core/core.h"

namespace kivo::test {

// Polls `done` until it holds or the deadline passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Ticks the runtime (16 ms a frame, on one clock for the whole program) until `done` holds or
// the deadline passes.
inline bool tick_until(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(30)) {
  static std::uint32_t time = 0;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    time += 16;
    runtime::tick(time, 16);
    std::this_thread::yield();
  }
  return true;
}

// Each write gets a later time than the one before: writes closer together than the file
// system's clock tick would otherwise keep their time and go unseen.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  static auto stamp = std::filesystem::file_time_type::clock::now();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  stamp += std::chrono::seconds(1);
  std::filesystem::last_write_time(path, stamp);
}

// Windows refuses to delete a file while another thread reads it (the runtime loading the
// script or dictionary the watcher just reported): try again until it goes.
inline void remove_file(const std::filesystem::path& path) {
  std::error_code error;
  ASSERT_TRUE(wait_until([&] { return std::filesystem::remove(path, error) || !std::filesystem::exists(path); }))
      << path << ": " << error.message();
}

}  // namespace kivo::test
