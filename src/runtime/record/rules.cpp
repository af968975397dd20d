// One row per host: where its script record keeps each field, and how its operands and command
// step behave. Chosen once from the host's identity; nothing else branches on the host.
#include <atomic>

#include "runtime/record/record.h"

namespace kivo::runtime::record {
namespace {

using utils::HostId;
using LogOffset = HostRules::LogOffset;

// III and Vice City, and their re-implementations; `vc` moves the compare flag and mission mark
// one byte up.
constexpr RecordPlaces iii_vc_places(bool vc) {
  RecordPlaces p;
  p.name = 8;
  p.ip = 16;
  p.gosub_stack = 20;
  // The stack holds six u32 return pointers, 20 + 6 * 4 = 44, so it ends exactly where the depth
  // field begins. A larger capacity would let a push overwrite the depth.
  p.gosub_capacity = 6;
  p.gosub_depth = 44;
  p.locals = 48;
  // Sixteen 4-byte cells from 48 end at 112, which is TIMERA. The count is what keeps local index
  // 16 from reaching the timer.
  p.local_count = 16;
  p.timer_a = 112;
  p.timer_b = 116;
  p.compare_flag = vc ? 121 : 120;
  p.wake_time = 124;
  p.and_or = 128;
  p.not_flag = 130;
  p.mission_a = vc ? 122 : 121;
  p.mission_b = 133;
  return p;
}

// The same fields in the same order as `iii_vc_places`, each 8 bytes further on: the pointer at 24
// instead of 16, the locals at 56 instead of 48.
constexpr RecordPlaces de_iii_vc_places(bool vc) {
  RecordPlaces p;
  p.name = 16;
  p.ip = 24;
  p.gosub_stack = 28;
  p.gosub_capacity = 6;
  p.gosub_depth = 52;
  p.locals = 56;
  p.local_count = 16;
  p.timer_a = 120;
  p.timer_b = 124;
  p.compare_flag = vc ? 129 : 128;
  p.wake_time = 132;
  p.and_or = 136;
  p.not_flag = 138;
  p.mission_a = vc ? 130 : 129;
  p.mission_b = 141;
  return p;
}

// This layout has a base pointer just before the instruction pointer and a single mission mark, so
// `mission_b` keeps -1. The runs are contiguous: 24 + 8 * 4 = 56 for the gosub stack and 60 + 32 *
// 4 = 188 for the locals.
constexpr RecordPlaces sa_places() {
  RecordPlaces p;
  p.name = 8;
  p.ip = 20;
  p.base_ip = 16;
  p.gosub_stack = 24;
  p.gosub_capacity = 8;
  p.gosub_depth = 56;
  p.locals = 60;
  p.local_count = 32;
  p.timer_a = 188;
  p.timer_b = 192;
  p.compare_flag = 197;
  p.wake_time = 204;
  p.and_or = 208;
  p.not_flag = 210;
  p.mission_a = 198;
  p.external_type = 201;
  return p;
}

// Fields up to the locals lie 8 bytes beyond those of `sa_places`. Eight more locals add another
// 32, so everything from TIMERA on lies 40 beyond (188 becomes 228).
constexpr RecordPlaces sa_unreal_places() {
  RecordPlaces p;
  p.name = 16;
  p.ip = 28;
  p.base_ip = 24;
  p.gosub_stack = 32;
  p.gosub_capacity = 8;
  p.gosub_depth = 64;
  p.locals = 68;
  p.local_count = 40;
  p.timer_a = 228;
  p.timer_b = 232;
  p.compare_flag = 237;
  p.wake_time = 244;
  p.and_or = 248;
  p.not_flag = 250;
  p.mission_a = 238;
  p.external_type = 241;
  return p;
}

// The two layouts differ in field order, not by one constant shift: with `vcs` the wake time (512)
// comes before the compare flag (521), otherwise after it (524). The gosub fields keep their
// defaults, -1 and capacity 0. The 104 locals end at the timers in both: 84 + 416 = 500 and 92 +
// 416 = 508.
constexpr RecordPlaces stories_places(bool vcs) {
  RecordPlaces p;
  p.name = vcs ? 527 : 12;
  p.ip = vcs ? 16 : 20;
  p.locals = vcs ? 84 : 92;
  p.local_count = 104;
  p.timer_a = vcs ? 500 : 508;
  p.timer_b = vcs ? 504 : 512;
  p.compare_flag = 521;
  p.wake_time = vcs ? 512 : 524;
  p.and_or = vcs ? 518 : 528;
  p.not_flag = vcs ? 524 : 530;
  p.mission_a = 522;
  p.mission_b = vcs ? 535 : 533;
  return p;
}

// GTA IV, Bully and hosts driven through the SDK: no host decoding, no locals.
constexpr RecordPlaces thread_places(bool named) {
  RecordPlaces p;
  // A named record has its name in its first bytes, so offset 0 is a real place and only -1 means
  // there is none.
  p.name = named ? 0 : -1;
  p.ip = 12;
  p.base_ip = 8;
  p.timer_a = 180;
  p.timer_b = 184;
  p.compare_flag = 188;
  p.wake_time = 192;
  p.and_or = 196;
  p.not_flag = 198;
  p.mission_a = 189;
  p.mission_b = 199;
  return p;
}

constexpr HostRules iii_vc(HostId host, bool vc, bool fixed_point, std::uint16_t extensions) {
  HostRules r;
  r.host = host;
  r.places = iii_vc_places(vc);
  r.ip_rule = IpRule::ScriptSpaceOffset;
  r.fixed_point_floats = fixed_point;
  r.extension_threshold = extensions;
  r.host_decoding = true;
  r.log_offset = LogOffset::Ip;
  return r;
}

constexpr HostRules de_iii_vc(HostId host, bool vc) {
  HostRules r;
  r.host = host;
  r.places = de_iii_vc_places(vc);
  r.ip_rule = IpRule::FixedOffset;
  r.fixed_ip = vc ? 225000 : 130560;
  // Of this pair only the non-`vc` host uses fixed-point floats, where 1.5 is stored as 24.
  r.fixed_point_floats = !vc;
  r.host_decoding = true;
  r.log_offset = LogOffset::Ip;
  return r;
}

constexpr HostRules sa_family(HostId host, RecordPlaces places, std::uint16_t extensions) {
  HostRules r;
  r.host = host;
  r.places = places;
  r.ip_rule = IpRule::Address;
  r.sa_family = true;
  r.extension_threshold = extensions;
  r.host_decoding = true;
  // The pointer is an absolute address here, so log lines need the base subtracted to show a
  // position within the script.
  r.log_offset = LogOffset::IpMinusBase;
  return r;
}

// `log_offset` stays Zero, so log lines about these records show 000000 whatever the pointer
// holds.
constexpr HostRules stories(HostId host, bool vcs) {
  HostRules r;
  r.host = host;
  r.places = stories_places(vcs);
  r.ip_rule = IpRule::SwappedBase;
  r.host_decoding = true;
  r.command_image = CommandImage::Stories;
  return r;
}

// `host_decoding` stays false, so these hosts have no operand decoding or command groups to fall
// back on.
constexpr HostRules thread_host(HostId host, bool named, CommandImage image) {
  HostRules r;
  r.host = host;
  r.places = thread_places(named);
  r.ip_rule = IpRule::Address;
  r.command_image = image;
  return r;
}

// Indexed by HostId.
constexpr HostRules kRules[] = {
    iii_vc(HostId::Re3, false, true, 0),
    iii_vc(HostId::ReVC, true, false, 0),
    iii_vc(HostId::Gta3, false, true, 1500),
    iii_vc(HostId::Vc, true, false, 1500),
    sa_family(HostId::Sa, sa_places(), 2700),
    de_iii_vc(HostId::Gta3Unreal, false),
    de_iii_vc(HostId::VcUnreal, true),
    sa_family(HostId::SaUnreal, sa_unreal_places(), 0),
    thread_host(HostId::GtaIv, true, CommandImage::NativeContext),
    thread_host(HostId::Bully, true, CommandImage::LuaStack),
    stories(HostId::ReLCS, false),
    stories(HostId::ReVCS, true),
    sa_family(HostId::ReSA, sa_places(), 2700),
    thread_host(HostId::Custom, false, CommandImage::Bytecode),
    thread_host(HostId::Unknown, false, CommandImage::Bytecode),
};
// This checks the number of rows, not their order. Two swapped rows would still compile and give
// each host the other's offsets, so a new host's row must go at its `HostId` position.
static_assert(std::size(kRules) == 15);

// Null until the first use. Afterwards it points into the constant table, so the row it names is
// never freed.
std::atomic<const HostRules*> g_active{nullptr};

}  // namespace

const HostRules& host_rules(utils::HostId host) {
  const auto index = static_cast<std::size_t>(host);
  // A value beyond the table gets the Unknown row instead of an out-of-bounds read.
  return index < std::size(kRules) ? kRules[index] : kRules[static_cast<std::size_t>(HostId::Unknown)];
}

const HostRules& active_rules() {
  const HostRules* rules = g_active.load(std::memory_order_acquire);
  // No lock is taken: threads that both find null each look up the row, and for the same host id
  // they store the same pointer.
  if (!rules) {
    rules = &host_rules(utils::host_id());
    g_active.store(rules, std::memory_order_release);
  }
  return *rules;
}

// Replaces the cached row even if one was already chosen. A reference taken from `active_rules`
// earlier still names the old row.
void select_host_for_tests(utils::HostId host) { g_active.store(&host_rules(host), std::memory_order_release); }

}  // namespace kivo::runtime::record
