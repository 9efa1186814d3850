#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "elements/elem_bench_fixture.h"
#include "elements/elem_code.h"
#include "elements/registry.h"

namespace {

// The whole registration order, with the codes each function registers.
struct Step {
  // Compared as text with the name in the library's step list, so both spellings must agree
  // exactly.
  const char* name;
  std::vector<uint32_t> codes;
};

const std::vector<Step> kTable = {
    {"elem_sys_register", {kElemSys}},
    {"elem_mqtt_register", {kElemMqttSubscribe, kElemMqttPublish, kElemMqttConnection, kElemMqttPublishText}},
    {"elem_mb_rtu_master_register", {kElemMbRtuMaster}},
    {"elem_mb_tcp_master_register", {kElemMbTcpMaster}},
    {"elem_mb_read_bits_register", {kElemMbReadBits}},
    {"elem_mb_read_regs_register", {kElemMbReadRegs}},
    {"elem_mb_write_bits_register", {kElemMbWriteBits}},
    {"elem_mb_write_regs_register", {kElemMbWriteRegs}},
    {"elem_mb_rw_regs_register", {kElemMbRwRegs}},
    {"elem_mb_reg_register", {kElemMbRegRead, kElemMbRegWrite}},
    {"elem_mb_bit_register", {kElemMbBitRead, kElemMbBitWrite}},
    {"elem_sensor_decode_register", {kElemSensorDecode}},
    {"elem_add_register", {kElemAdd}},
    {"elem_mul_register", {kElemMul}},
    {"elem_cmp_tol_register", {kElemCmpTol}},
    {"elem_delay_timer_register", {kElemDelayTimer}},
    {"elem_stored_value_register", {kElemStoredValue}},
    {"elem_macro_register", {kElemMacroInstance, kElemMacroInput, kElemMacroOutput, kElemCycleTime}},
    {"elem_div_register", {kElemDiv}},
    {"elem_sine_register", {kElemSine}},
    {"elem_and_register", {kElemAnd}},
    {"elem_or_register", {kElemOr}},
    {"elem_cmp_ge_register", {kElemCmpGe}},
    {"elem_cmp_le_register", {kElemCmpLe}},
    {"elem_latch_register", {kElemLatch}},
    {"elem_pack_bits_register", {kElemPackBits}},
    {"elem_shift_register", {kElemShift}},
    {"elem_noop_register", {kElemNoop}},
    {"elem_pulse_timer_register", {kElemPulseTimer}},
    {"elem_select_register", {kElemSelect}},
    {"elem_dead_time_register", {kElemDeadTime}},
    {"elem_quality_split_register", {kElemQualitySplit}},
    {"elem_sample_hold_register", {kElemSampleHold}},
    {"elem_quality_set_register", {kElemQualitySet}},
    {"elem_moving_avg_register", {kElemMovingAvg}},
    {"elem_integrator_register", {kElemIntegrator}},
    {"elem_sub_register", {kElemSub}},
    {"elem_unpack_bits_register", {kElemUnpackBits}},
    {"elem_pt1_register", {kElemPt1}},
    {"elem_dt1_register", {kElemDt1}},
    {"elem_lead_lag_register", {kElemLeadLag}},
    {"elem_route_register", {kElemRoute}},
    {"elem_mask_minmax_register", {kElemMaskMinMax}},
    {"elem_mask_avg_register", {kElemMaskAvg}},
    {"elem_math_func_register", {kElemMathFunc}},
    {"elem_vote_register", {kElemVoteExact, kElemVoteTol}},
    {"elem_counter_register", {kElemCounter}},
    {"elem_pow_register", {kElemPow}},
    {"elem_zone_register", {kElemZone}},
    {"elem_accum_register", {kElemAccum}},
    {"elem_curve_register", {kElemCurve}},
    {"elem_xor_register", {kElemXor}},
    {"elem_time_now_register", {kElemTimeNow}},
    {"elem_time_split_register", {kElemTimeSplit}},
    {"elem_time_add_register", {kElemTimeAdd}},
    {"elem_deadband_register", {kElemDeadband}},
    {"elem_task_def_register", {kElemTaskDef}},
    {"elem_mb_tcp_slave_register", {kElemMbTcpSlave}},
    {"elem_mb_rtu_slave_register", {kElemMbRtuSlave}},
    {"elem_mb_slave_rw_area_register", {kElemMbSlaveRwArea}},
    {"elem_mb_slave_write_area_register", {kElemMbSlaveWriteArea}},
    {"elem_mb_slave_area_register", {kElemMbSlaveArea}},
    {"elem_json_register",
     {kElemJsonObjectMember, kElemJsonValueMember, kElemJsonTextMember, kElemJsonComposeRoot, kElemJsonObjectReader,
      kElemJsonValueReader, kElemJsonTextCompare, kElemJsonParseRoot}},
    {"elem_mqtt_json_register", {kElemMqttJsonPublish, kElemMqttJsonSubscribe}},
    {"elem_opcua_register",
     {kElemOpcuaServer, kElemOpcuaVarValue, kElemOpcuaVarText, kElemOpcuaVarRwValue, kElemOpcuaVarRwText,
      kElemOpcuaClient, kElemOpcuaWriteItem, kElemOpcuaMonitorItem}},
};

// Walks the type list from first to end, so the result shows the order of registration as well as
// the codes.
std::vector<uint32_t> registered_codes() {
  std::vector<uint32_t> codes;
  for (ElemTypeIter it = elem_type_first(); !elem_type_end(it); it = elem_type_next(it)) codes.push_back(it.type->code);
  return codes;
}

// The library's steps must follow the table's order, each registering
// exactly its codes; a step not in the library yet registers nothing.
TEST(Registry, FollowsTheFixedOrderWithOnlyMissingFamiliesLeftOut) {
  // A row added or removed must be matched here, which keeps the table from changing unnoticed.
  ASSERT_EQ(kTable.size(), 65u);
  std::vector<uint32_t> expected;
  // Moves only forward. If elem_add_register came before elem_sensor_decode_register in the
  // library, t would already be past the latter's row, run to the end of the table and fail the
  // check below.
  size_t t = 0;
  for (const ElemRegisterStep& step : elem_register_steps()) {
    while (t < kTable.size() && std::strcmp(kTable[t].name, step.name) != 0) ++t;
    ASSERT_LT(t, kTable.size()) << step.name << " is out of order or unknown";
    // Only steps found in the library add their codes, so a row that is passed over expects
    // nothing.
    expected.insert(expected.end(), kTable[t].codes.begin(), kTable[t].codes.end());
    // Steps past the matched row, so the same step listed twice fails as well.
    ++t;
  }
  elem_types_clear();
  elem_types_register_all();
  EXPECT_EQ(registered_codes(), expected);
  elem_types_clear();
}

// The test above compares one joined list and cannot see where a step ends: {18, 19, 117} followed
// by {118} would look the same as {18, 19} followed by {117, 118}. Running each step on an empty
// list shows the difference.
TEST(Registry, EachStepRegistersItsOwnCodes) {
  for (const ElemRegisterStep& step : elem_register_steps()) {
    SCOPED_TRACE(step.name);
    const Step* row = nullptr;
    for (const Step& s : kTable)
      if (std::strcmp(s.name, step.name) == 0) row = &s;
    // Stops before the row is used below if the table has no such name.
    ASSERT_NE(row, nullptr);
    elem_types_clear();
    step.run();
    EXPECT_EQ(registered_codes(), row->codes);
  }
  elem_types_clear();
}

// A record of a code no type has makes no tag and leaves the rest of the
// project intact.
TEST(Registry, UnknownCodeMakesNoTagAndSparesTheRest) {
  constexpr uint8_t kNoType = 122;  // never registered
  ElemBench bench;
  ASSERT_EQ(bench.build({mk_tag_list({mk_tag(kElemAdd, 1, 100, 0, {2}), mk_tag(kNoType, 2, 100),
                                      mk_tag(kElemNoop, 3, 100)})}),
            0);
  EXPECT_NE(ElemBench::top(1), nullptr);
  EXPECT_EQ(ElemBench::top(2), nullptr);
  EXPECT_NE(ElemBench::top(3), nullptr);
  EXPECT_EQ(tag_space_get().count, 2);
}

// The order tests pass for a family left out of the list; these codes must
// be there: selection, voting and holding; counters and timers; control
// blocks; signal blocks; time and calendar.
TEST(Registry, HoldsTheSelectionAndCounterFamilies) {
  const ElemCode codes[] = {kElemMaskAvg, kElemMaskMinMax, kElemSelect,     kElemRoute,       kElemVoteExact,
                            kElemVoteTol, kElemLatch,      kElemSampleHold, kElemStoredValue, kElemAccum,
                            kElemCounter, kElemDelayTimer, kElemPulseTimer, kElemPt1,         kElemDt1,
                            kElemLeadLag, kElemIntegrator, kElemMovingAvg,  kElemDeadTime,    kElemSine,
                            kElemTimeNow, kElemTimeAdd,    kElemTimeSplit};
  elem_types_clear();
  elem_types_register_all();
  for (ElemCode code : codes) {
    const ElemType* type = elem_type_find(code);
    ASSERT_NE(type, nullptr) << "type " << unsigned(code);
    EXPECT_EQ(type->code, code);
    EXPECT_EQ(type->link_accept, nullptr);
    EXPECT_EQ(type->hidden_output, nullptr);
  }
  elem_types_clear();
}

}  // namespace
