/*
 * Runs the storage module against real files in a throwaway working directory, with the hooks, the
 * tick and the log sender replaced by fakes. A typical test sets the flags in FlashConfigState,
 * puts slot or state files in place, makes one call, then compares the result code, the flags in
 * memory, the flags on disk and the slot contents. The fixture resets the state the storage code
 * shares: hooks, flags, project image and running slot. SaveRoundTest builds on it and drives the
 * save thread's rounds by hand on a fake clock. The last test kills a child in the middle of its
 * saves to check that files are replaced whole.
 */
#include "core/storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/project_image.h"
#include "platform/os_thread.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Fakes behind the storage hooks.
std::atomic<uint8_t> g_changed{0};  // read by the save thread
// Restarts asked for through the hook; no restart happens, so a test can go on and check what an
// undo left behind.
int g_restarts = 0;
// Non-zero makes the storage code act as a tuning-only device, where types 1, 2 and 4 all land in
// slot 1014.
uint8_t g_tuning = 0;
uint64_t g_ms = 0;  // the fake monotonic clock the tick is cut from
// The two probe counters show that idle save rounds take turns between the two lock checks.
int g_sock_probes = 0;
int g_mqtt_probes = 0;

// Each hook answers at once from the globals above. The lock probes ignore their countdown and
// answer 0, and a restart answers 0 for started; one undo test swaps that hook for a failing one.
const StorageHooks kFakeHooks{
    .changed_get = [] { return g_changed.load(); },
    .changed_set = [](uint8_t f) { g_changed = f; },
    .hot_restart =
        [] {
          ++g_restarts;
          return uint8_t{0};
        },
    .tuning_only = [] { return g_tuning; },
    .sock_locks_check =
        [](OsCountdown*) {
          ++g_sock_probes;
          return int32_t{0};
        },
    .mqtt_lock_check =
        [](OsCountdown*) {
          ++g_mqtt_probes;
          return int32_t{0};
        },
};

// A project image: header, info block, stream; each byte of the body is fill.
Bytes make_image(uint8_t fill, uint32_t stream_len = 40, uint32_t info_len = 8) {
  // The 12 bytes are the three 32-bit header words. With the default lengths the image has 12 + 8
  // + 40 = 60 bytes, exactly what its header declares, which a write insists on.
  Bytes b(12 + info_len + stream_len, fill);
  const uint32_t head[3] = {kProjectMagic, info_len, stream_len};
  std::memcpy(b.data(), head, sizeof head);
  return b;
}

// Gives a header with no body behind it, so the lengths can claim anything, including sums that do
// not fit in 32 bits.
Bytes header_only(uint32_t magic, uint32_t info_len, uint32_t stream_len) {
  Bytes b(12);
  const uint32_t head[3] = {magic, info_len, stream_len};
  std::memcpy(b.data(), head, sizeof head);
  return b;
}

// The name is relative, so it resolves inside the test's own directory; the storage code finds the
// same files because the fixture changes the working directory.
std::string fname(uint16_t n) { return "fl" + std::to_string(n) + ".bin"; }

