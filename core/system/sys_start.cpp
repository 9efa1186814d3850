// The system start: from a bare process to a running project, or to
// tuning-only mode when the project cannot run.

#include "core/system/sys_start.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "comm/modbus/modbus.h"
#include "comm/serial/serial.h"
#include "comm/mqtt/groups.h"
#include "comm/mqtt/mqtt_client.h"
#include "comm/opcua/opcua.h"
#include "comm/socket/log_target.h"
#include "comm/socket/socket.h"
#include "comm/tuning/port.h"
#include "comm/tuning/protocol.h"
#include "core/exsys.h"
#include "core/log.h"
#include "core/network_build.h"
#include "core/project_image.h"
#include "core/storage.h"
#include "core/tag_model.h"
#include "core/tag_services.h"
#include "core/system/sys_run.h"
#include "core/system/sys_settings.h"
#include "elements/elem_code.h"
#include "elements/modbus_elems.h"
#include "elements/registry.h"
#include "elements/system.h"
#include "elements/tasks.h"
#include "platform/os_thread.h"
#include "platform/os_time.h"

OsMutex sys_start_lock = OS_MUTEX_RANKED_INIT(kLockSysStart);

namespace {

constexpr uint32_t kSockQueueDepth = 32;
constexpr uint32_t kTuningEventQueue = 64;
constexpr uint16_t kTaskStack = 512;
constexpr int32_t kTaskQueueBase = 10;

// Each of these posts one result at a time into its task's queue: MQTT
// subscribe and publish, the JSON subscribe (it receives like a subscribe),
// and the Modbus master requests.
constexpr ElemCode kTaskQueueUsers[] = {kElemMqttSubscribe, kElemMqttPublish, kElemMqttJsonSubscribe, kElemMbRwRegs,
                                        kElemMbWriteRegs,   kElemMbReadRegs,  kElemMbWriteBits,       kElemMbReadBits};

std::atomic<uint8_t> g_started{0};

// The running project lives as long as the process.
std::unique_ptr<uint8_t[]> g_image;

uint8_t tag_code(const TagHeader* tag) {
  return tag && tag->type ? static_cast<uint8_t>(tag->type->code & 0xFF) : 0;
}

// ---- hooks of the system element ----

void dbg_mode_changed_nop() {}
uint32_t sys_free_ram_cb() { return static_cast<uint32_t>(sys_free_ram_kb()); }
uint32_t sys_cpu_load_cb() { return static_cast<uint32_t>(sys_cpu_load()); }
void sys_nop(uint32_t) {}

uint32_t sys_uptime_s() {
  static const uint32_t first = os_mono_seconds();
  return os_mono_seconds() - first;
}

constexpr SysElemHooks kSysElemHooks{
    .set_debug_mode = dbg_set_mode,
    .get_debug_mode = dbg_get_mode,
    .free_ram_kb = sys_free_ram_cb,
    .config_state = dev_get_cfg_state,
    .apply = dev_apply_new_cfg,
    .undo = dev_undo_new_cfg,
    .command = sys_nop,
    .hot_restart = system_hot_restart,
    .cpu_load = sys_cpu_load_cb,
    .uptime_s = sys_uptime_s,
};

// ---- hooks of the tuning link and the execution tasks ----

// The tasks answer with small codes; the link carries one byte of them.
uint8_t tuning_forced_con(uint8_t sequence, uint16_t link_id, uint8_t mode, CompactValue value) {
  return static_cast<uint8_t>(exsys_ctrl_forced_con(sequence, link_id, mode, value));
}
uint8_t tuning_tag_param(uint8_t sequence, uint16_t tag_id, uint8_t index, uint8_t write,
                         CompactValue value) {
  return static_cast<uint8_t>(exsys_ctrl_tag_param(sequence, tag_id, index, write, value));
}
uint8_t tuning_get_trace_mode() { return static_cast<uint8_t>(exsys_get_trace_mode()); }
int32_t tuning_project_info(uint32_t* size, const uint8_t** info) {
  return system_project_info(size, info);
}

// send and close_client are the port's own.
constexpr TuningHooks kTuningServices{
    .send = nullptr,
    .read_file = file_read_data,
    .write_file = file_write_data,
    .max_file_size = file_max_size,
    .restart = system_hot_restart,
    .set_trace_mode = exsys_set_trace_mode,
    .prep_con = exsys_ctrl_prep_con,
    .forced_con = tuning_forced_con,
    .tag_param = tuning_tag_param,
    .get_trace_mode = tuning_get_trace_mode,
    .config_ctrl = system_config_ctrl,
    .project_info = tuning_project_info,
    .close_client = nullptr,
};

constexpr StorageHooks kStorageHooks{
    .changed_get = config_changed_get,
    .changed_set = config_changed_set,
    .hot_restart = system_hot_restart,
    .tuning_only = tuning_port_tuning_only,
    .sock_locks_check = sock_locks_check,
    .mqtt_lock_check = mqtt_lock_check,
};

void sock_listener_lost() {
  if (system_hot_restart() != 0) dbg_printf("Error create shutdown task.\r\n");
}

void tuning_port_begin(uint8_t tuning_only) {
  // Nobody joins the port thread: it ends once its listener is open.
  OsThread t = tuning_port_start(tuning_only, opt_tuning_port, kTuningServices);
  if (t) os_thread_detach(t);
}

int task_prio_normal() { return os_prio_normal(); }
int task_prio_above_normal() { return os_prio_above_normal(); }
int task_prio_high() { return os_prio_high(); }

ExsysTaskDesc task_desc_of(const TaskElemIter& it) {
  ExsysTaskDesc d{};
  d.queue_length = static_cast<uint16_t>(exsys_queue_length(static_cast<uint8_t>(it.index)));
  switch (it.elem->priority) {
    case kTaskClassAboveNormal: d.priority = task_prio_above_normal; break;
    case kTaskClassHigh: d.priority = task_prio_high; break;
    default: d.priority = task_prio_normal; break;
  }
  d.stack_size = kTaskStack;
  d.cycle = it.elem->head.period;
  d.reduced_cycle = d.cycle * 8 / 10;
  return d;
}

void tasks_start() {
  const uint16_t n = task_elem_count();
  if (n == 0) return;
  std::unique_ptr<ExsysTaskDesc[]> desc(new (std::nothrow) ExsysTaskDesc[n]);
  if (!desc) return;
  uint16_t i = 0;
  for (TaskElemIter it = task_elem_first(); !task_elem_end(it) && i < n; it = task_elem_next(it))
    desc[i++] = task_desc_of(it);
  exsys_start_tasks(i, desc.get());
}

// ---- loading the project ----

// Step 5 from a project file; false when it is unreadable or bad.
[[nodiscard]] bool load_project_file() {
  uint32_t size = 0;
  g_image = project_file_read(project_file_name.c_str(), &size);
  if (!g_image) {
    dbg_printf("Error read \"%s\" file.\n", project_file_name.c_str());
    return false;
  }
  flash_running_slot_set(0);
  return project_image_set(g_image.get(), size) == 0;
}

// Step 5 from the stored slots: the running one, else the other.
[[nodiscard]] bool load_project_slots() {
  flash_temp_files_remove();
  flash_state_startup();
  uint16_t type = 2;
  uint32_t size = 0;
  // A failed size query leaves size 0, which is what is looked at.
  (void)file_read_data(type, &size, nullptr);
  if (size == 0) {
    dbg_printf("Corrupt flash active config.\r\n");
    // A trial whose slot does not load is dropped: the old project becomes
    // the running one again (type 2), the device no longer reports a trial,
    // no apply can select the unreadable slot and the next download goes
    // there instead of over the good project.
    type = flash_trial_drop() ? 2 : 1;
    (void)file_read_data(type, &size, nullptr);
    if (size == 0) {
      dbg_printf("Corrupt flash passive config.\r\n");
      return false;
    }
    dbg_printf("Load passive config.\r\n");
  }
  g_image.reset(new (std::nothrow) uint8_t[size]());
  if (!g_image) {
    dbg_printf("Error allocate memory buff size %d byte.\r\n", static_cast<int>(size));
    return false;
  }
  // The slot's number is taken before the read, as the read's mapping uses.
  const uint16_t number = file_type_to_flash_id(type);
  uint32_t got = size;
  if (file_read_data(type, &got, g_image.get()) != 0 || got != size) {
    dbg_printf("Error read config file.\r\n");
    return false;
  }
  flash_running_slot_set(number);
  // A header file_read_data accepted is one the image accepts; a refusal
  // here leaves no image, which the network build reports.
  (void)project_image_set(g_image.get(), size);
  return true;
}

// Steps 4 to 19; false at the first failure.
[[nodiscard]] bool start_normal(bool from_file) {
  storage_mutex_init();
  if (!(from_file ? load_project_file() : load_project_slots())) return false;

  elem_types_register_all();
  exsys_register_hooks(&tuning_exsys_hooks());
  sys_elem_set_hooks(kSysElemHooks);

  if (tag_network_build(project_image_get()) != 0) {
    dbg_printf("Error loading config.\r\n");
    return false;
  }

  // A name whose NUL is missing still counts as given (its length is not 0),
  // so the numbers are compared too; the check logs the mismatch.
  if (project_target_check() != 0) return false;

  const SysElemDebugConfig* debug = sys_elem_debug_config();
  if (!debug) {
    dbg_printf("Not find config info.\r\n");
    return false;
  }

  sys_info_init();
  if (sock_start(os_prio_high(), kSockQueueDepth, static_cast<uint32_t>(sock_event_queue_size()), 0, 0) == 0)
    dbg_printf("Error start socket service.\r\n");
  dbg_set_target(debug->address, debug->port, dbg_mode_changed_nop);
  // Without a log socket the messages keep the console path.
  (void)dbg_open_socket();
  os_time_text_init();

  if (!from_file) mb_start();
  opcua_start();

  tasks_start();

  if (!from_file) mqtt_grp_start_all();

  flash_save_task_start();
  tuning_port_begin(0);
  g_started.store(1);
  dbg_printf("System started...\r\n");
  return true;
}

}  // namespace

