// Text stores: key -> text in the host's text encoding, handed to the host by address.
//
// Two widths: narrow (UTF-8 bytes + NUL) for the San Andreas family, wide (UTF-16 units + NUL
// unit) for every other host. One global store for the whole process, filled from the *.fxt
// dictionaries and by global inserts, and one local store per thread (a script's own entries),
// created empty on first use and ended by its thread with `end_local_store`.
//
// Threads: the global store takes its own read-write lock, so a lookup from the host's thread
// never sees a reload half done. A local store is touched only by its own thread.
//
// Text addresses: `get` returns the address of the stored text. The host may keep it for a
// while after the entry was replaced, removed or cleared, so a store does not free a text at
// once: the latest retired texts (and, after `clear`, the whole previous generation until the
// next `clear`) stay readable.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/utils.h"

namespace kivo::fxt {

namespace fs = std::filesystem;

class TextStore {
 public:
  virtual ~TextStore() = default;

  // The address of the NUL-terminated text (char or char16_t units), or null.
  virtual const void* get(std::string_view key) const = 0;
  // Reads a dictionary file and inserts its pairs in file order; false (nothing inserted, the
  // reason logged at Error) when the file cannot be read.
  virtual bool load_file(const fs::path& path) = 0;
  virtual void clear() = 0;
  // Encodes `value` and stores it under `key`, replacing any previous entry.
  virtual void insert(std::string_view key, std::string_view value) = 0;
  virtual void remove(std::string_view key) = 0;
  // Loads every *.fxt directly inside `dir` (not deeper), logging "Found FXT dictionary {path}"
  // for each; a listing error is logged at Error and the listing goes on. Returns true.
  virtual bool load_dir(const fs::path& dir) = 0;
  // KIVO/KIVO_TEXT, then (when JavaScript is allowed) every mod folder directly in KIVO, so a
  // mod's texts override the shared ones. Returns true.
  virtual bool load_all() = 0;
  // Makes `fresh`'s entries this store's whole content in one step, `fresh` left empty: what
  // was here becomes the previous generation, as after `clear`. A reload builds the new
  // dictionary in a store of its own and swaps it in here, so a reader sees the old texts or
  // the new ones, never a store half filled, and waits at most for the swap. False (nothing
  // changed) when the widths differ.
  virtual bool adopt(TextStore& fresh) = 0;

  virtual bool is_wide() const = 0;
};

// Narrow for sa and reSA, wide for every other host.
bool is_narrow_host(utils::HostId host);
std::unique_ptr<TextStore> make_text_store(bool wide);
std::unique_ptr<TextStore> make_text_store_for(utils::HostId host);

// The process-wide store, in the width of this process's host; created on first use.
TextStore& global_store();
// The calling thread's store (same width rule); created on first use.
TextStore& local_store();
// Frees the calling thread's store, if it has one; a later use starts an empty one. A thread
// that may have stored local texts calls this before it ends: nothing frees the store at
// thread exit by itself (see fxt.cpp). The host's own thread never needs to: its store lives
// as long as the process.
void end_local_store();

// The calling thread's local store first, then the global store.
const void* lookup(std::string_view key);

// A key the host passes in UTF-16, as UTF-8; none when it is ill-formed (an unpaired surrogate).
std::optional<std::string> key_from_utf16(std::u16string_view key);

// One dictionary's pairs in file order (pure; for tests and load_file). Invalid UTF-8 becomes
// U+FFFD; see the dictionary rules in fxt.cpp.
std::vector<std::pair<std::string, std::string>> parse_dictionary(std::string_view bytes);

// The encoded forms of a value, without the terminating NUL (pure). A value with a NUL
// anywhere but at its very end becomes the empty text in both widths.
std::string narrow_text(std::string_view value);
std::u16string wide_text(std::string_view value);

}  // namespace kivo::fxt
