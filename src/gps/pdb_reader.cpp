// The PDB reader. An MSF file is a set of fixed-size blocks; a directory (itself spread over
// blocks listed in the block map) gives each stream's size and blocks. Of the streams, three
// kinds matter here: the debug information stream (3), which names the symbol record stream, the
// modules' symbol streams and the section header stream; the symbol streams themselves; and the
// section headers. Streams are copied out whole, one at a time: they are small beside the file.
//
// Every count and offset in the file is checked before use in 64-bit arithmetic, so no value,
// however large, can wrap a bound or send a read outside the buffer.
#include "gps/pdb_reader.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "utils/utils.h"

namespace kivo::gps::detail {
namespace {

constexpr std::string_view kMagic{"Microsoft C/C++ MSF 7.00\r\n\x1a\x44\x53\0\0\0", 32};
constexpr std::uint32_t kNilStream = 0xFFFFFFFF;
constexpr std::uint16_t kNoStream = 0xFFFF;
constexpr std::uint32_t kDbiStream = 3;
constexpr std::size_t kDbiHeaderSize = 64;
constexpr std::size_t kModuleInfoSize = 64;  // the fixed part, before the two names
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kSectionHeaderIndex = 5;  // in the optional debug header's stream list

// Symbol record kinds that carry a section and an offset. The references (S_PROCREF,
// S_LPROCREF) point at a module's record instead, which is read there.
enum RecordKind : std::uint16_t {
  kLocalData = 0x110C,   // S_LDATA32
  kGlobalData = 0x110D,  // S_GDATA32
  kPublic = 0x110E,      // S_PUB32
  kLocalProc = 0x110F,   // S_LPROC32
  kGlobalProc = 0x1110,  // S_GPROC32
  kLocalProcId = 0x1146,   // S_LPROC32_ID
  kGlobalProcId = 0x1147,  // S_GPROC32_ID
};

template <typename T>
using Result = std::expected<T, std::string>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Little-endian reads at an offset the caller has checked.
std::uint16_t u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}
std::uint32_t u32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(u16(bytes, at)) |
         static_cast<std::uint32_t>(u16(bytes, at + 2)) << 16;
}

bool fits(std::string_view bytes, std::uint64_t at, std::uint64_t size) {
  return at <= bytes.size() && size <= bytes.size() - at;
}

class Msf {
 public:
  static Result<Msf> open(std::string_view file) {
    if (file.size() < 56 || file.substr(0, kMagic.size()) != kMagic)
      return fail("not an MSF 7.0 file");
    Msf msf(file);
    msf.budget_ = 2 * std::uint64_t{file.size()};
    msf.block_size_ = u32(file, 32);
    const std::uint32_t directory_bytes = u32(file, 44);
    const std::uint32_t block_map = u32(file, 52);
    if (msf.block_size_ < 512 || msf.block_size_ > 32768 ||
        (msf.block_size_ & (msf.block_size_ - 1)) != 0)
      return fail(fmt::format("block size {} is not one MSF uses", msf.block_size_));

    // The block map lists the directory's blocks.
    const std::uint64_t directory_blocks = msf.blocks_for(directory_bytes);
    const std::uint64_t map_at = std::uint64_t{block_map} * msf.block_size_;
    if (!fits(file, map_at, directory_blocks * 4)) return fail("the block map lies past the file");
    std::vector<std::uint32_t> blocks;
    blocks.reserve(directory_blocks);
    for (std::uint64_t i = 0; i < directory_blocks; ++i)
      blocks.push_back(u32(file, static_cast<std::size_t>(map_at + i * 4)));
    auto directory = msf.gather(blocks, directory_bytes);
    if (!directory) return fail("the stream directory: " + directory.error());

    // Number of streams, their sizes, then each stream's block list.
    const std::string_view dir = *directory;
    if (dir.size() < 4) return fail("the stream directory is empty");
    const std::uint32_t streams = u32(dir, 0);
    std::uint64_t at = 4;
    if (!fits(dir, at, std::uint64_t{streams} * 4)) return fail("the stream sizes are cut off");
    msf.streams_.resize(streams);
    for (auto& stream : msf.streams_) {
      stream.size = u32(dir, static_cast<std::size_t>(at));
      at += 4;
    }
    for (auto& stream : msf.streams_) {
      if (stream.size == kNilStream) continue;
      const std::uint64_t count = msf.blocks_for(stream.size);
      if (!fits(dir, at, count * 4)) return fail("the stream block lists are cut off");
      stream.first_block = static_cast<std::size_t>(at / 4);
      at += count * 4;
    }
    msf.directory_ = std::move(*directory);
    return msf;
  }

