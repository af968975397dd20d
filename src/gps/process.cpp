// The process-wide source.
#include <atomic>
#include <mutex>
#include <vector>

#include "gps/gps.h"

namespace kivo::gps {
namespace {

std::atomic<SymbolSource*> current{nullptr};

}  // namespace

void install_symbol_source(std::unique_ptr<SymbolSource> source) {
  static std::mutex mutex;
  // Every source ever installed, kept for the life of the process: a thread that read the
  // previous answer may still be using it. Never destroyed, so no static destructor at process
  // exit can pull a source from under a thread the system has not stopped yet.
  static auto* const kept = new std::vector<std::unique_ptr<SymbolSource>>();
  std::lock_guard lock(mutex);
  SymbolSource* raw = source.get();
  if (source) kept->push_back(std::move(source));
  current.store(raw, std::memory_order_release);
}

SymbolSource* symbol_source() { return current.load(std::memory_order_acquire); }

}  // namespace kivo::gps
