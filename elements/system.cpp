// The system element: log target settings, debug mode, device commands,
// device status and the trial countdown of a newly downloaded project.

#include "elements/system.h"

#include <algorithm>

#include "core/storage.h"
#include "core/sys_trial.h"
#include "elements/elem_code.h"
#include "core/log.h"
#include "elements/frame.h"
#include "elements/registry.h"

namespace {

// Record:
//   0 TagConfig head (6 bytes)
//   6 u16 n, then n bytes: debug address text (numeric IPv4), NUL counted
//   8 + n u16 debug port (UDP)
//  10 + n i16 time bias
struct SysElem {
  TagHeader head;
  SysElemDebugConfig debug;
  uint32_t last_command;  // input 1's value last executed
};

// Slot 1 state bits 8 and 9 as the frame numbers them.
constexpr uint8_t kBitTrialRuns = 0;
constexpr uint8_t kBitFirstCycle = 1;
constexpr uint16_t kSlotCountdown = 2;  // i32 ms left

constexpr uint8_t kInCommand = 1;
constexpr uint8_t kInDebugMode = 2;
constexpr uint8_t kConstDebugMode = 1;

// One per project: the count stops at the first.
ElemPool g_sys = elem_pool_make(kElemSys, sizeof(SysElem), 2, 1, 1);
SysElemHooks g_hooks{};

SysElem* sys_of(TagHeader* tag) { return reinterpret_cast<SysElem*>(tag); }

uint32_t config_state() {
  uint32_t flags = 0;
  if (g_hooks.config_state) g_hooks.config_state(&flags);
  return flags;
}
void set_debug_mode(uint32_t mode) {
  if (g_hooks.set_debug_mode) g_hooks.set_debug_mode(static_cast<int32_t>(mode & 0xFF));
}
uint32_t call(uint32_t (*hook)()) { return hook ? hook() : 0; }

bool on_trial(uint32_t state) { return (state & kFlagsNew) != 0; }
// A new project that was written but not started yet is not the one running.
bool runs_on_trial(uint32_t state) { return on_trial(state) && !(state & kFlagNotStarted); }

int32_t countdown(const TagHeader* tag) { return static_cast<int32_t>(elem_slot_word(tag, kSlotCountdown)); }
void countdown_set(TagHeader* tag, int32_t ms) { elem_slot_set(tag, kSlotCountdown, static_cast<uint32_t>(ms)); }

// Debug mode from input 2, else from its constant; fresh when newly delivered
// or changed.
uint32_t debug_mode_read(TagHeader* tag, bool* fresh) {
  if (Link* link = elem_input(tag, kInDebugMode)) return value_u32(elem_link_read(link, kValueUint, fresh));
  if (ParamRecord* row = elem_const(tag, kConstDebugMode)) return value_u32(elem_const_read(row, kValueUint, fresh));
  return 0;
}

void command_run(SysElem* e, uint32_t* state) {
  Link* link = elem_input(&e->head, kInCommand);
  // The mark is consumed even when the command is skipped.
  if (link == nullptr || !elem_link_take_new(link)) return;
  const Value& v = link->current;
  // The command is an integer whatever type the link carries.
  const uint32_t code = value_u32(elem_convert(v, kValueInt));
  if (v.quality != 0 || code == e->last_command) return;
  switch (code) {
    case kSysCmdApply:
      if (runs_on_trial(*state)) {
        // The state is read back below either way; a refusal only needs saying.
        if (g_hooks.apply) {
          const int32_t rc = g_hooks.apply();
          if (rc != 0 && dbg_error_on()) dbg_printf("Error apply new config: %d\n", int{rc});
        }
        elem_state_bit_set(&e->head, kBitTrialRuns, false);
        *state = config_state();
        countdown_set(&e->head, 0);
      }
      break;
    case kSysCmdUndo:
      if (g_hooks.undo) (void)g_hooks.undo();  // it logs its own failures
      break;
    case kSysCmdRestart:
      if (g_hooks.hot_restart && g_hooks.hot_restart() != 0) dbg_printf("Error create shutdown task.\r\n");
      break;
    default:
      if (g_hooks.command) g_hooks.command(code);
      break;
  }
  e->last_command = code;
}

uint32_t status_bits(const TagHeader* tag, uint32_t state) {
  uint32_t bits = 0;
  // During a trial the slot bits name the slot holding the new project.
  if (runs_on_trial(state)) {
    if (state & kFlagNew1014) bits |= kSysStatus1014;
    if (state & kFlagNew1017) bits |= kSysStatus1017;
    bits |= kSysStatusTrial;
  } else {
    if (state & kFlagActive1014) bits |= kSysStatus1014;
    if (state & kFlagActive1017) bits |= kSysStatus1017;
  }
  if (elem_state_bit(tag, kBitFirstCycle)) bits |= kSysStatusFirstCycle;
  switch (g_hooks.get_debug_mode ? g_hooks.get_debug_mode() : 0) {
    case 1: bits |= kSysStatusDebug1; break;
    case 2: bits |= kSysStatusDebug2; break;
    case 3: bits |= kSysStatusDebug3; break;
    default: break;
  }
  return bits;
}

TagHeader* elem_sys_bind(TagConfig cfg) {
  ElemSettings s;
  SysElem* e = elem_bind_as<SysElem>(&g_sys, cfg, &s);
  if (e == nullptr) return nullptr;
  e->debug.address = elem_cfg_text(s);
  e->debug.port = elem_cfg_u16(s);
  e->debug.time_bias = elem_cfg_i16(s);
  e->last_command = 0;
  return &e->head;
}

void elem_sys_exec(TagHeader* tag, uint32_t) {
  SysElem* e = sys_of(tag);
  uint32_t state = config_state();
  bool mode_fresh = false;
  const uint32_t mode = debug_mode_read(tag, &mode_fresh);

  if (elem_first_run(tag)) {
    set_debug_mode(mode);
    if (on_trial(state)) {
      elem_state_bit_set(tag, kBitTrialRuns, true);
      countdown_set(tag, kSysTrialMs);
    }
    elem_state_bit_set(tag, kBitFirstCycle, true);
  } else {
    elem_state_bit_set(tag, kBitFirstCycle, false);
    if (elem_state_bit(tag, kBitTrialRuns)) {
      if (on_trial(state)) {
        // Held at 0: a period that does not divide the trial would leave it
        // negative, and the seconds output would show a huge count.
        const int32_t left = std::max<int32_t>(countdown(tag) - int32_t{tag_root_period(tag)}, 0);
        countdown_set(tag, left);
        if (left == 0 && g_hooks.undo) g_hooks.undo();
      } else {
        elem_state_bit_set(tag, kBitTrialRuns, false);
        countdown_set(tag, 0);
      }
    }
    if (mode_fresh) set_debug_mode(mode);
  }

  command_run(e, &state);

  const uint32_t seconds =
      elem_state_bit(tag, kBitTrialRuns) ? static_cast<uint32_t>(countdown(tag)) / 1000 : 0;
  sys_trial_seconds.store(static_cast<uint16_t>(std::min<uint32_t>(seconds, 0xFFFF)));
  elem_write_u32(tag, 1, status_bits(tag, state), 0);
  elem_write_u32(tag, 2, call(g_hooks.free_ram_kb), 0);
  elem_write_u32(tag, 3, seconds, 0);
  elem_write_u32(tag, 4, call(g_hooks.cpu_load), 0);
  elem_write_u32(tag, 5, call(g_hooks.uptime_s), 0);
}

constexpr ElemType kSysType{.code = kElemSys,
                            .exec = elem_sys_exec,
                            .bind = elem_sys_bind,
                            .count = pool_count<&g_sys>,
                            .alloc = pool_alloc<&g_sys>};

}  // namespace

void elem_sys_register() { elem_pool_register(&g_sys, &kSysType); }

// ---- hooks and log target ----

void sys_elem_set_hooks(const SysElemHooks& hooks) { g_hooks = hooks; }

const SysElemDebugConfig* sys_elem_debug_config() {
  TagHeader* tag = elem_pool_at(&g_sys, 0);
  return tag != nullptr ? &sys_of(tag)->debug : nullptr;
}
