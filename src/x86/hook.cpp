// Inline hooks and call-site redirection. Every read of host code is preceded by a question to
// the platform about the memory, so a wrong address is an error value, never a fault.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "x86/x86.h"

namespace kivo::x86 {
namespace {

// How many of the `wanted` bytes from `address` are mapped and readable (and executable when
// asked), walking across adjacent regions.
std::size_t mapped_extent(std::uintptr_t address, std::size_t wanted, bool executable) {
  std::size_t extent = 0;
  while (extent < wanted) {
    const auto region = platform::memory_region(address + extent);
    if (!region || !region->readable || (executable && !region->executable)) break;
    extent = region->end - address;
  }
  return std::min(extent, wanted);
}

// The one place that writes code bytes; callers flush the instruction cache after it.
void write_code(std::uintptr_t address, const void* bytes, std::size_t size) {
  std::memcpy(reinterpret_cast<void*>(address), bytes, size);
}

}  // namespace

std::expected<std::uintptr_t, std::string> redirect_call(std::uintptr_t operand, std::uintptr_t replacement) {
  if (mapped_extent(operand, 4, false) < 4)
    return std::unexpected(fmt::format("cannot redirect the call at 0x{:x}: the address is not mapped", operand));
  const auto previous = platform::unprotect(operand, 4);
  if (!previous)
    return std::unexpected(fmt::format("cannot redirect the call at 0x{:x}: {}", operand, previous.error().message));
  std::int32_t old_displacement = 0;
  std::memcpy(&old_displacement, reinterpret_cast<const void*>(operand), 4);
  // The displacement counts from the end of the call, the 4 bytes after the operand; on a
  // 64-bit machine only its low 32 bits are kept, as the instruction does.
  const auto displacement = static_cast<std::uint32_t>(replacement - operand - 4);
  write_code(operand, &displacement, 4);
  platform::restore_protection(operand, 4, *previous);
  platform::flush_instruction_cache(operand, 4);
  return operand + 4 + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(old_displacement));
}

std::expected<std::uintptr_t, std::string> find_call(std::uintptr_t function, std::uintptr_t target) {
  // A call at the last offset reads its displacement past the range: 4 more bytes.
  const std::size_t readable = mapped_extent(function, kFindCallRange + 4, false);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(function);
  for (std::size_t i = 0; i + 5 <= readable && i < kFindCallRange; ++i) {
    if (bytes[i] != 0xE8) continue;
    std::uint32_t displacement = 0;
    std::memcpy(&displacement, bytes + i + 1, 4);
    if (displacement == static_cast<std::uint32_t>(target - (function + i + 5))) return function + i + 1;
  }
  return std::unexpected(fmt::format("Unable to locate a call to 0x{:x} in 0x{:x}", target, function));
}

#if defined(__i386__)

namespace {

struct Hook {
  std::uintptr_t target = 0;
  std::uintptr_t replacement = 0;
  std::uintptr_t trampoline = 0;
  std::size_t copied = 0;  // the whole instructions moved to the trampoline, >= kHookPatchSize
  std::array<std::uint8_t, kHookPatchSize + kMaxInstructionLength> original{};
  bool enabled = false;
};

// The process-wide list of hooks and its lock. Never freed: a hooked function may be called
// by the host until the very end of the process, after static destructors.
std::mutex& hooks_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::vector<Hook>& hooks() {
  static auto* list = new std::vector<Hook>;
  return *list;
}

// Trampolines, cut from executable pages that are never returned. Under hooks_mutex().
std::uintptr_t allocate_trampoline(std::size_t size) {
  static std::uintptr_t next = 0;
  static std::uintptr_t end = 0;
  constexpr std::size_t kPage = 4096;
  if (end - next < size) {
    void* page = platform::allocate_executable(kPage);
    if (page == nullptr) return 0;
    next = reinterpret_cast<std::uintptr_t>(page);
    end = next + kPage;
  }
  const std::uintptr_t slot = next;
  next += (size + 15) & ~std::size_t{15};  // aligned, as compilers align function starts
  return slot;
}

void put_rel32(std::vector<std::uint8_t>& code, std::uintptr_t code_address, std::uintptr_t target) {
  // Measured from the end of the 4 bytes; any two 32-bit addresses are in reach.
  const auto displacement = static_cast<std::uint32_t>(target - (code_address + code.size() + 4));
  for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(displacement >> (8 * i)));
}

struct Copied {
  std::size_t offset = 0;
  Instruction instruction;
};

}  // namespace

