// The compiled-script list and the interpreter pass over it.
//
// Command handlers hold pointers into the record they run on (its host block, its image), so
// while the pass walks the list no record may move: scripts spawned during the pass wait in a
// side list and join at its end, and records that end or are disposed during the pass are only
// marked, then taken out once it is over.
#include <algorithm>
#include <atomic>
#include <utility>

#include "runtime/cs/cs.h"
#include "runtime/record/record.h"

namespace kivo::runtime::cs {
namespace {

struct Entry {
  record::RunningScript record;
  bool leaving = false;  // halted or disposed during the pass; dropped at its end
};

struct List {
  std::vector<Entry> entries;
  std::vector<Entry> joining;  // spawned during the pass
  bool in_pass = false;
};

// Never destroyed: a script thread may still reach the list through a plug-in at process exit.
List& list() {
  static auto* instance = new List();
  return *instance;
}

std::atomic<std::int32_t> g_count{0};

void update_count() {
  const List& l = list();
  const auto live = std::count_if(l.entries.begin(), l.entries.end(), [](const Entry& e) { return !e.leaving; });
  g_count.store(static_cast<std::int32_t>(live + static_cast<std::ptrdiff_t>(l.joining.size())),
                std::memory_order_relaxed);
}

// What a disposal during the pass hands back for its log line and its descendant rounds: the
// record itself stays in place until the pass ends.
record::RunningScript stand_in_for(const record::RunningScript& script) {
  record::RunningScript copy;
  copy.name = script.name;
  copy.path = script.path;
  copy.parent = script.parent;
  return copy;
}

void drop_leaving(std::vector<Entry>& entries) {
  std::erase_if(entries, [](const Entry& e) { return e.leaving; });
}

// Runs one record's turn: commands until one does not continue, or the record is disposed by
// one of them. A script whose pointer ran off the end of its code ends there: what follows its
// code is the zeroed guard, not commands.
void run_turn(Entry& entry) {
  for (;;) {
    if (record::past_end_of_code(entry.record)) {
      record::script_error(entry.record, "The script ran past the end of its code");
      entry.leaving = true;
      return;
    }
    const CommandResult result = record::process_one_command(entry.record);
    if (entry.leaving) return;
    switch (result) {
      case CommandResult::Continue:
        continue;
      case CommandResult::Halt:
        entry.leaving = true;
        return;
      case CommandResult::Yield:
      case CommandResult::Error:
        return;
    }
  }
}

}  // namespace

std::expected<void, std::string> add_compiled_script(const fs::path& path, const ScriptIdentity& identity,
                                                     const ScriptGlobals& initial, std::optional<fs::path> parent) {
  Entry entry{record::create()};
  if (auto loaded = record::load(entry.record, path, identity, initial); !loaded)
    return std::unexpected(std::move(loaded.error()));
  entry.record.parent = std::move(parent);
  List& l = list();
  (l.in_pass ? l.joining : l.entries).push_back(std::move(entry));
  update_count();
  return {};
}

std::vector<record::RunningScript> remove_scripts(const std::function<bool(const record::RunningScript&)>& matches) {
  List& l = list();
  std::vector<record::RunningScript> removed;
  for (Entry& entry : l.entries) {
    if (entry.leaving || !matches(entry.record)) continue;
    entry.leaving = true;
    removed.push_back(l.in_pass ? stand_in_for(entry.record) : std::move(entry.record));
  }
  if (!l.in_pass) drop_leaving(l.entries);
  // Scripts spawned during the pass are not run by it yet: they may go at once.
  for (Entry& entry : l.joining)
    if (matches(entry.record)) {
      entry.leaving = true;
      removed.push_back(std::move(entry.record));
    }
  drop_leaving(l.joining);
  update_count();
  return removed;
}

void dispose_all() {
  List& l = list();
  if (l.in_pass) {
    for (Entry& entry : l.entries) entry.leaving = true;
  } else {
    l.entries.clear();
  }
  l.joining.clear();
  update_count();
}

std::vector<std::string> script_names() {
  const List& l = list();
  std::vector<std::string> names;
  for (const auto* entries : {&l.entries, &l.joining})
    for (const Entry& entry : *entries)
      if (!entry.leaving) names.push_back(entry.record.name);
  return names;
}

std::int32_t script_count() { return g_count.load(std::memory_order_relaxed); }

void run_compiled_scripts(std::int32_t step_ms) {
  List& l = list();
  if (l.in_pass) return;  // a handler cannot start a pass inside the pass
  l.in_pass = true;
  const std::uint32_t now = current_time();
  // By index: the vector itself does not change during the pass, but a handler may dispose a
  // record ahead of the one running.
  for (std::size_t i = 0; i < l.entries.size(); ++i) {
    Entry& entry = l.entries[i];
    if (entry.leaving) continue;
    void* script = entry.record.script();
    for (int timer : {0, 1}) {
      const auto advanced = static_cast<std::uint32_t>(record::host_timer(script, timer)) + static_cast<std::uint32_t>(step_ms);
      record::set_host_timer(script, timer, static_cast<std::int32_t>(advanced));
    }
    if (now >= record::wake_time(script)) run_turn(entry);
  }
  l.in_pass = false;
  drop_leaving(l.entries);
  for (Entry& entry : l.joining) l.entries.push_back(std::move(entry));
  l.joining.clear();
  update_count();
}

}  // namespace kivo::runtime::cs
