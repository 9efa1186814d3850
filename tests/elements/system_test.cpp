// The system element on the bench with fake device hooks: settings, status,
// commands and their edge rules, and the trial countdown to the undo.

#include "elements/system.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/sys_trial.h"
#include "elements/elem_bench_fixture.h"
#include "elements/elem_code.h"

namespace {

// FlashConfigState flags (the composer and the stored files both name the
// state's magic, so only the flags are spelt out here).
constexpr uint32_t kFlagActive1014 = 1u << 0;
constexpr uint32_t kFlagActive1017 = 1u << 1;
constexpr uint32_t kFlagNew1014 = 1u << 2;
constexpr uint32_t kFlagNew1017 = 1u << 3;
constexpr uint32_t kFlagNotStarted = 1u << 4;

// The device as the hooks show it: apply and undo change the flags as the
// stored files do, every call is noted.
struct FakeDevice {
  uint32_t state = kFlagActive1014;
  uint8_t mode = 0;
  std::vector<std::string> calls;
  std::vector<int32_t> modes;  // every mode set, apart from the calls
  int32_t apply_rc = 0;
  uint8_t restart_rc = 0;
};
FakeDevice* dev = nullptr;

const SysElemHooks kHooks = {
    .set_debug_mode =
        [](int32_t m) -> int32_t {
          dev->mode = static_cast<uint8_t>(m);
          dev->modes.push_back(m);
          return 0;
        },
    .get_debug_mode = []() -> uint8_t { return dev->mode; },
    .free_ram_kb = []() -> uint32_t { return 51200; },
    .config_state = [](uint32_t* flags) { *flags = dev->state; },
    .apply =
        []() -> int32_t {
          dev->calls.push_back("apply");
          if (dev->apply_rc != 0) return dev->apply_rc;
          dev->state = (dev->state & kFlagNew1014) ? kFlagActive1014 : kFlagActive1017;
          return 0;
        },
    .undo =
        []() -> int32_t {
          dev->calls.push_back("undo");
          dev->state = (dev->state & kFlagNew1014) ? kFlagActive1017 : kFlagActive1014;
          return 0;
        },
    .command = [](uint32_t code) { dev->calls.push_back("command(" + std::to_string(code) + ")"); },
    .hot_restart =
        []() -> uint8_t {
          dev->calls.push_back("restart");
          return dev->restart_rc;
        },
    .cpu_load = []() -> uint32_t { return 37; },
    .uptime_s = []() -> uint32_t { return 86400; },
};

MkBytes sys_settings(const std::string& address, uint16_t port, int16_t bias) {
  MkBytes b;
  mk_put_text(b, address);
  mk_put_u16(b, port);
  mk_put_i16(b, bias);
  return b;
}

// Source output 1 -> command, output 2 -> debug mode (when wired); the five
// outputs go to the sink's inputs 1..5.
class SysElemTest : public ::testing::Test {
 protected:
  FakeDevice device;
  std::unique_ptr<ElemBench> bench;
  TagHeader* source = nullptr;
  TagHeader* sys = nullptr;
  TagHeader* sink = nullptr;

  void SetUp() override {
    dev = &device;
    sys_elem_set_hooks(kHooks);
  }
  void TearDown() override {
    bench.reset();
    sys_elem_set_hooks(SysElemHooks{});
    sys_trial_seconds.store(0);
    dev = nullptr;
  }

