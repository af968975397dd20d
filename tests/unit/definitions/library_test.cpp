/*
 * Checks how definition documents in JSON become a Library, and how libraries are loaded, merged
 * and indexed. Most tests build a small document, send its text through parse_library and look at
 * the decoded command, class or metadata. They separate two kinds of bad input: a broken required
 * field fails the whole parse, while a broken optional field falls back to its default. Later
 * tests write files to a temporary tree, load a host library with an optional shared one behind
 * it, and build the map from names to commands. The last test repeats the load, the merge and the
 * map on real files and is skipped when there are none.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "test_support.h"

namespace kivo::definitions {
namespace {

using test::document;
using test::json;

// An object with just a name is the smallest command or parameter that parses, so tests add only
// the fields they are about.
json named(std::string_view name) { return {{"name", name}}; }

// The document goes through its text form, so the parser under test reads real JSON text and not
// the tree built here.
std::expected<Library, std::string> parse(const json& doc) { return parse_library(doc.dump()); }

// The one command of a document holding only `command`.
Command decode(const json& command) {
  // A parse failure is recorded by the expectation and then answered with a default Command, so
  // the caller's own checks go on instead of reading a library that does not exist. The streamed
  // error() is evaluated only when the expectation fails, which matters because error() may not be
  // called on a result that holds a value.
  const auto library = parse(document(json::array({command})));
  EXPECT_TRUE(library.has_value()) << library.error();
  if (!library) return {};
  return library->extensions.at(0).commands.at(0);
}

// ---- failing documents ---------------------------------------------------------------------

struct FailCase {
  // Label printed with a failing case, since the change itself is a function and cannot be shown.
  const char* what;
  std::function<void(json&)> change;  // applied to a valid document with one command and class
};

// Each case breaks one thing in a valid document and expects the whole parse to fail. The id cases
// belong here although id may be absent: an id given as text must be a well-formed hexadecimal
// number of at most 16 bits, so "10000" (0x10000) is already too large.
TEST(ParseLibrary, FailsOnAMissingOrMistypedRequiredField) {
  // The explicit json& return type is needed. With a deduced type the lambda would return a copy,
  // the edits would be lost and each case would parse an unchanged, valid document.
  const auto command = [](json& doc) -> json& { return doc["extensions"][0]["commands"][0]; };
  const FailCase cases[] = {
      {"meta missing", [](json& d) { d.erase("meta"); }},
      {"meta null", [](json& d) { d["meta"] = nullptr; }},
      {"last_update missing", [](json& d) { d["meta"].erase("last_update"); }},
      {"last_update negative", [](json& d) { d["meta"]["last_update"] = -1; }},
      {"last_update fractional", [](json& d) { d["meta"]["last_update"] = 1.5; }},
      {"last_update text", [](json& d) { d["meta"]["last_update"] = "1"; }},
      {"url missing", [](json& d) { d["meta"].erase("url"); }},
      {"version a number", [](json& d) { d["meta"]["version"] = 1; }},
      {"extensions missing", [](json& d) { d.erase("extensions"); }},
      {"extensions an object", [](json& d) { d["extensions"] = json::object(); }},
      {"extension not an object", [](json& d) { d["extensions"][0] = "default"; }},
      {"extension name missing", [](json& d) { d["extensions"][0].erase("name"); }},
      {"commands missing", [](json& d) { d["extensions"][0].erase("commands"); }},
      {"command not an object", [&](json& d) { command(d) = 1; }},
      {"command name missing", [&](json& d) { command(d).erase("name"); }},
      {"command name null", [&](json& d) { command(d)["name"] = nullptr; }},
      {"input param name missing", [&](json& d) { command(d)["input"] = {{{"type", "int"}}}; }},
      {"output param not an object", [&](json& d) { command(d)["output"] = {"x"}; }},
      {"class name missing", [](json& d) { d["classes"][0].erase("name"); }},
      {"class constructable missing", [](json& d) { d["classes"][0].erase("constructable"); }},
      {"class constructable text", [](json& d) { d["classes"][0]["constructable"] = "true"; }},
      {"id empty", [&](json& d) { command(d)["id"] = ""; }},
      {"id sign alone", [&](json& d) { command(d)["id"] = "+"; }},
      {"id wrong digit", [&](json& d) { command(d)["id"] = "g1"; }},
      {"id above 16 bits", [&](json& d) { command(d)["id"] = "10000"; }},
      {"id negative", [&](json& d) { command(d)["id"] = "-1"; }},
      {"id with prefix", [&](json& d) { command(d)["id"] = "0x1"; }},
      {"id with space", [&](json& d) { command(d)["id"] = " 1"; }},
  };
  const json valid =
      document(json::array({named("WAIT")}), "1.0",
               json::array({{{"name", "Car"}, {"constructable", true}}}));
  // If the starting document did not parse, each case below would fail for that reason and prove
  // nothing about its own change.
  ASSERT_TRUE(parse(valid).has_value());
  for (const auto& c : cases) {
    // A fresh copy per case keeps one change from leaking into the next.
    json doc = valid;
    c.change(doc);
    const auto library = parse(doc);
    EXPECT_FALSE(library.has_value()) << c.what;
    if (!library) {
      EXPECT_FALSE(library.error().empty()) << c.what;
    }
  }
}

TEST(ParseLibrary, FailsOnTextThatIsNotADocument) {
  // The texts fail at different depths: "" and "{" are not complete JSON, "[]" and "null" are JSON
  // but not objects, and the last is an object whose meta has the wrong type.
  for (const char* text : {"", "[]", "{", "null", "{\"meta\": 1}"})
    EXPECT_FALSE(parse_library(text).has_value()) << text;
}

TEST(ParseLibrary, ErrorNamesWhereTheDocumentIsWrong) {
  const json bad_param = {{"type", "int"}};
  // The broken parameter is the second input of the second command, so with indexes from zero the
  // error must point at commands[1].input[1]. Using index 1 in both places would expose a path
  // that reported only the first element.
  const json b = {{"name", "B"}, {"input", {named("x"), bad_param}}};
  json doc = document(json::array({named("A"), b}));
  const auto library = parse(doc);
  ASSERT_FALSE(library.has_value());
  EXPECT_THAT(library.error(), testing::HasSubstr("extensions[0].commands[1].input[1]"));
  EXPECT_THAT(library.error(), testing::HasSubstr("\"name\""));
}

// ---- commands --------------------------------------------------------------------------------

TEST(ParseLibrary, ReadsOpcodes) {
  // Ids are hexadecimal text in either case, with an optional plus sign. The limit is on the value
  // and not on the number of digits: "000000010" has nine digits and still gives 0x10. An id that
  // is not text, such as 26 or true, counts as no id, whereas malformed text fails the parse.
  const std::pair<json, std::optional<std::uint16_t>> cases[] = {
      {"+1A", 0x1A}, {"ffff", 0xFFFF}, {"FFFF", 0xFFFF}, {"0", 0}, {"0001", 1},
      {"000000010", 0x10}, {nullptr, std::nullopt}, {26, std::nullopt}, {true, std::nullopt},
  };
  for (const auto& [id, expected] : cases) {
    json command = named("C");
    command["id"] = id;
    EXPECT_EQ(decode(command).id, expected) << id.dump();
  }
  EXPECT_EQ(decode(named("C")).id, std::nullopt);
}

TEST(ParseLibrary, OptionalCommandFieldsTakeTheirDefaultsWhenAbsentOrMistyped) {
  const json absent = named("C");
  // Each optional field here has a type the parser does not accept, down to a versions list with
  // one number among its texts. None of this may fail the parse. The name stays valid because it
  // is required.
  const json mistyped = {{"name", "C"},        {"num_params", "3"},  {"short_desc", 5},
                         {"class", 1},         {"member", false},    {"attrs", "all"},
                         {"input", "x"},       {"output", {{"a", 1}}}, {"platforms", "pc"},
                         {"versions", {"1.0", 1}}};
  // A null value is a third situation: the key is there, yet the field must behave as if it were
  // absent.
  const json nulls = {{"name", "C"},        {"num_params", nullptr}, {"short_desc", nullptr},
                      {"class", nullptr},   {"attrs", nullptr},      {"input", nullptr},
                      {"platforms", nullptr}};
  // The three sources share one set of expectations, so absent, mistyped and null cannot drift
  // apart. The dumped source in the messages tells which one failed.
  for (const json& source : {absent, mistyped, nulls}) {
    const Command command = decode(source);
    EXPECT_EQ(command.num_params, 0) << source.dump();
    EXPECT_EQ(command.short_desc, "") << source.dump();
    EXPECT_EQ(command.class_name, std::nullopt) << source.dump();
    EXPECT_EQ(command.member, std::nullopt) << source.dump();
    EXPECT_FALSE(command.attrs.is_branch || command.attrs.is_static) << source.dump();
    EXPECT_TRUE(command.input.empty() && command.output.empty()) << source.dump();
    EXPECT_TRUE(command.platforms.empty() && command.versions.empty()) << source.dump();
  }
}

TEST(ParseLibrary, ReadsEveryCommandField) {
  // The two inputs differ in what they carry: "a" has a type and "b" only a name. The operator key
  // is set as well but has no expectation of its own below.
  const Command command = decode({{"id", "0A8E"},
                                  {"name", "INT_ADD"},
                                  {"num_params", 3},
                                  {"short_desc", "Adds"},
                                  {"class", "Object"},
                                  {"member", "Add"},
                                  {"operator", "+"},
                                  {"input", {{{"name", "a"}, {"type", "int"}}, named("b")}},
                                  {"output", {{{"name", "r"}, {"source", "var_any"}}}}});
  EXPECT_EQ(command.id, 0x0A8E);
  EXPECT_EQ(command.name, "INT_ADD");
  EXPECT_EQ(command.num_params, 3);
  EXPECT_EQ(command.short_desc, "Adds");
  EXPECT_EQ(command.class_name, "Object");  // the class name of a command stays as written
  EXPECT_EQ(command.member, "Add");
  ASSERT_EQ(command.input.size(), 2u);
  EXPECT_EQ(command.input[0].name, "a");
  EXPECT_EQ(command.input[1].name, "b");
  ASSERT_EQ(command.output.size(), 1u);
  EXPECT_EQ(command.output[0].source, ParamSource::VarAny);

  // A negative count is kept as it is, so code that uses num_params cannot assume it is at least
  // zero. The value 2.0 is a floating-point number in JSON, even though it is whole, and takes the
  // default 0.
  EXPECT_EQ(decode({{"name", "C"}, {"num_params", -2}}).num_params, -2);
  EXPECT_EQ(decode({{"name", "C"}, {"num_params", 2.0}}).num_params, 0);
}

TEST(ParseLibrary, ReadsEachAttributeOnItsOwn) {
  // Pairs each JSON key with a pointer to the member it must set, so one loop can read any flag by
  // name. A new attribute needs a row here to be covered.
  const std::pair<const char*, bool Attr::*> attrs[] = {
      {"is_branch", &Attr::is_branch},         {"is_condition", &Attr::is_condition},
      {"is_constructor", &Attr::is_constructor}, {"is_destructor", &Attr::is_destructor},
      {"is_keyword", &Attr::is_keyword},       {"is_nop", &Attr::is_nop},
      {"is_overload", &Attr::is_overload},     {"is_segment", &Attr::is_segment},
      {"is_static", &Attr::is_static},         {"is_unsupported", &Attr::is_unsupported},
      {"is_positional", &Attr::is_positional},
  };
  for (const auto& [key, set] : attrs) {
    // Sets one flag at a time and adds a key the parser does not know, which must change nothing.
    const Attr read = decode({{"name", "C"}, {"attrs", {{key, true}, {"unused", true}}}}).attrs;
    // Reads all eleven flags back, so a key wired to the wrong member fails twice: once for the
    // flag that stayed false and once for the one that became true. The comparison other == key
    // compares pointers, which works because both come from the same table.
    for (const auto& [other, member] : attrs)
      EXPECT_EQ(read.*member, other == key) << key << " set, " << other << " read";
  }
  // Only a JSON true sets a flag. Text, the number 1 and null leave it false, without failing the
  // parse.
  const json attrs_mistyped = {{"is_branch", "yes"}, {"is_nop", 1}, {"is_static", nullptr}};
  const Attr mistyped = decode({{"name", "C"}, {"attrs", attrs_mistyped}}).attrs;
  EXPECT_FALSE(mistyped.is_branch || mistyped.is_nop || mistyped.is_static);
}

TEST(ParseLibrary, ReadsParamTypes) {
  using Kind = ParamType::Kind;
  // The expected value holds the kind, a size that is 3 for Vector3 and 0 otherwise, and a class
  // name used by Custom alone. Several names share one kind, and text that matches no built-in
  // name becomes Custom with that text as its name, even when it is empty. "Object" turns into
  // "ScriptObject", the same renaming that classes get, so that parameter types and class names
  // still match. A type that is not text falls back to Int.
  const std::pair<json, ParamType> cases[] = {
      {"int", {Kind::Int, 0, ""}},
      {"label", {Kind::Int, 0, ""}},
      {"model_any", {Kind::Int, 0, ""}},
      {"model_char", {Kind::Int, 0, ""}},
      {"model_object", {Kind::Int, 0, ""}},
      {"model_vehicle", {Kind::Int, 0, ""}},
      {"float", {Kind::Float, 0, ""}},
      {"string", {Kind::String, 0, ""}},
      {"gxt_key", {Kind::String, 0, ""}},
      {"zone_key", {Kind::String, 0, ""}},
      {"bool", {Kind::Bool, 0, ""}},
      {"boolean", {Kind::Bool, 0, ""}},
      {"arguments", {Kind::Arguments, 0, ""}},
      {"Vector3", {Kind::Vector, 3, ""}},
      {"Object", {Kind::Custom, 0, "ScriptObject"}},
      {"Car", {Kind::Custom, 0, "Car"}},
      {"Int", {Kind::Custom, 0, "Int"}},  // names are case-sensitive
      {"", {Kind::Custom, 0, ""}},
      {nullptr, {Kind::Int, 0, ""}},
      {3, {Kind::Int, 0, ""}},
  };
  for (const auto& [type, expected] : cases) {
    const Command command = decode({{"name", "C"}, {"input", {{{"name", "p"}, {"type", type}}}}});
    ASSERT_EQ(command.input.size(), 1u);
    EXPECT_EQ(command.input[0].type, expected) << type.dump();
  }
  // A parameter without a type must equal a default ParamType, the same result as for a null type.
  EXPECT_EQ(decode({{"name", "C"}, {"input", {named("p")}}}).input.at(0).type, ParamType{});
}

TEST(ParseLibrary, ReadsParamSources) {
  // Source names are matched exactly, so "Literal" with a capital letter is not Literal. Unknown
  // text, a number and null all end up as Any.
  const std::pair<json, ParamSource> cases[] = {
      {"any", ParamSource::Any},         {"var_any", ParamSource::VarAny},
      {"var_global", ParamSource::VarGlobal}, {"var_local", ParamSource::VarLocal},
      {"literal", ParamSource::Literal}, {"pointer", ParamSource::Pointer},
      {"Literal", ParamSource::Any},     {"", ParamSource::Any},
      {4, ParamSource::Any},             {nullptr, ParamSource::Any},
  };
  for (const auto& [source, expected] : cases) {
    const Command command =
        decode({{"name", "C"}, {"output", {{{"name", "p"}, {"source", source}}}}});
    EXPECT_EQ(command.output.at(0).source, expected) << source.dump();
  }
}

TEST(ParseLibrary, UnknownPlatformOrVersionEmptiesThatListOnlyAndIsLogged) {
  // Created before the parse, because the messages that the parse logs are read back through it at
  // the end.
  test::ConfigTree tree;
  const auto library = parse(document(json::array({
      {{"name", "A"},
       {"platforms", {"any", "pc", "console", "mobile"}},
       {"versions", {"1.0 [DE]", "1.0", "any"}}},
      {{"name", "B"}, {"platforms", {"pc", "PC"}}, {"versions", {"1.0"}}},
      {{"name", "C"}, {"platforms", {"mobile"}}, {"versions", {"1.0", "1.1"}}},
      {{"name", "D"}, {"platforms", {"pc", 1}}, {"versions", {{"1.0"}}}},
  })));
  // An unknown name must not fail the document, only empty the list it stands in.
  ASSERT_TRUE(library.has_value()) << library.error();
  const auto& commands = library->extensions[0].commands;
  EXPECT_EQ(commands[0].platforms,
            (std::vector{Platform::Any, Platform::Pc, Platform::Console, Platform::Mobile}));
  EXPECT_EQ(commands[0].versions,
            (std::vector{GameVersion::V1_0_DE, GameVersion::V1_0, GameVersion::Any}));
  // One unknown name costs the whole list: "pc" was valid but is dropped together with "PC". The
  // versions of the same command are a separate list and survive.
  EXPECT_TRUE(commands[1].platforms.empty());
  EXPECT_EQ(commands[1].versions, std::vector{GameVersion::V1_0});
  EXPECT_EQ(commands[2].platforms, std::vector{Platform::Mobile});
  // The reverse of the command before it: "1.1" empties the versions, while the platforms stay.
  EXPECT_TRUE(commands[2].versions.empty());
  EXPECT_TRUE(commands[3].platforms.empty() && commands[3].versions.empty());

  // Two lines are expected in all, one for "PC" in command B and one for "1.1" in command C.
  const std::string logged = tree.logged();
  EXPECT_THAT(logged, testing::HasSubstr("[ERROR] Unknown platform name PC\n"));
  EXPECT_THAT(logged, testing::HasSubstr("[ERROR] Unknown version 1.1\n"));
  EXPECT_EQ(std::ranges::count(logged, '\n'), 2) << logged;  // a mistyped list is not logged
}

// ---- classes -------------------------------------------------------------------------------

TEST(ParseLibrary, ReadsClassesWithObjectAsScriptObject) {
  // "Object" is renamed both as a class name and as a base, because a derived class would
  // otherwise point at a base that no longer exists under that name. The match is on the whole
  // name, so "CutsceneObject" stays. A desc that is a number counts as absent.
  const auto library = parse(document(json::array(), "1.0", json::array({
      {{"name", "Object"}, {"constructable", true}, {"desc", "Script Objects"}},
      {{"name", "CutsceneObject"}, {"constructable", false}, {"extends", "Object"}, {"desc", 7}},
      {{"name", "Car"}, {"constructable", true}, {"extends", "Vehicle"}, {"desc", nullptr}},
  })));
  ASSERT_TRUE(library.has_value()) << library.error();
  ASSERT_EQ(library->classes.size(), 3u);
  const auto& c = library->classes;
  EXPECT_EQ(c[0].name, "ScriptObject");
  EXPECT_EQ(c[0].desc, "Script Objects");
  EXPECT_EQ(c[0].extends, std::nullopt);
  EXPECT_TRUE(c[0].constructable);
  EXPECT_EQ(c[1].name, "CutsceneObject");
  EXPECT_EQ(c[1].extends, "ScriptObject");
  EXPECT_EQ(c[1].desc, std::nullopt);
  EXPECT_FALSE(c[1].constructable);
  EXPECT_EQ(c[2].extends, "Vehicle");

  // The class list is optional as a whole: null, text or an object in its place gives no classes.
  // This differs from extensions, where an object fails the parse, and from an entry inside a
  // proper class list, where a missing name fails it.
  for (const json& classes : {json(nullptr), json("Car"), json::object()}) {
    json doc = document(json::array());
    doc["classes"] = classes;
    const auto read = parse(doc);
    ASSERT_TRUE(read.has_value()) << classes.dump();
    EXPECT_TRUE(read->classes.empty()) << classes.dump();
  }
}

TEST(ParseLibrary, ReadsMeta) {
  json doc = document(json::array());
  // The number is the largest unsigned 64-bit value. It must come back exactly, which would not
  // work if it passed through a double, since that would round it to 2 to the power of 64. The
  // extra key "x" must be ignored.
  doc["meta"] = {
      {"last_update", 18446744073709551615u}, {"url", "u"}, {"version", "0.393"}, {"x", 1}};
  const auto library = parse(doc);
  ASSERT_TRUE(library.has_value()) << library.error();
  EXPECT_EQ(library->meta.last_update, 18446744073709551615u);
  EXPECT_EQ(library->meta.url, "u");
  EXPECT_EQ(library->meta.version, "0.393");
}

// ---- loading, merging, the command map -----------------------------------------------------

std::vector<std::string> extension_names(const Library& library) {
  std::vector<std::string> names;
  for (const auto& extension : library.extensions) names.push_back(extension.name);
  return names;
}

TEST(LoadLibrary, AppendsTheSharedLibraryWhenItLoads) {
  test::ConfigTree tree;
  // Host and shared library differ in version, extension name and class, so each part of the
  // merged result shows which file it came from.
  json host = document(json::array({named("A")}), "0.5",
                       json::array({{{"name", "Car"}, {"constructable", true}}}));
  host["extensions"][0]["name"] = "host";
  json shared = document(json::array({named("B")}), "9.9",
                         json::array({{{"name", "File"}, {"constructable", true}}}));
  shared["extensions"][0]["name"] = "shared";
  const fs::path host_path = tree.file("gta3.json", host.dump());
  const fs::path shared_path = tree.file("unknown_x86.json", shared.dump());

  const auto merged = internal::load_library(host_path, shared_path);
  ASSERT_TRUE(merged.has_value()) << merged.error().message;
  // The metadata comes from the host alone. The shared file's "9.9" must not replace "0.5", or
  // version checks would look at the wrong library.
  EXPECT_EQ(merged->meta.version, "0.5");
  EXPECT_EQ(extension_names(*merged), (std::vector<std::string>{"host", "shared"}));
  ASSERT_EQ(merged->classes.size(), 2u);
  EXPECT_EQ(merged->classes[1].name, "File");

  // without, missing or broken: the host's library alone
  const std::optional<fs::path> without_shared[] = {
      std::nullopt, tree.config_dir() / "missing.json", tree.file("broken.json", "{")};
  // The shared library is optional at each step, so no path, a path without a file and a file that
  // does not parse all leave one extension and one class.
  for (const auto& other : without_shared) {
    const auto alone = internal::load_library(host_path, other);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(extension_names(*alone), std::vector<std::string>{"host"});
    EXPECT_EQ(alone->classes.size(), 1u);
  }
  // The host library is not optional: if it is missing or does not parse, the load fails even
  // though the shared file is fine.
  EXPECT_FALSE(internal::load_library(tree.config_dir() / "missing.json", shared_path).has_value());
  EXPECT_FALSE(internal::load_library(tree.file("bad.json", "[]"), shared_path).has_value());
  // The log is read after all the loads above, so neither an unusable shared file nor a failed
  // host load may have written an error line. Both are left to the caller to report or ignore.
  EXPECT_THAT(tree.logged(), testing::Not(testing::HasSubstr("[ERROR]")));
}

// Builds a command directly, so the map test does not depend on the parser.
Command command_of(std::string name, std::uint16_t id) {
  Command command;
  command.name = std::move(name);
  command.id = id;
  return command;
}

// A later extension overrides an earlier one. Since loading puts the shared library after the
// host's, this order is what lets a shared command replace a host command of the same name. Here
// "A" starts with id 1 and ends with id 3.
TEST(CommandMap, HoldsEveryNameWithTheLastCommandOfThatName) {
  Library library;
  library.extensions = {
      {"first", {command_of("A", 1), command_of("B", 2)}},
      {"second", {command_of("A", 3), command_of("C", 4)}},
  };
  const CommandMap map = internal::build_command_map(library);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at("A").id, 3);
  EXPECT_EQ(map.at("B").id, 2);
  // Looking up with a string_view also checks that the map accepts one as a key, so callers need
  // not build a string for each search.
  EXPECT_EQ(map.find(std::string_view("C"))->second.id, 4);
}

// ---- the real files ------------------------------------------------------------------------

struct Counts {
  std::size_t extensions, commands, classes;
};
Counts counts_of(const Library& library) {
  // Counts commands per extension without removing repeated names, so the total can be larger than
  // the size of a command map.
  Counts counts{library.extensions.size(), 0, library.classes.size()};
  for (const auto& extension : library.extensions) counts.commands += extension.commands.size();
  return counts;
}

TEST(RealDefinitions, LoadAndMerge) {
  const auto fixtures = test::fixtures_dir();
  // The real files may be absent, and then the test is reported as skipped, not as failed.
  if (!fixtures) GTEST_SKIP() << "no fixtures folder";
  kivo::test::TempTree tree;
  const fs::path host_path = tree.root() / "gta3.json";
  const fs::path shared_path = tree.root() / "unknown_x86.json";
  fs::copy_file(*fixtures / "gta3.json", host_path);
  fs::copy_file(*fixtures / "unknown_x86.json", shared_path);

  const auto host = internal::load_library(host_path, std::nullopt);
  ASSERT_TRUE(host.has_value()) << host.error().message;
  EXPECT_EQ(host->meta.version, "0.393");
  // The counts describe these particular fixture files, so replacing a fixture means updating the
  // numbers here and the offsets used for the merged library below.
  const Counts host_counts = counts_of(*host);
  EXPECT_EQ(host_counts.extensions, 9u);
  EXPECT_EQ(host_counts.commands, 1417u);
  EXPECT_EQ(host_counts.classes, 57u);
  // read_version takes only the path, and must agree with the version that the full parse found.
  EXPECT_EQ(read_version(host_path), "0.393");

  const auto shared = internal::load_library(shared_path, std::nullopt);
  ASSERT_TRUE(shared.has_value()) << shared.error().message;
  EXPECT_EQ(shared->meta.version, "0.236");
  const Counts shared_counts = counts_of(*shared);
  EXPECT_EQ(shared_counts.extensions, 6u);
  EXPECT_EQ(shared_counts.commands, 113u);
  EXPECT_EQ(shared_counts.classes, 8u);

  const auto merged = internal::load_library(host_path, shared_path);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->meta.version, "0.393");
  // Nothing is merged away at this level: 9 and 6 extensions give 15, and 57 and 8 classes give
  // 65.
  ASSERT_EQ(merged->extensions.size(), 15u);
  ASSERT_EQ(merged->classes.size(), 65u);
  // The host's nine extensions take indexes 0 to 8, so shared extension i must be at 9 + i. The
  // classes follow the same rule from index 57.
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ(merged->extensions[9 + i].name, shared->extensions[i].name);
  for (std::size_t i = 0; i < 8; ++i)
    EXPECT_EQ(merged->classes[57 + i].name, shared->classes[i].name);

  // Collects the distinct names independently of the map, so the expected size does not come from
  // the code being tested. A name that occurs twice counts once in both.
  std::set<std::string> names;
  for (const auto& extension : merged->extensions)
    for (const auto& command : extension.commands) names.insert(command.name);
  EXPECT_EQ(internal::build_command_map(*merged).size(), names.size());
  EXPECT_LT(names.size(), 1417u + 113u);  // the shared commands do replace some
}

}  // namespace
}  // namespace kivo::definitions
