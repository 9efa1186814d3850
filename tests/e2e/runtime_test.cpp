// The real run-time on 127.0.0.1: start roads, tuning-only fallbacks, the
// tuning link's download, restart, apply and undo, saved parameters, hot
// restart and signals.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/runtime_fixture.h"
#include "e2e/tuning_client.h"
#include "elements/elem_code.h"

namespace {

constexpr int kStartMs = 5000;
constexpr int kReplyMs = 2000;
constexpr int kExitMs = 3000;
// A hot restart waits 5 s after stopping the services, then relaunches.
constexpr int kRestartExitMs = 9000;

// Log lines are matched byte for byte, line ends included. Tests also count this one to tell the
// starts in a shared log apart.
constexpr const char* kStarted = "System started...\r\n";
constexpr const char* kToTuning = "Change Normal mode to Tuning mode\n";

// These are the values TuningClient::run_state returns.
constexpr int kRunTuningOnly = 1;
constexpr int kRunNormal = 2;
constexpr int kRunNotStarted = 3;
constexpr int kRunTrial = 4;

// Values of the state's flags byte as e2e_state_flags reads it; e2e_write_slots begins with 0x01,
// so a test sees 0x02 only after the run-time has switched slots.
constexpr uint8_t kActive1014 = 0x01;
constexpr uint8_t kActive1017 = 0x02;

// Turns the realtime trace on and waits for two different values on link_id.
bool trace_shows_change(TuningClient& tc, uint16_t link_id) {
  // Trace frames are worth waiting for only once the command has been answered with code 0.
  if (!tc.send(9, 1) || tc.wait_result(kReplyMs) != 0) return false;
  std::optional<uint32_t> first;
  // Limits the frames looked at, so a link whose value never changes ends in false instead of an
  // endless wait.
  for (int i = 0; i < 200; ++i) {
    // {u16 link id, u8 forced, Value: u8 type, u16 quality, 4 bytes}
    std::optional<TuningFrame> f = tc.wait_for(11, 3000);
    if (!f) return false;
    if (f->u16(0) != link_id) continue;
    // The four value bytes start at 6: 2 for the link id, 1 for forced, 1 for the type and 2 for
    // the quality.
    const uint32_t v = f->u32(6);
    // The first matching frame sets the baseline and then compares equal to itself, so at least
    // two frames of this link are needed.
    if (!first) first = v;
    if (v != *first) return true;
  }
  return false;
}

class RuntimeE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    port_ = support::free_tcp_port();
    ASSERT_NE(port_, 0);
    e2e_become_subreaper();
  }

  // Local RtProcess objects have stopped their own children by now, so this finds what a failed
  // test left unadopted.
  void TearDown() override { e2e_stop_children(); }

  std::string log_path() const { return dir_.file("out.log"); }

  // ASSERT_TRUE returns from this helper, not from the test. Callers therefore go on to assert on
  // the log, which also fails when nothing was started.
  void start(RtProcess& rt, bool tuning_only = false) {
    ASSERT_TRUE(rt.start(e2e_args(dir_.path(), port_, tuning_only), log_path()));
  }

  // Sends command 8 to rt and follows the relaunch: rt exits 0 and next
  // (adopted as our child) starts and answers on the same port.
  void hot_restart(RtProcess& rt, RtProcess& next, TuningClient& tc, int started_before) {
    ASSERT_TRUE(tc.send(8, 40));
    EXPECT_EQ(tc.wait_result(kReplyMs), 0);
    follow_relaunch(rt, next, tc, started_before);
  }

  // The order matters: the old process must exit before the new one is orphaned to us, and the new
  // one must be adopted before its log can be watched. The tuning connection ended with the old
  // process, so tc connects again at the end.
  void follow_relaunch(RtProcess& rt, RtProcess& next, TuningClient& tc, int started_before) {
    // Read before wait_exit, which resets the pid to -1 once the process is reaped.
    const pid_t old = rt.pid();
    EXPECT_EQ(rt.wait_exit(kRestartExitMs), 0) << rt.log();
    // Excluding old matters when the wait above timed out: the old process is then still a child
    // and would be taken for the new one.
    const pid_t fresh = e2e_wait_new_child({old}, kStartMs);
    ASSERT_GT(fresh, 0) << rt.log();
    next.adopt(fresh, log_path());
    // Both processes write to the same log, so the new start is one more match: with
    // started_before 1, the wait is for the second.
    ASSERT_TRUE(next.wait_log(kStarted, started_before + 1, kStartMs)) << next.log();
    ASSERT_TRUE(tc.connect(port_, kStartMs));
  }

  E2eDir dir_;
  uint16_t port_ = 0;
};