  // Each project on a bench of its own, so nothing of the last one lingers.
  ElemBench& fresh() {
    bench.reset();
    bench = std::make_unique<ElemBench>();
    return *bench;
  }
  void build(uint16_t period, bool mode_wired = false, uint32_t mode_const = 1) {
    std::vector<MkLink> links{mk_link(1, kBenchSourceId, 1, kBenchElemId, 1)};
    if (mode_wired) links.push_back(mk_link(2, kBenchSourceId, 2, kBenchElemId, 2));
    for (uint8_t out = 1; out <= 5; ++out)
      links.push_back(mk_link(static_cast<uint16_t>(100 + out), kBenchElemId, out, kBenchSinkId, out));
    ASSERT_EQ(fresh().build({mk_tag_list({mk_tag(kBenchSource, kBenchSourceId, period),
                                        mk_tag(kElemSys, kBenchElemId, period, 0,
                                               sys_settings("192.168.1.20", 5140, -60)),
                                        mk_tag(kBenchSink, kBenchSinkId, period)}),
                           mk_link_list(links), mk_param_list({mk_const(1, kBenchElemId, 1, cu(mode_const))})}),
              0);
    source = ElemBench::top(kBenchSourceId);
    sys = ElemBench::top(kBenchElemId);
    sink = ElemBench::top(kBenchSinkId);
    ASSERT_NE(sys, nullptr);
  }
  void command(uint32_t code, uint16_t quality = 0) {
    ElemBench::deliver(source, 1, value_make_i32(static_cast<int32_t>(code), quality));
  }
  // One run; answers output n's u32, or 0xDEAD when it was not written.
  std::vector<uint32_t> run(uint32_t now = 0) {
    ElemBench::arm(sink);
    ElemBench::run(sys, now);
    std::vector<uint32_t> out;
    for (uint8_t n = 1; n <= 5; ++n) {
      std::optional<Value> v = ElemBench::written(sink, n);
      EXPECT_TRUE(v && v->type == kValueUint && v->quality == 0) << "output " << unsigned(n);
      out.push_back(v ? value_u32(*v) : 0xDEAD);
    }
    return out;
  }
};

TEST_F(SysElemTest, SettingsAreReadAndOnlyOneElementBinds) {
  build(100);
  const SysElemDebugConfig* cfg = sys_elem_debug_config();
  ASSERT_NE(cfg, nullptr);
  EXPECT_STREQ(cfg->address, "192.168.1.20");
  EXPECT_EQ(cfg->port, 5140);
  EXPECT_EQ(cfg->time_bias, -60);

  // An empty address (n = 0) reads as an empty text; a second element makes no tag.
  ASSERT_EQ(fresh().build({mk_tag_list({mk_tag(kElemSys, 7, 100, 0, sys_settings("", 514, 0)),
                                      mk_tag(kElemSys, 8, 100, 0, sys_settings("10.0.0.1", 1, 0))})}),
            0);
  cfg = sys_elem_debug_config();
  ASSERT_NE(cfg, nullptr);
  EXPECT_STREQ(cfg->address, "");
  EXPECT_EQ(cfg->port, 514);
  EXPECT_NE(ElemBench::top(7), nullptr);
  EXPECT_EQ(ElemBench::top(8), nullptr);

  ASSERT_EQ(fresh().build({mk_tag_list({mk_tag(kBenchSource, 1, 100)})}), 0);
  EXPECT_EQ(sys_elem_debug_config(), nullptr);
}

TEST_F(SysElemTest, StatusNamesTheSlotsTrialAndFirstCycle) {
  struct Case {
    uint32_t state;
    uint32_t first;  // output 1 on the first run, without debug bits
  };
  const Case cases[] = {
      {kFlagActive1014, kSysStatus1014},
      {kFlagActive1017, kSysStatus1017},
      // On trial the bits name the slot with the new project.
      {kFlagActive1014 | kFlagNew1017, kSysStatus1017 | kSysStatusTrial},
      {kFlagActive1017 | kFlagNew1014, kSysStatus1014 | kSysStatusTrial},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    device.state = c.state;
    build(100, false, 0);
    std::vector<uint32_t> out = run();
    EXPECT_EQ(out[0], c.first | kSysStatusFirstCycle);
    EXPECT_EQ(out[1], 51200u);
    EXPECT_EQ(out[3], 37u);
    EXPECT_EQ(out[4], 86400u);
    EXPECT_EQ(run()[0], c.first);  // the first-cycle bit lasts one run
  }
}

// A project downloaded while the device runs is not on trial until it has
// been started: the status keeps naming the running slot.
TEST_F(SysElemTest, DownloadedProjectNotYetStartedIsNoTrial) {
  struct Case {
    uint32_t download;  // flags the download adds
    uint32_t status;
  };
  const Case cases[] = {
      {kFlagNew1017 | kFlagNotStarted, kSysStatus1014},
      {kFlagNew1014 | kFlagNotStarted, kSysStatus1014},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.download);
    device.state = kFlagActive1014;
    build(100, false, 0);
    run();
    device.state |= c.download;
    std::vector<uint32_t> out = run();
    EXPECT_EQ(out[0], c.status);
    EXPECT_EQ(out[2], 0u);
  }
}

