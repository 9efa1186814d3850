/*
 * Checks the debug log and the CPU and memory readings through their public calls. A capture
 * function installed as the network sender stores each message as a string, so tests can compare
 * exact bytes and counts. Mode, console flag, sender and force-all flag are shared by the whole
 * process, so the first fixture puts them back after each test. The CPU tests point the reader at
 * a temporary file and depend on order, because a load is the change since the previous reading.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/os_thread.h"

namespace {

// Datagrams the network log target would send; used under the log lock.
std::vector<std::string> g_sent;
// Zero makes capture_send return 0 without recording, which is how a test plays a missing socket.
uint8_t g_socket_open = 1;
uint8_t capture_send(const char* data, uint32_t len) {
  if (!g_socket_open) return 0;
  g_sent.emplace_back(data, len);
  return 1;
}

int g_mode_calls = 0;
void count_mode_change() { g_mode_calls++; }

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    dbg_init();
    g_sent.clear();
    g_socket_open = 1;
    g_mode_calls = 0;
    dbg_set_sender(capture_send);
  }
  void TearDown() override {
    dbg_set_sender(nullptr);
    dbg_set_mode_callback(nullptr);
    dbg_set_console(1);
    dbg_set_mode(0);
    dbg_force_all = 1;
  }
};

TEST_F(Log, LongMessagesAreCutTo1023CharactersAndALineEnd) {
  struct Case {
    size_t chars;
    size_t sent;
  };
  // 1023 is the longest text that arrives unchanged. From 1024 on, 1023 characters plus a newline
  // go out, so 1024 and 5000 characters both give 1024 bytes.
  const Case cases[] = {{1, 1}, {1023, 1023}, {1024, 1024}, {1025, 1024}, {5000, 1024}};
  for (const Case& c : cases) {
    g_sent.clear();
    const std::string text(c.chars, 'x');
    dbg_printf("%s", text.c_str());
    ASSERT_EQ(g_sent.size(), 1u) << c.chars;
    EXPECT_EQ(g_sent[0].size(), c.sent) << c.chars;
    if (c.chars >= 1024) {
      EXPECT_EQ(g_sent[0], std::string(1023, 'x') + "\n");
    } else {
      EXPECT_EQ(g_sent[0], text);
    }
  }
}

TEST_F(Log, EmptyOrUnformattableTextEmitsNothing) {
  dbg_printf("%s", "");
  // A wide character the C locale cannot convert makes vsnprintf fail (< 0).
  dbg_printf("%ls", L"\x4e2d");
  EXPECT_TRUE(g_sent.empty());
}

TEST_F(Log, FormatsWithoutAddingAnything) {
  dbg_printf("task %d: %s\r\n", 3, "ok");
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0], "task 3: ok\r\n");
}

TEST_F(Log, WithoutASocketOnlyAConsoleGetsTheMessage) {
  g_socket_open = 0;
  testing::internal::CaptureStdout();
  dbg_printf("to console\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "to console\n");

  dbg_set_console(0);
  testing::internal::CaptureStdout();
  dbg_printf("dropped\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(g_sent.empty());
}

TEST_F(Log, LevelsFollowTheModeOnceForceAllIsCleared) {
  struct Case {
    int32_t mode;
    uint8_t error, info, verbose;
  };
  // Error is on from mode 1, info from 2 and verbose from 3, with 200 still above the last
  // threshold. 0x0100 has a low byte of 0, so it must act like mode 0.
  const Case cases[] = {
      {0, 0, 0, 0}, {1, 1, 0, 0}, {2, 1, 1, 0}, {3, 1, 1, 1}, {200, 1, 1, 1}, {0x0100, 0, 0, 0},
  };
  // While this flag is 1 the levels read as on even in mode 0, so the table could not tell the
  // modes apart.
  dbg_force_all = 0;
  for (const Case& c : cases) {
    dbg_set_mode(c.mode);
    EXPECT_EQ(dbg_error_on(), c.error) << c.mode;
    EXPECT_EQ(dbg_info_on(), c.info) << c.mode;
    EXPECT_EQ(dbg_verbose_on(), c.verbose) << c.mode;
  }
  dbg_set_mode(0);
  dbg_force_all = 1;
  EXPECT_EQ(dbg_error_on() & dbg_info_on() & dbg_verbose_on(), 1) << "start-up phase";
}

TEST_F(Log, SetModeStoresTheLowByteAndCallsBackOnlyForNonZero) {
  dbg_set_mode_callback(count_mode_change);
  EXPECT_EQ(dbg_set_mode(0x0102), 0);
  EXPECT_EQ(dbg_get_mode(), 2);
  EXPECT_EQ(g_mode_calls, 1);
  // The mode was 2 before this call, so the returned 0 is not the previous mode.
  EXPECT_EQ(dbg_set_mode(0), 0);
  EXPECT_EQ(dbg_get_mode(), 0);
  EXPECT_EQ(g_mode_calls, 1);
}

TEST_F(Log, ThreadStartIsLoggedWhileVerbose) {
  auto noop = [](void*) -> void* { return nullptr; };
  // Joining first means the thread has ended before g_sent is read here without the log lock.
  os_thread_join(os_thread_start("run_task", kOsStack512, os_prio_normal(), noop, nullptr));
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0], "starting thread \"run_task\"\n");
}

TEST_F(Log, MessagesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  auto writer = [](void* arg) -> void* {
    // The thread number travels in the pointer value itself, so no argument storage has to outlive
    // the starting loop.
    const auto id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    for (int i = 0; i < kEach; ++i) dbg_printf("thread %d message %d %s\n", id, i, "0123456789");
    return nullptr;
  };
  dbg_force_all = 0;  // no "starting thread" lines among the messages
  OsThread threads[kThreads];
  for (int t = 0; t < kThreads; ++t)
    threads[t] = os_thread_start("logger", kOsStack512, os_prio_normal(), writer,
                                 reinterpret_cast<void*>(static_cast<intptr_t>(t)));
  for (OsThread t : threads) os_thread_join(t);
  OsMutexGuard guard(dbg_lock());
  ASSERT_EQ(g_sent.size(), static_cast<size_t>(kThreads * kEach));
  for (const std::string& m : g_sent) {
    int id = -1, i = -1;
    char tail[16] = {};
    // Parsing alone would accept extra text after the third field, so the line is also rebuilt
    // from the parsed numbers and compared whole. The width 15 leaves room for the terminator in
    // tail[16].
    ASSERT_EQ(std::sscanf(m.c_str(), "thread %d message %d %15s", &id, &i, tail), 3) << m;
    EXPECT_EQ(m, "thread " + std::to_string(id) + " message " + std::to_string(i) +
                     " 0123456789\n");
  }
}

// CPU load from a stand-in for "/proc/stat".
class CpuLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "tarvend_stat_" + std::to_string(getpid());
    sys_set_stat_path(path_.c_str());
    write("cpu 0 0 0 0\n");
    sys_cpu_load();  // totals of the stand-in become the previous reading
  }
  void TearDown() override {
    sys_set_stat_path(nullptr);
    std::remove(path_.c_str());
  }
  // Opening with "w" replaces the old content, and closing flushes it before the next reading. A
  // failed ASSERT here leaves only this helper, not the calling test.
  void write(const char* text) {
    FILE* f = std::fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  }
  std::string path_;
};

TEST_F(CpuLoad, LoadSincePreviousReading) {
  struct Case {
    const char* stat;
    int32_t load;
  };
  // Rows build on each other, so their order matters. In the first row the trailing 1 2 3 must
  // stay out of the total: 20 of 106 would round to 19. Row seven is measured against 111 5 5 87,
  // giving 1 busy of 4, or 25. The last row gives 1 of 1, which shows that the three-number line
  // left the totals alone too.
  const Case cases[] = {
      {"cpu 10 5 5 80 1 2 3\ncpu0 1 1 1 1\n", 20},  // 20 busy of 100
      {"cpu 10 5 5 80\n", 0},                       // nothing changed: 0/0
      {"cpu 11 5 5 87\n", 13},                      // 1 of 8: 12.5 rounds away from zero
      {"cpu 11 5 5 87\n", 0},
      {"cpu 111 5 5 87\n", 100},
      {"intr 5\n", 0},                              // unreadable: totals stay
      {"cpu 112 5 5 90\n", 25},                     // against the last good reading
      {"cpu 112 5 5\n", 0},                         // three numbers only
      {"cpu 113 5 5 90\n", 100},
  };
  for (const Case& c : cases) {
    write(c.stat);
    EXPECT_EQ(sys_cpu_load(), c.load) << c.stat;
  }
}

TEST_F(CpuLoad, MissingFileAnswersZero) {
  std::remove(path_.c_str());
  EXPECT_EQ(sys_cpu_load(), 0);
}

TEST(SysInfo, ReadingsAnswerZeroWhileStopping) {
  sys_info_init();
  EXPECT_GT(sys_free_ram_kb(), 0);
  os_event_set(&evnCompletion);
  EXPECT_EQ(sys_free_ram_kb(), 0);
  EXPECT_EQ(sys_cpu_load(), 0);
  // The event is global; left set, it would make readings in later tests answer zero.
  os_event_reset(&evnCompletion);
}

}  // namespace
