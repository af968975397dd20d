// The self-hosted driver: a thread that ticks the runtime at "SelfHostFps".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "config/config.h"
#include "platform/platform.h"
#include "runtime/core/core.h"
#include "utils/log.h"

namespace kivo::runtime {
namespace {

// Never destroyed: the detached thread may still be asleep when static destructors run.
// At process exit on Windows the thread has already been ended wherever it stood, possibly
// holding a lock: shut-down only ever waits for one with a time limit.
struct SelfHostState {
  std::timed_mutex mutex;  // for the sleep's condition only
  std::condition_variable_any wake;
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  std::timed_mutex frame;  // held by the thread for each tick
};
SelfHostState& state() {
  static auto* instance = new SelfHostState();
  return *instance;
}

// Sleeps, but wakes at once when the thread is asked to stop.
void interruptible_sleep(std::chrono::nanoseconds duration) {
  SelfHostState& self = state();
  std::unique_lock lock(self.mutex);
  self.wake.wait_for(lock, duration, [&] { return self.stop.load(std::memory_order_acquire); });
}

bool stopping() { return state().stop.load(std::memory_order_acquire); }

}  // namespace

FrameLimiter::FrameLimiter(std::uint32_t fps, Clock::time_point now)
    : period_ns_(1.0f / static_cast<float>(fps) * 1e9f), last_frame_(now) {}

FrameLimiter::Frame FrameLimiter::wait(const std::function<void(std::chrono::nanoseconds)>& sleep) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - last_frame_);
  const float remaining = period_ns_ - static_cast<float>(elapsed.count());
  if (remaining > 0.0f) sleep(std::chrono::nanoseconds(saturate_to_u32(remaining)));
  last_frame_ = Clock::now();
  // A negative step would turn the clock back, and scripts waiting for a later time would
  // sleep until it came round again: a slow frame moves the clock by what it took instead.
  const std::int32_t step = remaining > 0.0f
      ? saturate_to_i32(remaining) / 1000000
      : saturate_to_i32(static_cast<float>(elapsed.count()) / 1e6f);
  return Frame{remaining, step};
}

void run_self_host() {
  FrameLimiter limiter(config::self_host_fps());
  init_or_reload();
  // Detached: stop_self_host asks it to end and waits a bounded time, never joins.
  auto started = platform::start_detached_thread(platform::kSystemStack, [limiter]() mutable {
    log::set_thread_name("self-host");
    std::uint32_t time = 0;
    std::int32_t step = 0;
    while (!stopping()) {
      {
        std::lock_guard frame(state().frame);
        if (stopping()) break;
        // The thread's entry is a boundary: a failed frame is logged and the next one runs.
        try {
          tick(time, step);
        } catch (const std::exception& error) {
          log::error("Self-hosted frame failed: {}", error.what());
        } catch (...) {
          log::error("Self-hosted frame failed");
        }
      }
      step = limiter.wait(interruptible_sleep).step_ms;
      time += static_cast<std::uint32_t>(step);  // wraps like the host's 32-bit clock
    }
  });
  if (!started) {
    log::error("The self-hosted driver could not start its thread: {}", started.error().message);
    return;
  }
  state().started.store(true, std::memory_order_release);
}

bool stop_self_host() {
  SelfHostState& self = state();
  if (!self.started.load(std::memory_order_acquire)) return true;
  self.stop.store(true, std::memory_order_release);
  {
    // Passing through the sleep's lock orders the flag before a sleeper's check, so its wake-up
    // is not lost; a lock left held by an ended thread is not waited for.
    std::unique_lock lock(self.mutex, std::defer_lock);
    if (lock.try_lock_for(std::chrono::milliseconds(100))) lock.unlock();
  }
  self.wake.notify_all();
  // Bounded: on Windows the process exit has already ended the thread, possibly inside a frame.
  if (!self.frame.try_lock_for(std::chrono::seconds(3))) return false;
  self.frame.unlock();
  return true;
}

}  // namespace kivo::runtime