TEST_F(SysElemTest, DebugModeFromInputOrConstant) {
  // Unwired: the constant, at the first run and again when it is changed.
  build(100, false, 2);
  EXPECT_EQ(run()[0], kSysStatus1014 | kSysStatusFirstCycle | kSysStatusDebug2);
  run();
  ElemBench::write_const(sys, 1, cu(3));
  EXPECT_EQ(run()[0], kSysStatus1014 | kSysStatusDebug3);
  EXPECT_EQ(device.modes, (std::vector<int32_t>{2, 3}));

  // Wired: the link's value converted to u32, its low byte; set again only
  // when a new value arrives. A mode above 3 shows no debug bit.
  device.modes.clear();
  build(100, true);
  ElemBench::deliver(source, 2, vf(1.0f));
  EXPECT_EQ(run()[0], kSysStatus1014 | kSysStatusFirstCycle | kSysStatusDebug1);
  run();
  ElemBench::deliver(source, 2, vu(0x104));
  EXPECT_EQ(run()[0], kSysStatus1014);  // low byte 4: no debug bit
  EXPECT_EQ(device.modes, (std::vector<int32_t>{1, 4}));
}

TEST_F(SysElemTest, CommandsRunOncePerChangeWithGoodQuality) {
  struct Input {
    uint32_t code;
    uint16_t quality = 0;
    bool as_float = false;  // delivered as a real: the command is its integer value
  };
  struct Case {
    const char* name;
    uint32_t state;
    std::vector<Input> inputs;  // one per run, from the second run on
    std::vector<std::string> calls;
    uint32_t state_after;
  };
  const uint32_t kTrial = kFlagActive1014 | kFlagNew1017;
  const Case cases[] = {
      {"3 3 3 on trial applies once", kTrial, {{3}, {3}, {3}}, {"apply"}, kFlagActive1017},
      {"3 0 3: nothing left on trial", kTrial, {{3}, {0}, {3}}, {"apply", "command(0)"}, kFlagActive1017},
      {"3 outside a trial", kFlagActive1014, {{3}}, {}, kFlagActive1014},
      {"3 before the trial start", kTrial | kFlagNotStarted, {{3}}, {}, kTrial | kFlagNotStarted},
      {"4 undoes", kTrial, {{4}}, {"undo"}, kFlagActive1014},
      {"4 outside a trial still calls undo", kFlagActive1017, {{4}}, {"undo"}, kFlagActive1014},
      {"5 restarts", kFlagActive1014, {{5}}, {"restart"}, kFlagActive1014},
      {"other codes go to the command hook", kFlagActive1014, {{7}, {7}, {9}}, {"command(7)", "command(9)"},
       kFlagActive1014},
      {"0 right after start does nothing", kFlagActive1014, {{0}}, {}, kFlagActive1014},
      {"bad quality is skipped and not remembered", kFlagActive1014, {{5, 2}, {5}}, {"restart"},
       kFlagActive1014},
      {"the same code again after another", kFlagActive1014, {{5}, {0}, {5}},
       {"restart", "command(0)", "restart"}, kFlagActive1014},
      {"real 3.0 on trial applies", kTrial, {{3, 0, true}}, {"apply"}, kFlagActive1017},
      {"real 5.0 restarts", kFlagActive1014, {{5, 0, true}}, {"restart"}, kFlagActive1014},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.state = c.state;
    build(100, false, 0);
    run();
    device.calls.clear();
    for (const Input& in : c.inputs) {
      if (in.as_float)
        ElemBench::deliver(source, 1, vf(static_cast<float>(in.code)));
      else
        command(in.code, in.quality);
      run();
      EXPECT_FALSE(ElemBench::input_link(sys, 1)->flags & kLinkNew);
    }
    run();  // no new value: nothing more happens
    EXPECT_EQ(device.calls, c.calls);
    EXPECT_EQ(device.state, c.state_after);
  }
}

std::string g_log;
uint8_t keep_log(const char* data, uint32_t len) {
  g_log.append(data, len);
  return 1;
}

