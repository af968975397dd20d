// The self-hosted driver: a thread that ticks the runtime at "SelfHostFps".
#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "runtime/core/core.h"
#include "utils/log.h"

namespace kivo::runtime {
namespace {

// Never destroyed: the detached thread may still be asleep when static destructors run.
struct SelfHostState {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  bool started = false;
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
  self.wake.wait_for(lock, duration, [&] { return self.stop; });
}

bool stopping() {
  SelfHostState& self = state();
  std::lock_guard lock(self.mutex);
  return self.stop;
}

}  // namespace

FrameLimiter::FrameLimiter(std::uint32_t fps, Clock::time_point now)
    : period_ns_(1.0f / static_cast<float>(fps) * 1e9f), last_frame_(now) {}

float FrameLimiter::wait(const std::function<void(std::chrono::nanoseconds)>& sleep) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - last_frame_);
  const float remaining = period_ns_ - static_cast<float>(elapsed.count());
  if (remaining > 0.0f) sleep(std::chrono::nanoseconds(saturate_to_u32(remaining)));
  last_frame_ = Clock::now();
  return remaining;
}

void run_self_host() {
  FrameLimiter limiter(config::self_host_fps());
  init_or_reload();
  {
    std::lock_guard lock(state().mutex);
    state().started = true;
  }
  std::thread([limiter]() mutable {
    log::set_thread_name("self-host");
    std::uint32_t time = 0;
    std::int32_t step = 0;
    while (!stopping()) {
      {
        std::lock_guard frame(state().frame);
        if (stopping()) break;
        tick(time, step);
      }
      const float remaining = limiter.wait(interruptible_sleep);
      step = saturate_to_i32(remaining) / 1000000;
      time += static_cast<std::uint32_t>(step);  // wraps like the host's 32-bit clock
    }
  }).detach();
}

bool stop_self_host() {
  SelfHostState& self = state();
  {
    std::lock_guard lock(self.mutex);
    if (!self.started) return true;
    self.stop = true;
  }
  self.wake.notify_all();
  // Bounded: on Windows the process exit has already ended the thread, possibly inside a frame.
  if (!self.frame.try_lock_for(std::chrono::seconds(3))) return false;
  self.frame.unlock();
  return true;
}

}  // namespace kivo::runtime