uint8_t sys_started() { return g_started.load(); }

int32_t sock_event_queue_size() {
  int32_t tcp = 1;
  int32_t udp = 1;
  const TagSpace space = tag_space_get();
  for (uint16_t i = 0; i < space.count; ++i) {
    switch (tag_code(space.tags[i])) {
      case kElemMqttConnection: ++tcp; break;
      // A UDP flag other than 0 opens a UDP socket, so it counts as UDP.
      case kElemMbTcpMaster: {
        const auto* e = reinterpret_cast<const ModbusTcpMasterElem*>(space.tags[i]);
        if (e->udp == 0)
          ++tcp;
        else
          ++udp;
        break;
      }
      case kElemMbTcpSlave: {
        const auto* e = reinterpret_cast<const ModbusTcpSlaveElem*>(space.tags[i]);
        if (e->udp == 0)
          tcp += e->max_conn;
        else
          ++udp;
        break;
      }
      default: break;
    }
  }
  return 4 * tcp + 2 * udp;
}

int32_t exsys_queue_length(uint8_t task) {
  int32_t n = kTaskQueueBase;
  const TagSpace space = tag_space_get();
  for (uint16_t i = 0; i < space.count; ++i) {
    const TagHeader* tag = space.tags[i];
    if (!tag || tag->task != task) continue;
    const uint8_t code = tag_code(tag);
    if (std::find(std::begin(kTaskQueueUsers), std::end(kTaskQueueUsers), code) != std::end(kTaskQueueUsers)) ++n;
    if (code >= kElemMbSlaveRwArea && code <= kElemMbSlaveArea) {
      LinkInIter first = link_in_first(tag);
      if (link_in_end(first) || !first.link->src) continue;
      const TagHeader* src = first.link->src;
      if (tag_code(src) == kElemMbTcpSlave)
        n += reinterpret_cast<const ModbusTcpSlaveElem*>(src)->max_conn;
      else if (tag_code(src) == kElemMbRtuSlave)
        ++n;
    }
  }
  return n;
}

