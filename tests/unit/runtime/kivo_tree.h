// One KIVO tree for the whole test program: the process's roots are fixed at their first use
// (from the working directory), so the program moves into the tree once, before that.
#pragma once

#include <filesystem>

#include "utils/temp_tree.h"
#include "utils/utils.h"

namespace kivo::test {

inline TempTree& kivo_tree() {
  static TempTree* const tree = [] {
    auto* made = new TempTree();  // never removed: script threads may still read it at exit
    made->dir("KIVO/KIVO_TEXT");
    std::filesystem::current_path(made->root());
    return made;
  }();
  return *tree;
}

// Whether the process's KIVO is the shared tree's (false when another test fixed the roots
// first, as when the whole program runs in one process after such a test).
inline bool in_kivo_tree() {
  kivo_tree();
  std::error_code error;
  return std::filesystem::equivalent(utils::dir_of(utils::kKivoDir), kivo_tree().root() / "KIVO", error);
}

}  // namespace kivo::test
