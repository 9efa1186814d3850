#pragma once

// The element-type registrations and the one list that fixes their order.

#include <cstdint>
#include <span>

struct ElemRegisterStep {
  const char* name;
  void (*run)();
};

// Registers every element type in the fixed order; called once by the
// system start before the project is built.
void elem_types_register_all();
// The registration functions in the order elem_types_register_all calls them.
std::span<const ElemRegisterStep> elem_register_steps();

// Macros and cycle time.
void elem_macro_register();
// Task definition and no-op.
void elem_task_def_register();
void elem_noop_register();
// Arithmetic.
void elem_add_register();
void elem_sub_register();
void elem_mul_register();
void elem_div_register();
void elem_pow_register();
void elem_math_func_register();
// Logic, bits and quality.
void elem_and_register();
void elem_or_register();
void elem_xor_register();
void elem_shift_register();
void elem_unpack_bits_register();
void elem_pack_bits_register();
void elem_quality_set_register();
void elem_quality_split_register();
// Comparison and characteristic.
void elem_cmp_le_register();
void elem_cmp_ge_register();
void elem_cmp_tol_register();
void elem_deadband_register();
void elem_curve_register();
void elem_zone_register();
// Control blocks.
void elem_pt1_register();
void elem_dt1_register();
void elem_lead_lag_register();
void elem_integrator_register();
// Signal blocks; the moving average and the dead time set their sample limits.
void elem_moving_avg_register();
void elem_dead_time_register();
void elem_sine_register();
// Time and calendar.
void elem_time_now_register();
void elem_time_add_register();
void elem_time_split_register();
// Selection, voting and holding.
void elem_stored_value_register();
void elem_latch_register();
void elem_select_register();
void elem_sample_hold_register();
void elem_route_register();
void elem_mask_minmax_register();
void elem_mask_avg_register();
void elem_vote_register();
// Counters and timers.
void elem_delay_timer_register();
void elem_pulse_timer_register();
void elem_counter_register();
void elem_accum_register();