  // Stream `index` as one run of bytes; an empty stream for a nil one.
  Result<std::string> stream(std::uint32_t index) const {
    if (index >= streams_.size()) return fail(fmt::format("stream {} does not exist", index));
    const Stream& stream = streams_[index];
    if (stream.size == kNilStream) return std::string();
    const std::uint64_t count = blocks_for(stream.size);
    std::vector<std::uint32_t> blocks;
    blocks.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i)
      blocks.push_back(u32(directory_, static_cast<std::size_t>((stream.first_block + i) * 4)));
    auto bytes = gather(blocks, stream.size);
    if (!bytes) return fail(fmt::format("stream {}: {}", index, bytes.error()));
    return bytes;
  }

 private:
  struct Stream {
    std::uint32_t size = 0;
    std::size_t first_block = 0;  // in the directory, counted in 32-bit entries
  };

  explicit Msf(std::string_view file) : file_(file) {}

  std::uint64_t blocks_for(std::uint32_t bytes) const {
    return (std::uint64_t{bytes} + block_size_ - 1) / block_size_;
  }

  // The first `size` bytes of the listed blocks. A stream cannot be larger than the file that
  // holds it, which also bounds what a file listing one block many times can make us copy.
  // Nor can the streams read add up to more than the file: each block belongs to one stream and
  // each stream is read once. A file naming one large stream from many places would otherwise
  // be copied once per mention (quadratic in its size); the budget leaves room for twice the
  // file and refuses the rest.
  Result<std::string> gather(const std::vector<std::uint32_t>& blocks, std::uint32_t size) const {
    if (size > file_.size()) return fail(fmt::format("{} bytes is larger than the file", size));
    if (size > budget_)
      return fail(fmt::format("the streams read add up to more than twice the file's {} bytes",
                              file_.size()));
    budget_ -= size;
    std::string out;
    out.reserve(size);
    for (const std::uint32_t block : blocks) {
      const std::uint64_t at = std::uint64_t{block} * block_size_;
      if (!fits(file_, at, block_size_))
        return fail(fmt::format("block {} lies past the end of the file", block));
      const std::size_t take = std::min<std::size_t>(block_size_, size - out.size());
      out.append(file_.substr(static_cast<std::size_t>(at), take));
    }
    return out;
  }

  std::string_view file_;
  mutable std::uint64_t budget_ = 0;  // bytes `gather` may still copy
  std::uint32_t block_size_ = 0;
  std::string directory_;
  std::vector<Stream> streams_;
};

// Appends the located records of a run of symbol records. Each record is a 16-bit length (of
// what follows it), a 16-bit kind and the kind's fields.
Result<void> read_records(std::string_view records, std::vector<PdbSymbol>& out) {
  std::size_t at = 0;
  while (at < records.size()) {
    if (!fits(records, at, 4)) return fail("a symbol record is cut off");
    const std::uint16_t length = u16(records, at);
    if (length < 2 || !fits(records, at + 2, length))
      return fail(fmt::format("a symbol record of {} bytes runs past its stream", length));
    const std::uint16_t kind = u16(records, at + 2);
    const std::string_view body = records.substr(at + 4, length - 2u);
    at += 2u + length;

    std::size_t offset_at;  // in the body; the section index follows the offset
    switch (kind) {
      case kPublic:
      case kGlobalData:
      case kLocalData:
        offset_at = 4;  // after the flags or the type index
        break;
      case kGlobalProc:
      case kLocalProc:
      case kGlobalProcId:
      case kLocalProcId:
        // parent, end, next, length, debug start, debug end, type; a flags byte after the section
        offset_at = 28;
        break;
      default:
        continue;
    }
    const std::size_t name_at = offset_at + 6 + (offset_at == 28 ? 1 : 0);
    if (body.size() < name_at) return fail("a symbol record is shorter than its kind");
    std::string_view name = body.substr(name_at);
    name = name.substr(0, name.find('\0'));
    out.push_back({utils::valid_utf8(name), u16(body, offset_at + 4), u32(body, offset_at)});
  }
  return {};
}

// The debug information stream's header, as far as it is used.
struct DbiHeader {
  std::uint16_t symbol_records;
  std::uint32_t module_info_size;
  std::uint64_t debug_header_at;  // where the optional debug header starts in the stream
  std::uint32_t debug_header_size;
};

