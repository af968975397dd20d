// Dictionary rules (parse_dictionary): the bytes are UTF-8, ill-formed sequences become U+FFFD.
// Lines end at LF (the last one needs none). Each line is trimmed of white space; one starting
// with "#" or ";" is a comment. Otherwise it splits at its first space (U+0020; a tab does not
// split): key before, value after, unchanged, so "KEY  x" gives " x". A line without a space
// carries no pair.
#include "fxt/fxt.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <type_traits>
#include <unordered_map>

#include "config/config.h"
#include "utils/log.h"

namespace kivo::fxt {

namespace {

// How many replaced or removed texts stay readable for a host that still holds their address.
constexpr std::size_t kRetiredTexts = 1024;

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// A NUL anywhere but at the very end makes the text empty; a trailing NUL is the caller's
// terminator, and the store adds its own.
std::optional<std::string_view> without_terminator(std::string_view value) {
  if (!value.empty() && value.back() == '\0') value.remove_suffix(1);
  if (value.find('\0') != std::string_view::npos) return std::nullopt;
  return value;
}

// Name overloads for the two native path forms, as in utils: both compile everywhere.
[[maybe_unused]] bool has_fxt_extension(const std::string& name) { return name.ends_with(".fxt"); }
[[maybe_unused]] bool has_fxt_extension(const std::wstring& name) {
  return name.ends_with(L".fxt");
}

// A directory that cannot be opened has no entries; an error while listing one is logged.
void for_each_entry(const fs::path& dir, const utils::EntryVisitor& visit) {
  utils::for_each_entry(dir, visit, [](utils::ListingStep step, const std::error_code& error) {
    if (step == utils::ListingStep::Next) log::error("{}", error.message());
  });
}

bool load_dictionaries(TextStore& store, const fs::path& dir) {
  for_each_entry(dir, [&](const fs::directory_entry& entry) {
    std::error_code ignored;
    if (!has_fxt_extension(entry.path().filename().native()) || entry.is_directory(ignored))
      return;
    log::info("Found FXT dictionary {}", utils::display_path(entry.path()));
    store.load_file(entry.path());
  });
  return true;
}

bool load_all_dictionaries(TextStore& store) {
  store.load_dir(utils::dir_of(utils::kTextDir));
  if (config::allow_js()) {
    // After the shared texts, so a mod's own texts win.
    for_each_entry(utils::dir_of(utils::kKivoDir), [&](const fs::directory_entry& entry) {
      if (utils::is_mod_folder(entry.path())) store.load_dir(entry.path());
    });
  }
  return true;
}

template <typename Unit>
std::basic_string<Unit> encode(std::string_view value) {
  if constexpr (std::is_same_v<Unit, char>)
    return narrow_text(value);
  else
    return wide_text(value);
}

template <typename Unit>
class Store final : public TextStore {
 public:
  const void* get(std::string_view key) const override {
    std::shared_lock lock(mutex_);
    const auto it = texts_.find(key);
    return it == texts_.end() ? nullptr : it->second.get();
  }

  bool load_file(const fs::path& path) override {
    const auto bytes = utils::read_file(path);
    if (!bytes) {
      log::error("Can't read the FXT dictionary {}: {}", utils::display_path(path), bytes.error().message);
      return false;
    }
    // Encoded before locking, and inserted under one lock: a reader sees the file whole or not.
    std::vector<std::pair<std::string, Text>> pairs;
    for (auto& [key, value] : parse_dictionary(*bytes))
      pairs.emplace_back(std::move(key), make_text(value));
    std::unique_lock lock(mutex_);
    for (auto& [key, text] : pairs) put(key, std::move(text));
    return true;
  }

  void clear() override {
    Map older;  // freed after unlocking
    std::unique_lock lock(mutex_);
    // The previous generation may still be read through addresses the host kept; the one
    // before it has had a whole generation to be let go.
    older = std::move(previous_);
    previous_ = std::move(texts_);
    texts_ = Map();
    lock.unlock();
  }

  void insert(std::string_view key, std::string_view value) override {
    Text text = make_text(value);
    std::unique_lock lock(mutex_);
    put(key, std::move(text));
  }

  void remove(std::string_view key) override {
    std::unique_lock lock(mutex_);
    const auto it = texts_.find(key);
    if (it == texts_.end()) return;
    retire(std::move(it->second));
    texts_.erase(it);
  }

