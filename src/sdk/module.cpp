// The module's life: the library entry point does nothing; start-up runs from this static
// initialiser while the host loads the module, shut-down from its destructor at process exit.
// On Windows both run under the loader's lock: neither waits for another thread.
#include <exception>

#include "runtime/core/core.h"

namespace {

struct Module {
  Module() noexcept {
    try {
      kivo::runtime::start_up();
    } catch (...) {
      // Nothing at start-up may take the host down; the panic hook has logged what it could.
    }
  }
  ~Module() {
    try {
      kivo::runtime::shut_down();
    } catch (...) {
    }
  }
};

const Module g_module;

}  // namespace
