// The instruction-length decoder: one table per opcode map saying what follows the opcode, and a
// few opcodes whose length depends on their ModRM byte or on a prefix, handled by name.
#include <fmt/format.h>

#include <array>

#include "x86/x86.h"

namespace kivo::x86 {
namespace {

// What follows an opcode byte.
enum Shape : std::uint8_t {
  kNone = 0,
  kModrm = 1 << 0,    // a ModRM byte, with SIB and displacement as it asks
  kImm8 = 1 << 1,     // an 8-bit immediate (or rel8)
  kImm16 = 1 << 2,    // a 16-bit immediate whatever the operand size
  kImmZ = 1 << 3,     // 32 bits, 16 under the operand-size override (or relZ)
  kPrefix = 1 << 4,   // a prefix, not an opcode
  kSpecial = 1 << 5,  // handled by name in decode()
  kBad = 1 << 6,      // undefined in 32-bit mode, or an encoding refused
};

constexpr std::uint8_t _ = kNone;
constexpr std::uint8_t M = kModrm;
constexpr std::uint8_t B = kImm8;
constexpr std::uint8_t W = kImm16;
constexpr std::uint8_t Z = kImmZ;
constexpr std::uint8_t MB = kModrm | kImm8;
constexpr std::uint8_t MZ = kModrm | kImmZ;
constexpr std::uint8_t WB = kImm16 | kImm8;  // enter iw, ib
constexpr std::uint8_t P = kPrefix;
constexpr std::uint8_t S = kSpecial;
constexpr std::uint8_t X = kBad;

// clang-format off
constexpr std::array<std::uint8_t, 256> kOneByte = {
//  0   1   2   3   4   5   6   7   8   9   A   B   C   D   E   F
    M,  M,  M,  M,  B,  Z,  _,  _,  M,  M,  M,  M,  B,  Z,  _,  S,   // 0x  0F: escape
    M,  M,  M,  M,  B,  Z,  _,  _,  M,  M,  M,  M,  B,  Z,  _,  _,   // 1x
    M,  M,  M,  M,  B,  Z,  P,  _,  M,  M,  M,  M,  B,  Z,  P,  _,   // 2x
    M,  M,  M,  M,  B,  Z,  P,  _,  M,  M,  M,  M,  B,  Z,  P,  _,   // 3x
    _,  _,  _,  _,  _,  _,  _,  _,  _,  _,  _,  _,  _,  _,  _,  _,   // 4x
    _,  _,  _,  _,  _,  _,  _,  _,  _,  _,  _,  _,  _,  _,  _,  _,   // 5x
    _,  _,  S,  M,  P,  P,  P,  P,  Z,  MZ, B,  MB, _,  _,  _,  _,   // 6x  62: bound or EVEX
    B,  B,  B,  B,  B,  B,  B,  B,  B,  B,  B,  B,  B,  B,  B,  B,   // 7x  jcc rel8
    MB, MZ, MB, MB, M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  S,   // 8x  8F: pop or XOP
    _,  _,  _,  _,  _,  _,  _,  _,  _,  _,  S,  _,  _,  _,  _,  _,   // 9x  9A: call far ptr
    S,  S,  S,  S,  _,  _,  _,  _,  B,  Z,  _,  _,  _,  _,  _,  _,   // Ax  A0-A3: moffs
    B,  B,  B,  B,  B,  B,  B,  B,  Z,  Z,  Z,  Z,  Z,  Z,  Z,  Z,   // Bx
    MB, MB, W,  _,  S,  S,  MB, S,  WB, _,  W,  _,  _,  B,  _,  _,   // Cx  C4/C5: les/lds or VEX
    M,  M,  M,  M,  B,  B,  _,  _,  M,  M,  M,  M,  M,  M,  M,  M,   // Dx  D8-DF: x87
    B,  B,  B,  B,  B,  B,  B,  B,  Z,  Z,  S,  B,  _,  _,  _,  _,   // Ex  EA: jmp far ptr
    P,  _,  P,  P,  _,  _,  S,  S,  _,  _,  _,  _,  _,  _,  M,  M,   // Fx  F6/F7: test imm
};

constexpr std::array<std::uint8_t, 256> kTwoByte = {
//  0   1   2   3   4   5   6   7   8   9   A   B   C   D   E   F
    M,  M,  M,  M,  X,  _,  _,  _,  _,  _,  X,  _,  X,  M,  _,  X,   // 0x  0F 0F: 3DNow!
    M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,   // 1x
    S,  S,  S,  S,  X,  X,  X,  X,  M,  M,  M,  M,  M,  M,  M,  M,   // 2x  20-23: mov cr/dr
    _,  _,  _,  _,  _,  _,  X,  _,  S,  X,  S,  X,  X,  X,  X,  X,   // 3x  38/3A: three-byte maps
    M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,   // 4x
    M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,   // 5x
    M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,   // 6x
    MB, MB, MB, MB, M,  M,  M,  _,  M,  M,  X,  X,  M,  M,  M,  M,   // 7x
    Z,  Z,  Z,  Z,  Z,  Z,  Z,  Z,  Z,  Z,  Z,  Z,  Z,  Z,  Z,  Z,   // 8x  jcc relZ
    M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,   // 9x
    _,  _,  _,  M,  MB, M,  X,  X,  _,  _,  _,  M,  MB, M,  M,  M,   // Ax
    M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  MB, M,  M,  M,  M,  M,   // Bx
    M,  M,  MB, M,  MB, MB, MB, M,  _,  _,  _,  _,  _,  _,  _,  _,   // Cx
    M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,   // Dx
    M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,   // Ex
    M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,   // Fx
};
// clang-format on
// The three-byte maps are uniform: 0F 38 xx takes a ModRM, 0F 3A xx a ModRM and an imm8.

struct Prefixes {
  bool operand_size = false;  // 66
  bool address_size = false;  // 67
};

// Reads forward through the bytes, refusing to run past their end or past 15 bytes.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return position_; }

