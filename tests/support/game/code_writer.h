// Writes x86-32 machine code at a game's addresses, the way a compiler would have left it there:
// a function's prologue, its body reaching the substitute's own implementation, real `call rel32`
// instructions at the call sites the runtime redirects.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kivo::test::game {

// Prologues as compilers write them. Each is undone before the jump into the implementation, so
// the implementation sees the stack and registers its caller left. The runtime's inline hook
// moves whole instructions covering the first 5 bytes into its trampoline, so every kind here
// has non-branching instructions there, in the lengths and forms a decoder must get right.
enum class Prologue {
  FramePointer,  // push ebp / mov ebp, esp / sub esp, imm8
  SavedRegisters,  // push esi / push edi / mov esi, ecx / mov edi, [esp+imm8]
  GlobalLoad,    // mov eax, [imm32]
  StackThenRegisters,  // sub esp, imm8 / push ebx / push ebp
  ExceptionFrame,  // push -1 / push imm32
  LargeFrame,    // sub esp, imm32
};
inline constexpr Prologue kPrologues[] = {
    Prologue::FramePointer,       Prologue::SavedRegisters, Prologue::GlobalLoad,
    Prologue::StackThenRegisters, Prologue::ExceptionFrame, Prologue::LargeFrame,
};

class CodeWriter {
 public:
  // `readable` is an address a `mov eax, [imm32]` prologue may read (game data).
  explicit CodeWriter(std::uint32_t readable) : readable_(readable) {}

  // One function's code, written from `start` on; `finish` checks it overlaps no other.
  class Function {
   public:
    Function(CodeWriter& writer, std::uint32_t start) : writer_(writer), start_(start), pc_(start) {}

    std::uint32_t pc() const { return pc_; }
    Function& bytes(std::initializer_list<std::uint8_t> list) {
      for (std::uint8_t b : list) put(b);
      return *this;
    }
    Function& u32(std::uint32_t value) {
      for (int i = 0; i < 4; ++i) put(static_cast<std::uint8_t>(value >> (8 * i)));
      return *this;
    }
    Function& jmp(std::uint32_t target) { return rel32(0xE9, target); }
    Function& call(std::uint32_t target) { return rel32(0xE8, target); }
    // Reaches `address` (which must lie ahead) through a jump over int3 filler, as code that
    // branches past other code would; a stray entry into the filler traps.
    Function& jump_ahead_to(std::uint32_t address) {
      if (address < pc_ + 5) {
        writer_.fail(fmt::format("{:#x}: {:#x} is too close to jump to", start_, address));
        return *this;
      }
      jmp(address);
      while (pc_ < address) put(0xCC);
      return *this;
    }
    Function& enter(Prologue kind) {
      switch (kind) {
        case Prologue::FramePointer: return bytes({0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x10});
        case Prologue::SavedRegisters:
          return bytes({0x56, 0x57, 0x8B, 0xF1, 0x8B, 0x7C, 0x24, 0x0C});
        case Prologue::GlobalLoad: return bytes({0xA1}).u32(writer_.readable_);
        case Prologue::StackThenRegisters: return bytes({0x83, 0xEC, 0x0C, 0x53, 0x55});
        case Prologue::ExceptionFrame: return bytes({0x6A, 0xFF, 0x68}).u32(0);
        case Prologue::LargeFrame: return bytes({0x81, 0xEC}).u32(0x104);
      }
      return *this;
    }
    Function& leave(Prologue kind) {
      switch (kind) {
        case Prologue::FramePointer: return bytes({0x8B, 0xE5, 0x5D});
        case Prologue::SavedRegisters: return bytes({0x5F, 0x5E});
        case Prologue::GlobalLoad: return *this;
        case Prologue::StackThenRegisters: return bytes({0x5D, 0x5B, 0x83, 0xC4, 0x0C});
        case Prologue::ExceptionFrame: return bytes({0x83, 0xC4, 0x08});
        case Prologue::LargeFrame: return bytes({0x81, 0xC4}).u32(0x104);
      }
      return *this;
    }
    void finish() { writer_.claim(start_, pc_); }

   private:
    Function& rel32(std::uint8_t opcode, std::uint32_t target) {
      put(opcode);
      return u32(target - (pc_ + 4));
    }
    void put(std::uint8_t b) {
      std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(pc_)), &b, 1);
      ++pc_;
    }

    CodeWriter& writer_;
    std::uint32_t start_;
    std::uint32_t pc_;
  };

  Function at(std::uint32_t start) { return Function(*this, start); }

  // A function at `address` that runs a prologue, undoes it and jumps to `implementation`.
  void forward(std::uint32_t address, std::uintptr_t implementation) {
    const Prologue kind = kPrologues[next_++ % std::size(kPrologues)];
    at(address).enter(kind).leave(kind).jmp(static_cast<std::uint32_t>(implementation)).finish();
  }

  // The first overlap or misplaced jump, if any: the layout is unusable then.
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  void fail(std::string message) { errors_.push_back(std::move(message)); }
  void claim(std::uint32_t start, std::uint32_t end) {
    for (auto [s, e] : taken_) {
      if (start < e && s < end) fail(fmt::format("code at {:#x} overlaps code at {:#x}", start, s));
    }
    taken_.emplace_back(start, end);
  }

  std::uint32_t readable_;
  std::size_t next_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> taken_;
  std::vector<std::string> errors_;
};

}  // namespace kivo::test::game
