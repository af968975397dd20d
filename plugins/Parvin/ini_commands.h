// What the Parvin plug-in's INI commands do, apart from the SDK: the reads and writes, the
// texts they format and parse and the limits of the buffers. parvin.cpp only moves arguments
// and results between a script and these functions, so tests run them on files without a
// runtime. Every function may be called from any script thread at once; none throws except
// std::bad_alloc.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::parvin {

// What READ_INT_FROM_INI_FILE stores for a missing key; a key holding it reads as missing too.
inline constexpr std::int32_t kNoInt = INT32_MIN;
// Bytes of the buffer each text argument is read into (with its NUL), and of the text
// READ_STRING_FROM_INI_FILE stores.
inline constexpr std::size_t kTextBytes = 128;
// UTF-16 units of the buffer a value is read into, its NUL included.
inline constexpr std::size_t kValueUnits = 128;
// UTF-16 units of a path, its NUL included: what the Windows profile functions accept.
inline constexpr std::size_t kPathUnits = 260;
// ResolvePath writes without a bound. This holds the longest absolute path either system
// knows: 32767 UTF-16 units on Windows at three UTF-8 bytes each at most, 4096 bytes on Linux.
inline constexpr std::size_t kResolvedPathBytes = 3 * 32768 + kTextBytes;

// Where a command reads or writes.
struct Entry {
  std::string path;  // absolute, UTF-8, as ResolvePath gives it
  std::string section;
  std::string key;
};

// The text GetStringParam left in `buffer` of `size` bytes. It copies like strncpy, so an
// argument that fills the buffer has no NUL: take at most size - 1 bytes, and end before a
// character that does not fit whole.
std::string text_argument(const char* buffer, std::size_t size);

// `text` cut to at most `max_bytes` bytes, before a UTF-8 character that does not fit whole.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

// How many UTF-16 units the UTF-8 `text` takes.
std::size_t utf16_units(std::string_view text);

// The value WRITE_INT_TO_INI_FILE writes: "-5".
std::string format_int(std::int32_t value);
// The value WRITE_FLOAT_TO_INI_FILE writes, as printf "%g" would: "0.5", "1e+20". The same
// text on every system and under any locale.
std::string format_float(float value);
// The number a text starts with, as the C library's string-to-float conversion reads it:
// leading blanks, a sign, decimal or "0x" hexadecimal digits with an exponent, "inf" or "nan";
// the rest ignored. 0 when the text starts with no number. The point is '.' under any locale.
float parse_float(std::string_view text);

struct IntRead {
  std::int32_t value = kNoInt;
  bool found = false;  // the compare flag
};
struct FloatRead {
  float value = 0.0f;
  bool found = false;
};
struct StringRead {
  std::string text;  // at most kTextBytes - 1 bytes
  bool found = false;
};

// The commands' reads. A path longer than the system takes reads as a missing file.
IntRead read_int(const Entry& entry);
FloatRead read_float(const Entry& entry);
StringRead read_string(const Entry& entry);

// Sets the entry to `value`; false when the file cannot be written, the path is too long, the
// key is empty or a name or the value holds a line break (it would end the line and start
// another entry or section in the file).
bool write_text(const Entry& entry, std::string_view value);

}  // namespace kivo::parvin
