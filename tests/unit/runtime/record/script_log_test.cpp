/*
 * Checks script log lines at three levels: the formatter on a hand-built name and offset, the rule
 * that turns a host record's pointer into an offset, and whole lines read back from a log file.
 * The last test selects a host before it creates its records and opens the log before it writes.
 * It closes the log before reading, then compares the complete list of lines, so an extra or
 * reordered line fails too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/record/record.h"
#include "utils/log.h"
#include "utils/temp_tree.h"

namespace kivo::runtime::record {
namespace {

using utils::HostId;

TEST(ScriptLogLine, NamesTheRecordAndPadsTheOffset) {
  struct Case {
    std::string_view name_bytes;
    std::uint64_t offset;
    const char* expected;
  };
  // The name ends at the first NUL or after eight bytes, so "ninechars" loses its s. Six digits is
  // a minimum width: 1234567 prints whole, and 4294967296 (2^32) shows that the offset is not cut
  // to 32 bits.
  const Case cases[] = {
      {std::string_view("intro\0\0\0", 8), 2, "[\"intro\"] 000002: WAIT"},
      {"eightchr", 999999, "[\"eightchr\"] 999999: WAIT"},
      {"ninechars", 1234567, "[\"ninechar\"] 1234567: WAIT"},
      {std::string_view("a\0junk\0\0", 8), 0, "[\"a\"] 000000: WAIT"},
      {"", 4294967296, "[\"\"] 4294967296: WAIT"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(script_log_line({c.name_bytes, c.offset}, "WAIT"), c.expected) << c.expected;
}

TEST(ScriptLogLine, OffsetOfAnyRecordFollowsTheHost) {
  EXPECT_EQ(any_record_view(HostId::Gta3, "main", 0x1234, 0x1000).offset, 0x1234u);
  EXPECT_EQ(any_record_view(HostId::VcUnreal, "main", 0x1234, 0x1000).offset, 0x1234u);
  // Here the base is subtracted: 0x1234 - 0x1000 = 0x234. The two hosts above report the pointer
  // unchanged.
  EXPECT_EQ(any_record_view(HostId::Sa, "main", 0x1234, 0x1000).offset, 0x234u);
  EXPECT_EQ(any_record_view(HostId::ReSA, "main", 0x1234, 0x1000).offset, 0x234u);
  EXPECT_EQ(any_record_view(HostId::GtaIv, "main", 0x1234, 0x1000).offset, 0u);
  EXPECT_EQ(any_record_view(HostId::Unknown, "main", 0x1234, 0x1000).offset, 0u);
}

TEST(ScriptLog, WritesLevelsTargetAndTraceLinesOnlyWhenSwitchedOn) {
  test::TempTree tree;
  ASSERT_TRUE(log::init_log(tree.root()));
  select_host_for_tests(HostId::Gta3);
  RunningScript record = create();
  record.name = "intro";
  // The logged offset is relative to this base: 102 - 100 = 2, hence 000002 below.
  record.base_offset = 100;
  set_ip_field(record.script(), 102);
  script_info(record, "terminated");
  script_warn(record, "Expected value, got 'undefined' in command X");
  script_error(record, "Gosub stack overflow");
  RunningScript host_record = create();  // the host's own: its name bytes and its raw pointer
  write_host_name(host_record.script(), "main");
  set_ip_field(host_record.script(), 6);
  script_error_any(host_record.script(), "Unknown opcode 0FFF");
  // With tracing off, both overloads must write nothing; the expected list has no line for either
  // call.
  record.trace = false;
  trace_command(record, "NOT_TRACED");
  trace_command(record, std::uint16_t{0x0002});
  record.trace = true;
  trace_command(record, "WAIT");
  trace_command(record, std::uint16_t{0x0001});
  log::close_log_for_tests();

  std::ifstream in(tree.root() / "kivo_vesk.log", std::ios::binary);
  std::vector<std::string> lines;
  // substr throws on a line shorter than nine characters, so each line needs its time prefix.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(9));  // no time
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[INFO] [\"intro\"] 000002: terminated",
                       "[WARN] [\"intro\"] 000002: Expected value, got 'undefined' in command X",
                       "[ERROR] [\"intro\"] 000002: Gosub stack overflow",
                       "[ERROR] [\"main\"] 000006: Unknown opcode 0FFF",
                       "[INFO] [\"intro\"] 000002: WAIT",
                       "[INFO] [\"intro\"] 000002: 0001",
                   }));
}

}  // namespace
}  // namespace kivo::runtime::record
