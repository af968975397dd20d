// Commands on the hosts whose commands are not the III/VC bytecode: the Stories bytecode run with
// the host's script space pointed at the image (reLCS, reVCS), GTA IV natives called with a
// native call context, Bully natives called with a Lua stack, and the native maps that name the
// natives. Stand-ins take the host functions' places in the host interface, as a game's would.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/config.h"
#include "definitions/definitions.h"
#include "host_engine/host_engine.h"  // KIVO_TEST_THISCALL
#include "hooks/interfaces/interfaces.h"
#include "runtime/core/core.h"
#include "runtime/js/bindings/jit/jit.h"
#include "runtime/js/js.h"
#include "runtime/record/record.h"
#include "utils/log.h"
#include "utils/temp_tree.h"

namespace kivo::runtime::js {
namespace {

using namespace std::chrono_literals;
using definitions::Command;
using definitions::CommandParam;
using definitions::ParamType;
using Kind = ParamType::Kind;
using utils::HostId;

CommandParam param(std::string name, Kind kind) {
  // A vector type has three components, to match the output_vector(3) calls below; the other kinds
  // carry 0.
  return CommandParam{std::move(name), ParamType{kind, kind == Kind::Vector ? std::uint8_t{3} : std::uint8_t{0}, {}}, {}};
}

// The id is the opcode that a Stories image starts with. GTA IV and Bully commands pass nullopt,
// because their natives are looked up by name. The condition flag matters for results: on GTA IV
// it reserves a result cell.
Command command(std::string name, std::optional<std::uint16_t> id, std::vector<CommandParam> input = {},
                std::vector<CommandParam> output = {}, bool condition = false) {
  Command c;
  c.name = std::move(name);
  c.id = id;
  c.input = std::move(input);
  c.output = std::move(output);
  c.attrs.is_condition = condition;
  return c;
}

// The hosts keep addresses in 32-bit words, so a pointer is cut to the same width before it is
// compared with one of them.
std::uint32_t low32(const void* at) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(at)); }

// Copies the value as it lies in memory: on a little-endian machine the opcode 0x0123 gives 23 01.
// The size follows the type, so the opcode has to be named as std::uint16_t; a plain literal would
// be an int and give four bytes.
template <typename T>
std::vector<std::uint8_t> bytes_of(T value) {
  std::vector<std::uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// Lets literal bytes and bytes_of results stand side by side in one expected image. A part written
// {6} is a single byte of value 6, not six bytes, because a braced list prefers the
// initializer-list constructor.
std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// ---- what the stand-ins saw (they run on script threads) ----------------------------------------

struct Seen {
  // Stories
  int steps = 0;
  std::uint32_t base = 0;   // the script space word while the step ran
  std::uint32_t ip = 0;     // the record's pointer field then
  // Locals 0 and 1 before the step writes its answer, to show whether an earlier command's results
  // were cleared.
  std::array<std::int32_t, 2> locals_before{};
  // GTA IV
  int allocator_inits = 0;
  std::thread::id allocator_thread;
  // Kept only as identities to compare; nothing here reads through them.
  std::vector<const void*> constructed, killed;
  std::thread::id constructed_on;
  std::uint32_t running_thread = 0;  // the running-thread word while a native ran
  // Bully
  std::vector<const void*> lua_scripts;
  std::thread::id lua_script_thread;
  int lua_opened = 0, lua_closed = 0;
  std::vector<std::string> pushed;
  std::vector<std::array<std::uint32_t, 2>> manager_words;  // current script, flag
  std::vector<std::int32_t> asked;                          // stack indices read
};

std::mutex g_seen_lock;
Seen g_seen;

// The change runs with the lock held, so it must not call note or seen: the mutex is not recursive
// and the thread would block itself.
template <typename Change>
void note(Change&& change) {
  std::lock_guard lock(g_seen_lock);
  change(g_seen);
}

// Returns a copy, so a test can compare several fields of one moment without holding the lock. A
// later call may show more.
Seen seen() {
  std::lock_guard lock(g_seen_lock);
  return g_seen;
}

// ---- the fixture: one host, its stand-ins, its commands and natives ------------------------------

class HostCommands : public ::testing::Test {
 protected:
  // Puts one host's world in place: rules, host functions, commands and natives are process-wide,
  // so the former values are kept for the destructor. The installed maps are members of this
  // object and are passed by pointer, so they have to stay alive until the former ones are back.
  HostCommands(HostId host, const hooks::HostInterface& interface, std::vector<Command> commands,
               jit::NativeMap natives = {})
      : natives_(std::move(natives)) {
    {
      // What an earlier test saw is dropped before this test's scripts can run.
      std::lock_guard lock(g_seen_lock);
      g_seen = {};
    }
    previous_host_ = record::active_rules().host;
    record::select_host_for_tests(host);
    // These hosts always leave compiled scripts to the host's own step.
    config::set_cs_delegated(true);
    hooks::set_host_interface(interface);
    for (Command& c : commands) map_.insert_or_assign(c.name, std::move(c));
    previous_map_ = definitions::set_command_map_for_tests(&map_);
    previous_natives_ = jit::set_native_map_for_tests(&natives_);
    log::init_log(logs_.root());
  }

  // The order matters. Scripts are disposed of first, while the host functions and maps they may
  // use are still installed. The log is closed before it is read, so that its text is complete,
  // and it is read before logs_ takes the directory away. The global settings come last.
  ~HostCommands() override {
    {
      std::lock_guard lock(script_list_lock());
      dispose_all();
    }
    log::close_log_for_tests();
    if (HasFailure()) {
      std::ifstream in(logs_.root() / "kivo_vesk.log");
      std::cerr << "The log:\n" << in.rdbuf();
    }
    jit::set_native_map_for_tests(previous_natives_);
    definitions::set_command_map_for_tests(previous_map_);
    hooks::set_host_interface({});
    record::select_host_for_tests(previous_host_);
    config::reset_for_tests();
  }

  // Needs no frames, unlike start: callers check the log as soon as this returns.
  void run_boot(const std::string& source) { run_boot_script(tree_.file("t.boot.mjs", source), {"t", {}}); }

  // Holds the list lock for the creation, as the destructor does for the disposal. It returns a
  // value, so it cannot use ASSERT; on failure it records the error and returns null.
  std::shared_ptr<JsScript> start(const std::string& name, const std::string& source) {
    std::lock_guard lock(script_list_lock());
    auto script = create_script(tree_.file(name + ".js", source), {name, {}}, {}, std::nullopt);
    EXPECT_TRUE(script) << script.error();
    return script.value_or(nullptr);
  }

  // Plays the host's frame loop: each round moves the script time on by 100 and ticks the scripts
  // once. The condition is tested first, so one that already holds costs no frame. The limit of 20
  // seconds is real time and turns a script that never gets there into a failed test instead of a
  // hang.
  bool frames_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      time_ += 100;
      tick(time_, 100);
      std::this_thread::yield();
    }
    return true;
  }

  // Compares everything after a line's first nine characters with the message, so a mere part of a
  // line does not match. The size test keeps substr in range. The log may still be open for
  // writing here, so a line is found only once it has reached the file.
  bool logged(const std::string& message) const {
    std::ifstream in(logs_.root() / "kivo_vesk.log");
    for (std::string line; std::getline(in, line);)
      if (line.size() > 9 && line.substr(9) == message) return true;
    return false;
  }

  // The natives are looked up in this map.
  jit::NativeMap natives_;

 private:
  HostId previous_host_ = HostId::Unknown;
  definitions::CommandMap map_;
  const definitions::CommandMap* previous_map_ = nullptr;
  const jit::NativeMap* previous_natives_ = nullptr;
  test::TempTree tree_;
  test::TempTree logs_;
  // Kept across calls of frames_until, so the script time never goes back within a test.
  std::uint32_t time_ = 0;
};

