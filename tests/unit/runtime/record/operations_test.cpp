// The record operations write where each host's own script record keeps the field, and nowhere
// else; the compare flag follows the games' NOT and AND/OR rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/record/record.h"
#include "utils/utils.h"

namespace kivo::runtime::record {
namespace {

using utils::HostId;

// Puts the process's host rules back after a test that selects others.
struct HostSelection {
  explicit HostSelection(HostId host) { select_host_for_tests(host); }
  ~HostSelection() { select_host_for_tests(utils::host_id()); }
};

TEST(RecordPlaces, OperationsLandWhereEachHostKeepsTheField) {
  // Byte offsets in the host's own record; -1 where it has no such field.
  struct Row {
    HostId host;
    int name, ip, local0, timer_a, timer_b, compare, wake, mission_a, mission_b;
  };
  const Row rows[] = {
      {HostId::Gta3, 8, 16, 48, 112, 116, 120, 124, 121, 133},
      {HostId::Re3, 8, 16, 48, 112, 116, 120, 124, 121, 133},
      {HostId::Vc, 8, 16, 48, 112, 116, 121, 124, 122, 133},
      {HostId::Sa, 8, 20, 60, 188, 192, 197, 204, 198, -1},
      {HostId::ReSA, 8, 20, 60, 188, 192, 197, 204, 198, -1},
      {HostId::Gta3Unreal, 16, 24, 56, 120, 124, 128, 132, 129, 141},
      {HostId::VcUnreal, 16, 24, 56, 120, 124, 129, 132, 130, 141},
      {HostId::SaUnreal, 16, 28, 68, 228, 232, 237, 244, 238, -1},
      {HostId::GtaIv, 0, 12, -1, 180, 184, 188, 192, 189, 199},
      {HostId::ReLCS, 12, 20, 92, 508, 512, 521, 524, 522, 533},
      {HostId::ReVCS, 527, 16, 84, 500, 504, 521, 512, 522, 535},
      {HostId::Unknown, -1, 12, -1, 180, 184, 188, 192, 189, 199},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(utils::host_name_of(row.host, {}));
    const HostSelection selection(row.host);
    RunningScript record = create();
    void* script = record.script();
    write_host_name(script, "abc");
    set_ip_field(script, 0x11223344);
    EXPECT_EQ(set_local(script, 0, 0x55667788), row.local0 >= 0);
    set_host_timer(script, 0, 0x01020304);
    set_host_timer(script, 1, 0x05060708);
    set_compare_flag(script, true);
    set_wake_time(script, 0x0A0B0C0D);
    set_mission(record, 1);

    std::array<std::uint8_t, kHostBlockSize> expected{};
    const auto put = [&](int offset, std::uint32_t value, std::size_t width) {
      if (offset >= 0) std::memcpy(expected.data() + offset, &value, width);
    };
    if (row.name >= 0) std::memcpy(expected.data() + row.name, "abc", 3);
    put(row.ip, 0x11223344, 4);
    put(row.local0, 0x55667788, 4);
    put(row.timer_a, 0x01020304, 4);
    put(row.timer_b, 0x05060708, 4);
    put(row.compare, 1, 1);
    put(row.wake, 0x0A0B0C0D, 4);
    put(row.mission_a, 1, 1);
    put(row.mission_b, 1, 1);
    EXPECT_EQ(record.block, expected);
    EXPECT_EQ(ip_field(script), 0x11223344u);
    EXPECT_EQ(host_timer(script, 1), 0x05060708);
    EXPECT_EQ(wake_time(script), 0x0A0B0C0Du);
  }
}

TEST(RecordCompareFlag, FollowsNotThenTheAndOrState) {
  struct Case {
    bool negated;
    std::uint16_t state;
    bool before, condition;
    bool after;
    std::uint16_t state_after;
  };
  const Case cases[] = {
      {false, 0, false, true, true, 0},     // a lone condition sets the flag
      {true, 0, false, true, false, 0},     // NOT inverts it first
      {true, 0, true, false, true, 0},
      {false, 2, true, true, true, 1},      // AND: every condition must hold
      {false, 1, true, false, false, 0},
      {true, 3, true, false, true, 2},
      {false, 21, false, true, true, 0},    // OR: the last one ends the chain
      {false, 23, false, false, false, 22},
      {false, 23, true, false, true, 22},   // any that held keeps it
      {false, 9, false, true, false, 9},    // a state no chain uses leaves both alone
      {false, 29, true, false, true, 29},
  };
  const HostSelection selection(HostId::Vc);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "not " << c.negated << " state " << c.state << " flag " << c.before
                                    << " condition " << c.condition);
    RunningScript record = create();
    void* script = record.script();
    set_not_flag(script, c.negated);
    set_and_or_state(script, c.state);
    set_compare_flag(script, c.before);
    update_compare_flag(script, c.condition);
    EXPECT_EQ(compare_flag(script) != 0, c.after);
    EXPECT_EQ(and_or_state(script), c.state_after);
  }

  // Hosts that run no host bytecode keep no NOT or AND/OR: the condition is the flag.
  const HostSelection custom(HostId::Custom);
  RunningScript record = create();
  set_not_flag(record.script(), true);
  update_compare_flag(record.script(), true);
  EXPECT_EQ(compare_flag(record.script()), 1);
}

TEST(RecordMission, TheRuntimeRemembersAScriptWasAMission) {
  const HostSelection selection(HostId::Gta3);
  RunningScript record = create();
  set_mission(record, 1);
  EXPECT_EQ(record.mission, 1);
  EXPECT_EQ(record.was_mission, 1);
  set_mission(record, 0);
  EXPECT_EQ(record.mission, 0);
  EXPECT_EQ(record.was_mission, 1);
  EXPECT_EQ(record.block[121], 0);
  EXPECT_EQ(record.block[133], 0);
}

}  // namespace
}  // namespace kivo::runtime::record
