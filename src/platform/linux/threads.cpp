// Threads with a given stack size, and the calling thread's stack bounds (POSIX threads).
#include <pthread.h>

#include <memory>
#include <new>
#include <system_error>
#include <utility>

#include "platform/platform.h"

namespace kivo::platform {

namespace {

// Takes ownership of the heap copy made by start_detached_thread, so the callable is destroyed
// once it returns. An exception escaping it ends the process, because of noexcept.
void* thread_entry(void* argument) noexcept {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return nullptr;
}

// Takes the code as an argument because pthread functions return their error instead of setting
// errno. On Linux, code 11 from pthread_create ends in "(os error 11)".
Error os_error(const char* what, int code) {
  return Error{std::string(what) + ": " + std::system_category().message(code) + " (os error " +
               std::to_string(code) + ")"};
}

}  // namespace

std::expected<void, Error> start_detached_thread(std::size_t stack_size, std::function<void()> body) {
  // The callable must outlive this call, and a thread receives just one pointer, hence the heap
  // copy.
  std::unique_ptr<std::function<void()>> owned(new (std::nothrow) std::function<void()>(std::move(body)));
  if (!owned) return std::unexpected(Error{"not enough memory to start a thread"});
  pthread_attr_t attributes;
  if (int code = pthread_attr_init(&attributes); code != 0) return std::unexpected(os_error("pthread_attr_init", code));
  // From here each step runs only while code is 0, so success and failure share one destroy of the
  // attributes.
  int code = stack_size == kSystemStack ? 0 : pthread_attr_setstacksize(&attributes, stack_size);
  if (code == 0) code = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (code == 0) code = pthread_create(&thread, &attributes, thread_entry, owned.get());
  pthread_attr_destroy(&attributes);
  if (code != 0) return std::unexpected(os_error("pthread_create", code));
  // Released only after a successful create: earlier would leak on failure, and not at all would
  // free it twice.
  owned.release();  // the thread frees it
  return {};
}

// The lowest address of the calling thread's stack, or nullopt when either query fails.
std::optional<std::uintptr_t> stack_low_limit() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return std::nullopt;
  void* low = nullptr;
  std::size_t size = 0;
  // glibc reports the stack above its guard (the main thread's as far as its limit allows).
  const bool known = pthread_attr_getstack(&attributes, &low, &size) == 0;
  pthread_attr_destroy(&attributes);
  if (!known) return std::nullopt;
  return reinterpret_cast<std::uintptr_t>(low);
}

bool other_threads_ended() { return false; }

}  // namespace kivo::platform