TEST_F(SysElemTest, RefusedApplyAndFailedRestartAreLogged) {
  struct Case {
    const char* name;
    uint32_t code;
    int32_t apply_rc;
    uint8_t restart_rc;
    const char* line;  // none: nothing is logged
  };
  const Case cases[] = {
      {"apply refused", kSysCmdApply, 32, 0, "Error apply new config: 32\n"},
      {"apply done", kSysCmdApply, 0, 0, nullptr},
      {"restart thread not started", kSysCmdRestart, 0, 10, "Error create shutdown task.\r\n"},
      {"restart started", kSysCmdRestart, 0, 0, nullptr},
  };
  dbg_set_sender(keep_log);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_log.clear();
    device.state = kFlagActive1014 | kFlagNew1017;
    device.apply_rc = c.apply_rc;
    device.restart_rc = c.restart_rc;
    build(100, false, 0);
    run();
    command(c.code);
    std::vector<uint32_t> out = run();
    if (c.line != nullptr) {
      EXPECT_NE(g_log.find(c.line), std::string::npos) << g_log;
    } else {
      EXPECT_EQ(g_log.find("Error"), std::string::npos) << g_log;
    }
    // A refused apply leaves the trial as the device reports it.
    if (c.code == kSysCmdApply) {
      EXPECT_EQ(out[0] == kSysStatus1017, c.apply_rc == 0);
    }
  }
  dbg_set_sender(nullptr);
}

TEST_F(SysElemTest, ApplyStopsTheCountdown) {
  device.state = kFlagActive1014 | kFlagNew1017;
  build(100, false, 0);
  std::vector<uint32_t> out = run();
  EXPECT_EQ(out[2], 180u);
  EXPECT_EQ(run()[2], 179u);
  command(kSysCmdApply);
  out = run();
  EXPECT_EQ(device.calls, std::vector<std::string>{"apply"});
  EXPECT_EQ(out[2], 0u);
  EXPECT_EQ(out[0], kSysStatus1017);  // running from 1017, no longer on trial
  EXPECT_EQ(sys_trial_seconds.load(), 0);

  // An apply from elsewhere (the tuning link) stops it at the next run.
  device.calls.clear();
  device.state = kFlagActive1014 | kFlagNew1017;
  build(100, false, 0);
  run();
  device.state = kFlagActive1017;
  EXPECT_EQ(run()[2], 0u);
  device.state = kFlagActive1014 | kFlagNew1017;  // a countdown never restarts after its first run
  EXPECT_EQ(run()[2], 0u);
  EXPECT_TRUE(device.calls.empty());
}

TEST_F(SysElemTest, CountdownByPeriodEndsInOneUndoAtZero) {
  struct Case {
    uint16_t period;
    uint32_t runs_to_undo;  // counting the first run
  };
  const Case cases[] = {
      {100, 1801},   // 180000 / 100 later runs
      {7000, 27},    // 25 * 7000 = 175000, the 26th later run would go below 0
      {60000, 4},
      {65535, 4},    // longest period: 180000 - 2 * 65535 > 0, then held at 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period);
    device.state = kFlagActive1014 | kFlagNew1017;
    device.calls.clear();
    build(c.period, false, 0);
    int32_t left = kSysTrialMs;
    for (uint32_t k = 1; k <= c.runs_to_undo; ++k) {
      if (k > 1) left = std::max<int32_t>(left - c.period, 0);
      std::vector<uint32_t> out = run();
      ASSERT_EQ(out[2], static_cast<uint32_t>(left) / 1000) << "run " << k;
      ASSERT_LE(out[2], 180u);
      EXPECT_EQ(sys_trial_seconds.load(), out[2]);
      const bool undone = !device.calls.empty();
      ASSERT_EQ(undone, k == c.runs_to_undo) << "run " << k;
    }
    EXPECT_EQ(device.calls, std::vector<std::string>{"undo"});
    EXPECT_EQ(run()[2], 0u);  // the undo took the new project away
    EXPECT_EQ(device.calls.size(), 1u);
  }
}

TEST_F(SysElemTest, NoHooksInstalledDoesNothing) {
  sys_elem_set_hooks(SysElemHooks{});
  build(100, false, 1);
  std::vector<uint32_t> out = run();
  EXPECT_EQ(out, (std::vector<uint32_t>{kSysStatusFirstCycle, 0, 0, 0, 0}));
  command(kSysCmdRestart);
  run();
}

}  // namespace