// ---- reLCS and reVCS ----------------------------------------------------------------------------------

constexpr std::uint16_t kGetPair = 0x0200, kFail = 0x0201;
constexpr std::uint32_t kHostScriptSpace = 0x00C0FFEE;  // the host's own base, kept in its word
std::uint32_t g_script_space_word = kHostScriptSpace;

// The host's single-command step: reads the opcode where the record's pointer stands in the
// script space, and answers GET_PAIR in locals 0 and 1.
std::int8_t KIVO_TEST_THISCALL stories_step(void* script) {
  const record::RecordPlaces& places = record::active_rules().places;
  auto* block = static_cast<std::uint8_t*>(script);
  std::uint32_t ip = 0;
  std::memcpy(&ip, block + places.ip, sizeof ip);
  std::uint16_t opcode = 0;
  // The address is the script space word plus the record's pointer. With the word on the image and
  // the pointer at 0, this reads the image's first two bytes; with the host's own base still in
  // the word, it would read near 0x00C0FFEE.
  std::memcpy(&opcode, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(g_script_space_word) + ip), 2);
  // Noted before the answer is stored, or locals_before would show this step's own 111 and 222.
  note([&](Seen& s) {
    ++s.steps;
    s.base = g_script_space_word;
    s.ip = ip;
    std::memcpy(s.locals_before.data(), block + places.locals, sizeof s.locals_before);
  });
  // A negative answer is the host's failure, which the script sees as "Error in command FAIL". The
  // locals stay as they were.
  if (opcode == kFail) return -1;
  const std::int32_t pair[2] = {111, 222};
  std::memcpy(block + places.locals, pair, sizeof pair);
  return 0;
}

hooks::HostInterface stories_host() {
  hooks::HostInterface host;
  host.data.script_space = reinterpret_cast<hooks::Address>(&g_script_space_word);
  host.functions.process_one_command = reinterpret_cast<hooks::Address>(&stories_step);
  return host;
}

// GET_NAME has an opcode like the others, but its text output is refused while the image is being
// built, so the step never sees it.
class StoriesCommands : public HostCommands {
 protected:
  StoriesCommands()
      : HostCommands(HostId::ReLCS, stories_host(),
                     {command("GET_PAIR", kGetPair, {}, {param("a", Kind::Int), param("b", Kind::Int)}),
                      command("FAIL", kFail), command("GET_NAME", 0x0202, {}, {param("name", Kind::String)})}) {}
};