  // Whether `count` more bytes are there; records why not.
  bool take(std::size_t count) {
    if (position_ + count > kMaxInstructionLength) {
      error_ = "longer than 15 bytes";
      return false;
    }
    if (position_ + count > bytes_.size()) {
      error_ = "the bytes end inside the instruction";
      return false;
    }
    position_ += count;
    return true;
  }

  // The byte at `offset` from the start; only for bytes already taken.
  std::uint8_t at(std::size_t offset) const { return bytes_[offset]; }
  // The byte after those taken, when there is one (for a look at a ModRM before taking it).
  std::optional<std::uint8_t> peek() const {
    if (position_ >= bytes_.size()) return std::nullopt;
    return bytes_[position_];
  }

  const char* error() const { return error_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  const char* error_ = "";
};

// The ModRM byte at the cursor and what it asks for: SIB and displacement.
bool take_modrm(Cursor& cursor, const Prefixes& prefixes) {
  if (!cursor.take(1)) return false;
  const std::uint8_t modrm = cursor.at(cursor.position() - 1);
  const unsigned mod = modrm >> 6;
  const unsigned rm = modrm & 7;
  if (mod == 3) return true;
  if (prefixes.address_size) {
    // 16-bit addressing: no SIB; [disp16] replaces [bp] under mod 00.
    if (mod == 0) return rm == 6 ? cursor.take(2) : true;
    return cursor.take(mod == 1 ? 1 : 2);
  }
  std::size_t displacement = mod == 1 ? 1 : mod == 2 ? 4 : 0;
  if (rm == 4) {
    if (!cursor.take(1)) return false;
    const std::uint8_t sib = cursor.at(cursor.position() - 1);
    if (mod == 0 && (sib & 7) == 5) displacement = 4;  // no base: [index*scale + disp32]
  } else if (mod == 0 && rm == 5) {
    displacement = 4;  // [disp32]
  }
  return cursor.take(displacement);
}

std::int32_t read_signed(const Cursor& cursor, std::size_t offset, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint32_t>(cursor.at(offset + i)) << (8 * i);
  switch (size) {
    case 1: return static_cast<std::int8_t>(value);
    case 2: return static_cast<std::int16_t>(value);
    default: return static_cast<std::int32_t>(value);
  }
}

std::unexpected<std::string> failure(const char* why) { return std::unexpected(std::string(why)); }

}  // namespace

std::uintptr_t Instruction::target(std::uintptr_t address) const {
  const std::uintptr_t next = address + length;
  const std::uintptr_t target = next + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(displacement));
  return displacement_size == 2 ? (target & 0xFFFF) : target;
}