void sys_enter_tuning_mode(uint8_t init_storage_lock) {
  sys_info_init();
  if (sock_start(os_prio_high(), kSockQueueDepth, kTuningEventQueue, 0, 0) == 0)
    dbg_printf("Error start socket service.\r\n");
  if (init_storage_lock == 1) {
    storage_mutex_init();
    // Downloads land in the slots here too; the normal road has cleaned already.
    flash_temp_files_remove();
  }
  flash_state_rebuild();
  tuning_port_begin(1);
}

void sys_start() {
  OsMutexGuard start_guard(&sys_start_lock);
  (void)os_event_init(&evnCompletion, 0);  // cannot fail: a default mutex and a monotonic condition
  dbg_init();
  uart_mutex_init();
  sock_init();
  storage_set_hooks(kStorageHooks);
  sock_restart_hook = sock_listener_lost;

  if (opt_tuning_only) {
    dbg_printf("Tuning mode\n");
    sys_enter_tuning_mode(1);
    dbg_printf("System started...\r\n");
    return;
  }
  dbg_printf("Normal mode\n");

  const bool from_file = !project_file_name.empty();
  if (start_normal(from_file)) return;
  if (from_file) sys_exit_now(-1);
  dbg_printf("Change Normal mode to Tuning mode\n");
  sys_enter_tuning_mode(0);
  dbg_printf("System started...\r\n");
}

void run_task_main() { sys_start(); }