// Writes in place, without the storage code's own write path, so a test can plant damaged or
// foreign content.
void put_file(const std::string& name, const Bytes& b) {
  std::ofstream(name, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A missing file reads as empty, the same as a file of no bytes; tests that must tell them apart
// ask fs::exists.
Bytes get_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The reserved bytes are zero here; the flags byte sits at offset 4, right behind the magic.
Bytes state_bytes(uint8_t flags) {
  FlashConfigStateRecord r{kFlashStateMagic, flags, {}};
  Bytes b(sizeof r);
  std::memcpy(b.data(), &r, sizeof r);
  return b;
}

// The flags byte stored in fl1012.bin, or -1 when it is missing or bad.
int disk_flags() {
  Bytes b = get_file(fname(kFlashStateFile));
  // The size must match exactly, so a cut state file counts as bad even when its magic and flags
  // are intact.
  if (b.size() != 12) return -1;
  uint32_t magic;
  std::memcpy(&magic, b.data(), 4);
  return magic == kFlashStateMagic ? b[4] : -1;
}

// Bits as the cases use them: 0x01 slot 1014 active, 0x02 slot 1017 active, 0x04 slot 1014 on
// trial, 0x08 slot 1017 on trial, 0x10 written but not started yet; 0xE0 is unused and has to
// survive changes. So 0x19 is 1014 active with a new project in 1017 waiting for its first start,
// and 0x09 is the same once that trial runs. This changes memory only; the state file stays as it
// was.
void set_flags(uint8_t flags) { FlashConfigState = FlashConfigStateRecord{kFlashStateMagic, flags, {}}; }

// Every test runs in a fresh working directory of its own.
class StorageTest : public ::testing::Test {
 protected:
  // Runs before the first test of a suite, and again for SaveRoundTest, which inherits it.
  static void SetUpTestSuite() { storage_mutex_init(); }

  void SetUp() override {
    old_dir_ = fs::current_path();
    // mkdtemp writes the chosen name over the six X characters, so the template has to be a
    // writable array.
    char tmpl[] = "/tmp/tarvend_storage_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    g_changed = 0;
    g_restarts = 0;
    g_tuning = 0;
    g_ms = 1000;
    g_sock_probes = g_mqtt_probes = 0;
    // Hooks go in again for each test because a test may have replaced them.
    storage_set_hooks(kFakeHooks);
    set_flags(kFlagActive1014);
    // No image and running slot 0 is the neutral start; tests that save an image set both
    // themselves.
    ASSERT_EQ(project_image_set(nullptr, 0), 0);
    flash_running_slot_set(0);
  }

  void TearDown() override {
    // Puts the normal tick source back, as SaveRoundTest leaves its fake one installed.
    os_tick_set_source(nullptr);
    // The storage code works on the test's own buffer, so the image is taken away from it before
    // the next test.
    EXPECT_EQ(project_image_set(nullptr, 0), 0);
    flash_running_slot_set(0);
    // The working directory has to move out before the directory it points to is removed.
    fs::current_path(old_dir_);
    fs::remove_all(dir_);
  }

  // Makes name unwritable by replacing it with a non-empty directory.
  static void block_file(const std::string& name) {
    // A directory in the way stops even root, which a permission change would not. Clearing the
    // name first lets a loop block the same file again.
    fs::remove_all(name);
    fs::create_directory(name);
    put_file(name + "/keep", {1});
  }

  fs::path old_dir_;
  fs::path dir_;
};

// ---- mapping ---------------------------------------------------------------

TEST_F(StorageTest, TypeMapsToFileByFlags) {
  struct Case {
    uint8_t flags;
    uint8_t tuning;
    uint16_t type;
    uint16_t file;
  };
  // Type 1 is the slot that is not running, type 2 the running one, types 3 and 4 the fixed slots
  // 1014 and 1017. A trial swaps the first two: 0x01 gives type 2 slot 1014, while 0x09 gives it
  // 1017. With no active bit types 1 and 2 have no slot and give 0, but 3 and 4 still work.
  // Tuning-only sends each known type to 1014; types 0 and 5 stay unknown.
  const Case cases[] = {
      {0x01, 0, 1, 1017}, {0x01, 0, 2, 1014}, {0x01, 0, 3, 1014}, {0x01, 0, 4, 1017},
      {0x02, 0, 1, 1014}, {0x02, 0, 2, 1017}, {0x09, 0, 1, 1014}, {0x09, 0, 2, 1017},
      {0x19, 0, 1, 1014}, {0x19, 0, 2, 1017}, {0x06, 0, 1, 1017}, {0x06, 0, 2, 1014},
      {0x00, 0, 1, 0},    {0x00, 0, 2, 0},    {0x00, 0, 3, 1014}, {0x00, 0, 4, 1017},
      {0x01, 0, 0, 0},    {0x01, 0, 5, 0},    {0x01, 1, 1, 1014}, {0x01, 1, 2, 1014},
      {0x01, 1, 4, 1014}, {0x02, 1, 4, 1014}, {0x01, 1, 5, 0},
  };
  for (const Case& c : cases) {
    set_flags(c.flags);
    g_tuning = c.tuning;
    EXPECT_EQ(file_type_to_flash_id(c.type), c.file)
        << "flags " << int(c.flags) << " tuning " << int(c.tuning) << " type " << c.type;
  }
}

// ---- downloads -------------------------------------------------------------

TEST_F(StorageTest, WriteChangesFlagsAndLandsInItsSlot) {
  struct Case {
    const char* what;
    uint8_t flags;
    uint8_t tuning;
    uint16_t type;
    uint8_t result;
    uint16_t file;  // 0: nothing written
    uint8_t after;
  };
  // A download does not simply follow the type mapping during a trial: under 0x09 type 1 maps to
  // 1014, yet the write goes to 1017, so the good project in 1014 survives and the one on trial is
  // replaced. The flags become 0x01 + 0x08 + 0x10 = 0x19. Writing a fixed slot makes that slot the
  // active one and drops trial marks, so type 4 under 0xE1 gives 0xE2. Result 11 means the type
  // has no slot.
  const Case cases[] = {
      {"download into the passive slot", 0x01, 0, 1, 0, 1017, 0x19},
      {"download with 1017 active", 0x02, 0, 1, 0, 1014, 0x16},
      {"second download replaces the project on trial", 0x09, 0, 1, 0, 1017, 0x19},
      {"second download before its start", 0x19, 0, 1, 0, 1017, 0x19},
      {"second download, 1014 on trial", 0x06, 0, 1, 0, 1014, 0x16},
      {"running slot", 0x01, 0, 2, 0, 1014, 0x01},
      {"running slot during a trial", 0x09, 0, 2, 0, 1017, 0x01},
      {"slot 1014", 0x0A, 0, 3, 0, 1014, 0x01},
      {"slot 1017", 0x19, 0, 4, 0, 1017, 0x02},
      {"unused bits survive", 0xE1, 0, 4, 0, 1017, 0xE2},
      {"tuning-only type 1", 0x11, 1, 1, 0, 1014, 0x01},
      {"tuning-only type 2", 0x01, 1, 2, 0, 1014, 0x01},
      {"tuning-only type 4 marks the slot written", 0x01, 1, 4, 0, 1014, 0x01},
      {"no active slot", 0x00, 0, 1, 11, 0, 0x00},
      {"unknown type", 0x01, 0, 7, 11, 0, 0x01},
  };
  const Bytes image = make_image(0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files from the previous case must go, or the existence checks below would see them.
    fs::remove(fname(1014));
    fs::remove(fname(1017));
    fs::remove(fname(kFlashStateFile));
    set_flags(c.flags);
    g_tuning = c.tuning;
    EXPECT_EQ(file_write_data(c.type, static_cast<uint32_t>(image.size()), image.data()), c.result);
    EXPECT_EQ(FlashConfigState.flags, c.after);
    for (uint16_t slot : {kFlashSlot1014, kFlashSlot1017}) {
      EXPECT_EQ(fs::exists(fname(slot)), slot == c.file) << "slot " << slot;
    }
    if (c.file != 0) {
      EXPECT_EQ(get_file(fname(c.file)), image);
      EXPECT_EQ(disk_flags(), c.after);
    } else {
      // A refused type must not create a state file either.
      EXPECT_EQ(disk_flags(), -1);
    }
  }
}

TEST_F(StorageTest, FailedWriteLeavesFlagsAndFilesAlone) {
  const Bytes old_image = make_image(0x11);
  put_file(fname(1014), old_image);
  put_file(fname(kFlashStateFile), state_bytes(0x01));
  const Bytes image = make_image(0x22);

  // First failure point: the slot itself cannot be written, so the code has to answer 6 before it
  // touches the state.
  block_file(fname(1017));
  EXPECT_EQ(file_write_data(1, static_cast<uint32_t>(image.size()), image.data()), 6);
  EXPECT_EQ(FlashConfigState.flags, 0x01);
  EXPECT_EQ(disk_flags(), 0x01);

  // The slot write succeeds but the state cannot be saved: the download
  // reports failure and the flags in memory stay as on disk.
  fs::remove_all(fname(1017));
  block_file(fname(kFlashStateFile));
  EXPECT_EQ(file_write_data(1, static_cast<uint32_t>(image.size()), image.data()), 6);
  EXPECT_EQ(FlashConfigState.flags, 0x01);
  // The active slot still holds its old project, so a start with the flags unchanged finds what it
  // expects.
  EXPECT_EQ(get_file(fname(1014)), old_image);
}

TEST_F(StorageTest, WrittenFilesArePrivateAndNoTemporaryRemains) {
  const Bytes image = make_image(0x33);
  ASSERT_EQ(file_write_data(1, static_cast<uint32_t>(image.size()), image.data()), 0);
  for (uint16_t n : {kFlashSlot1017, kFlashStateFile}) {
    struct stat st;
    ASSERT_EQ(stat(fname(n).c_str(), &st), 0);
    // Owner read and write only, for the project as well as for the state file.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << fname(n);
  }
  int entries = 0;
  for (const auto& e : fs::directory_iterator(".")) {
    ++entries;
    (void)e;
  }
  // One slot and one state file; a third entry would be a temporary left behind by a successful
  // write.
  EXPECT_EQ(entries, 2);
}

// A project image whose info block carries a target record at position 0.
Bytes image_for_target(uint32_t id, const std::string& name) {
  // The 48-byte info block has the number at offset 22, the name length at 26 and the name at 28.
  // With its closing zero byte a name may have at most 19 characters, since 28 + 19 + 1 = 48.
  Bytes b = make_image(0x61, 40, 48);
  uint8_t* info = b.data() + 12;
  std::memset(info, 0, 48);
  std::memcpy(info + 22, &id, 4);
  // The stored length counts the closing zero byte, so an 11-letter name stores 12.
  const uint16_t len = static_cast<uint16_t>(name.size() + 1);
  std::memcpy(info + 26, &len, 2);
  std::memcpy(info + 28, name.c_str(), name.size() + 1);
  return b;
}

TEST_F(StorageTest, WriteRefusesWhatIsNotAWholeImageForThisDevice) {
  struct Case {
    const char* what;
    Bytes data;
    uint8_t result;
  };
  const Bytes good = make_image(0x42);
  Bytes cut = good;
  cut.pop_back();
  Bytes padded = good;
  padded.push_back(0);
  Bytes no_stream = header_only(kProjectMagic, 0, 0);
  // Result 4 stands for an image refused on its content. A write wants the declared size to equal
  // the given size exactly, so one byte less or more is refused, while a read tolerates trailing
  // bytes. In the overflow case 12 + 0xFFFFFFF8 + 0x10 would come to just 20 in 32-bit arithmetic.
  // A target record must match in both name and number, unless the number is 0; an image without
  // one is accepted.
  const Case cases[] = {
      {"200 bytes without a header", Bytes(200, 0x5A), 4},
      {"header only, empty stream", no_stream, 4},
      {"wrong magic", header_only(0x00FF55A4, 0, 4), 4},
      {"shorter than declared", cut, 4},
      {"longer than declared", padded, 4},
      {"sum past 32 bits", header_only(kProjectMagic, 0xFFFFFFF8, 0x10), 4},
      {"another device's name", image_for_target(65538, "OTHERBOARD"), 4},
      {"another device's number", image_for_target(7, "KESTRELBASE"), 4},
      {"this device", image_for_target(65538, "KESTRELBASE"), 0},
      {"number 0 runs anywhere", image_for_target(0, "OTHERBOARD"), 0},
      {"no target record", good, 0},
  };
  const Bytes old_image = make_image(0x11);
  // The check must hold for a download and for both fixed slots; under 0x01 types 1 and 4 both aim
  // at 1017.
  for (uint16_t type : {1, 3, 4}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << ", type " << type);
      fs::remove(fname(1017));
      put_file(fname(1014), old_image);
      put_file(fname(kFlashStateFile), state_bytes(0x01));
      set_flags(0x01);
      EXPECT_EQ(file_write_data(type, static_cast<uint32_t>(c.data.size()), c.data.data()), c.result);
      // A refusal comes before any change: flags, state file and both slots are as they were.
      if (c.result != 0) {
        EXPECT_EQ(FlashConfigState.flags, 0x01);
        EXPECT_EQ(disk_flags(), 0x01);
        EXPECT_EQ(get_file(fname(1014)), old_image);
        EXPECT_FALSE(fs::exists(fname(1017)));
      } else {
        EXPECT_EQ(get_file(fname(type == 3 ? 1014 : 1017)), c.data);
      }
    }
  }
  // An empty write is refused with the same code, with no buffer to look at.
  EXPECT_EQ(file_write_data(1, 0, nullptr), 4);
}