TEST_F(RuntimeE2e, StartsFromSlotsAndTracesChangingValues) {
  ASSERT_TRUE(e2e_write_slots(dir_.path(), e2e_project_image({})));
  RtProcess rt;
  start(rt);
  ASSERT_TRUE(rt.wait_log(kStarted, 1, kStartMs)) << rt.log();
  EXPECT_NE(rt.log().find("Normal mode\n"), std::string::npos);

  TuningClient tc;
  ASSERT_TRUE(tc.connect(port_, kStartMs));
  EXPECT_EQ(tc.run_state(kReplyMs), kRunNormal);

  // Link 1 carries the uptime in seconds.
  EXPECT_TRUE(trace_shows_change(tc, 1));

  rt.signal(SIGTERM);
  EXPECT_EQ(rt.wait_exit(kExitMs), 0);
}

// The example that scripts/run starts: composed by tarvend-mkproject, run from its slots.
TEST_F(RuntimeE2e, ExampleProjectRuns) {
  const std::string source = __FILE__;
  const std::string example = source.substr(0, source.rfind("/tests/")) + "/examples/example.json";
  RtProcess mk;
  ASSERT_TRUE(mk.start({e2e_bin("tarvend-mkproject"), "-d", dir_.path(), example}, dir_.file("mk.log")));
  ASSERT_EQ(mk.wait_exit(kStartMs), 0) << mk.log();

  RtProcess rt;
  start(rt);
  ASSERT_TRUE(rt.wait_log(kStarted, 1, kStartMs)) << rt.log();
  TuningClient tc;
  ASSERT_TRUE(tc.connect(port_, kStartMs));
  EXPECT_EQ(tc.run_state(kReplyMs), kRunNormal);
  // Link 3 carries the sum, which follows the uptime.
  EXPECT_TRUE(trace_shows_change(tc, 3));
  rt.signal(SIGINT);
  EXPECT_EQ(rt.wait_exit(kExitMs), 0);
}

TEST_F(RuntimeE2e, StartsFromProjectFile) {
  E2eProject p;
  p.info_size = 80;
  ASSERT_TRUE(mk_write_file(dir_.file("p.bin"), e2e_project_image(p)));
  RtProcess rt;
  ASSERT_TRUE(rt.start(e2e_args(dir_.file("p.bin"), port_), log_path()));
  ASSERT_TRUE(rt.wait_log(kStarted, 1, kStartMs)) << rt.log();
  TuningClient tc;
  ASSERT_TRUE(tc.connect(port_, kStartMs));
  EXPECT_EQ(tc.project_info_size(kReplyMs), 80);
  EXPECT_EQ(tc.run_state(kReplyMs), kRunNormal);
  rt.signal(SIGINT);
  EXPECT_EQ(rt.wait_exit(kExitMs), 0);
  // A project file run keeps no stored state.
  EXPECT_EQ(e2e_state_flags(dir_.path()), -1);
}

// What lies in the slots, and how the start from them ends.
struct SlotCase {
  const char* name;
  E2eProject project;
  bool corrupt_1014;
  bool corrupt_1017;
  bool good_1017;          // 1017 holds the project too
  const char* message;     // the failure's own line, or the fallback's
  bool tuning_only;
};

E2eProject without_system() {
  E2eProject p;
  p.system_element = false;
  return p;
}
// The defaults name the device the other tests run on, KESTRELBASE with 65538; cases change one or
// both of the two to make a mismatch.
E2eProject target(const char* name, uint32_t id, bool name_nul = true) {
  E2eProject p;
  p.target_name = name;
  p.target_id = id;
  p.target_name_nul = name_nul;
  return p;
}

// GoogleTest finds this by argument lookup and prints the case's name in failures instead of the
// raw bytes of the struct.
void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

