/*
 * Builds script bytecode for tests by appending bytes to one growing buffer. Each call returns the
 * builder, so an instruction is written as a chain: the opcode first, then its operands in the
 * order the reader takes them. Numeric operands get a code byte before their payload. The game
 * chosen for the builder changes how floats and labels are encoded.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "host_engine/host_engine.h"

namespace kivo::test {

namespace {

void append(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

// Text cut or padded with zeros to a fixed width.
void append_fixed(std::vector<std::uint8_t>& out, std::string_view text, std::size_t width) {
  const std::size_t n = std::min(text.size(), width);
  append(out, text.data(), n);
  out.insert(out.end(), width - n, 0);
}

}  // namespace

Bytecode& Bytecode::u8(std::uint8_t value) {
  bytes_.push_back(value);
  return *this;
}

Bytecode& Bytecode::u16(std::uint16_t value) {
  // the games' bytecode is little-endian, as is every machine this runs on
  append(bytes_, &value, sizeof value);
  return *this;
}

Bytecode& Bytecode::op(std::uint16_t opcode) { return u16(opcode); }

Bytecode& Bytecode::i32(std::int32_t value) {
  u8(operand::kInt32);
  append(bytes_, &value, sizeof value);
  return *this;
}

Bytecode& Bytecode::i16(std::int16_t value) {
  u8(operand::kInt16);
  return u16(static_cast<std::uint16_t>(value));
}

Bytecode& Bytecode::i8(std::int8_t value) {
  u8(operand::kInt8);
  return u8(static_cast<std::uint8_t>(value));
}

// GTA III has no room for a full float: 1.5 is written as the 16-bit integer 24, and 0.1 rounds to
// 2, which reads back as 0.125.
Bytecode& Bytecode::f(float value) {
  u8(operand::kFloat);
  if (game_ == Game::Gta3) {
    return u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value * 16.0f))));
  }
  append(bytes_, &value, sizeof value);
  return *this;
}

// Scripts name globals by byte offset, so index 3 is written as 12; locals keep their plain index.
Bytecode& Bytecode::global(std::uint16_t index) {
  return var(operand::kGlobal, static_cast<std::uint16_t>(index * 4));
}

Bytecode& Bytecode::local(std::uint16_t index) { return var(operand::kLocal, index); }

Bytecode& Bytecode::var(std::uint8_t code, std::uint16_t raw) {
  u8(code);
  return u16(raw);
}

// Outside San Andreas a label is eight bare bytes with no code before them.
Bytecode& Bytecode::label(std::string_view text) {
  if (game_ == Game::Sa) {
    return this->text(operand::kText8, text);
  }
  append_fixed(bytes_, text, 8);
  return *this;
}

Bytecode& Bytecode::text(std::uint8_t code, std::string_view text) {
  u8(code);
  switch (code) {
    case operand::kText8:
      append_fixed(bytes_, text, 8);
      break;
    case operand::kText16:
      append_fixed(bytes_, text, 16);
      break;
    default: {  // kTextSized, or a deliberately wrong code: length and bytes
      // The length must fit its single byte, so longer text is cut at 255.
      const std::size_t n = std::min<std::size_t>(text.size(), 255);
      u8(static_cast<std::uint8_t>(n));
      append(bytes_, text.data(), n);
      break;
    }
  }
  return *this;
}

Bytecode& Bytecode::end() { return u8(operand::kEnd); }

}  // namespace kivo::test