std::expected<Instruction, std::string> decode(std::span<const std::uint8_t> bytes) {
  Cursor cursor(bytes);
  Prefixes prefixes;
  std::uint8_t opcode = 0;
  for (;;) {
    if (!cursor.take(1)) return failure(cursor.error());
    opcode = cursor.at(cursor.position() - 1);
    if ((kOneByte[opcode] & kPrefix) == 0) break;
    if (opcode == 0x66) prefixes.operand_size = true;
    if (opcode == 0x67) prefixes.address_size = true;
  }
  const std::size_t immediate_z = prefixes.operand_size ? 2 : 4;

  Instruction instruction;
  std::uint8_t shape = kOneByte[opcode];
  // Where a relative displacement starts, for the branches below.
  auto relative = [&](Branch kind, std::size_t size) {
    instruction.branch = kind;
    instruction.displacement_offset = static_cast<std::uint8_t>(cursor.position());
    instruction.displacement_size = static_cast<std::uint8_t>(size);
    if (!cursor.take(size)) return false;
    instruction.displacement = read_signed(cursor, instruction.displacement_offset, size);
    return true;
  };
  auto modrm_reg = [&]() -> std::optional<unsigned> {
    const auto modrm = cursor.peek();
    if (!modrm) return std::nullopt;
    return (*modrm >> 3) & 7;
  };
  auto register_form = [&]() { return cursor.peek().has_value() && (*cursor.peek() >> 6) == 3; };

  if (opcode == 0x0F) {
    if (!cursor.take(1)) return failure(cursor.error());
    const std::uint8_t second = cursor.at(cursor.position() - 1);
    shape = kTwoByte[second];
    if (second == 0x0F) return failure("3DNow! instructions (0F 0F) are not supported");
    if (shape & kBad) return std::unexpected(fmt::format("opcode 0F {:02X} is undefined in 32-bit mode", second));
    if (second >= 0x80 && second <= 0x8F) {
      if (!relative(Branch::Conditional, immediate_z)) return failure(cursor.error());
    } else if (second >= 0x20 && second <= 0x23) {
      // mov to or from a control or debug register: the ModRM names two registers whatever
      // its mod bits say.
      if (!cursor.take(1)) return failure(cursor.error());
    } else if (second == 0x38 || second == 0x3A) {
      if (!cursor.take(1) || !take_modrm(cursor, prefixes)) return failure(cursor.error());
      if (second == 0x3A && !cursor.take(1)) return failure(cursor.error());
    } else {
      if ((shape & kModrm) && !take_modrm(cursor, prefixes)) return failure(cursor.error());
      if ((shape & kImm8) && !cursor.take(1)) return failure(cursor.error());
    }
    if (second == 0x0B) instruction.ends_function = true;  // ud2
    instruction.length = static_cast<std::uint8_t>(cursor.position());
    return instruction;
  }

  bool ok = true;
  switch (opcode) {
    case 0x62:  // bound; with a register-form ModRM, the EVEX prefix
    case 0xC4:  // les; likewise the three-byte VEX prefix
    case 0xC5:  // lds; the two-byte VEX prefix
      if (register_form()) return failure(opcode == 0x62 ? "EVEX-encoded instructions are not supported"
                                                         : "VEX-encoded instructions are not supported");
      ok = take_modrm(cursor, prefixes);
      break;
    case 0x8F:  // pop r/m32 is /0; the other reg values are the XOP prefix
      if (modrm_reg().value_or(0) != 0) return failure("XOP-encoded instructions are not supported");
      ok = take_modrm(cursor, prefixes);
      break;
    case 0x9A:  // call far ptr16:32
    case 0xEA:  // jmp far ptr16:32
      ok = cursor.take(immediate_z + 2);
      instruction.ends_function = opcode == 0xEA;
      break;
    case 0xA0:
    case 0xA1:
    case 0xA2:
    case 0xA3:  // mov between the accumulator and an absolute offset sized by the address size
      ok = cursor.take(prefixes.address_size ? 2 : 4);
      break;
    case 0xC7:  // mov r/m, immZ; C7 F8 is xbegin relZ
      if (cursor.peek() == std::uint8_t{0xF8}) {
        ok = cursor.take(1) && relative(Branch::Other, immediate_z);
      } else {
        ok = take_modrm(cursor, prefixes) && cursor.take(immediate_z);
      }
      break;
    case 0xF6:
    case 0xF7: {  // the group whose /0 and /1 (test) alone carry an immediate
      const auto reg = modrm_reg();
      ok = take_modrm(cursor, prefixes);
      if (ok && reg && *reg <= 1) ok = cursor.take(opcode == 0xF6 ? 1 : immediate_z);
      break;
    }
    case 0xE8:
      ok = relative(Branch::Call, immediate_z);
      break;
    case 0xE9:
      ok = relative(Branch::Jump, immediate_z);
      instruction.ends_function = true;
      break;
    case 0xEB:
      ok = relative(Branch::Jump, 1);
      instruction.ends_function = true;
      break;
    case 0xE0:
    case 0xE1:
    case 0xE2:
    case 0xE3:
      ok = relative(Branch::Loop, 1);
      break;
    case 0xFF: {  // /4 and /5 are jmp near and far through memory or a register
      const auto reg = modrm_reg();
      ok = take_modrm(cursor, prefixes);
      instruction.ends_function = reg == 4u || reg == 5u;
      break;
    }
    default:
      if (opcode >= 0x70 && opcode <= 0x7F) {
        ok = relative(Branch::Conditional, 1);
        break;
      }
      if (shape & kModrm) ok = take_modrm(cursor, prefixes);
      if (ok && (shape & kImm16)) ok = cursor.take(2);
      if (ok && (shape & kImmZ)) ok = cursor.take(immediate_z);
      if (ok && (shape & kImm8)) ok = cursor.take(1);
      // ret, ret imm16, far ret and its imm16 form, int3, iret
      instruction.ends_function = opcode == 0xC3 || opcode == 0xC2 || opcode == 0xCB ||
                                  opcode == 0xCA || opcode == 0xCC || opcode == 0xCF;
      break;
  }
  if (!ok) return failure(cursor.error());
  instruction.length = static_cast<std::uint8_t>(cursor.position());
  return instruction;
}

}  // namespace kivo::x86