class RuntimeSlots : public RuntimeE2e, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(RuntimeSlots, StartOutcome) {
  const SlotCase& c = GetParam();
  const MkBytes image = e2e_project_image(c.project);
  const MkBytes junk(64, 0xA5);
  ASSERT_TRUE(e2e_write_slots(dir_.path(), c.corrupt_1014 ? junk : image));
  if (c.corrupt_1017) {
    ASSERT_TRUE(mk_write_stored(dir_.path(), 1017, junk));
  }
  if (c.good_1017) {
    ASSERT_TRUE(mk_write_stored(dir_.path(), 1017, image));
  }

  RtProcess rt;
  start(rt);
  ASSERT_TRUE(rt.wait_log(kStarted, 1, kStartMs)) << rt.log();
  const std::string log = rt.log();
  EXPECT_NE(log.find(c.message), std::string::npos) << log;
  EXPECT_EQ(log.find(kToTuning) != std::string::npos, c.tuning_only) << log;
  if (c.tuning_only) {
    EXPECT_LT(log.find(c.message), log.find(kToTuning));
  }

  TuningClient tc;
  ASSERT_TRUE(tc.connect(port_, kStartMs));
  EXPECT_EQ(tc.run_state(kReplyMs), c.tuning_only ? kRunTuningOnly : kRunNormal);
  rt.signal(SIGTERM);
  EXPECT_EQ(rt.wait_exit(kExitMs), 0);
  // Neither road rewrites the state: a passive start still names 1014.
  EXPECT_EQ(e2e_state_flags(dir_.path()), kActive1014);
}

// The last two cases differ in slot 1017: junk in both slots leaves only tuning, while a good
// image in 1017 lets the run-time start normally although 1014 is damaged. In the other cases 1017
// is never written. Each name becomes the end of the test's name, so it must be alphanumeric or
// underscore and unique.
INSTANTIATE_TEST_SUITE_P(
    Roads, RuntimeSlots,
    ::testing::Values(
        SlotCase{"NoSystemElement", without_system(), false, false, false, "Not find config info.\r\n", true},
        SlotCase{"TargetMismatch", target("OTHERBOARD", 65538), false, false, false,
                 "Project does not match target device.\n", true},
        SlotCase{"TargetNumberMismatch", target("KESTRELBASE", 7), false, false, false,
                 "Project does not match target device.\n", true},
        // A name without its NUL is still a name: the other device's number refuses it.
        SlotCase{"TargetNameUnterminated", target("OTHERBOARD", 7, false), false, false, false,
                 "Project does not match target device.\n", true},
        SlotCase{"TargetNumberZeroRunsAnywhere", target("OTHERBOARD", 0), false, false, false, kStarted,
                 false},
        SlotCase{"BothSlotsCorrupt", {}, true, true, false, "Corrupt flash passive config.\r\n", true},
        SlotCase{"RunningSlotCorrupt", {}, true, false, true, "Load passive config.\r\n", false}),
    [](const ::testing::TestParamInfo<SlotCase>& info) { return std::string(info.param.name); });