// Builds one image for each case and compares its bytes without running it. The first two bytes
// are the opcode, 23 01, and the operands follow in the encoding of the selected host.
TEST(StoriesImages, EncodeOperandsAsEachHostReadsThem) {
  const HostId previous = record::active_rules().host;
  const Command say = command("SAY", 0x0123);
  const auto opcode = bytes_of<std::uint16_t>(0x0123);
  struct Case {
    const char* what;
    HostId host;
    std::function<void(jit::CommandBuilder&)> write;
    std::vector<std::uint8_t> expected;  // from the image's start
  };
  const Case cases[] = {
      {"reVCS text: code, bytes, zero", HostId::ReVCS, [](auto& b) { ASSERT_TRUE(b.write_string("abc")); },
       join({opcode, {10, 'a', 'b', 'c', 0}})},
      {"reVCS text: cut at its own zero", HostId::ReVCS,
       [](auto& b) { ASSERT_TRUE(b.write_string(std::string_view("ab\0c", 4))); }, join({opcode, {10, 'a', 'b', 0}})},
      {"reLCS text: 8 bytes, no code", HostId::ReLCS, [](auto& b) { ASSERT_TRUE(b.write_string("abc")); },
       join({opcode, {'a', 'b', 'c', 0, 0, 0, 0, 0}})},
      {"reLCS text: cut to 7 bytes", HostId::ReLCS, [](auto& b) { ASSERT_TRUE(b.write_string("ABCDEFGHIJ")); },
       join({opcode, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 0}})},
      {"numbers and a vector", HostId::ReVCS,
       [](auto& b) {
         // The int is the byte 6 and then FE FF FF FF. Each float is the byte 9 and four bytes,
         // and a vector is nothing but three such floats. The single 0 at the end comes from
         // end_arguments.
         ASSERT_TRUE(b.write_int(-2));
         ASSERT_TRUE(b.write_float(0.5f));
         ASSERT_TRUE(b.write_vector3(1, 2, 3));
         ASSERT_TRUE(b.end_arguments());
       },
       join({opcode, {6}, bytes_of<std::int32_t>(-2), {9}, bytes_of(0.5f), {9}, bytes_of(1.0f), {9}, bytes_of(2.0f),
             {9}, bytes_of(3.0f), {0}})},
      {"reLCS outputs: locals 0 and 1", HostId::ReLCS,
       [](auto& b) {
         // Each output is one byte that names a local, counted up from 12 here and from 13 on
         // reVCS. The kind of output does not show: 13 here is the second local, not a mark for a
         // float.
         ASSERT_TRUE(b.end_inputs());
         ASSERT_TRUE(b.output_int());
         ASSERT_TRUE(b.output_float());
       },
       join({opcode, {12, 13}})},
      {"reVCS outputs", HostId::ReVCS,
       [](auto& b) {
         ASSERT_TRUE(b.end_inputs());
         ASSERT_TRUE(b.output_int());
         ASSERT_TRUE(b.output_int());
       },
       join({opcode, {13, 14}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The builder is not told the host; it takes the encoding from the active rules, so they are
    // switched before the record and the image are made.
    record::select_host_for_tests(c.host);
    // Sends the next image back to the start of the area, where the check of image_start expects
    // it.
    jit::reset_image_offset();
    record::RunningScript script = record::create();
    auto builder = jit::begin_image(jit::BuilderKind::Stories, say, script);
    ASSERT_TRUE(builder) << builder.error();
    EXPECT_EQ((**builder).image_start(), reinterpret_cast<std::uintptr_t>(jit::stories_area()));
    c.write(**builder);
    const auto* start = reinterpret_cast<const std::uint8_t*>((**builder).image_start());
    // Compares as many bytes as are expected and no more; what lies behind them is not looked at.
    EXPECT_EQ(std::vector<std::uint8_t>(start, start + c.expected.size()), c.expected);
  }
  record::select_host_for_tests(previous);
}

// A refused operand or output fails that one call and leaves the builder usable. The refused text
// and vector outputs also take no local, since all 104 can still be handed out afterwards.
TEST(StoriesImages, RefuseWhatTheEncodingCannotCarry) {
  const HostId previous = record::active_rules().host;
  record::select_host_for_tests(HostId::ReVCS);
  record::RunningScript script = record::create();
  const Command say = command("SAY", 0x0123);
  auto builder = jit::begin_image(jit::BuilderKind::Stories, say, script);
  ASSERT_TRUE(builder);
  jit::CommandBuilder& b = **builder;
  EXPECT_EQ(b.write_int_pointer(1).error(), "Pointer arguments of command SAY are not supported on this host");
  EXPECT_FALSE(b.write_float_pointer(1));
  EXPECT_FALSE(b.write_int_global(1));
  EXPECT_EQ(b.output_string().error(), "Text outputs of command SAY are not supported on this host");
  EXPECT_FALSE(b.output_vector(3));
  EXPECT_FALSE(b.read_string(0));
  // a record has 104 locals: an output past them would be stored past them
  for (int i = 0; i < 104; ++i) ASSERT_TRUE(b.output_float()) << i;
  EXPECT_EQ(b.output_float().error(), "Command SAY has more outputs than the record has locals");
  EXPECT_FALSE(b.output_int());
  // and no command without an opcode
  EXPECT_EQ(jit::builder_kind(command("NO_ID", std::nullopt)).error(),
            "Command NO_ID is not supported by any available plugin.");
  record::select_host_for_tests(previous);
}

// One script runs a good command, two failing ones and the good one again, so the last call shows
// whether the failures left anything behind.
TEST_F(StoriesCommands, RunWithTheScriptSpaceOnTheImageAndGiveItBackOnEveryPath) {
  run_boot(
      "log(native('GET_PAIR'));\n"
      "for (const name of ['FAIL', 'GET_NAME']) { try { native(name); } catch (e) { log(e.message); } }\n"
      "log(native('GET_PAIR'));\n");
  EXPECT_TRUE(logged("[INFO] [\"t\"] { \"a\": 111, \"b\": 222 }"));
  EXPECT_TRUE(logged("[INFO] [\"t\"] \"Error in command FAIL\""));
  EXPECT_TRUE(logged("[INFO] [\"t\"] \"Text outputs of command GET_NAME are not supported on this host\""));
  const Seen s = seen();
  // The two GET_PAIR calls and FAIL make three. The base, pointer and locals checked below are
  // those of the last step, because each step overwrites them.
  EXPECT_EQ(s.steps, 3) << "GET_NAME never reached the host";
  EXPECT_EQ(s.base, low32(jit::stories_area())) << "the image was the script space";
  EXPECT_EQ(s.ip, 0u) << "at the image's first byte";
  // the second GET_PAIR found the first one's results cleared
  EXPECT_EQ(s.locals_before, (std::array<std::int32_t, 2>{0, 0}));
  // Two of the four calls failed, one in the step and one before it, and the host's own base is
  // back all the same.
  EXPECT_EQ(g_script_space_word, kHostScriptSpace);
}

// ---- GTA IV -------------------------------------------------------------------------------------------

// The native call context as the host sees it.
struct IvContext {
  std::uint32_t results, argument_count, arguments, vector_count;
  std::uint32_t destinations[4];
  struct {
    float x, y, z;
    std::uint32_t pad;
  } vectors[4];
};

// Turns an address from the context back into a pointer. In a 64-bit build this works only for
// memory in the low 4 GiB.
std::uint32_t* cells_at(std::uint32_t address) { return reinterpret_cast<std::uint32_t*>(std::uintptr_t{address}); }

constexpr std::uint32_t kHostRunningThread = 0x5EED0001;
std::uint32_t g_running_thread = kHostRunningThread;

// Notes the thread as well as the count, because the test expects the call on the script's own
// thread.
void iv_allocator_init() {
  note([](Seen& s) {
    ++s.allocator_inits;
    s.allocator_thread = std::this_thread::get_id();
  });
}
// Records the block it is given and writes nothing to it; the tests compare that address with the
// script's record.
void KIVO_TEST_THISCALL iv_thread_construct(void* self) {
  note([&](Seen& s) {
    s.constructed.push_back(self);
    s.constructed_on = std::this_thread::get_id();
  });
}
void KIVO_TEST_THISCALL iv_thread_kill(void* self) {
  note([&](Seen& s) { s.killed.push_back(self); });
}

// Answers through its last argument (77) and its flag in result cell 0.
template <std::uint32_t Flag>
void iv_answer(IvContext* context) {
  note([&](Seen& s) { s.running_thread = g_running_thread; });
  // The flag goes in first. A condition's output has a cell of its own, but GET_X has its output
  // in cell 0 too, so there the 77 replaces the flag.
  cells_at(context->results)[0] = Flag;
  // An output is passed as an argument that holds the address of its cell, hence the two steps
  // from the argument cells to the place written. IS_BARE has no arguments and writes only the
  // flag.
  if (context->argument_count > 0) *cells_at(cells_at(context->arguments)[context->argument_count - 1]) = 77;
}

// Leaves two vectors for its two vector outputs; `Same`: both for the first one.
template <bool Same>
void iv_two_vectors(IvContext* context) {
  // The arguments hold the addresses of the two outputs' cells. The vectors are not written there
  // but left in the context with those addresses as destinations, and the builder has to copy them
  // after the call.
  const std::uint32_t* arguments = cells_at(context->arguments);
  context->destinations[0] = arguments[0];
  context->destinations[1] = arguments[Same ? 0 : 1];
  context->vectors[0] = {1, 2, 3, 0};
  context->vectors[1] = {4, 5, 6, 0};
  context->vector_count = 2;
}

void iv_five_vectors(IvContext* context) {
  context->destinations[0] = cells_at(context->arguments)[0];
  context->vectors[0] = {9, 9, 9, 0};
  context->vector_count = 5;
}

void iv_vector_elsewhere(IvContext* context) {
  context->destinations[0] = context->arguments;  // the argument cells, not a result cell
  context->vectors[0] = {9, 9, 9, 0};
  context->vector_count = 1;
}

hooks::HostInterface iv_host() {
  hooks::HostInterface host;
  host.data.iv_running_thread = reinterpret_cast<hooks::Address>(&g_running_thread);
  host.functions.iv_mem_allocator_init = reinterpret_cast<hooks::Address>(&iv_allocator_init);
  host.functions.iv_thread_construct = reinterpret_cast<hooks::Address>(&iv_thread_construct);
  host.functions.iv_thread_kill = reinterpret_cast<hooks::Address>(&iv_thread_kill);
  return host;
}

template <typename F>
std::uintptr_t address(F* function) {
  return reinterpret_cast<std::uintptr_t>(function);
}

const std::vector<CommandParam> kOneInt = {param("value", Kind::Int)};

// The two lists differ on purpose. ABSF has a definition but no native until a test loads a map
// for it, and the natives ending in POS have no definition because the tests make their own.
class IvCommands : public HostCommands {
 protected:
  IvCommands()
      : HostCommands(HostId::GtaIv, iv_host(),
                     {command("IS_X", std::nullopt, {}, kOneInt, true), command("IS_NOT", std::nullopt, {}, kOneInt, true),
                      command("GET_X", std::nullopt, {}, kOneInt), command("IS_BARE", std::nullopt, {}, {}, true),
                      command("ABSF", std::nullopt, {param("x", Kind::Float)}, {param("y", Kind::Float)})},
                     {{"IS_X", address(&iv_answer<1>)},
                      {"IS_NOT", address(&iv_answer<0>)},
                      {"GET_X", address(&iv_answer<1>)},
                      {"IS_BARE", address(&iv_answer<0>)},
                      {"GET_TWO_POS", address(&iv_two_vectors<false>)},
                      {"SAME_POS", address(&iv_two_vectors<true>)},
                      {"FIVE_POS", address(&iv_five_vectors)},
                      {"ELSEWHERE_POS", address(&iv_vector_elsewhere)}}) {}

  // A command run on this thread, as a script's first turn would set it up.
  struct OnThisThread {
    record::RunningScript record = record::create();
    OnThisThread() { EXPECT_TRUE(jit::start_host_objects(record)); }
    ~OnThisThread() { jit::end_host_objects(true); }
  };

  // A view of the live image, not a copy: what the builder or the native changes later shows
  // through the same reference.
  static const IvContext& context_of(const jit::CommandBuilder& builder) {
    return *reinterpret_cast<const IvContext*>(builder.image_start());
  }
};

// IS_X is a condition, so cell 0 is its flag and its output goes to cell 1, at results + 4. GET_X
// is none, so its output takes cell 0.
TEST_F(IvCommands, OutputsFollowTheFlagCellOfAConditionAndTheRecordIsTheRunningThread) {
  struct Case {
    const char* name;
    std::size_t outputs;
    std::uint32_t output_cell;  // where the first output goes
    std::uint8_t compare_flag;
  };
  // GET_X leaves a compare flag of 1 although it is no condition; by then its cell 0 holds the 77.
  // IS_BARE answers 0 and has no output to read.
  const Case cases[] = {{"IS_X", 1, 1, 1}, {"GET_X", 1, 0, 1}, {"IS_BARE", 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnThisThread thread;
    const Command& definition = definitions::command_map().find(c.name)->second;
    auto builder = jit::begin_image(jit::BuilderKind::Rage, definition, thread.record);
    ASSERT_TRUE(builder) << builder.error();
    jit::CommandBuilder& b = **builder;
    ASSERT_TRUE(b.end_inputs());
    for (std::size_t i = 0; i < c.outputs; ++i) ASSERT_TRUE(b.output_int());
    const IvContext& context = context_of(b);
    // Each output counts as an argument, since the native receives its address.
    ASSERT_EQ(context.argument_count, c.outputs);
    if (c.outputs) {
      EXPECT_EQ(cells_at(context.arguments)[0], context.results + 4 * c.output_cell);
    }

    auto result = b.execute(definition);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, CommandResult::Continue);
    if (c.outputs) {
      // Index 0 is the first output and not the first cell: for IS_X it reads cell 1.
      EXPECT_EQ(b.read_int(0).value(), 77);
    }
    EXPECT_EQ(record::compare_flag(thread.record.script()), c.compare_flag);
    // The record stands in for the host's thread only while the native runs; the next check wants
    // the host's own value back.
    EXPECT_EQ(seen().running_thread, low32(thread.record.script()));
    EXPECT_EQ(g_running_thread, kHostRunningThread);
  }
}

TEST_F(IvCommands, VectorsTakeThreeCellsAndPendingOnesAreCopiedTheLastFirst) {
  OnThisThread thread;
  // an argument: three result cells, one address
  {
    const Command set = command("SET_POS", std::nullopt, {param("at", Kind::Vector), param("n", Kind::Int)});
    auto builder = jit::begin_image(jit::BuilderKind::Rage, set, thread.record);
    ASSERT_TRUE(builder);
    ASSERT_TRUE((**builder).write_vector3(1.5f, 2.5f, 3.5f));
    ASSERT_TRUE((**builder).write_int(9));
    const IvContext& context = context_of(**builder);
    ASSERT_EQ(context.argument_count, 2u);
    // The vector's floats lie in result cells 0 to 2 and its argument cell holds their address,
    // while the int stands in its argument cell itself. That is why there are two arguments and
    // not four.
    EXPECT_EQ(cells_at(context.arguments)[0], context.results);
    EXPECT_EQ(cells_at(context.arguments)[1], 9u);
    const std::uint32_t* cells = cells_at(context.results);
    EXPECT_EQ(std::bit_cast<float>(cells[0]), 1.5f);
    EXPECT_EQ(std::bit_cast<float>(cells[1]), 2.5f);
    EXPECT_EQ(std::bit_cast<float>(cells[2]), 3.5f);
  }
  // results the native leaves pending in the context
  struct Case {
    const char* name;
    std::vector<float> expected;  // the cells of both outputs
  };
  const Case cases[] = {{"GET_TWO_POS", {1, 2, 3, 4, 5, 6}},
                        // both for the first output: the first vector, copied last, wins
                        {"SAME_POS", {1, 2, 3, 0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This definition is in no command map. The builder takes the definition it is given and needs
    // only the name to find the native.
    const Command get = command(c.name, std::nullopt, {}, {param("a", Kind::Vector), param("b", Kind::Vector)});
    auto builder = jit::begin_image(jit::BuilderKind::Rage, get, thread.record);
    ASSERT_TRUE(builder);
    jit::CommandBuilder& b = **builder;
    // The two outputs claim cells 0 to 2 and 3 to 5.
    ASSERT_TRUE(b.output_vector(3));
    ASSERT_TRUE(b.output_vector(3));
    ASSERT_TRUE(b.execute(get));
    std::vector<float> cells;
    // For vectors read_float counts single floats, so slots 3 to 5 are the second output. In the
    // SAME_POS case nothing is copied there and they stay 0.
    for (int slot = 0; slot < 6; ++slot) cells.push_back(b.read_float(slot).value());
    EXPECT_EQ(cells, c.expected);
    // The copied vectors are no longer pending, so a later pass over the context would not copy
    // them again.
    EXPECT_EQ(context_of(b).vector_count, 0u);
  }
}

// In each case fill goes exactly up to a limit and must succeed, and last goes one step over it.
// Counts and cells are compared before and after, so a refused step has to be refused before it
// stores anything.
TEST_F(IvCommands, WhatExceedsTheCellsFailsTheCallAndWritesNothingPastThem) {
  OnThisThread thread;
  struct Case {
    const char* what;
    bool condition;
    std::function<jit::Status(jit::CommandBuilder&)> fill;  // all but the last step succeed
    std::function<jit::Status(jit::CommandBuilder&)> last;
    std::string error;
  };
  const Case cases[] = {
      {"17 arguments", false,
       [](auto& b) {
         // Plain ints take argument cells only, so 16 of them fill the context's arguments and
         // leave the result cells free.
         for (int i = 0; i < 16; ++i)
           if (auto s = b.write_int(i); !s) return s;
         return jit::Status{};
       },
       [](auto& b) { return b.write_string("x"); }, "Command MANY needs more than 16 argument cells"},
      {"a condition's 16th output", true,
       [](auto& b) {
         // The flag takes one of the 16 result cells, which leaves room for 15 outputs. A 16th
         // argument cell would still be free, so the error has to name the result cells.
         for (int i = 0; i < 15; ++i)
           if (auto s = b.output_int(); !s) return s;
         return jit::Status{};
       },
       [](auto& b) { return b.output_float(); }, "Command MANY needs more than 16 result cells"},
      {"a vector in the last two cells", false,
       [](auto& b) {
         // Each int pointer takes a result cell for its value, so cells 0 to 13 are used. The
         // vector needs three and only 14 and 15 are left.
         for (int i = 0; i < 14; ++i)
           if (auto s = b.write_int_pointer(i); !s) return s;
         return jit::Status{};
       },
       [](auto& b) { return b.write_vector3(7, 7, 7); }, "Command MANY needs more than 16 result cells"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Command many = command("MANY", std::nullopt, {}, {}, c.condition);
    auto builder = jit::begin_image(jit::BuilderKind::Rage, many, thread.record);
    ASSERT_TRUE(builder);
    ASSERT_TRUE(c.fill(**builder));
    // A copy, because the live context may change in the last step. Its addresses still lead to
    // the live cells, so their contents are copied separately on the next line.
    const IvContext before = context_of(**builder);
    const std::vector<std::uint32_t> results(cells_at(before.results), cells_at(before.results) + 16);
    EXPECT_EQ(c.last(**builder).error(), c.error);
    EXPECT_EQ(context_of(**builder).argument_count, before.argument_count);
    // For the vector this also shows that the two free cells did not get part of it.
    EXPECT_EQ(std::vector<std::uint32_t>(cells_at(before.results), cells_at(before.results) + 16), results);
  }

  // vectors the host leaves beyond the context's four slots, or for outside the result cells
  const struct {
    const char* name;
    std::string error;
  } pending[] = {{"FIVE_POS", "Command FIVE_POS left 5 vector results, more than the 4 the context holds"},
                 {"ELSEWHERE_POS", "Command ELSEWHERE_POS left a vector result for outside its result cells"}};
  for (const auto& p : pending) {
    SCOPED_TRACE(p.name);
    const Command get = command(p.name, std::nullopt, {}, {param("a", Kind::Vector)});
    auto builder = jit::begin_image(jit::BuilderKind::Rage, get, thread.record);
    ASSERT_TRUE(builder);
    ASSERT_TRUE((**builder).output_vector(3));
    const IvContext& context = context_of(**builder);
    // The address of the output's cell, read before the call: ELSEWHERE_POS aims its vector at
    // this very argument cell, and a copy would overwrite it.
    const std::uint32_t argument = cells_at(context.arguments)[0];
    EXPECT_EQ((**builder).execute(get).error(), p.error);
    EXPECT_EQ(cells_at(context.results)[0], 0u) << "nothing copied";
    EXPECT_EQ(cells_at(context.arguments)[0], argument) << "nothing copied";
    // The host's thread is put back even if the failure is found only after the native has
    // returned.
    EXPECT_EQ(g_running_thread, kHostRunningThread);
  }
}

TEST_F(IvCommands, AScriptOwnsAHostThreadFromItsFirstTurnToItsEnd) {
  auto script = start("iv", "log(native('IS_X'), native('IS_NOT'), native('IS_BARE'));\n");
  // The kill comes at the script's end, after its commands, so once it is seen everything checked
  // below has happened.
  ASSERT_TRUE(frames_until([&] { return !seen().killed.empty(); }));
  const Seen s = seen();
  // IS_X answers 1 and gives its output. IS_NOT answers 0, so its output is undefined although the
  // native wrote 77. IS_BARE has no outputs and gives the flag itself.
  EXPECT_TRUE(logged("[INFO] [\"iv\"] 77 undefined false"));
  // Once for three commands: the host objects belong to the script's whole run and not to a single
  // call.
  EXPECT_EQ(s.allocator_inits, 1);
  EXPECT_NE(s.allocator_thread, std::this_thread::get_id()) << "the allocator is the script thread's";
  EXPECT_EQ(s.constructed_on, s.allocator_thread);
  // The host's thread object is built in the block of the script's own record, not in separate
  // memory.
  EXPECT_EQ(s.constructed, (std::vector<const void*>{script->base.script()}));
  EXPECT_EQ(s.killed, s.constructed);
  EXPECT_EQ(g_running_thread, kHostRunningThread);
}

TEST_F(IvCommands, AnUnlistedVersionHasNoNatives) {
  // Answers with a source whatever id is asked for, so an empty map can only come from the
  // version.
  const auto everything = [](std::string_view) { return std::optional<std::string_view>(R"({"ABSF": "793520"})"); };
  // Replaces the contents of the map that the fixture has installed by pointer, so scripts see the
  // change without another installation.
  natives_ = jit::build_native_map({HostId::GtaIv, jit::ExecutableVersion{1, 2, 0, 44}, 0x400000}, everything);
  EXPECT_TRUE(natives_.empty());
  run_boot("try { native('ABSF', 1.5); } catch (e) { log(e.message); }\n");
  EXPECT_TRUE(logged("[ERROR] [\"t\"] 000000: Can't find ABSF address"));
  EXPECT_TRUE(logged("[INFO] [\"t\"] \"Error in command ABSF\""));
}

// ---- Bully --------------------------------------------------------------------------------------------

constexpr std::uint32_t kHostCurrentScript = 0x11111111, kHostFlag = 0x22222222;
// Current script and flag together, so that both are saved and compared as one value.
std::array<std::uint32_t, 2> g_manager_words = {kHostCurrentScript, kHostFlag};
// Set before a native runs, as is the flag below; neither is behind the lock.
std::int32_t g_lua_results = 0;  // what the next native returns
std::uint8_t g_lua_flag = 0;     // what lua_getbool answers

struct FakeLua {};

void* lua_open_stand_in() {
  note([](Seen& s) { ++s.lua_opened; });
  return new FakeLua;
}
void lua_close_stand_in(void* state) {
  note([](Seen& s) { ++s.lua_closed; });
  delete static_cast<FakeLua*>(state);
}
// The prefix shows which push function was used: the int 1 becomes "i:1", so a number pushed as
// the wrong kind would be noticed.
void lua_pushint_stand_in(void*, std::int32_t value) {
  note([&](Seen& s) { s.pushed.push_back(fmt::format("i:{}", value)); });
}
void lua_pushfloat_stand_in(void*, float value) {
  note([&](Seen& s) { s.pushed.push_back(fmt::format("f:{}", value)); });
}
void lua_pushstring_stand_in(void*, const char* text) {
  note([&](Seen& s) { s.pushed.push_back(fmt::format("s:{}", text)); });
}
// The tests check the index asked for, not the value. The index goes into the same list as that of
// lua_getbool, which keeps the order of the two kinds of read.
std::int32_t lua_getint_stand_in(void*, std::int32_t index) {
  note([&](Seen& s) { s.asked.push_back(index); });
  return 1000 + index;
}
std::uint8_t lua_getbool_stand_in(void*, std::int32_t index) {
  note([&](Seen& s) { s.asked.push_back(index); });
  return g_lua_flag;
}
void KIVO_TEST_THISCALL lua_script_construct(void* self) {
  note([&](Seen& s) {
    s.lua_scripts.push_back(self);
    s.lua_script_thread = std::this_thread::get_id();
  });
}
std::int32_t lua_native(void*) {
  note([](Seen& s) { s.manager_words.push_back(g_manager_words); });
  return g_lua_results;
}

hooks::HostInterface bully_host() {
  hooks::HostInterface host;
  host.data.bully_current_script = reinterpret_cast<hooks::Address>(&g_manager_words[0]);
  host.data.bully_script_flag = reinterpret_cast<hooks::Address>(&g_manager_words[1]);
  hooks::HostFunctions& f = host.functions;
  f.bully_lua_script_construct = address(&lua_script_construct);
  f.lua_open = address(&lua_open_stand_in);
  f.lua_close = address(&lua_close_stand_in);
  f.lua_pushint = address(&lua_pushint_stand_in);
  f.lua_pushfloat = address(&lua_pushfloat_stand_in);
  f.lua_pushstring = address(&lua_pushstring_stand_in);
  f.lua_getint = address(&lua_getint_stand_in);
  f.lua_getbool = address(&lua_getbool_stand_in);
  return host;
}

// The camera command is defined in two spellings, to show that its special treatment ignores case.
// Wait is defined but has no native.
class BullyCommands : public HostCommands {
 protected:
  BullyCommands()
      : HostCommands(HostId::Bully, bully_host(),
                     {command("CameraSetXYZ", std::nullopt,
                              {param("a", Kind::Int), param("b", Kind::Float), param("c", Kind::String)}),
                      command("camerasetxyz", std::nullopt), command("GetTimer", std::nullopt, {}, kOneInt),
                      command("IsButtonPressed", std::nullopt, {}, {param("a", Kind::Int), param("b", Kind::Int)}, true),
                      command("Wait", std::nullopt, kOneInt)},
                     {{"CameraSetXYZ", address(&lua_native)},
                      {"camerasetxyz", address(&lua_native)},
                      {"GetTimer", address(&lua_native)},
                      {"IsButtonPressed", address(&lua_native)}}) {
    // These are globals and would otherwise carry over from the test before.
    g_lua_results = 0;
    g_lua_flag = 0;
  }
};

TEST_F(BullyCommands, NativesRunAsTheThreadsLuaScriptAndOnlyTheCameraCommandSetsTheFlag) {
  auto script = start("bully",
                      "native('CameraSetXYZ', 1, 2.5, 'x');\n"
                      "native('camerasetxyz');\n"
                      "native('GetTimer');\n");
  ASSERT_TRUE(frames_until([&] { return script->status.load() == ScriptStatus::Finished; }));
  const Seen s = seen();
  // One script object serves all three commands, while each command opens and closes a Lua state
  // of its own.
  ASSERT_EQ(s.lua_scripts.size(), 1u);
  EXPECT_NE(s.lua_script_thread, std::this_thread::get_id()) << "built on the script's own thread";
  const std::uint32_t lua_script = low32(s.lua_scripts[0]);
  // Both spellings of the camera command run with the flag at 0xFFFFFFFF. GetTimer sees 0 and not
  // the host's 0x22222222, so the flag is written for every native and not just for the camera.
  EXPECT_EQ(s.manager_words, (std::vector<std::array<std::uint32_t, 2>>{
                                 {lua_script, 0xFFFFFFFF}, {lua_script, 0xFFFFFFFF}, {lua_script, 0}}));
  EXPECT_EQ(g_manager_words, (std::array<std::uint32_t, 2>{kHostCurrentScript, kHostFlag}));
  EXPECT_EQ(s.pushed, (std::vector<std::string>{"i:1", "f:2.5", "s:x"}));
  EXPECT_EQ(s.lua_opened, 3);
  EXPECT_EQ(s.lua_closed, 3);
}

// An index is counted from the top of the stack past the native's results: read_int(i) asks for i
// - results - 1. With two results, outputs 0 and 1 are read at -3 and -2, and the condition's flag
// at -3 too.
TEST_F(BullyCommands, ResultsAndTheCompareFlagAreReadBelowTheResults) {
  struct Case {
    const char* what;
    std::int32_t results;
    std::uint8_t flag;
    std::uint8_t compare_flag;  // was 1 before
    std::vector<std::int32_t> asked;  // lua_getbool, then read_int (0) and (1)
  };
  // With no results lua_getbool is not called at all, so the first list holds only the two reads,
  // -1 and 0. The flag would answer 0 in both cases, so a compare flag still at 1 shows that it
  // was not taken over.
  const Case cases[] = {
      {"no results: the compare flag is left alone", 0, 0, 1, {-1, 0}},
      {"two results", 2, 0, 0, {-3, -3, -2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The list grows through the whole test, so each case starts it afresh.
    note([](Seen& s) { s.asked.clear(); });
    g_lua_results = c.results;
    g_lua_flag = c.flag;
    record::RunningScript record = record::create();
    ASSERT_TRUE(jit::start_host_objects(record));
    // Starts from 1, or a flag left alone could not be told from one set to 0.
    record::set_compare_flag(record.script(), true);
    const Command& pressed = definitions::command_map().find("IsButtonPressed")->second;
    {
      // The inner block ends the builder, and with it the Lua state, before the host objects are
      // ended below.
      auto builder = jit::begin_image(jit::BuilderKind::Lua, pressed, record);
      ASSERT_TRUE(builder) << builder.error();
      EXPECT_EQ((**builder).execute(pressed).value(), CommandResult::Continue);
      EXPECT_EQ(record::compare_flag(record.script()), c.compare_flag);
      (void)(**builder).read_int(0);
      (void)(**builder).read_int(1);
    }
    jit::end_host_objects(true);
    EXPECT_EQ(seen().asked, c.asked);
  }
}

// The state is opened before the missing native is noticed, so this path too has to close it, and
// the manager words must hold the host's values.
TEST_F(BullyCommands, ACommandWithoutANativeIsReportedAndItsStateClosed) {
  run_boot("try { native('Wait', 0); } catch (e) { log(e.message); }\n");
  EXPECT_TRUE(logged("[ERROR] [\"t\"] 000000: Can't find Wait address"));
  EXPECT_TRUE(logged("[INFO] [\"t\"] \"Error in command Wait\""));
  EXPECT_EQ(seen().lua_opened, 1);
  EXPECT_EQ(seen().lua_closed, 1);
  EXPECT_EQ(g_manager_words, (std::array<std::uint32_t, 2>{kHostCurrentScript, kHostFlag}));
}

// ---- native maps --------------------------------------------------------------------------------------

TEST(NativeMaps, PickTheSourceByHostAndVersionAndCountGtaIvFromTheImageBase) {
  const std::map<std::string_view, std::string_view> sources = {
      {"bully", R"({"GetTimer": "5BFBB0", "Wait": "5BFBD0", "IsButtonPressed": "5BE5F0"})"},
      {"gta_iv_1.2.0.43", R"({"ABORT_ALL_GARAGE_ACTIVITY": "7C47F0", "ABSF": "793520"})"},
      {"gta_iv_1.2.0.59", R"({"STOP_STREAM": "5CC8E0", "SET_SIREN_WITH_NO_DRIVER": "5CC6B0"})"},
  };
  // Returns nullopt for an unknown id, as a loader without that source would.
  const auto from_test = [&](std::string_view id) -> std::optional<std::string_view> {
    const auto found = sources.find(id);
    if (found == sources.end()) return std::nullopt;
    return found->second;
  };
  using V = jit::ExecutableVersion;
  struct Case {
    jit::NativeMapFacts facts;
    const char* name;
    std::optional<std::uintptr_t> address;
  };
  const Case cases[] = {
      {{HostId::Bully, std::nullopt, 0x400000}, "Wait", 0x5BFBD0},  // the value as written
      {{HostId::Bully, std::nullopt, 0}, "wait", std::nullopt},      // names are exact
      {{HostId::GtaIv, V{1, 2, 0, 43}, 0x400000}, "ABSF", 0xB93520},
      {{HostId::GtaIv, V{1, 2, 0, 59}, 0x400000}, "STOP_STREAM", 0x9CC8E0},
      {{HostId::GtaIv, V{1, 2, 0, 59}, 0x400000}, "ABSF", std::nullopt},
      {{HostId::GtaIv, V{1, 2, 0, 44}, 0x400000}, "ABSF", std::nullopt},
      {{HostId::GtaIv, std::nullopt, 0x400000}, "ABSF", std::nullopt},
      {{HostId::Sa, std::nullopt, 0x400000}, "Wait", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} on host {}", c.name, static_cast<int>(c.facts.host)));
    const jit::NativeMap map = jit::build_native_map(c.facts, from_test);
    const auto found = map.find(std::string_view(c.name));
    EXPECT_EQ(found == map.end() ? std::nullopt : std::optional(found->second), c.address);
  }
}

// Tells two degrees of damage apart: text of the wrong shape loses the whole map, while a string
// that is no valid number loses only its own entry.
TEST(NativeMaps, BrokenSourcesGiveAnEmptyMapAndBrokenValuesAreLeftOut) {
  test::TempTree logs;
  log::init_log(logs.root());
  const auto build = [](std::string_view text) {
    return jit::build_native_map({HostId::Bully, std::nullopt, 0},
                                 [&](std::string_view) { return std::optional<std::string_view>(text); });
  };
  EXPECT_TRUE(build("{\"Wait\": ").empty());
  EXPECT_TRUE(build("[\"Wait\"]").empty());
  // One value that is not a string is enough to drop the sound entry beside it as well.
  EXPECT_TRUE(build(R"({"Wait": "5BFBD0", "GetTimer": 5})").empty());
  // "100000000" has nine hexadecimal digits and is 2 to the power of 32, one more than 32 bits can
  // hold.
  const jit::NativeMap partial = build(R"({"Wait": "5BFBD0", "Bad": "5BFBZ0", "Big": "100000000", "Empty": ""})");
  EXPECT_EQ(partial, (jit::NativeMap{{"Wait", 0x5BFBD0}}));
  // the shipped sources are well-formed
  for (const jit::NativeMapFacts& facts :
       {jit::NativeMapFacts{HostId::Bully, std::nullopt, 0}, jit::NativeMapFacts{HostId::GtaIv, jit::ExecutableVersion{1, 2, 0, 43}, 0},
        jit::NativeMapFacts{HostId::GtaIv, jit::ExecutableVersion{1, 2, 0, 59}, 0}})
    (void)jit::build_native_map(facts);
  // Closed before reading, so that the file has all its lines.
  log::close_log_for_tests();

  std::vector<std::string> lines;
  std::ifstream in(logs.root() / "kivo_vesk.log");
  // Cuts the same nine characters as logged does; substr would throw on a shorter line.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(9));
  // Three failed maps and three bad values make six. The shipped sources were loaded into the same
  // log and their maps thrown away, so this count is also what checks them: an error from one
  // would add a line. It is an ASSERT because the lines are then indexed.
  ASSERT_EQ(lines.size(), 6u) << fmt::format("{}", fmt::join(lines, "\n"));
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(lines[i].starts_with("[ERROR] Failed to deserialize native map: ")) << lines[i];
  EXPECT_EQ(lines[3], "[ERROR] Bad: invalid hexadecimal digit in \"5BFBZ0\"");
  EXPECT_EQ(lines[4], "[ERROR] Big: number too large for 32 bits");
  EXPECT_EQ(lines[5], "[ERROR] Empty: cannot parse a number from an empty text");
}

}  // namespace
}  // namespace kivo::runtime::js