// ---- reads -----------------------------------------------------------------

TEST_F(StorageTest, ReadChecksTheStoredHeader) {
  struct Case {
    const char* what;
    Bytes content;  // empty: no file
    uint8_t result;
    uint32_t size;
  };
  const Bytes good = make_image(0x44, 20, 4);
  Bytes longer = good;
  longer.insert(longer.end(), 9, 0xEE);
  Bytes cut = good;
  cut.pop_back();
  // A missing file or one too short for the 12-byte header gives 6, a header that is wrong or
  // claims more than the file holds gives 4. The good image has 12 + 4 + 20 = 36 bytes; with 9
  // bytes appended the file has 45, and the read still reports 36.
  const Case cases[] = {
      {"missing", {}, 6, 0},
      {"11 bytes", Bytes(11, 0xA5), 6, 0},
      {"wrong magic", header_only(0x00FF55A4, 0, 4), 4, 0},
      {"empty stream", header_only(kProjectMagic, 0, 0), 4, 0},
      {"declared longer than the file", cut, 4, 0},
      {"sum past 32 bits", header_only(kProjectMagic, 0xFFFFFFF8, 0x10), 4, 0},
      {"good", good, 0, static_cast<uint32_t>(good.size())},
      {"file longer than declared", longer, 0, static_cast<uint32_t>(good.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(fname(1014));
    if (!c.content.empty()) put_file(fname(1014), c.content);
    // Starts at a value no case expects, so the size must really be written, to 0 on failure.
    uint32_t size = 77;
    // With a null buffer the call only checks the header and reports the size; the caller then
    // allocates and calls again with that size as the room available.
    EXPECT_EQ(file_read_data(3, &size, nullptr), c.result);
    EXPECT_EQ(size, c.size);
    if (c.result == 0) {
      // The buffer is exactly the reported size plus a guard that must survive.
      Bytes buf(size + 4, 0xCC);
      ASSERT_EQ(file_read_data(3, &size, buf.data()), 0);
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + size), good);
      EXPECT_EQ(Bytes(buf.begin() + size, buf.end()), Bytes(4, 0xCC));
      // A buffer with less room than the image is left untouched.
      uint32_t room = size - 1;
      Bytes tight(size, 0xCC);
      EXPECT_EQ(file_read_data(3, &room, tight.data()), 6);
      EXPECT_EQ(room, 0u);
      EXPECT_EQ(tight, Bytes(size, 0xCC));
    }
  }
  // Without an active bit the running slot is undefined, so type 2 gives 11 and a size of 0.
  set_flags(0x00);
  uint32_t size = 5;
  EXPECT_EQ(file_read_data(2, &size, nullptr), 11);
  EXPECT_EQ(size, 0u);
}

