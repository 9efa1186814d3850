#include "core/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "core/byte_cursor.h"
#include "core/log.h"
#include "core/project_image.h"
#include "platform/os_thread.h"

FlashConfigStateRecord FlashConfigState;

namespace {

StorageHooks g_hooks{};

// The slot the running project came from; guarded by mutexStorage.
uint16_t g_running_slot = 0;

OsThread g_save_thread = 0;

// mutexStorage is recursive: helpers that lock it run inside callers' holds.
class StorageLock : public OsMutexGuard {
 public:
  StorageLock() : OsMutexGuard(&mutexStorage) {}
};

// Closes a descriptor on every path.
class FileDesc {
 public:
  explicit FileDesc(int fd) : fd_(fd) {}
  ~FileDesc() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDesc(const FileDesc&) = delete;
  FileDesc& operator=(const FileDesc&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // A failed close can be the first report of a failed write.
  [[nodiscard]] bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

uint8_t changed_get() { return g_hooks.changed_get ? g_hooks.changed_get() : 0; }
void changed_set(uint8_t flag) {
  if (g_hooks.changed_set) g_hooks.changed_set(flag);
}
bool tuning_only() { return g_hooks.tuning_only && g_hooks.tuning_only() != 0; }

struct FileName {
  char text[24];
};
FileName flash_file_name(uint16_t number) {
  FileName n;
  std::snprintf(n.text, sizeof n.text, "fl%d.bin", static_cast<int>(number));
  return n;
}

// Reads up to length bytes from offset; answers the count or -1.
[[nodiscard]] int64_t read_full(int fd, uint8_t* buf, uint32_t length, off_t offset) {
  uint32_t got = 0;
  while (got < length) {
    ssize_t r = ::pread(fd, buf + got, length - got, offset + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<uint32_t>(r);
  }
  return got;
}

[[nodiscard]] bool write_full(int fd, const uint8_t* data, uint32_t length) {
  uint32_t put = 0;
  while (put < length) {
    ssize_t w = ::write(fd, data + put, length - put);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    put += static_cast<uint32_t>(w);
  }
  return true;
}

// Makes a rename durable. A file system that cannot sync a directory
// (EINVAL) has nothing more to flush.
[[nodiscard]] bool sync_working_dir() {
  FileDesc dir(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return false;
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return false;
  return dir.close();
}

// A crash at any instant leaves either the old or the new file under the
// name: the data goes to a fresh temporary file in the same directory, reaches
// the disk, and only then replaces the old file by rename. The temporary name
// is unique per writer, since a download and a save can meet on one slot.
// Mode 0600: projects carry broker and server credentials.
[[nodiscard]] uint8_t write_file_replacing(const char* name, const uint8_t* data, uint32_t length) {
  char tmp[40];
  std::snprintf(tmp, sizeof tmp, "%s.XXXXXX", name);
  FileDesc fd(::mkostemp(tmp, O_CLOEXEC));
  if (!fd.ok()) {
    if (dbg_error_on()) dbg_printf("Error opening file: %s\n", name);
    return kStorageIoError;
  }
  bool ok = ::fchmod(fd.get(), S_IRUSR | S_IWUSR) == 0 && write_full(fd.get(), data, length) &&
            ::fsync(fd.get()) == 0;
  ok = fd.close() && ok;
  ok = ok && ::rename(tmp, name) == 0;
  if (!ok) {
    ::unlink(tmp);
    return kStorageIoError;
  }
  return sync_working_dir() ? kStorageOk : kStorageIoError;
}

// "fl%d.bin.XXXXXX" of one of our own file numbers, as write_file_replacing
// makes it (mkostemp fills the six places from [A-Za-z0-9]).
bool is_own_temp_name(std::string_view name) {
  constexpr size_t kSuffix = 6;
  for (uint16_t number : {kFlashStateFile, kFlashSlot1014, kFlashSlot1017}) {
    const FileName base = flash_file_name(number);
    const std::string_view stem(base.text);
    if (name.size() != stem.size() + 1 + kSuffix || !name.starts_with(stem) || name[stem.size()] != '.')
      continue;
    for (char c : name.substr(stem.size() + 1)) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      if (!alnum) return false;
    }
    return true;
  }
  return false;
}

uint16_t active_file_of(uint8_t flags) {
  if (flags & kFlagActive1017) return kFlashSlot1017;
  if (flags & kFlagActive1014) return kFlashSlot1014;
  return 0;
}

// Flag change after a successful write of a type into a file; tuning-only
// marks the slot actually written (every type lands in 1014 there).
uint8_t flags_after_write(uint8_t f, uint16_t type, uint16_t file, bool tuning) {
  uint8_t life = f & kFlagsLife;
  const uint8_t keep = f & static_cast<uint8_t>(~kFlagsLife);
  switch (type) {
    case 1:
      if (tuning) {
        life &= static_cast<uint8_t>(~kFlagNotStarted);
      } else {
        const bool b0 = life & kFlagActive1014;
        const bool b1 = life & kFlagActive1017;
        life = static_cast<uint8_t>((life & (kFlagActive1014 | kFlagActive1017)) | kFlagNotStarted |
                                    (b0 ? 0 : kFlagNew1014) | (b1 ? 0 : kFlagNew1017));
      }
      break;
    case 2:
      life &= static_cast<uint8_t>(~(kFlagsNew | kFlagNotStarted));
      break;
    case 3:
    case 4:
      life = file == kFlashSlot1017 ? kFlagActive1017 : kFlagActive1014;
      break;
    default:
      break;
  }
  return static_cast<uint8_t>(keep | life);
}

[[nodiscard]] uint8_t flash_state_decode(std::span<const uint8_t, kFlashStateSize> bytes, FlashConfigStateRecord* out) {
  ByteCursor c = byte_cursor_make(bytes);
  std::span<const uint8_t> reserved;
  FlashConfigStateRecord rec{};
  byte_cursor_u32le(c, &rec.magic);
  byte_cursor_u8(c, &rec.flags);
  byte_cursor_bytes(c, sizeof rec.reserved, &reserved);
  if (!byte_cursor_ok(c) || rec.magic != kFlashStateMagic) return 0xFF;
  std::memcpy(rec.reserved, reserved.data(), sizeof rec.reserved);
  *out = rec;
  return 0;
}

void flash_state_encode(const FlashConfigStateRecord& rec, uint8_t (&bytes)[kFlashStateSize]) {
  byte_put_u32le(bytes, rec.magic);
  bytes[4] = rec.flags;
  std::memcpy(bytes + 5, rec.reserved, sizeof rec.reserved);
}

// Reads and checks the 12-byte project header at the start of fd; answers
// the declared image size, or a result code with size 0.
[[nodiscard]] uint8_t read_project_header(int fd, uint8_t (&head)[kProjectHeaderSize], uint32_t* size) {
  *size = 0;
  if (read_full(fd, head, kProjectHeaderSize, 0) != static_cast<int64_t>(kProjectHeaderSize)) {
    return kStorageIoError;
  }
  ProjectHeader h{};
  if (project_image_check(head) != 0 || project_header_read(head, &h) != 0) return kStorageBadHeader;
  uint32_t total = 0;
  if (project_image_size(h, &total) != 0) return kStorageBadHeader;
  *size = total;
  return kStorageOk;
}

// Apply under a hold of mutexStorage the caller already has.
[[nodiscard]] int32_t apply_locked() {
  const uint8_t before = FlashConfigState.flags;
  // A second apply (tool and system element at once) would clear both active bits.
  if (!(before & kFlagsNew)) return kStorageNothingPending;
  uint8_t f = before & static_cast<uint8_t>(~(kFlagActive1014 | kFlagActive1017 | kFlagsNew));
  if (before & kFlagNew1014) f |= kFlagActive1014;
  if (before & kFlagNew1017) f |= kFlagActive1017;
  FlashConfigState.flags = f;
  if (flash_state_save() != kStorageOk) {
    FlashConfigState.flags = before;
    return kStorageIoError;
  }
  return kStorageOk;
}

void probe_locks(FlashSaveState& st) {
  OsCountdown cd;
  os_countdown_start(kFlashSavePollMs, &cd);
  auto check = st.probe_turn == 0 ? g_hooks.sock_locks_check : g_hooks.mqtt_lock_check;
  st.probe_turn ^= 1;
  if (check) check(&cd);
}

void* flash_save_thread(void*) {
  FlashSaveState st{};
  while (!os_event_wait(&evnCompletion, kFlashSavePollMs)) flash_save_round(st);
  flash_save_final(st);
  return nullptr;
}

}  // namespace

void storage_set_hooks(const StorageHooks& hooks) { g_hooks = hooks; }

// A failed init leaves the mutex as its static initialiser made it.
void storage_mutex_init() { (void)os_mutex_init(&mutexStorage); }

uint32_t file_max_size() { return kFileMaxSize; }

uint16_t file_type_to_flash_id(uint16_t type) {
  if (type < 1 || type > 4) return 0;
  if (tuning_only()) return kFlashSlot1014;
  StorageLock lock;
  const uint8_t f = FlashConfigState.flags;
  const bool pending = f & kFlagsNew;
  switch (type) {
    case 1:
      if (pending) return (f & kFlagNew1017) ? kFlashSlot1014 : kFlashSlot1017;
      if (f & kFlagActive1017) return kFlashSlot1014;
      return (f & kFlagActive1014) ? kFlashSlot1017 : 0;
    case 2:
      if (pending) return (f & kFlagNew1017) ? kFlashSlot1017 : kFlashSlot1014;
      return active_file_of(f);
    case 3:
      return kFlashSlot1014;
    default:
      return kFlashSlot1017;
  }
}

uint8_t flash_file_read(uint16_t number, uint32_t* length, uint8_t* buffer) {
  const FileName name = flash_file_name(number);
  FileDesc fd(::open(name.text, O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    if (dbg_error_on()) dbg_printf("Error opening file: %s\n", name.text);
    *length = 0;
    return kStorageIoError;
  }
  const int64_t got = read_full(fd.get(), buffer, *length, 0);
  if (got < 0) {
    *length = 0;
    return kStorageIoError;
  }
  if (static_cast<uint64_t>(got) != *length) {
    *length = static_cast<uint32_t>(got);
    return kStorageShortRead;
  }
  return kStorageOk;
}

uint8_t flash_file_write(uint16_t number, uint32_t length, const uint8_t* data, uint8_t lock) {
  const FileName name = flash_file_name(number);
  if (lock != 1) return write_file_replacing(name.text, data, length);
  StorageLock hold;
  return write_file_replacing(name.text, data, length);
}

uint8_t flash_state_load() {
  uint8_t bytes[kFlashStateSize];
  uint32_t length = sizeof bytes;
  if (flash_file_read(kFlashStateFile, &length, bytes) != kStorageOk) return 0xFF;
  FlashConfigStateRecord rec;
  if (flash_state_decode(bytes, &rec) != 0) return 0xFF;
  StorageLock lock;
  FlashConfigState = rec;
  return 0;
}

uint8_t flash_state_save() {
  StorageLock lock;
  uint8_t bytes[kFlashStateSize];
  flash_state_encode(FlashConfigState, bytes);
  return flash_file_write(kFlashStateFile, sizeof bytes, bytes, 1);
}

namespace {

// For the changes that go on when their save fails: the state in memory
// holds for this run, and the line tells why the next start may find the
// state as it was.
void flash_state_save_logged() {
  if (flash_state_save() != kStorageOk && dbg_error_on()) dbg_printf("Error save flash state config.\n");
}

}  // namespace

void flash_state_rebuild() {
  StorageLock lock;
  FlashConfigState = FlashConfigStateRecord{kFlashStateMagic, kFlagActive1014, {}};
}

void flash_state_startup() {
  if (flash_state_load() != 0) {
    flash_state_rebuild();
    dbg_printf("Corrupt flash state config. Set active primary config.\r\n");
  }
  StorageLock lock;
  uint8_t& f = FlashConfigState.flags;
  if (f & kFlagNotStarted) {
    // This start is the new project's trial start.
    f &= static_cast<uint8_t>(~kFlagNotStarted);
    flash_state_save_logged();
    return;
  }
  if (f & kFlagsNew) {
    // Had its trial start and was neither applied nor undone.
    f &= static_cast<uint8_t>(~kFlagsNew);
    flash_state_save_logged();
  }
  if ((f & kFlagActive1014) && (f & kFlagActive1017)) {
    f &= static_cast<uint8_t>(~kFlagActive1017);
    flash_state_save_logged();
  }
}

uint8_t flash_trial_drop() {
  StorageLock lock;
  uint8_t& f = FlashConfigState.flags;
  if (!(f & (kFlagsNew | kFlagNotStarted))) return 0;
  f &= static_cast<uint8_t>(~(kFlagsNew | kFlagNotStarted));
  flash_state_save_logged();
  return 1;
}

void flash_temp_files_remove() {
  DIR* dir = ::opendir(".");
  if (!dir) return;
  const int dfd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (!is_own_temp_name(e->d_name)) continue;
    // Never through a link, and never anything but a plain file.
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(dir);
}

uint8_t file_read_data(uint16_t type, uint32_t* size, uint8_t* buffer) {
  // With a buffer, *size is its room: the file may have changed since its
  // size was asked, and the image is read only when it still fits.
  const uint32_t room = buffer ? *size : 0;
  *size = 0;
  const uint16_t number = file_type_to_flash_id(type);
  if (number == 0) return kStorageNoFile;
  const FileName name = flash_file_name(number);
  FileDesc fd(::open(name.text, O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    if (dbg_error_on()) dbg_printf("Error opening file: %s\n", name.text);
    return kStorageIoError;
  }
  uint8_t head[kProjectHeaderSize];
  uint32_t image_size = 0;
  const uint8_t rc = read_project_header(fd.get(), head, &image_size);
  if (rc != kStorageOk) return rc;
  // A header that claims more than the file holds is as bad as a wrong magic:
  // the start must fall back to the other slot rather than run a cut image.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return kStorageIoError;
  if (image_size > static_cast<uint64_t>(st.st_size)) return kStorageBadHeader;
  if (!buffer) {
    *size = image_size;
    return kStorageOk;
  }
  if (image_size > room) return kStorageIoError;
  if (read_full(fd.get(), buffer, image_size, 0) != image_size) return kStorageIoError;
  *size = image_size;
  return kStorageOk;
}

uint8_t file_write_data(uint16_t type, uint32_t length, const uint8_t* data) {
  // A slot holds one whole project for this device, or the start would find
  // it unreadable and a later download would overwrite the only good one.
  if (!data || project_image_verify(std::span<const uint8_t>(data, length)) != 0) {
    return kStorageBadHeader;
  }
  const bool tuning = tuning_only();
  uint16_t number;
  {
    StorageLock lock;
    const uint8_t f = FlashConfigState.flags;
    if (type == 1 && !tuning && (f & kFlagsNew)) {
      // A second download during a trial replaces the project on trial, never
      // the known-good one in the other slot.
      number = (f & kFlagNew1017) ? kFlashSlot1017 : kFlashSlot1014;
    } else {
      number = file_type_to_flash_id(type);
    }
  }
  if (number == 0) return kStorageNoFile;
  if (flash_file_write(number, length, data, type == 2 ? 1 : 0) != kStorageOk) {
    return kStorageIoError;
  }
  // The state is saved in the same hold, so two saves cannot reach the disk
  // in the opposite order of their changes.
  StorageLock lock;
  const uint8_t before = FlashConfigState.flags;
  FlashConfigState.flags = flags_after_write(before, type, number, tuning);
  if (flash_state_save() != kStorageOk) {
    FlashConfigState.flags = before;
    return kStorageIoError;
  }
  return kStorageOk;
}

void dev_get_cfg_state(uint32_t* state) {
  StorageLock lock;
  uint8_t bytes[kFlashStateSize];
  flash_state_encode(FlashConfigState, bytes);
  *state = byte_get_u32le(bytes + 4);
}

int32_t dev_apply_new_cfg() {
  int32_t rc;
  {
    StorageLock lock;
    rc = apply_locked();
  }
  // Every parameter changed during the trial is stored with the project.
  if (rc == kStorageOk) changed_set(1);
  return rc;
}

int32_t dev_undo_new_cfg() {
  {
    StorageLock lock;
    const bool trial = FlashConfigState.flags & kFlagsNew;
    FlashConfigState.flags &= static_cast<uint8_t>(~kFlagsNew);
    // Unsaved, the restart's start-up repair drops the trial all the same.
    flash_state_save_logged();
    // The undone image must not be saved as the running project before the
    // restart: clear its mark in the same hold. Outside a trial the running
    // project stays, and so do its unsaved changes.
    if (trial) changed_set(0);
  }
  if (g_hooks.hot_restart && g_hooks.hot_restart() != 0 && dbg_error_on()) dbg_printf("Error restart after undo.\n");
  return 0;
}

uint8_t system_config_ctrl(uint8_t command) {
  if (command > 1) return kStorageBadArg;
  {
    StorageLock lock;
    const uint8_t f = FlashConfigState.flags;
    if (!(f & kFlagsNew) || (f & kFlagNotStarted)) return kStorageNothingPending;
    if (command == 0) {
      const int32_t rc = apply_locked();
      if (rc != kStorageOk) return static_cast<uint8_t>(rc);
    }
  }
  if (command == 0) {
    changed_set(1);
    return kStorageOk;
  }
  return static_cast<uint8_t>(dev_undo_new_cfg());
}

std::unique_ptr<uint8_t[]> project_file_read(const char* path, uint32_t* size) {
  *size = 0;
  FileDesc fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return nullptr;
  uint8_t head[kProjectHeaderSize];
  uint32_t image_size = 0;
  if (read_project_header(fd.get(), head, &image_size) != kStorageOk) return nullptr;
  // Nothing is allocated for a size the file cannot hold.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || image_size > static_cast<uint64_t>(st.st_size)) return nullptr;
  std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[image_size]);
  if (!image) return nullptr;
  std::memcpy(image.get(), head, kProjectHeaderSize);
  // Exactly what the header declares: a longer file keeps its tail to itself.
  const uint32_t body = image_size - static_cast<uint32_t>(kProjectHeaderSize);
  if (read_full(fd.get(), image.get() + kProjectHeaderSize, body, kProjectHeaderSize) != body) {
    return nullptr;
  }
  *size = image_size;
  return image;
}

void flash_running_slot_set(uint16_t file_number) {
  StorageLock lock;
  g_running_slot = file_number;
}

uint8_t flash_save_config() {
  const ProjectImage running = project_image_get();
  if (dbg_verbose_on()) dbg_printf("Flash config size %d.\n", static_cast<int>(running.size));
  for (int attempt = 0; attempt < kFlashSaveTries; ++attempt) {
    StorageLock lock;
    // Checked again under the lock: an apply or undo may have come between.
    if (!running.data || running.size == 0 || (FlashConfigState.flags & kFlagsNew)) return 0;
    // Into the slot the image came from, whatever the flags name now.
    const uint16_t number = g_running_slot ? g_running_slot : file_type_to_flash_id(2);
    if (number == 0) break;
    if (flash_file_write(number, running.size, running.data, 1) != kStorageOk) continue;
    // Cleared in the write's hold: a write-back landing now is saved later.
    changed_set(0);
    const uint8_t before = FlashConfigState.flags;
    FlashConfigState.flags = flags_after_write(before, 2, number, false);
    if (FlashConfigState.flags != before) flash_state_save_logged();
    if (dbg_info_on()) dbg_printf("Config save into flash.\n");
    return 0;
  }
  if (dbg_error_on()) dbg_printf("Config don`t save into flash.\n");
  return kStorageIoError;
}

namespace {
bool save_wanted() {
  if (!changed_get()) return false;
  StorageLock lock;
  return !(FlashConfigState.flags & kFlagsNew);
}
}  // namespace

void flash_save_round(FlashSaveState& st) {
  if (save_wanted()) {
    const uint32_t now = os_tick_get();
    if (!st.delay_running) {
      st.delay_running = 1;
      st.delay_start = now;
      return;
    }
    if (os_tick_diff(now, st.delay_start) >= kFlashSaveDelayMs) {
      (void)flash_save_config();  // logs its own failure; the mark stays, so a later round tries again
      st.delay_running = 0;
      return;
    }
  } else if (!changed_get()) {
    // Nothing unsaved: the next change starts its own delay.
    st.delay_running = 0;
  }
  probe_locks(st);
}

void flash_save_final(FlashSaveState& st) {
  // A change made within the last poll round has no delay running yet, and is
  // saved all the same.
  if (save_wanted()) (void)flash_save_config();  // logs its own failure
  st.delay_running = 0;
}

void flash_save_task_start() {
  {
    StorageLock lock;
    if (g_running_slot == 0) return;  // a project file is never written back
  }
  if (g_save_thread != 0) return;
  g_save_thread = os_thread_start("flash_sv_task", 256, os_prio_low(), flash_save_thread, nullptr);
  if (g_save_thread == 0 && dbg_error_on()) dbg_printf("Error create Flash Save Task.\n");
}

void flash_save_task_stop() {
  if (g_save_thread == 0) return;
  // The thread leaves on evnCompletion after its last save; a cancel after the
  // join would reach a thread id that is no longer valid.
  os_thread_join(g_save_thread);
  g_save_thread = 0;
}
