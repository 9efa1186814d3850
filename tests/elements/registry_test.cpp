/*
 * Checks the element registry against a fixed table of registration steps and the type codes each
 * step adds. One test walks the library's step list along the table and compares the result of
 * registering everything, another runs each step alone, and the last looks up a chosen set of
 * codes. These three share the global type list, so each clears it before registering and again at
 * the end. The remaining test builds a small project that contains a code without a type.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "elements/elem_bench_fixture.h"
#include "elements/registry.h"

namespace {

// The whole registration order, with the codes each function registers.
struct Step {
  // Compared as text with the name in the library's step list, so both spellings must agree
  // exactly.
  const char* name;
  std::vector<uint32_t> codes;
};

// The order counts twice: rows follow the order of the steps, and the codes in a row follow the
// order of registration, which need not be ascending, as in 103, 101, 102, 121. A new family needs
// its row in the right place.
const std::vector<Step> kTable = {
    {"elem_sys_register", {100}},
    {"elem_mqtt_register", {1, 2, 104, 110}},
    {"elem_mb_rtu_master_register", {105}},
    {"elem_mb_tcp_master_register", {109}},
    {"elem_mb_read_bits_register", {120}},
    {"elem_mb_read_regs_register", {108}},
    {"elem_mb_write_bits_register", {119}},
    {"elem_mb_write_regs_register", {107}},
    {"elem_mb_rw_regs_register", {106}},
    {"elem_mb_reg_register", {18, 19}},
    {"elem_mb_bit_register", {117, 118}},
    {"elem_sensor_decode_register", {3}},
    {"elem_add_register", {5}},
    {"elem_mul_register", {6}},
    {"elem_cmp_tol_register", {9}},
    {"elem_delay_timer_register", {10}},
    {"elem_stored_value_register", {11}},
    {"elem_macro_register", {103, 101, 102, 121}},
    {"elem_div_register", {7}},
    {"elem_sine_register", {8}},
    {"elem_and_register", {12}},
    {"elem_or_register", {13}},
    {"elem_cmp_ge_register", {14}},
    {"elem_cmp_le_register", {15}},
    {"elem_latch_register", {16}},
    {"elem_pack_bits_register", {17}},
    {"elem_shift_register", {20}},
    {"elem_noop_register", {21}},
    {"elem_pulse_timer_register", {22}},
    {"elem_select_register", {23}},
    {"elem_dead_time_register", {24}},
    {"elem_quality_split_register", {25}},
    {"elem_sample_hold_register", {26}},
    {"elem_quality_set_register", {28}},
    {"elem_moving_avg_register", {27}},
    {"elem_integrator_register", {29}},
    {"elem_sub_register", {4}},
    {"elem_unpack_bits_register", {30}},
    {"elem_pt1_register", {31}},
    {"elem_dt1_register", {32}},
    {"elem_lead_lag_register", {33}},
    {"elem_route_register", {34}},
    {"elem_mask_minmax_register", {35}},
    {"elem_mask_avg_register", {36}},
    {"elem_math_func_register", {37}},
    {"elem_vote_register", {38, 49}},
    {"elem_counter_register", {39}},
    {"elem_pow_register", {40}},
    {"elem_zone_register", {41}},
    {"elem_accum_register", {42}},
    {"elem_curve_register", {43}},
    {"elem_xor_register", {44}},
    {"elem_time_now_register", {45}},
    {"elem_time_split_register", {46}},
    {"elem_time_add_register", {47}},
    {"elem_deadband_register", {48}},
    {"elem_task_def_register", {111}},
    {"elem_mb_tcp_slave_register", {112}},
    {"elem_mb_rtu_slave_register", {113}},
    {"elem_mb_slave_rw_area_register", {114}},
    {"elem_mb_slave_write_area_register", {115}},
    {"elem_mb_slave_area_register", {116}},
    {"elem_json_register", {130, 131, 132, 134, 137, 138, 139, 136}},
    {"elem_mqtt_json_register", {133, 135}},
    {"elem_opcua_register", {140, 141, 142, 143, 144, 145, 146, 147}},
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

// A record of a code no type has (122 is never registered) makes no tag and
// leaves the rest of the project intact.
TEST(Registry, UnknownCodeMakesNoTagAndSparesTheRest) {
  ElemBench bench;
  ASSERT_EQ(bench.build({mk_tag_list({mk_tag(5, 1, 100, 0, {2}), mk_tag(122, 2, 100), mk_tag(21, 3, 100)})}), 0);
  EXPECT_NE(ElemBench::top(1), nullptr);
  EXPECT_EQ(ElemBench::top(2), nullptr);
  EXPECT_NE(ElemBench::top(3), nullptr);
  // Tags 1 and 3 only: the record with code 122 must not take up a place in the count.
  EXPECT_EQ(tag_space_get().count, 2);
}

// The order tests pass for a family left out of the list; these codes must
// be there: selection, voting and holding; counters and timers; control
// blocks; signal blocks; time and calendar.
TEST(Registry, HoldsTheSelectionAndCounterFamilies) {
  const uint8_t codes[] = {36, 35, 23, 34, 38, 49, 16, 26, 11, 42, 39, 10, 22,
                           31, 32, 33, 29, 27, 24, 8,  45, 47, 46};
  elem_types_clear();
  elem_types_register_all();
  for (uint8_t code : codes) {
    const ElemType* type = elem_type_find(code);
    // The cast makes the message show a number, since a streamed uint8_t is printed as a
    // character.
    ASSERT_NE(type, nullptr) << "type " << unsigned(code);
    EXPECT_EQ(type->code, code);
    // None of these types sets either hook. One that gains a hook can no longer be checked by this
    // loop as it stands.
    EXPECT_EQ(type->link_accept, nullptr);
    EXPECT_EQ(type->hidden_output, nullptr);
  }
  elem_types_clear();
}

}  // namespace