TEST_F(StorageTest, ProjectFileIsReadExactlyAsDeclared) {
  const Bytes good = make_image(0x55, 30, 6);
  Bytes longer = good;
  longer.insert(longer.end(), 100, 0xEE);
  Bytes cut(good.begin(), good.end() - 3);
  struct Case {
    const char* what;
    Bytes content;
    bool ok;
  };
  // Here failure is a null pointer and a size of 0. Twice 0xFFFFFFFF plus 12 wraps to 10 in 32
  // bits, less than the 12-byte file, so only a wider sum catches it. The last case gives
  // 0xFFFFFF0C, which does fit in 32 bits, so the length of the file has to stop it.
  const Case cases[] = {
      {"good", good, true},
      {"trailing bytes", longer, true},
      {"short body", cut, false},
      {"short header", Bytes(7, 0xA5), false},
      {"wrong magic", header_only(0x12345678, 0, 4), false},
      {"sum past 32 bits", header_only(kProjectMagic, 0xFFFFFFFF, 0xFFFFFFFF), false},
      {"declared far past the file", header_only(kProjectMagic, 0, 0xFFFFFF00), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_file("project.bin", c.content);
    uint32_t size = 9;
    auto image = project_file_read("project.bin", &size);
    ASSERT_EQ(image != nullptr, c.ok);
    if (c.ok) {
      EXPECT_EQ(Bytes(image.get(), image.get() + size), good);
    } else {
      EXPECT_EQ(size, 0u);
    }
  }
  uint32_t size = 9;
  EXPECT_EQ(project_file_read("absent.bin", &size), nullptr);
}

// A file whose size needs more than 32 bits (sparse here) still opens and
// gives its declared image: a 32-bit build without the large-file interfaces
// fails open and fstat with EOVERFLOW, as it does for a file whose inode
// number needs more than 32 bits.
TEST_F(StorageTest, ProjectFileLongerThanFourGiBIsRead) {
  const Bytes good = make_image(0x55, 30, 6);
  put_file("project.bin", good);
  // 5 << 30 is 5368709120 bytes, past the 32-bit limit of 4294967295. Extending a file this way
  // leaves a hole, so it takes almost no disk space.
  ASSERT_EQ(::truncate64("project.bin", off64_t{5} << 30), 0);
  uint32_t size = 0;
  auto image = project_file_read("project.bin", &size);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(Bytes(image.get(), image.get() + size), good);
  ::unlink("project.bin");
}

// ---- start-up repair -------------------------------------------------------

TEST_F(StorageTest, StartRepairsTheState) {
  struct Case {
    const char* what;
    Bytes file;  // empty: no state file
    uint8_t flags;
    int on_disk;  // -1: nothing saved
  };
  Bytes bad_magic = state_bytes(0x01);
  bad_magic[0] ^= 1;
  Bytes short_state = state_bytes(0x02);
  short_state.pop_back();
  // An unusable file leads to the default 0x01 in memory. A waiting project loses just 0x10 and
  // starts its trial, 0x19 to 0x09. A trial found at start was not applied, so its marks go, 0x09
  // to 0x01. Two active bits fall back to 1014, after the trial is dropped: 0x0F to 0x03 to 0x01.
  // With 0x10 set that last step does not run, so 0x13 ends at 0x03.
  const Case cases[] = {
      {"missing", {}, 0x01, -1},
      {"short", short_state, 0x01, -1},
      {"wrong magic with sound flags", bad_magic, 0x01, -1},
      {"written, not started: trial start", state_bytes(0x19), 0x09, 0x09},
      {"trial not applied: dropped", state_bytes(0x09), 0x01, 0x01},
      {"both active", state_bytes(0x03), 0x01, 0x01},
      {"trial dropped, then both active", state_bytes(0x0F), 0x01, 0x01},
      {"not started keeps both active", state_bytes(0x13), 0x03, 0x03},
      {"sound state untouched", state_bytes(0x02), 0x02, 0x02},
      {"unused bits kept", state_bytes(0xE9), 0xE1, 0xE1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(fname(kFlashStateFile));
    if (!c.file.empty()) put_file(fname(kFlashStateFile), c.file);
    // A value no case expects, so flags that the start-up failed to replace would show.
    set_flags(0x55);
    flash_state_startup();
    EXPECT_EQ(FlashConfigState.magic, kFlashStateMagic);
    EXPECT_EQ(FlashConfigState.flags, c.flags);
    // An unusable state file is left byte for byte as it was; the default lives in memory until
    // something saves it.
    if (c.on_disk < 0 && !c.file.empty()) {
      EXPECT_EQ(get_file(fname(kFlashStateFile)), c.file);
    } else {
      EXPECT_EQ(disk_flags(), c.on_disk);
    }
  }
}

TEST_F(StorageTest, TrialDropClearsOnlyTheTrialMarks) {
  struct Case {
    uint8_t flags;
    uint8_t dropped;
    uint8_t after;
  };
  // Clears 0x04, 0x08 and 0x10 together: 0x19 goes to 0x01. Without trial marks the answer is 0
  // and nothing is saved, which the missing state file proves.
  const Case cases[] = {
      {0x09, 1, 0x01}, {0x06, 1, 0x02}, {0x19, 1, 0x01}, {0xE9, 1, 0xE1},
      {0x01, 0, 0x01}, {0x02, 0, 0x02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << int(c.flags));
    fs::remove(fname(kFlashStateFile));
    set_flags(c.flags);
    EXPECT_EQ(flash_trial_drop(), c.dropped);
    EXPECT_EQ(FlashConfigState.flags, c.after);
    EXPECT_EQ(disk_flags(), c.dropped ? c.after : -1);
    EXPECT_EQ(system_config_ctrl(0), 32);  // nothing left to apply
  }
}

TEST_F(StorageTest, StartRemovesOnlyOurStaleTemporaryFiles) {
  const char* stale[] = {"fl1014.bin.AbC123", "fl1017.bin.zzzzzz", "fl1012.bin.000000"};
  // A temporary is one of our three file names, a dot and exactly six letters or digits. These
  // miss by one thing each: five or seven characters, a foreign number, a hyphen, a space, or
  // something before or after.
  const char* kept[] = {
      "fl1014.bin",        "fl1014.bin.abc12",    "fl1014.bin.abc1234", "fl1015.bin.ABCDEF",
      "fl1014.bin.AB-DEF", "fl1014.bin.ABCDEF.x", "xfl1014.bin.ABCDEF", "notes.txt",
      "fl1014.bin.ABC DE",
  };
  for (const char* n : stale) put_file(n, {1, 2, 3});
  for (const char* n : kept) put_file(n, {4});
  // This name and the link's both fit the pattern, so only the kind of entry saves them: just
  // regular files are removed.
  fs::create_directory("fl1017.bin.QWERTY");
  put_file("outside", {5});
  fs::create_symlink("outside", "fl1012.bin.LINKED");

  flash_temp_files_remove();
  for (const char* n : stale) EXPECT_FALSE(fs::exists(n)) << n;
  for (const char* n : kept) EXPECT_EQ(get_file(n), Bytes{4}) << n;
  EXPECT_TRUE(fs::is_directory("fl1017.bin.QWERTY"));
  EXPECT_TRUE(fs::is_symlink("fl1012.bin.LINKED"));
  EXPECT_EQ(get_file("outside"), Bytes{5});
}

TEST_F(StorageTest, StateLoadKeepsReservedBytes) {
  Bytes b = state_bytes(0x09);
  // Bytes 5 to 7 share a word with the flags and byte 11 ends the record; both ends are marked to
  // show that a load and save carries the whole record.
  b[5] = 1;
  b[6] = 2;
  b[7] = 3;
  b[11] = 9;
  put_file(fname(kFlashStateFile), b);
  ASSERT_EQ(flash_state_load(), 0);
  uint32_t word = 0;
  dev_get_cfg_state(&word);
  // The word is record bytes 4 to 7 with the flags lowest: 09 01 02 03 reads as 0x03020109 on a
  // little-endian machine.
  EXPECT_EQ(word, 0x03020109u);
  ASSERT_EQ(flash_state_save(), 0);
  EXPECT_EQ(get_file(fname(kFlashStateFile)), b);
}

// ---- apply and undo --------------------------------------------------------

TEST_F(StorageTest, ConfigControlAppliesOrUndoesOnlyATrial) {
  struct Case {
    uint8_t flags;
    uint8_t command;
    uint8_t result;
    uint8_t after;
    uint8_t changed;
    int restarts;
  };
  // Command 0 applies: the slot on trial becomes the active one, 0x09 to 0x02, and the project is
  // marked changed. Command 1 undoes: the marks go, 0x09 to 0x01, and a restart is asked for.
  // Answer 32 means no running trial, which includes 0x19, as its project has not started; 31
  // means an unknown command.
  const Case cases[] = {
      {0x09, 0, 0, 0x02, 1, 0},  {0x06, 0, 0, 0x01, 1, 0},  {0x09, 1, 0, 0x01, 0, 1},
      {0x06, 1, 0, 0x02, 0, 1},  {0x19, 0, 32, 0x19, 0, 0}, {0x19, 1, 32, 0x19, 0, 0},
      {0x01, 0, 32, 0x01, 0, 0}, {0x01, 1, 32, 0x01, 0, 0}, {0x09, 2, 31, 0x09, 0, 0},
      {0x01, 9, 31, 0x01, 0, 0}, {0xE9, 0, 0, 0xE2, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << int(c.flags) << " command " << int(c.command));
    fs::remove(fname(kFlashStateFile));
    set_flags(c.flags);
    g_changed = 0;
    g_restarts = 0;
    EXPECT_EQ(system_config_ctrl(c.command), c.result);
    EXPECT_EQ(FlashConfigState.flags, c.after);
    EXPECT_EQ(g_changed, c.changed);
    EXPECT_EQ(g_restarts, c.restarts);
    // A refused command must not save the state.
    EXPECT_EQ(disk_flags(), c.result == 0 ? c.after : -1);
  }
}

TEST_F(StorageTest, SecondApplyKeepsTheActiveSlot) {
  set_flags(0x09);
  EXPECT_EQ(dev_apply_new_cfg(), 0);
  EXPECT_EQ(FlashConfigState.flags, 0x02);
  // The first apply ended the trial, so a repeated one must fail rather than switch back to the
  // other slot.
  EXPECT_NE(dev_apply_new_cfg(), 0);
  EXPECT_EQ(FlashConfigState.flags, 0x02);
  EXPECT_EQ(disk_flags(), 0x02);
}

TEST_F(StorageTest, ApplyThatCannotSaveKeepsTheTrial) {
  set_flags(0x09);
  block_file(fname(kFlashStateFile));
  // An apply counts only once it is on disk: on a failed save the trial goes on, and the image is
  // not marked for saving. The undo and the trial drop treat this differently and go on.
  EXPECT_EQ(system_config_ctrl(0), 6);
  EXPECT_EQ(FlashConfigState.flags, 0x09);
  EXPECT_EQ(g_changed, 0);
}

// The log lines of one test, with errors on whatever the mode was.
class LogCapture {
 public:
  LogCapture() : mode_(dbg_get_mode()) {
    text().clear();
    dbg_set_sender(send);
    (void)dbg_set_mode(1);  // always answers 0
  }
  ~LogCapture() {
    // The sender comes off first, so nothing more is captured while the earlier mode is restored.
    dbg_set_sender(nullptr);
    (void)dbg_set_mode(mode_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // One buffer for all captures, because send is static and has no object to write to; each new
  // capture clears it, so two must not overlap.
  static std::string& text() {
    static std::string t;
    return t;
  }

 private:
  static uint8_t send(const char* data, uint32_t len) {
    text().append(data, len);
    return 1;
  }
  uint8_t mode_;
};

// A change whose state save fails holds for this run, and says so: the next
// start may find the state as it was. The undo restarts all the same.
TEST_F(StorageTest, ChangesWhoseStateCannotBeSavedGoOnAndAreLogged) {
  struct Case {
    const char* what;
    uint8_t (*act)();
    uint8_t answer;
    int restarts;
  };
  // Both leave 0x01 in memory with nothing saved. The drop still answers 1 for dropped and the
  // undo still answers 0, so the log line is the only sign of the failure.
  const Case cases[] = {
      {"trial drop", [] { return flash_trial_drop(); }, 1, 0},
      {"undo", [] { return static_cast<uint8_t>(dev_undo_new_cfg()); }, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    block_file(fname(kFlashStateFile));
    set_flags(0x09);
    g_restarts = 0;
    EXPECT_EQ(c.act(), c.answer);
    EXPECT_EQ(FlashConfigState.flags, 0x01);
    EXPECT_EQ(g_restarts, c.restarts);
    EXPECT_NE(LogCapture::text().find("Error save flash state config.\n"), std::string::npos) << LogCapture::text();
  }
}

TEST_F(StorageTest, UndoWhoseRestartCannotStartIsLogged) {
  StorageHooks hooks = kFakeHooks;
  hooks.hot_restart = [] {
    ++g_restarts;
    return uint8_t{10};  // the stop thread did not start
  };
  storage_set_hooks(hooks);
  LogCapture log;
  set_flags(0x09);
  g_restarts = 0;
  // The undo is done and saved even though the restart was refused, so the answer is still 0 and
  // the log carries the news.
  EXPECT_EQ(dev_undo_new_cfg(), 0);
  EXPECT_EQ(g_restarts, 1);
  EXPECT_EQ(disk_flags(), 0x01);
  EXPECT_NE(LogCapture::text().find("Error restart after undo.\n"), std::string::npos) << LogCapture::text();
  EXPECT_EQ(LogCapture::text().find("Error save flash state config."), std::string::npos) << LogCapture::text();
}

TEST_F(StorageTest, UndoneImageIsNeverSavedOverTheGoodSlot) {
  const Bytes good = make_image(0x01);
  Bytes trial = make_image(0x02);
  put_file(fname(1014), good);
  put_file(fname(1017), trial);
  set_flags(0x09);
  ASSERT_EQ(project_image_set(trial.data(), static_cast<uint32_t>(trial.size())), 0);
  // Under 0x09 type 2 is slot 1017, where the running image came from. It has to be recorded
  // before the undo, because afterwards type 2 means 1014.
  flash_running_slot_set(file_type_to_flash_id(2));

  g_changed = 1;  // a write-back during the trial
  EXPECT_EQ(dev_undo_new_cfg(), 0);
  EXPECT_EQ(g_restarts, 1);
  // Ending the trial also drops the pending write-back, so the last save finds nothing to do.
  EXPECT_EQ(g_changed, 0);
  EXPECT_EQ(FlashConfigState.flags, 0x01);

  FlashSaveState st{};
  flash_save_final(st);
  EXPECT_EQ(get_file(fname(1014)), good);

  // A write-back after the undo, before the restart, goes where the image came from.
  trial[20] = 0x7E;
  g_changed = 1;
  flash_save_final(st);
  EXPECT_EQ(get_file(fname(1014)), good);
  EXPECT_EQ(get_file(fname(1017)), trial);
}

TEST_F(StorageTest, UndoOutsideATrialKeepsUnsavedChanges) {
  // Outside a trial the undo only restarts: the running project is the good
  // one, and its write-backs still reach its slot at the last save.
  const Bytes old_copy = make_image(0x01);
  Bytes running = make_image(0x01);
  put_file(fname(1014), old_copy);
  set_flags(0x01);
  ASSERT_EQ(project_image_set(running.data(), static_cast<uint32_t>(running.size())), 0);
  flash_running_slot_set(kFlashSlot1014);

  running[20] = 0x5A;
  g_changed = 1;
  // Called directly, the undo restarts even without a trial; through system_config_ctrl the same
  // flags give 32 and no restart.
  EXPECT_EQ(dev_undo_new_cfg(), 0);
  EXPECT_EQ(g_restarts, 1);
  EXPECT_EQ(FlashConfigState.flags, 0x01);
  EXPECT_EQ(g_changed, 1);

  FlashSaveState st{};
  flash_save_final(st);
  EXPECT_EQ(get_file(fname(1014)), running);
  EXPECT_EQ(g_changed, 0);
}

// ---- the save thread -------------------------------------------------------

class SaveRoundTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    image_ = make_image(0x10);
    put_file(fname(1014), image_);
    put_file(fname(kFlashStateFile), state_bytes(0x01));
    ASSERT_EQ(project_image_set(image_.data(), static_cast<uint32_t>(image_.size())), 0);
    flash_running_slot_set(kFlashSlot1014);
    // From here on time moves only when a test changes g_ms.
    os_tick_set_source([] { return g_ms; });
  }
  // Changes the image in place, as a parameter write-back does.
  void write_back(uint8_t v) {
    // Byte 30 lies behind the 12-byte header and the 8-byte info block, so the image stays valid.
    // The value must differ from the fill 0x10, or saved() would be true before any save.
    image_[30] = v;
    g_changed = 1;
  }
  // Advances the fake tick in poll steps, one round each.
  void run_for(uint32_t ms) {
    // Time moves before the round, and a span that is not a whole number of poll steps is rounded
    // up.
    for (uint32_t t = 0; t < ms; t += kFlashSavePollMs) {
      g_ms += kFlashSavePollMs;
      flash_save_round(st_);
    }
  }
  // Compares the whole file with the image in memory, so a save from before the latest write-back
  // does not count.
  bool saved() { return get_file(fname(1014)) == image_; }

  Bytes image_;
  FlashSaveState st_{};
};

TEST_F(SaveRoundTest, SaveComesThreeSecondsAfterTheFirstChange) {
  flash_save_round(st_);
  write_back(1);
  run_for(2000);
  write_back(2);  // does not restart the count
  // This makes 2900 ms since the first change but only 900 since the second. A count that
  // restarted would save near 5000 ms; the check passes at 3100.
  run_for(900);
  EXPECT_FALSE(saved());
  EXPECT_EQ(g_changed, 1);
  run_for(200);
  EXPECT_TRUE(saved());
  EXPECT_EQ(g_changed, 0);
  // Idle rounds probe the socket and MQTT locks in turn.
  EXPECT_GT(g_sock_probes, 0);
  // The socket probe goes first, so its count equals the other or is one ahead.
  EXPECT_LE(g_sock_probes - g_mqtt_probes, 1);
  EXPECT_GE(g_sock_probes - g_mqtt_probes, 0);
}

TEST_F(SaveRoundTest, DelayCountsAcrossTheTickWrap) {
  // The start is 4294966294, and 3100 ms later the tick reads 2099. A plain comparison with start
  // + 3000 would go wrong here; the elapsed time has to be taken across the wrap.
  g_ms = 0xFFFFFFFEu - 1000;  // the tick wraps to 0 after 0xFFFFFFFE
  write_back(3);
  run_for(3100);
  EXPECT_TRUE(saved());
}

TEST_F(SaveRoundTest, NothingIsSavedDuringATrial) {
  set_flags(0x09);
  // 50 rounds of 500 ms are 25 seconds of pending changes, far more than the delay, so only the
  // trial holds the save back.
  for (int i = 0; i < 50; ++i) {
    write_back(static_cast<uint8_t>(i));
    run_for(500);
  }
  EXPECT_FALSE(saved());
  // The last save at stop obeys the same rule, and the mark stays set for an apply to come.
  flash_save_final(st_);
  EXPECT_FALSE(saved());
  EXPECT_EQ(g_changed, 1);

  // Apply marks the project changed; it is saved 3000 ms later.
  ASSERT_EQ(system_config_ctrl(0), 0);
  run_for(3100);
  EXPECT_TRUE(saved());
}

TEST_F(SaveRoundTest, FailedSaveKeepsTheMarkAndRetriesAfterAnotherDelay) {
  block_file(fname(1014));
  write_back(4);
  run_for(3100);
  EXPECT_EQ(g_changed, 1);
  fs::remove_all(fname(1014));
  // The first attempt failed near 3000 ms. A retry in each round would create the file at once now
  // that the way is free, so its absence shows that the full delay is counted again.
  run_for(2900);
  EXPECT_FALSE(fs::exists(fname(1014)));
  run_for(300);
  EXPECT_TRUE(saved());
  EXPECT_EQ(g_changed, 0);
}

TEST_F(SaveRoundTest, LastSaveAtStop) {
  struct Case {
    const char* what;
    uint32_t ms_before_stop;
  };
  // With 0 ms no round runs at all, so the last save has to notice the mark by itself.
  for (const Case& c : {Case{"delay running", 1000}, Case{"change within the last round", 0}}) {
    SCOPED_TRACE(c.what);
    // The value wraps to one byte: 1009 becomes 0xF1 and 9 stays 9, so the two cases write
    // different images, neither equal to the fill.
    write_back(static_cast<uint8_t>(c.ms_before_stop + 9));
    run_for(c.ms_before_stop);
    EXPECT_FALSE(saved());
    flash_save_final(st_);
    EXPECT_TRUE(saved());
    EXPECT_EQ(g_changed, 0);
  }
}

TEST_F(SaveRoundTest, ThreadSavesOnStop) {
  // g_ms is a plain variable that nothing advances here, so the real thread must not depend on it.
  os_tick_set_source(nullptr);
  // The event must exist before the thread starts, and it is destroyed only after the stop call
  // has returned.
  ASSERT_EQ(os_event_init(&evnCompletion, 0), 1);
  flash_save_task_start();
  write_back(5);
  // 150 ms is far below the 3000 ms delay, so the save seen afterwards is the one made at stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  os_event_set(&evnCompletion);
  flash_save_task_stop();
  EXPECT_TRUE(saved());
  os_event_destroy(&evnCompletion);
}

TEST_F(SaveRoundTest, NoThreadForAProjectFile) {
  ASSERT_EQ(os_event_init(&evnCompletion, 0), 1);
  // Running slot 0 means the project did not come from a slot, so there is nowhere to save it; the
  // stop call must cope with no thread running.
  flash_running_slot_set(0);
  flash_save_task_start();
  write_back(6);
  os_event_set(&evnCompletion);
  flash_save_task_stop();
  EXPECT_FALSE(saved());
  os_event_destroy(&evnCompletion);
}

// ---- crash safety ----------------------------------------------------------

// A child saves projects and states without pause; it is killed at random
// instants. Afterwards every slot must hold one whole project and the state
// must load.
TEST_F(StorageTest, KillDuringSavesLeavesWholeFiles) {
  // 3112 and 9312 bytes with different fills, so a cut or mixed file can equal neither.
  const Bytes a = make_image(0xA1, 3000, 100);
  const Bytes b = make_image(0xB2, 9000, 300);
  put_file(fname(1014), a);
  put_file(fname(1017), a);
  put_file(fname(kFlashStateFile), state_bytes(0x01));

  // The fixed seed repeats the same series of delays; where each kill lands still depends on the
  // scheduler.
  std::mt19937 rng(12345);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int kills = 0;
  for (int round = 0; round < 60 && std::chrono::steady_clock::now() < deadline; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Four steps repeat: a then b into slot 1014 as type 3, a then b into 1017 as type 4. The
      // active slot in the state changes along with them. The child has no way out of the loop, so
      // it cannot run on into the parent's checks.
      for (unsigned i = 0;; ++i) {
        const Bytes& img = (i & 1) ? b : a;
        // Killed at any instant: what the files hold afterwards is what counts.
        (void)file_write_data(static_cast<uint16_t>(3 + (i & 2) / 2), static_cast<uint32_t>(img.size()), img.data());
        (void)flash_state_save();
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    // SIGKILL cannot be caught, so the child gets no chance to finish or clean up.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Confirms that the child died by signal; one that had ended by itself would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status));
    ++kills;

    for (uint16_t slot : {kFlashSlot1014, kFlashSlot1017}) {
      const Bytes got = get_file(fname(slot));
      EXPECT_TRUE(got == a || got == b) << "slot " << slot << " after kill " << kills;
    }
    // Makes sure that the flags checked below come from the file and not from memory.
    set_flags(0x55);
    ASSERT_EQ(flash_state_load(), 0) << "after kill " << kills;
    EXPECT_TRUE(FlashConfigState.flags == 0x01 || FlashConfigState.flags == 0x02);
  }
  // Guards against a machine so slow that the 4-second limit leaves too few kills to mean
  // anything.
  EXPECT_GE(kills, 10);

  // What the kills cut short is gone after the start's clean-up; the files stay.
  flash_temp_files_remove();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(".")) left.push_back(e.path().filename().string());
  // Directory order is not defined, so the names are sorted; the expected list, 1012, 1014, 1017,
  // is already in order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{fname(kFlashStateFile), fname(1014), fname(1017)}));
}

}  // namespace
