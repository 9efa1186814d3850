// Control blocks on the element bench. Expected outputs come from the
// blocks' difference equations evaluated here in long double, in the
// grouping the blocks use, and rounded once to float; the run-state machine
// is spelled out per row (step, reset and step, or nothing written).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "elements/elem_bench_fixture.h"
#include "elements/elem_code.h"

namespace {

using Ext = long double;

struct RefState {
  float y = 0.0f;
  float x_prev = 0.0f;
};

// One step of each block; p holds K, A or the lower and upper limits.
using RefStep = float (*)(RefState& s, float x, float dt, const float* p, uint32_t t);

float ref_pt1(RefState& s, float x, float dt, const float* p, uint32_t t) {
  return s.y = static_cast<float>(Ext{s.y} + (Ext{p[0]} * x - s.y) * (Ext{dt} / t));
}
float ref_dt1(RefState& s, float x, float dt, const float* p, uint32_t t) {
  s.y = static_cast<float>(Ext{s.y} + 1000.0L * (Ext{p[0]} * (Ext{x} - s.x_prev) - Ext{dt} * s.y / 1000.0L) / t);
  s.x_prev = x;
  return s.y;
}
float ref_lead_lag(RefState& s, float x, float dt, const float* p, uint32_t t) {
  s.y = static_cast<float>((Ext{s.y} + (Ext{s.x_prev} - s.y) * (Ext{dt} / t)) +
                           (Ext{x} - s.x_prev) * (1000.0L * p[0] / t));
  s.x_prev = x;
  return s.y;
}
float ref_integrator(RefState& s, float x, float dt, const float* p, uint32_t t) {
  Ext sum = Ext{s.y} + Ext{x} * (Ext{dt} / t);
  if (Ext{p[0]} > sum) sum = p[0];
  float y = static_cast<float>(sum);
  if (y > p[1]) y = p[1];
  return s.y = y;
}

struct Kind {
  ElemCode type;
  RefStep step;
  uint8_t hold;     // hold input, 0: none
  uint8_t first_p;  // first parameter input; T follows the parameters
  uint8_t params;
};

constexpr Kind kPt1Kind{kElemPt1, ref_pt1, 3, 4, 1};
constexpr Kind kDt1Kind{kElemDt1, ref_dt1, 0, 3, 1};
constexpr Kind kLeadLagKind{kElemLeadLag, ref_lead_lag, 3, 4, 1};
constexpr Kind kIntegratorKind{kElemIntegrator, ref_integrator, 3, 4, 2};

enum Act { kStep, kReset, kSilent };

// One run: dt ms after the previous one (the first run uses the period).
// en and hold: -1 leaves the link's value as it is (or the input unconnected).
struct Run {
  uint32_t dt;
  float x;
  int en;
  int hold;
  Act act;
  uint16_t x_q = 0;
  uint16_t en_q = 0;
};

struct ControlRow {
  std::string name;
  Kind kind;
  float p[2];
  CompactValue t;  // time constant, as a constant of any type
  bool link_enable;
  bool link_hold;
  std::vector<Run> runs;
  uint32_t start = 1000;
};

uint32_t tick_after(uint32_t now, uint32_t dt) {
  // The tick counts modulo 0xFFFFFFFF.
  return static_cast<uint32_t>((uint64_t{now} + dt) % 0xFFFFFFFFull);
}

ElemCase control_case(const ControlRow& row) {
  const Kind& k = row.kind;
  ElemCase c;
  c.name = row.name;
  c.type = k.type;
  c.inputs = {1};
  if (row.link_enable) c.inputs.push_back(2);
  if (row.link_hold) c.inputs.push_back(k.hold);
  for (uint8_t i = 0; i < k.params; ++i) c.constants.push_back({static_cast<uint8_t>(i + 1), cf(row.p[i])});
  c.constants.push_back({static_cast<uint8_t>(k.params + 1), row.t});
  c.outputs = {1};
  uint32_t period = 0;
  std::memcpy(&period, row.t.raw, 4);
  const bool t_zero = row.t.type != kValueFloat && (row.t.type != kValueUint || period == 0);
  RefState ref;
  uint32_t now = row.start;
  for (size_t i = 0; i < row.runs.size(); ++i) {
    const Run& r = row.runs[i];
    const float dt = i == 0 ? static_cast<float>(c.period) : static_cast<float>(r.dt);
    if (i > 0) now = tick_after(now, r.dt);
    BenchStep step;
    step.now = now;
    step.in.push_back({1, vf(r.x, r.x_q)});
    if (row.link_enable && r.en >= 0) step.in.push_back({2, vb(r.en != 0, r.en_q)});
    if (row.link_hold && r.hold >= 0) step.in.push_back({k.hold, vb(r.hold != 0)});
    std::optional<Value> out = kNoWrite;
    if (r.act != kSilent) {
      if (r.act == kReset) ref = RefState{};
      if (t_zero)
        out = vf(0.0f, kQualityInvalid);
      else
        out = vf(k.step(ref, r.x, dt, row.p, period), r.x_q);
    }
    step.out.push_back({1, out});
    c.steps.push_back(step);
  }
  return c;
}

void run_rows(const std::vector<ControlRow>& rows) {
  for (const ControlRow& row : rows) elem_case_run(control_case(row));
}

// Rows where evaluating the step in float or double gives another float
// than the extended-precision evaluation does.
TEST(ControlBlocks, StepsRoundOnceFromExtendedPrecision) {
  run_rows({
      {"lag", kPt1Kind, {762.0f / 7.0f}, cu(4500), false, false, {{100, 420.0f, -1, -1, kReset}}},
      {"differentiator", kDt1Kind, {952.0f / 7.0f}, cu(215), false, false,
       {{100, 6876.0f / 3.0f, -1, -1, kReset}, {100, 4237.0f / 3.0f, -1, -1, kStep}}},
      {"lead/lag", kLeadLagKind, {798.0f / 7.0f}, cu(3325), false, false, {{100, 2725.0f / 3.0f, -1, -1, kReset}}},
      {"integrator", kIntegratorKind, {-1e6f, 1e6f}, cu(2816), false, false, {{100, 3601.0f / 3.0f, -1, -1, kReset}}},
  });
  // The lag's first step is 1015.99994 here, where double arithmetic gives 1016.
  ElemCase c{"lag literal", kElemPt1, {}, {1}, {{1, cf(762.0f / 7.0f)}, {2, cu(4500)}}, {1}, {}};
  c.steps = {{1000, {{1, vf(420.0f)}}, {}, {{1, vf(1015.99994f)}}}};
  elem_case_run(c);
}

// Known results, checked as literals besides the formula.
TEST(ControlBlocks, FirstOrderLagWorkedExample) {
  ElemCase c{"lag K=2 T=1000 x=1", kElemPt1, {}, {1}, {{1, cf(2.0f)}, {2, cu(1000)}}, {1}, {}};
  c.steps = {{1000, {{1, vf(1.0f)}}, {}, {{1, vf(0.2f)}}},
             {1100, {}, {}, {{1, vf(0.38f)}}}};
  elem_case_run(c);
  // Differentiator: previous x and y start at 0, so a step of 1 gives K.
  ElemCase d{"differentiator K=1 T=1000 x=1", kElemDt1, {}, {1}, {{1, cf(1.0f)}, {2, cu(1000)}}, {1}, {}};
  d.steps = {{1000, {{1, vf(1.0f)}}, {}, {{1, vf(1.0f)}}}};
  elem_case_run(d);
}

TEST(ControlBlocks, FirstOrderLagRunStates) {
  run_rows({
      {"enable false from the start writes nothing", kPt1Kind, {2.0f}, cu(1000), true, false,
       {{100, 1.0f, 0, -1, kSilent}, {100, 1.0f, 0, -1, kSilent}, {100, 2.0f, 0, -1, kSilent}}},
      {"hold, resume, stop, held start, resume without reset, restart with reset", kPt1Kind, {2.0f}, cu(1000), true,
       true,
       {{100, 1.0f, 1, 0, kReset},
        {100, 1.0f, 1, 1, kStep},     // running -> held: one last step
        {200, 1.0f, 1, 1, kSilent},   // held
        {50, 1.0f, 1, 0, kStep},      // held -> running: dt is the 50 ms since the last run
        {100, 1.0f, 0, 0, kStep},     // running -> stopped: one last step
        {100, 1.0f, 0, 0, kSilent},   // stopped
        {100, 1.0f, 1, 1, kSilent},   // stopped -> held: y kept, nothing written
        {100, 1.0f, 1, 0, kStep},     // held -> running: no reset
        {100, 1.0f, 0, 0, kStep},     // stop
        {100, 3.0f, 1, 0, kReset}}},  // stopped -> running: y starts from 0
      {"an enable of bad quality freezes the run and its time is lost", kPt1Kind, {1.0f}, cu(1000), true, false,
       {{100, 1.0f, 1, -1, kReset},
        {100, 2.0f, 0, -1, kSilent, 0, 2},  // would have stopped
        {100, 2.0f, 1, -1, kStep},          // still running; dt 100, not 200
        {100, 2.0f, 1, -1, kStep}}},
      {"x quality passes to the output", kPt1Kind, {1.0f}, cu(1000), false, false,
       {{100, 1.0f, -1, -1, kReset, 1}, {100, 1.0f, -1, -1, kStep, 2}}},
      {"long gaps and the tick's wrap", kPt1Kind, {1.0f}, cu(100000), false, false,
       {{100, 1.0f, -1, -1, kReset}, {20000, 1.0f, -1, -1, kStep}, {31, 1.0f, -1, -1, kStep}},
       0xFFFFFFFFu - 16u - 20000u},
  });
}

TEST(ControlBlocks, TimeConstantZeroOrNegativeIsInvalid) {
  for (const Kind& k : {kPt1Kind, kDt1Kind, kLeadLagKind, kIntegratorKind}) {
    run_rows({
        {"T = 0", k, {1.0f, 10.0f}, cu(0), false, false,
         {{100, 1.0f, -1, -1, kReset}, {100, 1.0f, -1, -1, kStep, 1}}},
        {"T negative", k, {1.0f, 10.0f}, ci(-5), false, false, {{100, 1.0f, -1, -1, kReset}}},
    });
  }
  // The slots keep their values: once T is valid the block goes on from y = 0.
  ElemCase c{"T written valid later", kElemPt1, {}, {1}, {{1, cf(1.0f)}, {2, cu(0)}}, {1}, {}};
  c.steps = {{1000, {{1, vf(1.0f)}}, {}, {{1, vf(0.0f, kQualityInvalid)}}},
             {1100, {}, {{2, cu(1000)}}, {{1, vf(0.1f)}}}};
  elem_case_run(c);
}

TEST(ControlBlocks, DifferentiatorStartsFromZeroAndDecays) {
  run_rows({
      {"constant x after a step decays by dt/T", kDt1Kind, {1.0f}, cu(1000), false, false,
       {{100, 1.0f, -1, -1, kReset},
        {100, 1.0f, -1, -1, kStep},
        {250, 1.0f, -1, -1, kStep},
        {100, -2.0f, -1, -1, kStep}}},
      {"stop writes a last step, a restart resets x_prev and y", kDt1Kind, {2.0f}, cu(500), true, false,
       {{100, 1.0f, 1, -1, kReset},
        {100, 3.0f, 1, -1, kStep},
        {100, 3.0f, 0, -1, kStep},
        {100, 4.0f, 0, -1, kSilent},
        {100, 4.0f, 1, -1, kReset}}},
  });
}

TEST(ControlBlocks, LeadLag) {
  run_rows({
      {"A = 0 is a unit-gain lag of the previous x", kLeadLagKind, {0.0f}, cu(1000), false, false,
       {{100, 1.0f, -1, -1, kReset}, {100, 2.0f, -1, -1, kStep}, {100, 2.0f, -1, -1, kStep}}},
      {"lead term on each change of x", kLeadLagKind, {0.5f}, cu(400), false, false,
       {{100, 1.0f, -1, -1, kReset},
        {100, 3.0f, -1, -1, kStep},
        {100, 3.0f, -1, -1, kStep},
        {50, -1.0f, -1, -1, kStep}}},
      {"held block resumes without reset", kLeadLagKind, {0.5f}, cu(400), true, true,
       {{100, 1.0f, 1, 0, kReset},
        {100, 2.0f, 1, 1, kStep},
        {100, 5.0f, 1, 1, kSilent},
        {100, 5.0f, 1, 0, kStep}}},
  });
  // With A = 0 the first step only lags x_prev = 0: nothing moves yet.
  ElemCase c{"A = 0 first run", kElemLeadLag, {}, {1}, {{1, cf(0.0f)}, {2, cu(1000)}}, {1}, {}};
  c.steps = {{1000, {{1, vf(5.0f)}}, {}, {{1, vf(0.0f)}}}};
  elem_case_run(c);
}

TEST(ControlBlocks, IntegratorLimits) {
  run_rows({
      {"within the limits", kIntegratorKind, {-10.0f, 10.0f}, cu(1000), false, false,
       {{100, 1.0f, -1, -1, kReset}, {100, 1.0f, -1, -1, kStep}, {300, -2.5f, -1, -1, kStep}}},
      {"clamped at the upper then the lower limit", kIntegratorKind, {-0.15f, 0.25f}, cu(100), false, false,
       {{100, 1.0f, -1, -1, kReset},
        {100, 1.0f, -1, -1, kStep},
        {100, -1.0f, -1, -1, kStep},
        {100, -1.0f, -1, -1, kStep}}},
      {"hold keeps y", kIntegratorKind, {-10.0f, 10.0f}, cu(1000), true, true,
       {{100, 1.0f, 1, 0, kReset},
        {100, 1.0f, 1, 1, kStep},
        {500, 1.0f, 1, 1, kSilent},
        {100, 1.0f, 1, 0, kStep}}},
  });
  ElemCase crossed{"lower limit above the upper: the upper wins", kElemIntegrator, {}, {1},
                   {{1, cf(5.0f)}, {2, cf(3.0f)}, {3, cu(1000)}}, {1}, {}};
  crossed.steps = {{1000, {{1, vf(1.0f)}}, {}, {{1, vf(3.0f)}}}};
  elem_case_run(crossed);
  // Both limits with neither link nor constant read as 0.0.
  ElemCase unlimited{"no limits", kElemIntegrator, {}, {1}, {{3, cu(1000)}}, {1}, {}};
  unlimited.steps = {{1000, {{1, vf(7.0f)}}, {}, {{1, vf(0.0f)}}}, {1100, {}, {}, {{1, vf(0.0f)}}}};
  elem_case_run(unlimited);
}

// x must be connected: without it the block never writes.
TEST(ControlBlocks, UnconnectedXDoesNothing) {
  for (ElemCode type : {kElemPt1, kElemDt1, kElemLeadLag, kElemIntegrator}) {
    ElemCase c{"x unconnected", type, {}, {2}, {{1, cf(1.0f)}, {2, cu(1000)}}, {1}, {}};
    c.steps = {{1000, {{2, vb(true)}}, {}, {{1, kNoWrite}}}, {1100, {}, {}, {{1, kNoWrite}}}};
    elem_case_run(c);
  }
}

}  // namespace
