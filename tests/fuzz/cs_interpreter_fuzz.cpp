// Compiled scripts (any bytes) run by the runtime's command step against the test script engine,
// as the interpreter pass runs them, on GTA III, Vice City or San Andreas (the first byte). The
// script holds no permission token, so the memory commands are refused as they would be for a
// script not marked for them.
//
// Bounded per input: at most kMaxCommands commands over at most kMaxFrames frames, and only
// while the instruction pointer stays inside the script's own code. A jump elsewhere (a label in
// the host's script space, or a negative one past the image) hands the script to code that is
// the host's, not the runtime's, so the run ends there; so does a pointer that ran off the end
// of the code, as in the pass. Reads of the runtime or the engine past the zeroed guard that
// follows the code are caught: the rest of the image's last page is poisoned.
#include <sanitizer/asan_interface.h>
#include <unistd.h>

#include <memory>

#include "config/config.h"
#include "fuzz_support.h"
#include "hooks/interfaces/interfaces.h"
#include "host_engine/host_engine.h"
#include "runtime/cs/cs.h"
#include "runtime/record/record.h"
#include "runtime/shared/shared.h"
#include "platform/platform.h"

namespace {

using namespace kivo;
using runtime::CommandResult;
using test::Game;

constexpr int kMaxCommands = 512;
constexpr int kMaxFrames = 64;

utils::HostId host_of(Game game) {
  switch (game) {
    case Game::Gta3: return utils::HostId::Gta3;
    case Game::Vc: return utils::HostId::Vc;
    case Game::Sa: break;
  }
  return utils::HostId::Sa;
}

// One runtime record per game, with the built-in commands that game registers, and the engine
// of the game played last (one engine at a time).
struct Play {
  runtime::Runtime runtimes[3];
  // A global variable's operand is a 16-bit byte offset, and every game's script space is
  // larger than 64 KiB, so a result stored at the last offsets fits there; the engine's own
  // space is exactly 64 KiB, so the one here has room for that last cell.
  std::uint8_t* space = static_cast<std::uint8_t*>(platform::allocate_low(test::kScriptSpaceSize + 4));
  std::unique_ptr<test::Engine> engine;
  std::optional<Game> game;

  Play() {
    config::reset_for_tests();
    config::set_allow_cs(true);
    config::set_cs_delegated(false);
    for (int i = 0; i < 3; ++i)
      runtime::cs::register_builtin_commands(runtimes[i], host_of(static_cast<Game>(i)), true, true);
  }

  test::Engine& start(Game wanted) {
    if (game != wanted) {
      engine.reset();
      engine = std::make_unique<test::Engine>(wanted, test::Placement{.script_space = space});
      hooks::set_host_interface(engine->host_interface());
      runtime::record::select_host_for_tests(host_of(wanted));
      runtime::exchange_runtime(&runtimes[static_cast<int>(wanted)]);
      game = wanted;
    }
    engine->clear_journal();
    engine->set_time_ms(0);
    runtime::set_current_time(0);
    return *engine;
  }
};

// Poisons the bytes after the image up to its page's end for as long as it lives.
class PoisonedTail {
 public:
  PoisonedTail(const std::uint8_t* data, std::size_t size) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto end = reinterpret_cast<std::uintptr_t>(data) + size;
    begin_ = reinterpret_cast<std::uint8_t*>(end);
    size_ = ((end + page - 1) & ~(page - 1)) - end;
    ASAN_POISON_MEMORY_REGION(begin_, size_);
  }
  ~PoisonedTail() { ASAN_UNPOISON_MEMORY_REGION(begin_, size_); }
  PoisonedTail(const PoisonedTail&) = delete;
  PoisonedTail& operator=(const PoisonedTail&) = delete;

 private:
  std::uint8_t* begin_;
  std::size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Play* play = new Play();
  fuzz::Input input(data, size);
  const auto game = static_cast<Game>(input.byte() % 3);
  const std::string_view code = input.rest();
  if (code.empty()) return 0;
  test::Engine& engine = play->start(game);

  runtime::record::RunningScript script = runtime::record::create();
  auto image = runtime::record::AddressableBytes::copy_of(
      std::span(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()),
      runtime::record::kCodeGuardBytes);
  KIVO_FUZZ_CHECK(image.has_value());
  script.image = *std::move(image);
  script.name = "fuzz";
  runtime::record::write_host_name(script.script(), script.name);
  runtime::record::set_ip(script, reinterpret_cast<std::uintptr_t>(script.image.data()));
  const PoisonedTail tail(script.image.data(), script.image.size() + runtime::record::kCodeGuardBytes);

  const auto begin = reinterpret_cast<std::uintptr_t>(script.image.data());
  const auto end = begin + script.image.size();
  int commands = 0;
  for (int frame = 0; frame < kMaxFrames && commands < kMaxCommands; ++frame) {
    const std::uint32_t now = static_cast<std::uint32_t>(frame) * 100;
    engine.set_time_ms(now);
    runtime::set_current_time(now);
    if (now < runtime::record::wake_time(script.script())) continue;
    bool turn = true;
    while (turn && commands < kMaxCommands) {
      if (runtime::record::past_end_of_code(script)) return 0;
      const std::uintptr_t ip = runtime::record::ip_address(script.script());
      if (ip < begin || ip >= end) return 0;
      ++commands;
      switch (runtime::record::process_one_command(script)) {
        case CommandResult::Continue:
          break;
        case CommandResult::Halt:
          return 0;
        case CommandResult::Yield:
        case CommandResult::Error:
          turn = false;
          break;
      }
    }
  }
  return 0;
}
