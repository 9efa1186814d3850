#pragma once

// The system element (type 100): the project's handle on the device. It names
// the UDP log target, sets the debug mode, takes apply, undo and restart
// commands, reports the device's state and runs the trial countdown of a new
// project.

#include <cstdint>

#include "core/tag_model.h"

constexpr uint8_t kCodeSysElem = 100;
constexpr int32_t kSysTrialMs = 180000;

// Commands on input 1.
constexpr uint32_t kSysCmdApply = 3;
constexpr uint32_t kSysCmdUndo = 4;
constexpr uint32_t kSysCmdRestart = 5;

// Status bits of output 1.
constexpr uint32_t kSysStatus1014 = 1u << 1;
constexpr uint32_t kSysStatus1017 = 1u << 2;
constexpr uint32_t kSysStatusTrial = 1u << 3;
constexpr uint32_t kSysStatusFirstCycle = 1u << 4;
constexpr uint32_t kSysStatusDebug1 = 1u << 5;
constexpr uint32_t kSysStatusDebug2 = 1u << 6;
constexpr uint32_t kSysStatusDebug3 = 1u << 7;

// The log target as the configuration record holds it; the address is the
// record's own text inside the project image.
struct SysElemDebugConfig {
  const char* address;
  uint16_t port;
  int16_t time_bias;  // read and kept, not used
};

// What the element reaches in the runtime core, in the order the system start
// installs them. An empty hook does nothing and answers 0.
struct SysElemHooks {
  int32_t (*set_debug_mode)(int32_t mode);  // the low byte is the mode
  uint8_t (*get_debug_mode)();
  uint32_t (*free_ram_kb)();
  void (*config_state)(uint32_t* flags);  // the FlashConfigState flags
  int32_t (*apply)();
  int32_t (*undo)();
  void (*command)(uint32_t code);  // any other command value
  uint8_t (*hot_restart)();
  uint32_t (*cpu_load)();
  uint32_t (*uptime_s)();
};

void sys_elem_set_hooks(const SysElemHooks& hooks);
// The bound system element's log target, none when the project has none.
const SysElemDebugConfig* sys_elem_debug_config();

void elem_sys_count(uint8_t code);
void elem_sys_alloc(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params);
[[nodiscard]] TagHeader* elem_sys_bind(TagConfig cfg);
void elem_sys_exec(TagHeader* tag, uint32_t now);
void elem_sys_register();
