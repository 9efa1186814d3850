#pragma once

// Stored files of the working directory: the configuration state (fl1012.bin)
// and the two project slots (fl1014.bin, fl1017.bin), the exported file and
// configuration functions the tuning link and the system element call, and the
// thread that writes the running project back after parameters changed.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/os_time.h"

inline constexpr uint16_t kFlashStateFile = 1012;
inline constexpr uint16_t kFlashSlot1014 = 1014;
inline constexpr uint16_t kFlashSlot1017 = 1017;

inline constexpr uint32_t kFlashStateMagic = 0x00FF55A4;
inline constexpr uint32_t kFileMaxSize = 16384;
inline constexpr uint32_t kFlashSaveDelayMs = 3000;
inline constexpr uint32_t kFlashSavePollMs = 100;
inline constexpr int kFlashSaveTries = 3;

// Flags of the configuration state.
inline constexpr uint8_t kFlagActive1014 = 1u << 0;
inline constexpr uint8_t kFlagActive1017 = 1u << 1;
inline constexpr uint8_t kFlagNew1014 = 1u << 2;
inline constexpr uint8_t kFlagNew1017 = 1u << 3;
inline constexpr uint8_t kFlagNotStarted = 1u << 4;
inline constexpr uint8_t kFlagsNew = kFlagNew1014 | kFlagNew1017;
inline constexpr uint8_t kFlagsLife = 0x1F;  // bits 5..7 are kept by every change

// Result codes.
inline constexpr uint8_t kStorageOk = 0;
inline constexpr uint8_t kStorageBadHeader = 4;
inline constexpr uint8_t kStorageShortRead = 5;
inline constexpr uint8_t kStorageIoError = 6;
inline constexpr uint8_t kStorageNoFile = 11;
inline constexpr uint8_t kStorageBadArg = 31;
inline constexpr uint8_t kStorageNothingPending = 32;

// fl1012.bin, 12 bytes, little-endian:
//   0  u32  magic 0x00FF55A4
//   4  u8   flags: bit 0 slot 1014 active, bit 1 slot 1017 active,
//           bit 2 slot 1014 new, bit 3 slot 1017 new, bit 4 not started yet
//   5  7 B  zero when made here, kept as read otherwise
#pragma pack(push, 1)
struct FlashConfigStateRecord {
  uint32_t magic;
  uint8_t flags;
  uint8_t reserved[7];
};
#pragma pack(pop)
inline constexpr size_t kFlashStateSize = 12;
static_assert(sizeof(FlashConfigStateRecord) == kFlashStateSize, "state file is 12 bytes");

// Guarded by mutexStorage.
extern FlashConfigStateRecord FlashConfigState;

// What the stored files reach in other parts of the run-time. The system start
// installs the real functions; tests install fakes. A hook left empty acts as
// "nothing there": mark clear, no restart, normal mode, locks free.
struct StorageHooks {
  uint8_t (*changed_get)();                      // config_changed_get
  void (*changed_set)(uint8_t flag);             // config_changed_set
  uint8_t (*hot_restart)();                      // system_hot_restart
  uint8_t (*tuning_only)();                      // the tuning port's tuning-only flag
  int32_t (*sock_locks_check)(OsCountdown* cd);  // watch for a stuck socket service
  int32_t (*mqtt_lock_check)(OsCountdown* cd);   // watch for a stuck MQTT client
};
void storage_set_hooks(const StorageHooks& hooks);

void storage_mutex_init();

// Exported functions.
uint32_t file_max_size();
[[nodiscard]] uint8_t file_read_data(uint16_t type, uint32_t* size, uint8_t* buffer);
// 0 written; 4 the data is no whole project image for this device (header,
// size or target record), nothing written; 6 the write failed; 11 the type
// names no file. Flags change only after a whole write.
[[nodiscard]] uint8_t file_write_data(uint16_t type, uint32_t length, const uint8_t* data);
void dev_get_cfg_state(uint32_t* state);
[[nodiscard]] int32_t dev_apply_new_cfg();
[[nodiscard]] int32_t dev_undo_new_cfg();
[[nodiscard]] uint8_t system_config_ctrl(uint8_t command);

// Stored-file type 1..4 to file number from the flags; 0 when it names none.
uint16_t file_type_to_flash_id(uint16_t type);

[[nodiscard]] uint8_t flash_state_load();
[[nodiscard]] uint8_t flash_state_save();
// Magic, flags 0x01 (slot 1014 active), zeros; in memory only.
void flash_state_rebuild();
// Start-up: load the state (rebuilt when missing or bad) and repair the
// flags of a project life interrupted by a restart, saving each change.
void flash_state_startup();

// A trial that cannot start (its slot does not load) is dropped: bits 2, 3
// and 4 are cleared and saved, so no apply can make that slot the active
// one. 1 when there was a trial to drop.
uint8_t flash_trial_drop();

// Removes the temporary files a write cut short by a crash left in the
// working directory ("fl%d.bin.XXXXXX" of our own file numbers, nothing
// else). Runs at start, before any writer.
void flash_temp_files_remove();

[[nodiscard]] uint8_t flash_file_read(uint16_t number, uint32_t* length, uint8_t* buffer);
[[nodiscard]] uint8_t flash_file_write(uint16_t number, uint32_t length, const uint8_t* data, uint8_t lock);

// Reads a project file whole; none on a missing file, a bad header or a short body.
[[nodiscard]] std::unique_ptr<uint8_t[]> project_file_read(const char* path, uint32_t* size);

// The slot the running project (project_image_get) was read from, set by the
// system start; 0 when it came from a project file, which keeps the save
// thread from starting. The save thread writes only there.
void flash_running_slot_set(uint16_t file_number);

// The save thread "flash_sv_task".
void flash_save_task_start();
void flash_save_task_stop();

// One poll round of the save thread and its last act at stop, exposed so the
// delay can be driven by a fake tick (os_tick_set_source).
struct FlashSaveState {
  uint8_t delay_running;
  uint32_t delay_start;
  uint8_t probe_turn;  // 0 socket locks next, 1 MQTT lock next
};
void flash_save_round(FlashSaveState& st);
void flash_save_final(FlashSaveState& st);
// Writes the running image into its slot, up to three tries; 0 on success
// or when nothing may be saved now.
[[nodiscard]] uint8_t flash_save_config();
