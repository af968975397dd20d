// Test targets of the standalone host (see test_targets.cpp).
#pragma once

#include <filesystem>

// Writes the targets' addresses as a JSON object to `file`; false when it cannot.
bool write_test_targets(const std::filesystem::path& file);