Result<DbiHeader> read_dbi_header(std::string_view dbi) {
  if (dbi.size() < kDbiHeaderSize) return fail("the debug information stream is cut off");
  // Substream sizes are signed in the format; a negative one is as broken as a huge one.
  std::uint64_t sizes[6];
  const std::size_t offsets[6] = {24, 28, 32, 36, 40, 52};  // modules ... type servers, EC
  for (int i = 0; i < 6; ++i) {
    const auto size = static_cast<std::int32_t>(u32(dbi, offsets[i]));
    if (size < 0) return fail("a debug information substream has a negative size");
    sizes[i] = static_cast<std::uint32_t>(size);
  }
  const auto debug_header_size = static_cast<std::int32_t>(u32(dbi, 48));
  if (debug_header_size < 0) return fail("the optional debug header has a negative size");

  DbiHeader header{};
  header.symbol_records = u16(dbi, 20);
  header.module_info_size = static_cast<std::uint32_t>(sizes[0]);
  header.debug_header_at = kDbiHeaderSize;
  for (const std::uint64_t size : sizes) header.debug_header_at += size;
  header.debug_header_size = static_cast<std::uint32_t>(debug_header_size);
  if (!fits(dbi, header.debug_header_at, header.debug_header_size))
    return fail("the debug information substreams run past their stream");
  return header;
}

// Each module's symbol stream and the size of its records (the C13 line data follows them).
struct ModuleSymbols {
  std::uint16_t stream;
  std::uint32_t size;
};

Result<std::vector<ModuleSymbols>> read_modules(std::string_view modules) {
  std::vector<ModuleSymbols> out;
  std::size_t at = 0;
  while (at < modules.size()) {
    if (!fits(modules, at, kModuleInfoSize)) return fail("a module record is cut off");
    out.push_back({u16(modules, at + 34), u32(modules, at + 36)});
    at += kModuleInfoSize;
    for (int name = 0; name < 2; ++name) {  // the module's name, then its object file's
      const std::size_t end = modules.find('\0', at);
      if (end == std::string_view::npos) return fail("a module name is not terminated");
      at = end + 1;
    }
    at = (at + 3) & ~std::size_t{3};
  }
  return out;
}

Result<std::vector<std::uint32_t>> read_sections(const Msf& msf, std::string_view dbi,
                                                 const DbiHeader& header) {
  if (header.debug_header_size < (kSectionHeaderIndex + 1) * 2) return {};  // none recorded
  const std::uint16_t index =
      u16(dbi, static_cast<std::size_t>(header.debug_header_at + kSectionHeaderIndex * 2));
  if (index == kNoStream) return {};
  auto stream = msf.stream(index);
  if (!stream) return fail(stream.error());
  std::vector<std::uint32_t> addresses;
  for (std::size_t at = 0; at + kSectionHeaderSize <= stream->size(); at += kSectionHeaderSize)
    addresses.push_back(u32(*stream, at + 12));
  return addresses;
}

Result<PdbContents> read_contents(std::string_view file) {
  auto msf = Msf::open(file);
  if (!msf) return fail(msf.error());
  auto dbi = msf->stream(kDbiStream);
  if (!dbi) return fail(dbi.error());
  auto header = read_dbi_header(*dbi);
  if (!header) return fail(header.error());

  PdbContents contents;
  auto sections = read_sections(*msf, *dbi, *header);
  if (!sections) return fail(sections.error());
  contents.section_addresses = std::move(*sections);

  if (header->symbol_records != kNoStream) {
    auto records = msf->stream(header->symbol_records);
    if (!records) return fail(records.error());
    if (auto read = read_records(*records, contents.symbols); !read) return fail(read.error());
  }

  auto modules = read_modules(std::string_view(*dbi).substr(kDbiHeaderSize, header->module_info_size));
  if (!modules) return fail(modules.error());
  for (const ModuleSymbols& module : *modules) {
    if (module.stream == kNoStream || module.size == 0) continue;
    auto stream = msf->stream(module.stream);
    if (!stream) return fail(stream.error());
    // A 32-bit signature, then the records.
    if (module.size < 4 || module.size > stream->size())
      return fail(fmt::format("module stream {} is smaller than its symbols", module.stream));
    const std::string_view records = std::string_view(*stream).substr(4, module.size - 4);
    if (auto read = read_records(records, contents.symbols); !read)
      return fail(fmt::format("module stream {}: {}", module.stream, read.error()));
  }
  return contents;
}

}  // namespace

std::expected<PdbContents, std::string> read_pdb(std::string_view file) {
  // A re-implementation's database runs to hundreds of MiB; copying its streams may find a
  // 32-bit process without the memory, which is a file we cannot read, not a reason to stop.
  try {
    return read_contents(file);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::expected<PdbContents, std::string> read_pdb_file(const std::filesystem::path& path) {
  auto bytes = utils::read_file(path, kMaxPdbBytes);
  if (!bytes) return fail(bytes.error().message);
  return read_pdb(*bytes);
}

SymbolAddresses symbol_addresses(const PdbContents& contents, std::uint32_t module_base) {
  SymbolAddresses out;
  for (const PdbSymbol& symbol : contents.symbols) {
    if (symbol.section == 0 || symbol.section > contents.section_addresses.size()) continue;
    out.insert_or_assign(symbol.name, module_base + contents.section_addresses[symbol.section - 1u] +
                                          symbol.offset);
  }
  return out;
}

}  // namespace kivo::gps::detail
