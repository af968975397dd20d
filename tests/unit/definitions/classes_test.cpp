/*
 * Checks how a parsed definitions library becomes a map of classes and members fit for generating
 * code, and the order in which classes and members are then listed. Small JSON documents are built
 * from helper functions, parsed by the real parser and passed to build_class_map, which converts
 * names and drops commands by platform, version, extension or invalid name. The ordering and
 * description functions are tested on top of that map or on hand-built structures. Tests that look
 * at log output create a ConfigTree first and read the messages back through it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace kivo::definitions {
namespace {

using test::document;
using test::json;
using utils::HostId;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A command with a class and member; `extra` fields are merged in.
json command(std::string_view name, std::string_view class_name, std::string_view member,
             json extra = json::object()) {
  json value = {{"name", name}, {"class", class_name}, {"member", member}};
  // update overwrites equal keys, so `extra` can replace the name, class or member as well as add
  // fields.
  value.update(extra);
  return value;
}

json inputs(std::initializer_list<std::string_view> names) {
  json list = json::array();
  for (const auto name : names) list.push_back({{"name", name}});
  return list;
}

// Parses through the serialized text, so the tests cover the same route as a file's contents. A
// parse failure is recorded and an empty Library returned, which lets the test go on to report its
// other checks. The message after the check is evaluated only on failure, so error() is not read
// from a successful result.
Library parse(const json& doc) {
  auto library = parse_library(doc.dump());
  EXPECT_TRUE(library.has_value()) << library.error();
  return library ? *std::move(library) : Library{};
}

// "Class.Member" of every entry, in map order.
std::vector<std::string> entries(const ClassMap& classes) {
  std::vector<std::string> out;
  for (const auto& [name, members] : classes)
    for (const auto& [member, command] : members) out.push_back(name + "." + member);
  return out;
}

// A run of capitals counts as one word, except that its last capital starts the next word when a
// lower-case letter follows: XYZValue splits into XYZ and Value, giving XyzValue. Digits form a
// word of their own, so car2go becomes car, 2, go and then Car2Go. Camel case differs only in the
// first word. Characters that are neither separators nor letters pass through, as the brackets in
// Foo() show, so the result is not necessarily a valid identifier.
TEST(WordCase, SplitsAtSeparatorsCaseChangesAndDigits) {
  struct Case {
    std::string_view text, pascal, camel;
  };
  const Case cases[] = {
      {"GET_CAR", "GetCar", "getCar"},
      {"GetCar", "GetCar", "getCar"},
      {"GetXYZ", "GetXyz", "getXyz"},
      {"XYZValue", "XyzValue", "xyzValue"},
      {"car2go", "Car2Go", "car2Go"},
      {"IS_CHAR_IN_AREA_3D", "IsCharInArea3D", "isCharInArea3D"},
      {"a-b c", "ABC", "aBC"},
      {"__x__", "X", "x"},
      {"Foo()", "Foo()", "foo()"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pascal_case(c.text), c.pascal) << c.text;
    EXPECT_EQ(camel_case(c.text), c.camel) << c.text;
  }
}

TEST(BuildClassMap, ConvertsNamesAndKeepsOnlyCommandsThatRunOnThePc) {
  // FIRST and SECOND spell class and member differently, but both convert to Car.SetSpeed and so
  // compete for one entry. The class Object comes out as ScriptObject. Both Abs commands are
  // absent from the result while RandomFloatInRange of the same class stays. A command without a
  // platforms field is kept, and a list containing "any" is enough even when it also names another
  // platform.
  const Library library = parse(document(json::array({
      command("CREATE_OBJECT", "Object", "create"),
      command("ABS_INT", "Math", "Abs"),
      command("ABS_FLOAT", "Math", "ABS"),
      command("RANDOM_FLOAT_IN_RANGE", "Math", "RandomFloatInRange"),
      command("OLD", "Car", "Gone", {{"attrs", {{"is_unsupported", true}}}}),
      command("NOTHING", "Car", "Nop", {{"attrs", {{"is_nop", true}}}}),
      command("CONSOLE", "Car", "Console", {{"platforms", {"console"}}}),
      command("ANY_PLATFORM", "Car", "Anywhere", {{"platforms", {"console", "any"}}}),
      command("PC", "Car", "Pc", {{"platforms", {"pc"}}}),
      {{"name", "NO_MEMBER"}, {"class", "Car"}},
      {{"name", "NO_CLASS"}, {"member", "Free"}},
      command("FIRST", "car", "set_speed"),
      command("SECOND", "CAR", "SetSpeed"),
  })));
  const ClassMap classes = build_class_map(library, HostId::Gta3, nullptr);
  EXPECT_THAT(entries(classes), ElementsAre("Car.Anywhere", "Car.Pc", "Car.SetSpeed",
                                            "Math.RandomFloatInRange", "ScriptObject.Create"));
  EXPECT_EQ(classes.at("Car").at("SetSpeed")->name, "SECOND");  // the later one replaces
}

TEST(BuildClassMap, RequiresTheVersionOfTheHost) {
  const Library library = parse(document(json::array({
      command("DE_ONLY", "Car", "De", {{"versions", {"1.0 [DE]"}}}),
      command("CLASSIC_ONLY", "Car", "Classic", {{"versions", {"1.0"}}}),
      command("EVERY", "Car", "Every", {{"versions", {"any"}}}),
  })));
  // The Unreal hosts match only the version marked [DE] and the others, Unknown included, only the
  // plain one; "any" matches both groups.
  const std::pair<HostId, std::vector<std::string>> cases[] = {
      {HostId::Vc, {"Car.Classic", "Car.Every"}},
      {HostId::VcUnreal, {"Car.De", "Car.Every"}},
      {HostId::Gta3Unreal, {"Car.De", "Car.Every"}},
      {HostId::SaUnreal, {"Car.De", "Car.Every"}},
      {HostId::Unknown, {"Car.Classic", "Car.Every"}},
  };
  for (const auto& [host, expected] : cases)
    EXPECT_EQ(entries(build_class_map(library, host, nullptr)), expected) << static_cast<int>(host);
}

TEST(BuildClassMap, TakesOtherExtensionsOnlyThroughThePredicate) {
  json doc = document(json::array({command("DEFAULT_ONE", "Car", "Shared")}));
  doc["extensions"].push_back(
      {{"name", "extra"},
       {"commands", json::array({command("EXTRA_ONE", "Car", "Shared"), command("EXTRA_TWO", "Car", "Other")})}});
  // a "default" extension after the others still comes first
  doc["extensions"].push_back({{"name", "default"}, {"commands", json::array({command("LATE", "Car", "Late")})}});
  const Library library = parse(doc);

  // With a null predicate, commands outside the default extension are left out.
  EXPECT_THAT(entries(build_class_map(library, HostId::Gta3, nullptr)), ElementsAre("Car.Late", "Car.Shared"));

  // The predicate accepts EXTRA_ONE and refuses EXTRA_TWO, so Car.Other never appears. Default
  // commands are placed first, which means the accepted EXTRA_ONE overwrites DEFAULT_ONE under
  // Car.Shared.
  const ExtensionPredicate only_shared = [](const Command& c) { return c.name == "EXTRA_ONE"; };
  const ClassMap classes = build_class_map(library, HostId::Gta3, only_shared);
  EXPECT_THAT(entries(classes), ElementsAre("Car.Late", "Car.Shared"));
  EXPECT_EQ(classes.at("Car").at("Shared")->name, "EXTRA_ONE");
}

TEST(BuildClassMap, LeavesOutCommandsWhoseNamesCannotBeCodeAndReportsEachNameOnce) {
  test::ConfigTree tree;
  // Names are checked after conversion, so the log shows 3D for the member 3d and Promise for the
  // class promise. The two Foo() commands share a bad member and the two A;b commands a bad class,
  // which lets the test prove that a repeated name is reported once. Two commands want the member
  // Constructor: the one that is not static is refused and the static one is kept.
  const Library library = parse(document(json::array({
      command("GOOD", "Car", "Go", {{"input", inputs({"self", "$speed_2"})}}),
      command("BAD_MEMBER", "Car", "Foo()"),
      command("BAD_MEMBER_AGAIN", "Car", "Foo()"),
      command("BAD_CLASS", "A;b", "Get"),
      command("BAD_CLASS_AGAIN", "A;b", "Set"),
      command("BAD_PARAM", "Car", "Param", {{"input", inputs({"x=1"})}}),
      command("REPEATED_PARAM", "Car", "Twice", {{"input", inputs({"x", "x"})}}),
      command("DIGIT_MEMBER", "Car", "3d"),
      command("HIDES_GLOBAL", "promise", "Get"),
      command("NEW_LINE", "Car", "A\nB"),
      command("CONSTRUCTOR", "Car", "constructor", {{"input", inputs({"self"})}}),
      command("STATIC_CONSTRUCTOR", "Car", "constructor", {{"attrs", {{"is_static", true}}}}),
  })));
  const ClassMap classes = build_class_map(library, HostId::Gta3, nullptr);
  EXPECT_THAT(entries(classes), ElementsAre("Car.Constructor", "Car.Go"));
  EXPECT_EQ(classes.at("Car").at("Constructor")->name, "STATIC_CONSTRUCTOR");

  const std::string log = tree.logged();
  // Each pair is a piece of log text and how often it must occur; zero proves that a second
  // command with the same bad name stays silent. In the NEW_LINE entry the raw string holds a
  // backslash and the letter n, so the name has to be escaped in the log instead of breaking the
  // line.
  const std::pair<std::string_view, int> lines[] = {
      {R"~([ERROR] Left out command "BAD_MEMBER": its member "Foo()" is not a valid name)~", 1},
      {R"(Left out command "BAD_MEMBER_AGAIN")", 0},
      {R"([ERROR] Left out command "BAD_CLASS": its class "A;b" is not a valid name)", 1},
      {R"(Left out command "BAD_CLASS_AGAIN")", 0},
      {R"([ERROR] Left out command "BAD_PARAM": its parameter "x=1" is not a valid name)", 1},
      {R"([ERROR] Left out command "REPEATED_PARAM": its parameter "x" is repeated)", 1},
      {R"([ERROR] Left out command "DIGIT_MEMBER": its member "3D" is not a valid name)", 1},
      {R"([ERROR] Left out command "HIDES_GLOBAL": its class "Promise" would hide a standard global)", 1},
      {R"([ERROR] Left out command "NEW_LINE": its member "A\nb" is not a valid name)", 1},
      {R"([ERROR] Left out command "CONSTRUCTOR": its member "Constructor" would replace the class constructor)", 1},
  };
  for (const auto& [line, count] : lines) {
    int found = 0;
    // The search resumes one character after each hit, so it moves forward and ends at npos.
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
    EXPECT_EQ(found, count) << line << "\nin:\n" << log;
  }
}

TEST(ClassOrder, PutsClassesWithoutABaseFirstAndAddsMemory) {
  test::ConfigTree tree;
  // Odd names a base that is not a valid identifier, and Zed and Object have no class entry at
  // all. All three must sort as classes without a base.
  const Library library = parse(document(
      json::array({command("A", "Boat", "Go"), command("B", "Car", "Go"), command("C", "Zed", "Go"),
                   command("D", "Abc", "Go"), command("E", "Object", "Go"), command("F", "Odd", "Go")}),
      "1.0",
      json::array({{{"name", "Boat"}, {"extends", "Car"}, {"constructable", true}},
                   {{"name", "Car"}, {"constructable", true}},
                   {{"name", "Abc"}, {"extends", "Object"}, {"constructable", true}},
                   {{"name", "Odd"}, {"extends", "not a name"}, {"constructable", true}}})));
  const ClassMap classes = build_class_map(library, HostId::Gta3, nullptr);
  // Two alphabetical groups follow each other: first the classes without a base, then Abc and
  // Boat, which extend another class. This puts Car before Boat although the alphabet would not.
  // Memory is listed even though no command belongs to it.
  EXPECT_THAT(class_order(classes, library),
              ElementsAre("Car", "Memory", "Odd", "ScriptObject", "Zed", "Abc", "Boat"));
  // the lookup behind the order logs nothing
  EXPECT_THAT(tree.logged(), IsEmpty());
}

TEST(MemberOrder, GroupsConstructorsThenStaticThenInstanceMembers) {
  Command constructor, static_constructor, static_member, instance;
  constructor.attrs.is_constructor = true;
  static_constructor.attrs = {.is_constructor = true, .is_static = true};
  static_member.attrs.is_static = true;
  // The map holds pointers, so several members can share one Command, and the commands declared
  // above must outlive it. Mstatic is both constructor and static: it is expected among the static
  // members, so the static flag outweighs the constructor flag. Names are alphabetical within each
  // group.
  const ClassMembers members = {
      {"Zcreate", &constructor}, {"Acreate", &constructor}, {"Mstatic", &static_constructor},
      {"Bstatic", &static_member}, {"Ainstance", &instance}, {"Zstatic", &static_member},
  };
  EXPECT_THAT(member_order(members),
              ElementsAre("Acreate", "Zcreate", "Bstatic", "Mstatic", "Zstatic", "Ainstance"));
}

TEST(ClassDescription, FindsTheClassOrWarnsAndGivesTheDefault) {
  test::ConfigTree tree;
  Library library;
  // Car is described twice, and the first entry must win. Designated initializers have to follow
  // the order in which the fields are declared.
  library.classes = {{.name = "Car", .desc = "Vehicles", .extends = std::nullopt, .constructable = true},
                     {.name = "Car", .desc = "Second", .extends = std::nullopt, .constructable = false},
                     {.name = "Odd", .desc = std::nullopt, .extends = "A;b", .constructable = true}};

  const ClassMeta car = class_description(library, "Car");
  EXPECT_EQ(car.desc, "Vehicles");
  EXPECT_TRUE(car.constructable);
  EXPECT_THAT(tree.logged(), IsEmpty());

  // The invalid base is dropped from the returned copy and reported, so a caller sees Odd as a
  // class without a base.
  const ClassMeta odd = class_description(library, "Odd");
  EXPECT_EQ(odd.extends, std::nullopt);
  EXPECT_THAT(tree.logged(), HasSubstr(R"([ERROR] Class Odd has the base "A;b", which is not a valid name)"));

  // A class without an entry still gets a usable result, with a description made from its name, no
  // base and constructable false.
  const ClassMeta zone = class_description(library, "Zone");
  EXPECT_EQ(zone.name, "Zone");
  EXPECT_EQ(zone.desc, "Class Zone");
  EXPECT_EQ(zone.extends, std::nullopt);
  EXPECT_FALSE(zone.constructable);
  EXPECT_THAT(tree.logged(), HasSubstr("[WARN] Description of class Zone not found"));
}

}  // namespace
}  // namespace kivo::definitions
