/*
 * Holds the fixed list of registration steps for the element library and runs it. Each entry pairs
 * a name with the function that registers one element type or a whole family; the OPC UA step, for
 * instance, adds eight types. elem_types_register_all goes through the list from first to last,
 * while elem_register_steps hands out the same list for reading. The list is constant and the code
 * keeps no state of its own, so whatever a step registers is held elsewhere. Both ways of use
 * share one array, so they cannot differ in order.
 */
#include "elements/registry.h"

#include "elements/json.h"
#include "elements/modbus_elems.h"
#include "elements/modbus_value.h"
#include "elements/mqtt.h"
#include "elements/opcua.h"
#include "elements/system.h"

namespace {

// The registry order is the order in which types allocate, are offered a
// tag record to bind and are looked up: it must not change. A family not in
// the library yet keeps its place as a comment.
constexpr ElemRegisterStep kSteps[] = {
    {"elem_sys_register", elem_sys_register},
    {"elem_mqtt_register", elem_mqtt_register},
    {"elem_mb_rtu_master_register", elem_mb_rtu_master_register},
    {"elem_mb_tcp_master_register", elem_mb_tcp_master_register},
    {"elem_mb_read_bits_register", elem_mb_read_bits_register},
    {"elem_mb_read_regs_register", elem_mb_read_regs_register},
    {"elem_mb_write_bits_register", elem_mb_write_bits_register},
    {"elem_mb_write_regs_register", elem_mb_write_regs_register},
    {"elem_mb_rw_regs_register", elem_mb_rw_regs_register},
    {"elem_mb_reg_register", elem_mb_reg_register},
    {"elem_mb_bit_register", elem_mb_bit_register},
    {"elem_sensor_decode_register", elem_sensor_decode_register},
    {"elem_add_register", elem_add_register},
    {"elem_mul_register", elem_mul_register},
    {"elem_cmp_tol_register", elem_cmp_tol_register},
    {"elem_delay_timer_register", elem_delay_timer_register},
    {"elem_stored_value_register", elem_stored_value_register},
    {"elem_macro_register", elem_macro_register},
    {"elem_div_register", elem_div_register},
    {"elem_sine_register", elem_sine_register},
    {"elem_and_register", elem_and_register},
    {"elem_or_register", elem_or_register},
    {"elem_cmp_ge_register", elem_cmp_ge_register},
    {"elem_cmp_le_register", elem_cmp_le_register},
    {"elem_latch_register", elem_latch_register},
    {"elem_pack_bits_register", elem_pack_bits_register},
    {"elem_shift_register", elem_shift_register},
    {"elem_noop_register", elem_noop_register},
    {"elem_pulse_timer_register", elem_pulse_timer_register},
    {"elem_select_register", elem_select_register},
    {"elem_dead_time_register", elem_dead_time_register},
    {"elem_quality_split_register", elem_quality_split_register},
    {"elem_sample_hold_register", elem_sample_hold_register},
    {"elem_quality_set_register", elem_quality_set_register},
    {"elem_moving_avg_register", elem_moving_avg_register},
    {"elem_integrator_register", elem_integrator_register},
    {"elem_sub_register", elem_sub_register},
    {"elem_unpack_bits_register", elem_unpack_bits_register},
    {"elem_pt1_register", elem_pt1_register},
    {"elem_dt1_register", elem_dt1_register},
    {"elem_lead_lag_register", elem_lead_lag_register},
    {"elem_route_register", elem_route_register},
    {"elem_mask_minmax_register", elem_mask_minmax_register},
    {"elem_mask_avg_register", elem_mask_avg_register},
    {"elem_math_func_register", elem_math_func_register},
    {"elem_vote_register", elem_vote_register},
    {"elem_counter_register", elem_counter_register},
    {"elem_pow_register", elem_pow_register},
    {"elem_zone_register", elem_zone_register},
    {"elem_accum_register", elem_accum_register},
    {"elem_curve_register", elem_curve_register},
    {"elem_xor_register", elem_xor_register},
    {"elem_time_now_register", elem_time_now_register},
    {"elem_time_split_register", elem_time_split_register},
    {"elem_time_add_register", elem_time_add_register},
    {"elem_deadband_register", elem_deadband_register},
    {"elem_task_def_register", elem_task_def_register},
    {"elem_mb_tcp_slave_register", elem_mb_tcp_slave_register},
    {"elem_mb_rtu_slave_register", elem_mb_rtu_slave_register},
    {"elem_mb_slave_rw_area_register", elem_mb_slave_rw_area_register},
    {"elem_mb_slave_write_area_register", elem_mb_slave_write_area_register},
    {"elem_mb_slave_area_register", elem_mb_slave_area_register},
    {"elem_json_register", elem_json_register},
    {"elem_mqtt_json_register", elem_mqtt_json_register},
    {"elem_opcua_register", elem_opcua_register},
};

}  // namespace

// The span points at the constant array, which has static storage, so it stays valid for the whole
// run of the program and the caller has nothing to free. A caller that runs the steps itself must
// go from front to back to get the same order as elem_types_register_all.
std::span<const ElemRegisterStep> elem_register_steps() { return kSteps; }

// Runs the steps one by one on the caller's thread, and a step reports no result to this loop.
// Nothing here remembers an earlier call, so a second one would run all the steps again; call it
// once, before types are looked up or tags are bound.
void elem_types_register_all() {
  for (const ElemRegisterStep& step : kSteps) step.run();
}