  bool adopt(TextStore& fresh) override {
    auto* other = dynamic_cast<Store*>(&fresh);
    if (!other || other == this) return false;
    Map incoming;
    {
      std::unique_lock lock(other->mutex_);
      incoming = std::move(other->texts_);
      other->texts_ = Map();
    }
    Map older;  // freed after unlocking
    std::unique_lock lock(mutex_);
    older = std::move(previous_);
    previous_ = std::move(texts_);
    texts_ = std::move(incoming);
    lock.unlock();
    return true;
  }

  bool load_dir(const fs::path& dir) override { return load_dictionaries(*this, dir); }
  bool load_all() override { return load_all_dictionaries(*this); }

  bool is_wide() const override { return std::is_same_v<Unit, char16_t>; }

 private:
  // A heap buffer, so its address survives moving it between the map, the retired queue and the
  // previous generation.
  using Text = std::unique_ptr<Unit[]>;
  using Map = std::unordered_map<std::string, Text, KeyHash, std::equal_to<>>;

  static Text make_text(std::string_view value) {
    const std::basic_string<Unit> encoded = encode<Unit>(value);
    Text text = std::make_unique<Unit[]>(encoded.size() + 1);  // zeroed: the terminator
    encoded.copy(text.get(), encoded.size());
    return text;
  }

  void put(std::string_view key, Text text) {  // the lock held exclusively
    if (const auto it = texts_.find(key); it != texts_.end()) {
      retire(std::move(it->second));
      it->second = std::move(text);
    } else {
      texts_.emplace(std::string(key), std::move(text));
    }
  }

  void retire(Text text) {  // the lock held exclusively
    if (retired_.size() == kRetiredTexts) retired_.pop_front();
    retired_.push_back(std::move(text));
  }

  mutable std::shared_mutex mutex_;
  Map texts_;
  Map previous_;
  std::deque<Text> retired_;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dictionary(std::string_view bytes) {
  const std::string text = utils::valid_utf8(bytes);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line = utils::trim(line);  // takes the CR of a CRLF too
    if (line.starts_with('#') || line.starts_with(';')) continue;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    pairs.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  return pairs;
}

std::optional<std::string> key_from_utf16(std::u16string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    char32_t code = key[i];
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i + 1 == key.size() || key[i + 1] < 0xDC00 || key[i + 1] > 0xDFFF) return std::nullopt;
      code = 0x10000 + ((code - 0xD800) << 10) + (key[++i] - 0xDC00);
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return std::nullopt;
    }
    utils::append_utf8(out, code);
  }
  return out;
}

std::string narrow_text(std::string_view value) {
  const auto text = without_terminator(value);
  return text ? utils::valid_utf8(*text) : std::string();
}

std::u16string wide_text(std::string_view value) {
  const auto text = without_terminator(value);
  return text ? utils::utf8_to_utf16(*text) : std::u16string();
}

bool is_narrow_host(utils::HostId host) {
  return host == utils::HostId::Sa || host == utils::HostId::ReSA;
}

std::unique_ptr<TextStore> make_text_store(bool wide) {
  if (wide) return std::make_unique<Store<char16_t>>();
  return std::make_unique<Store<char>>();
}

std::unique_ptr<TextStore> make_text_store_for(utils::HostId host) {
  return make_text_store(!is_narrow_host(host));
}

namespace {

// A plain pointer, freed by end_local_store, rather than a thread-local object with a
// destructor: in the win32 build thread-local storage is emulated, and at thread exit the
// emulation frees a thread's variables before the C++ run-time calls their destructors, so
// such a destructor would read freed memory (a unique_ptr there deletes whatever the heap
// left in its place). Those destructors also run under the thread library's global lock.
thread_local TextStore* thread_store = nullptr;

}  // namespace

TextStore& global_store() {
  // Never destroyed: the host may read a text while the process is exiting, and no static
  // destructor has to run after (or before) another that still uses the store.
  static TextStore* const store = make_text_store_for(utils::host_id()).release();
  return *store;
}

TextStore& local_store() {
  if (!thread_store) thread_store = make_text_store_for(utils::host_id()).release();
  return *thread_store;
}

void end_local_store() { delete std::exchange(thread_store, nullptr); }

const void* lookup(std::string_view key) {
  // A thread without its own store has no entries there; it is not created just to be missed.
  if (thread_store)
    if (const void* text = thread_store->get(key)) return text;
  return global_store().get(key);
}

}  // namespace kivo::fxt
