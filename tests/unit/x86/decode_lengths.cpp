// Decodes instructions of a binary's code section and compares their lengths with those another
// disassembler gave (check_decoder.py drives it). Arguments: the binary. Standard input: one
// line "file-offset vma size" for the section, then one line "address length" per instruction
// (hexadecimal address, decimal length). Prints each disagreement and a last line
// "checked N, mismatches M"; exits 1 when M is not 0. A wait (9B) before an x87 instruction
// counts as one instruction with it, as objdump lists them.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "x86/x86.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: decode_lengths BINARY < instructions\n";
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::uint64_t offset = 0, vma = 0, size = 0;
  if (!(std::cin >> std::hex >> offset >> vma >> size) || offset + size > image.size()) {
    std::cerr << "decode_lengths: bad section line or short file\n";
    return 2;
  }
  const std::span<const std::uint8_t> section(image.data() + offset, size);
  std::uint64_t address = 0;
  unsigned expected = 0;
  std::uint64_t checked = 0, mismatches = 0;
  while (std::cin >> std::hex >> address >> std::dec >> expected) {
    if (address < vma || address - vma >= size) continue;
    const auto bytes = section.subspan(address - vma);
    auto decoded = kivo::x86::decode(bytes);
    // objdump folds a wait (9B) into the x87 instruction after it (fstsw = wait; fnstsw), which
    // the processor runs as two; their end is the same.
    if (decoded && decoded->length == 1 && bytes[0] == 0x9B && expected > 1) {
      if (const auto next = kivo::x86::decode(bytes.subspan(1))) decoded->length = static_cast<std::uint8_t>(1 + next->length);
    }
    ++checked;
    if (decoded && decoded->length == expected) continue;
    if (++mismatches > 40) continue;  // enough to see the pattern
    std::string hex;
    for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 16); ++i) {
      char byte[4];
      std::snprintf(byte, sizeof byte, "%02x ", bytes[i]);
      hex += byte;
    }
    std::cout << std::hex << address << std::dec << ": expected " << expected << ", got "
              << (decoded ? std::to_string(decoded->length) : decoded.error()) << "  [" << hex << "]\n";
  }
  std::cout << "checked " << checked << ", mismatches " << mismatches << "\n";
  return mismatches == 0 ? 0 : 1;
}