// The same faults in a project file end the process with -1 and no fallback.
struct FileCase {
  const char* name;
  bool junk;
  E2eProject project;
  const char* message;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class RuntimeFile : public RuntimeE2e, public ::testing::WithParamInterface<FileCase> {};

TEST_P(RuntimeFile, ExitsMinusOne) {
  const FileCase& c = GetParam();
  // A junk case never looks at its project, which is why that entry leaves it empty.
  ASSERT_TRUE(mk_write_file(dir_.file("p.bin"), c.junk ? MkBytes(64, 0xA5) : e2e_project_image(c.project)));
  RtProcess rt;
  ASSERT_TRUE(rt.start(e2e_args(dir_.file("p.bin"), port_), log_path()));
  // The process ends with -1, of which the exit status keeps the low 8 bits: 255.
  EXPECT_EQ(rt.wait_exit(kStartMs), 255) << rt.log();
  const std::string log = rt.log();
  EXPECT_NE(log.find(c.message), std::string::npos) << log;
  // A damaged project file must lead neither to a start nor to the tuning fallback that slots get.
  EXPECT_EQ(log.find(kStarted), std::string::npos);
  EXPECT_EQ(log.find(kToTuning), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RuntimeFile,
    ::testing::Values(FileCase{"Unreadable", true, {}, "Error read \"p.bin\" file.\n"},
                      FileCase{"NoSystemElement", false, without_system(), "Not find config info.\r\n"},
                      FileCase{"TargetMismatch", false, target("OTHERBOARD", 65538),
                               "Project does not match target device.\n"}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

TEST_F(RuntimeE2e, TuningOptionRunsOnlyThePort) {
  ASSERT_TRUE(e2e_write_slots(dir_.path(), e2e_project_image({})));
  RtProcess rt;
  start(rt, true);
  ASSERT_TRUE(rt.wait_log(kStarted, 1, kStartMs)) << rt.log();
  const std::string log = rt.log();
  EXPECT_NE(log.find("Tuning mode\n"), std::string::npos);
  EXPECT_EQ(log.find("Normal mode\n"), std::string::npos);
  EXPECT_EQ(log.find("ExSys Task started"), std::string::npos);
  TuningClient tc;
  ASSERT_TRUE(tc.connect(port_, kStartMs));
  EXPECT_EQ(tc.run_state(kReplyMs), kRunTuningOnly);
  rt.signal(SIGTERM);
  EXPECT_EQ(rt.wait_exit(kExitMs), 0);
  // The stop of tuning-only mode leaves the stored files alone.
  EXPECT_EQ(e2e_state_flags(dir_.path()), kActive1014);
}

// The stop waits for a start still under way, then undoes what it started.
TEST_F(RuntimeE2e, SignalDuringStartStopsCleanly) {
  ASSERT_TRUE(e2e_write_slots(dir_.path(), e2e_project_image({})));
  RtProcess rt;
  start(rt);
  ASSERT_TRUE(rt.wait_log("Normal mode\n", 1, kStartMs)) << rt.log();
  rt.signal(SIGTERM);
  EXPECT_EQ(rt.wait_exit(kExitMs), 0) << rt.log();
}

TEST_F(RuntimeE2e, SecondSignalStopsOnce) {
  ASSERT_TRUE(e2e_write_slots(dir_.path(), e2e_project_image({})));
  RtProcess rt;
  start(rt);
  ASSERT_TRUE(rt.wait_log(kStarted, 1, kStartMs)) << rt.log();
  rt.signal(SIGINT);
  rt.signal(SIGTERM);
  rt.signal(SIGINT);
  EXPECT_EQ(rt.wait_exit(kExitMs), 0) << rt.log();
}

TEST_F(RuntimeE2e, ParameterWriteSurvivesStopAndStart) {
  ASSERT_TRUE(e2e_write_slots(dir_.path(), e2e_project_image({})));
  {
    RtProcess rt;
    start(rt);
    ASSERT_TRUE(rt.wait_log(kStarted, 1, kStartMs)) << rt.log();
    TuningClient tc;
    ASSERT_TRUE(tc.connect(port_, kStartMs));
    EXPECT_EQ(tc.write_param(kE2eShiftTag, 1, 5, kReplyMs), 0);
    EXPECT_EQ(tc.read_param(kE2eShiftTag, 1, kReplyMs), 5u);
    // Stopped before the save delay ends: the save thread writes it as it goes.
    rt.signal(SIGTERM);
    EXPECT_EQ(rt.wait_exit(kExitMs), 0);
  }
  RtProcess rt;
  start(rt);
  ASSERT_TRUE(rt.wait_log(kStarted, 2, kStartMs)) << rt.log();
  TuningClient tc;
  ASSERT_TRUE(tc.connect(port_, kStartMs));
  EXPECT_EQ(tc.read_param(kE2eShiftTag, 1, kReplyMs), 5u);
}

TEST_F(RuntimeE2e, HotRestartRelaunchesOnTheSamePort) {
  ASSERT_TRUE(e2e_write_slots(dir_.path(), e2e_project_image({})));
  RtProcess rt;
  start(rt);
  ASSERT_TRUE(rt.wait_log(kStarted, 1, kStartMs)) << rt.log();
  TuningClient tc;
  ASSERT_TRUE(tc.connect(port_, kStartMs));
  RtProcess next;
  hot_restart(rt, next, tc, 1);
  EXPECT_NE(next.log().find("The stop mode of this process is running!\n"), std::string::npos);
  EXPECT_EQ(tc.run_state(kReplyMs), kRunNormal);
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait_exit(kExitMs), 0);
}

MkBytes stored_file(const std::string& dir, uint16_t number) {
  std::ifstream in(mk_stored_file_name(dir, number), std::ios::binary);
  return MkBytes(std::istreambuf_iterator<char>(in), {});
}

// What is not a project image for this device never reaches a slot: the
// device keeps running its project and reports no new one.
TEST_F(RuntimeE2e, DownloadThatIsNoProjectIsRefused) {
  E2eProject a;
  a.info_size = 64;
  const MkBytes image_a = e2e_project_image(a);
  ASSERT_TRUE(e2e_write_slots(dir_.path(), image_a));
  RtProcess rt;
  start(rt);
  ASSERT_TRUE(rt.wait_log(kStarted, 1, kStartMs)) << rt.log();
  TuningClient tc;
  ASSERT_TRUE(tc.connect(port_, kStartMs));

  MkBytes cut = e2e_project_image({});
  cut.resize(cut.size() - 1);
  const MkBytes refused[] = {MkBytes(200, 0x5A), cut, e2e_project_image(target("OTHERBOARD", 65538))};
  for (const MkBytes& data : refused) {
    EXPECT_EQ(tc.download(1, data, kReplyMs), 4);
    EXPECT_EQ(tc.run_state(kReplyMs), kRunNormal);
    EXPECT_EQ(e2e_state_flags(dir_.path()), kActive1014);
    EXPECT_FALSE(std::filesystem::exists(mk_stored_file_name(dir_.path(), 1017)));
  }
  EXPECT_EQ(tc.download(1, e2e_project_image({}), kReplyMs), 0);
  EXPECT_EQ(tc.run_state(kReplyMs), kRunNotStarted);
  EXPECT_EQ(stored_file(dir_.path(), 1014), image_a);
  e2e_stop_runtime(rt);
}

// A trial whose slot does not load is dropped at start: the old project runs
// as the active one, nothing can apply the damaged slot, and the next
// download replaces the damaged slot, never the good project.
TEST_F(RuntimeE2e, DamagedTrialSlotIsDroppedAtStart) {
  E2eProject a, b;
  a.info_size = 64;
  b.info_size = 96;
  const MkBytes image_a = e2e_project_image(a);
  const MkBytes image_b = e2e_project_image(b);
  ASSERT_TRUE(mk_write_stored(dir_.path(), 1014, image_a));
  ASSERT_TRUE(mk_write_stored(dir_.path(), 1017, MkBytes(200, 0x5A)));
  ASSERT_TRUE(mk_write_stored(dir_.path(), 1012, mk_flash_state(0x19)));  // written, not started

  RtProcess rt;
  start(rt);
  ASSERT_TRUE(rt.wait_log(kStarted, 1, kStartMs)) << rt.log();
  const std::string log = rt.log();
  EXPECT_NE(log.find("Corrupt flash active config.\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(kToTuning), std::string::npos) << log;
  EXPECT_EQ(e2e_state_flags(dir_.path()), kActive1014);

  TuningClient tc;
  ASSERT_TRUE(tc.connect(port_, kStartMs));
  EXPECT_EQ(tc.run_state(kReplyMs), kRunNormal);
  EXPECT_EQ(tc.project_info_size(kReplyMs), 64);
  const uint8_t apply[] = {0};
  ASSERT_TRUE(tc.send(26, 60, apply));
  EXPECT_EQ(tc.wait_result(kReplyMs), 32);
  EXPECT_EQ(e2e_state_flags(dir_.path()), kActive1014);

  EXPECT_EQ(tc.download(1, image_b, kReplyMs), 0);
  EXPECT_EQ(stored_file(dir_.path(), 1014), image_a);
  EXPECT_EQ(stored_file(dir_.path(), 1017), image_b);
  EXPECT_EQ(tc.run_state(kReplyMs), kRunNotStarted);
  e2e_stop_runtime(rt);
}

// A task of 100 ms, the system element and three tags behind it. Links 7
// and 9 carry the uptime; links 3, 4 and 2 carry 0 for ever (the trial
// countdown, and the AND with it), so they change only on the first pass.
// The ids do not follow the tag order, the report must.
MkBytes trace_project_image() {
  MkBytes sys;
  mk_put_text(sys, "");
  mk_put_u16(sys, 0);
  mk_put_i16(sys, 0);
  const MkBytes u32_type{3};
  MkProject proj;
  proj.stream = {
      mk_tag_list({mk_tag(kElemTaskDef, 1, 100, 0, {0}), mk_tag(kElemSys, 2, 0, 0, sys),
                   mk_tag(kElemAdd, 3, 0, 0, u32_type), mk_tag(kElemAnd, 4, 0, 0, u32_type),
                   mk_tag(kElemAnd, 5, 0, 0, u32_type)}),
      mk_link_list({mk_link(7, 2, 5, 3, 1), mk_link(3, 2, 3, 3, 2), mk_link(9, 3, 1, 4, 1), mk_link(4, 2, 3, 4, 2),
                    mk_link(2, 4, 1, 5, 1)}),
  };
  return mk_project_image(proj);
}

// One trace-by-time report: value notices (command 11) until every link was
// seen once more, each as {link id, source tag id, value word}.
struct TraceNotice {
  uint16_t link;
  uint32_t value;
};
std::vector<TraceNotice> trace_report(TuningClient& tc, size_t links) {
  std::vector<TraceNotice> got;
  while (got.size() < links) {
    // {u16 link id, u8 forced, Value: u8 type, u16 quality, 4 bytes}
    std::optional<TuningFrame> f = tc.wait_for(11, 4000);
    if (!f) break;
    got.push_back({f->u16(0), f->u32(6)});
  }
  return got;
}

// Each step of the trace by time ends with a report of the outgoing links
// of every top-level tag, in tag-space order, changed or not, and then
// nothing until the next step is asked for.
TEST_F(RuntimeE2e, TraceByTimeReportsEveryTagsOutgoingLinksAfterEachStep) {
  ASSERT_TRUE(e2e_write_slots(dir_.path(), trace_project_image()));
  RtProcess rt;
  start(rt);
  ASSERT_TRUE(rt.wait_log(kStarted, 1, kStartMs)) << rt.log();
  TuningClient tc;
  ASSERT_TRUE(tc.connect(port_, kStartMs));

  const std::map<uint16_t, uint16_t> source_of = {{7, 2}, {3, 2}, {4, 2}, {9, 3}, {2, 4}};
  const uint8_t step_ms[] = {0xE8, 0x03, 0, 0};  // 1000
  ASSERT_TRUE(tc.send(12, 70, step_ms));
  ASSERT_EQ(tc.wait_result(kReplyMs), 0);
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    if (step > 0) {
      ASSERT_TRUE(tc.send(14, static_cast<uint8_t>(70 + step)));
      ASSERT_EQ(tc.wait_result(kReplyMs), 0);
    }
    const std::vector<TraceNotice> got = trace_report(tc, source_of.size());
    ASSERT_EQ(got.size(), source_of.size());
    std::map<uint16_t, uint32_t> value;
    uint16_t last_source = 0;
    for (const TraceNotice& n : got) {
      ASSERT_EQ(source_of.count(n.link), 1u) << "link " << n.link;
      EXPECT_EQ(value.count(n.link), 0u) << "link " << n.link << " twice";
      value[n.link] = n.value;
      EXPECT_GE(source_of.at(n.link), last_source) << "link " << n.link << " out of tag order";
      last_source = source_of.at(n.link);
    }
    EXPECT_EQ(value[9], value[7]);  // the sum of the uptime and 0
    EXPECT_EQ(value[3], 0u);
    EXPECT_EQ(value[4], 0u);
    EXPECT_EQ(value[2], 0u);
    // Paused after the report.
    EXPECT_FALSE(tc.wait_for(11, 300)) << "a notice between steps";
  }
  ASSERT_TRUE(tc.send(10, 80));
  EXPECT_EQ(tc.wait_result(kReplyMs), 0);
  e2e_stop_runtime(rt);
}

// A stop runs once: a SIGTERM during the stop of a hot restart starts no
// second stop, which would end the process at once and without a relaunch.
TEST_F(RuntimeE2e, SignalDuringAHotRestartStopIsIgnored) {
  ASSERT_TRUE(e2e_write_slots(dir_.path(), e2e_project_image({})));
  RtProcess rt;
  start(rt);
  ASSERT_TRUE(rt.wait_log(kStarted, 1, kStartMs)) << rt.log();
  TuningClient tc;
  ASSERT_TRUE(tc.connect(port_, kStartMs));
  ASSERT_TRUE(tc.send(8, 42));
  EXPECT_EQ(tc.wait_result(kReplyMs), 0);
  ASSERT_TRUE(rt.wait_log("The stop mode of this process is running!\n", 1, kReplyMs)) << rt.log();
  ASSERT_EQ(kill(rt.pid(), SIGTERM), 0);
  ASSERT_EQ(kill(rt.pid(), SIGINT), 0);
  // The restart's stop waits 5 s; a stop of the signal's own would be done
  // within a few hundred ms.
  EXPECT_EQ(rt.wait_exit(2000), -1) << rt.log();
  RtProcess next;
  follow_relaunch(rt, next, tc, 1);
  EXPECT_EQ(tc.run_state(kReplyMs), kRunNormal);
  e2e_stop_runtime(next);
}

// Project A runs; B is downloaded into the other slot and started on trial.
class RuntimeNewProject : public RuntimeE2e {
 protected:
  // The two sizes differ so that project_info_size tells which project is running.
  static constexpr uint32_t kInfoA = 64;
  static constexpr uint32_t kInfoB = 96;

  void start_b_on_trial() {
    E2eProject a, b;
    a.info_size = kInfoA;
    b.info_size = kInfoB;
    ASSERT_TRUE(e2e_write_slots(dir_.path(), e2e_project_image(a)));
    start(first_);
    ASSERT_TRUE(first_.wait_log(kStarted, 1, kStartMs)) << first_.log();
    ASSERT_TRUE(tc_.connect(port_, kStartMs));
    EXPECT_EQ(tc_.download(1, e2e_project_image(b), kReplyMs), 0);
    // The download alone does not switch projects: A's process still answers and reports the new
    // one as waiting. The restart below is what starts B.
    EXPECT_EQ(tc_.run_state(kReplyMs), kRunNotStarted);
    hot_restart(first_, second_, tc_, 1);
    EXPECT_EQ(tc_.project_info_size(kReplyMs), kInfoB);
    EXPECT_EQ(tc_.run_state(kReplyMs), kRunTrial);
  }

  // first_ and second_ are members and outlive the test body, so they are stopped here. Otherwise
  // e2e_stop_children would reap their processes, and their destructors would later signal pids
  // that are no longer ours.
  void TearDown() override {
    second_.stop();
    first_.stop();
    RuntimeE2e::TearDown();
  }

  RtProcess first_, second_;
  TuningClient tc_;
};

TEST_F(RuntimeNewProject, DownloadRestartApply) {
  start_b_on_trial();
  const uint8_t apply[] = {0};
  ASSERT_TRUE(tc_.send(26, 50, apply));
  EXPECT_EQ(tc_.wait_result(kReplyMs), 0);
  EXPECT_EQ(tc_.run_state(kReplyMs), kRunNormal);
  EXPECT_EQ(e2e_state_flags(dir_.path()), kActive1017);
  second_.signal(SIGTERM);
  EXPECT_EQ(second_.wait_exit(kExitMs), 0);
}

TEST_F(RuntimeNewProject, UndoReturnsToTheOldProject) {
  start_b_on_trial();
  const uint8_t undo[] = {1};
  ASSERT_TRUE(tc_.send(26, 51, undo));
  EXPECT_EQ(tc_.wait_result(kReplyMs), 0);
  RtProcess third;
  follow_relaunch(second_, third, tc_, 2);
  EXPECT_EQ(tc_.project_info_size(kReplyMs), kInfoA);
  EXPECT_EQ(tc_.run_state(kReplyMs), kRunNormal);
  EXPECT_EQ(e2e_state_flags(dir_.path()), kActive1014);
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait_exit(kExitMs), 0);
}

}  // namespace