std::expected<std::uintptr_t, std::string> create_hook(std::uintptr_t target, std::uintptr_t replacement) {
  auto refuse = [target](std::string_view why) {
    return std::unexpected(fmt::format("cannot hook 0x{:x}: {}", target, why));
  };
  const std::scoped_lock lock(hooks_mutex());
  if (std::ranges::any_of(hooks(), [&](const Hook& hook) { return hook.target == target; }))
    return refuse("it is already hooked");

  const auto region = target == 0 ? std::nullopt : platform::memory_region(target);
  if (!region) return refuse("the address is not mapped");
  if (!region->readable || !region->executable) return refuse("the memory there is not executable code");
  const std::size_t available = mapped_extent(target, kHookPatchSize + kMaxInstructionLength, true);
  const std::span<const std::uint8_t> code(reinterpret_cast<const std::uint8_t*>(target), available);

  // First pass: which instructions to move, and whether each can be moved.
  std::vector<Copied> copied;
  std::size_t length = 0;
  while (length < kHookPatchSize) {
    const auto instruction = decode(code.subspan(length));
    if (!instruction)
      return refuse(fmt::format("the instruction at +{} cannot be decoded ({})", length, instruction.error()));
    const Branch branch = instruction->branch;
    if (branch == Branch::Loop) return refuse(fmt::format("the loop or jecxz at +{} cannot be moved", length));
    if (branch == Branch::Other) return refuse(fmt::format("the branch at +{} cannot be moved", length));
    if (branch != Branch::None && instruction->displacement_size == 2)
      return refuse(fmt::format("the 16-bit branch at +{} cannot be moved", length));
    copied.push_back({length, *instruction});
    length += instruction->length;
    if (instruction->ends_function && length < kHookPatchSize)
      return refuse(fmt::format("the function ends after {} bytes, inside the {} bytes the hook overwrites",
                                length, kHookPatchSize));
  }
  for (const auto& [offset, instruction] : copied) {
    if (instruction.branch == Branch::None) continue;
    const std::uintptr_t aim = instruction.target(target + offset);
    if (aim > target && aim < target + length)
      return refuse(fmt::format("the branch at +{} aims at +{}, inside the bytes the hook overwrites", offset,
                                aim - target));
  }

  // Second pass: the trampoline, branches re-aimed from where they now sit.
  std::size_t size = kHookPatchSize;  // the jmp back
  for (const auto& [offset, instruction] : copied) size += instruction.length + (instruction.branch == Branch::None ? 0 : 4);
  const std::uintptr_t trampoline = allocate_trampoline(size);
  if (trampoline == 0) return refuse("no executable memory is left for the trampoline");
  std::vector<std::uint8_t> out;
  for (const auto& [offset, instruction] : copied) {
    const auto bytes = code.subspan(offset, instruction.length);
    if (instruction.branch == Branch::None) {
      out.insert(out.end(), bytes.begin(), bytes.end());
      continue;
    }
    // The opcode sits just before the displacement (0F 8x: two bytes before); prefixes (branch
    // hints, segment overrides) stay.
    const std::size_t opcode = instruction.displacement_offset -
                               (instruction.displacement_size == 4 && instruction.branch == Branch::Conditional ? 2 : 1);
    out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(opcode));
    switch (instruction.branch) {
      case Branch::Call: out.push_back(0xE8); break;
      case Branch::Jump: out.push_back(0xE9); break;
      default:  // a jcc: the condition is the low nibble of 7x and of 0F 8x alike
        out.push_back(0x0F);
        out.push_back(static_cast<std::uint8_t>(0x80 | (bytes[instruction.displacement_offset - 1] & 0x0F)));
        break;
    }
    put_rel32(out, trampoline, instruction.target(target + offset));
  }
  out.push_back(0xE9);
  put_rel32(out, trampoline, target + length);
  write_code(trampoline, out.data(), out.size());
  platform::flush_instruction_cache(trampoline, out.size());

  Hook hook{target, replacement, trampoline, length, {}, false};
  std::copy_n(code.begin(), length, hook.original.begin());
  hooks().push_back(hook);
  return trampoline;
}

std::expected<void, std::string> enable_hook(std::uintptr_t target) {
  auto refuse = [target](std::string_view why) {
    return std::unexpected(fmt::format("cannot enable the hook of 0x{:x}: {}", target, why));
  };
  const std::scoped_lock lock(hooks_mutex());
  const auto hook = std::ranges::find(hooks(), target, &Hook::target);
  if (hook == hooks().end()) return refuse("no hook was created there");
  if (hook->enabled) return {};
  if (std::memcmp(reinterpret_cast<const void*>(target), hook->original.data(), hook->copied) != 0)
    return refuse("its bytes changed since the hook was created");

  std::array<std::uint8_t, kHookPatchSize + kMaxInstructionLength> patch{};
  patch.fill(0xCC);  // int3 over the tail of the last moved instruction: nothing jumps there
  patch[0] = 0xE9;
  const auto displacement = static_cast<std::uint32_t>(hook->replacement - (target + kHookPatchSize));
  std::memcpy(&patch[1], &displacement, 4);

  const auto previous = platform::unprotect(target, hook->copied);
  if (!previous) return refuse(previous.error().message);
  write_code(target, patch.data(), hook->copied);
  platform::restore_protection(target, hook->copied, *previous);
  platform::flush_instruction_cache(target, hook->copied);
  hook->enabled = true;
  return {};
}

#else

std::expected<std::uintptr_t, std::string> create_hook(std::uintptr_t, std::uintptr_t) {
  return std::unexpected(std::string(kUnsupported));
}

std::expected<void, std::string> enable_hook(std::uintptr_t) { return std::unexpected(std::string(kUnsupported)); }

#endif

}  // namespace kivo::x86
