/*
 * Drives OsQueue in its two forms, one carrying fixed-size items and one carrying payloads of
 * varying length with an optional small item beside each. Single-threaded cases check refusals,
 * lengths, chunk packing, stream reads and ring wrap; Worker threads supply the other side where a
 * call has to block or be woken. Closing only marks the end of use: the queue is destroyed after a
 * grace period, which is why some tests keep an alias and call it after the close. Each test
 * finishes with os_queue_wait_closed, so that destruction is over before the next one starts.
 */
#include "platform/os_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot disturb it; fractions of a
// millisecond are cut off.
long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A thread running fn, joined at scope end.
class Worker {
 public:
  // The thread starts in the body, after fn_ has been built, because run calls fn_ at once through
  // this pointer.
  explicit Worker(std::function<void()> fn) : fn_(std::move(fn)) {
    thread_ = os_thread_start("worker", kOsStack512, os_prio_normal(), run, this);
  }
  // Blocks until fn returns. Locals captured by reference therefore outlive the thread if declared
  // before the Worker, but a function that stays blocked hangs the test here.
  ~Worker() { os_thread_join(thread_); }
  // The running thread holds the address of this object, so a copy would share and join the same
  // thread twice.
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

 private:
  static void* run(void* self) {
    static_cast<Worker*>(self)->fn_();
    return nullptr;
  }
  std::function<void()> fn_;
  OsThread thread_ = 0;
};

bool wait_until(const std::function<bool()>& done, long ms) {
  const auto start = Clock::now();
  while (!done() && ms_since(start) < ms) os_sleep_ms(1);
  // Asks once more after the loop, so a condition that came true right at the deadline still
  // counts.
  return done();
}

// Takes every payload, oldest first.
std::vector<std::string> drain(OsQueue* q) {
  std::vector<std::string> out;
  char buf[256];
  for (;;) {
    // Reset on each round, since the get overwrites len with the payload's length.
    uint32_t len = sizeof buf;
    // Payloads must fit buf: a longer one stays queued while its full length is returned. An
    // answer of 0 can stand for an empty queue because a payload of no bytes is refused on put.
    const uint32_t n = os_queue_get(q, buf, nullptr, &len, 0, nullptr);
    if (n == 0) break;
    out.emplace_back(buf, n);
  }
  return out;
}

TEST(OsQueue, FixedQueueBlocksWhenFullAndAGetLetsAWriterThrough) {
  OsQueue* q = os_queue_new_fixed(2, sizeof(uint32_t));
  ASSERT_NE(q, nullptr);
  uint32_t v = 1;
  EXPECT_EQ(os_queue_put_item(q, &v, 0), 1);
  v = 2;
  EXPECT_EQ(os_queue_put_item(q, &v, 0), 1);
  EXPECT_EQ(os_queue_is_full(q), 1);
  v = 3;
  auto start = Clock::now();
  EXPECT_EQ(os_queue_put_item(q, &v, 0), 0);
  EXPECT_LT(ms_since(start), 1000);
  start = Clock::now();
  EXPECT_EQ(os_queue_put_item(q, &v, 50), 0);
  // Asks for slightly less than the 50 ms timeout to allow for timer rounding.
  EXPECT_GE(ms_since(start), 45);

  std::atomic<int> put{-1};
  {
    Worker w([&] {
      const uint32_t x = 3;
      put = os_queue_put_item(q, &x, kOsWaitForever);
    });
    // Gives the writer time to block on the full queue. The result does not hang on it: a late
    // writer finds the slot already freed.
    os_sleep_ms(10);
    uint32_t got = 0;
    EXPECT_EQ(os_queue_get_item(q, &got, 0), 1);
    EXPECT_EQ(got, 1u);
  }
  // The Worker has been joined at the end of the scope, so put holds its final answer; -1 would
  // mean the writer never stored one.
  EXPECT_EQ(put.load(), 1);
  uint32_t got = 0;
  EXPECT_EQ(os_queue_get_item(q, &got, 0), 1);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(os_queue_get_item(q, &got, 0), 1);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(os_queue_get_item(q, &got, 0), 0);
  os_queue_close(&q);
  os_queue_wait_closed();
}

TEST(OsQueue, PutRefusals) {
  OsQueue* payload = os_queue_new(4, 2);
  OsQueue* fixed = os_queue_new_fixed(4, 2);
  OsQueue* empty_ring = os_queue_new_fixed(0, 2);
  const uint16_t item = 0xBEEF;
  EXPECT_EQ(os_queue_put(payload, "x", 0, &item, 0, nullptr), 0) << "payload mode needs bytes";
  EXPECT_EQ(os_queue_put(fixed, nullptr, 0, &item, 0, nullptr), 1) << "item only";
  EXPECT_EQ(os_queue_put(empty_ring, nullptr, 0, &item, 0, nullptr), 0) << "no room for an entry";
  EXPECT_EQ(os_queue_put(nullptr, "x", 1, nullptr, 0, nullptr), 0);
  os_queue_close(&payload);
  os_queue_close(&fixed);
  os_queue_close(&empty_ring);
  os_queue_wait_closed();
}

// A get with too small a length reports the size needed and takes nothing, so the caller can retry
// with a larger buffer. A peek in the same position answers 0 and sets the length to 0.
TEST(OsQueue, ShortLengthLeavesThePayloadQueued) {
  OsQueue* q = os_queue_new(4, 1);
  const uint8_t item = 9;
  ASSERT_EQ(os_queue_put(q, "0123456789", 10, &item, 0, nullptr), 1);
  char buf[16] = {};
  uint8_t got_item = 0;
  uint32_t len = 4;
  EXPECT_EQ(os_queue_get(q, buf, &got_item, &len, 0, nullptr), 10u);
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(os_queue_count(q), 1u);

  len = 4;
  EXPECT_EQ(os_queue_peek(q, buf, nullptr, &len, 0), 0u);
  EXPECT_EQ(len, 0u);
  len = sizeof buf;
  EXPECT_EQ(os_queue_peek(q, buf, &got_item, &len, 0), 10u);
  EXPECT_EQ(os_queue_count(q), 1u) << "a peek leaves the item";

  // Exactly the payload's size is enough; this time the bytes and the item are copied and the
  // entry goes.
  len = 10;
  EXPECT_EQ(os_queue_get(q, buf, &got_item, &len, 0, nullptr), 10u);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(got_item, 9);
  EXPECT_EQ(os_queue_count(q), 0u);
  os_queue_close(&q);
  os_queue_wait_closed();
}

TEST(OsQueue, PayloadBufferWithoutLengthCopiesNothing) {
  OsQueue* q = os_queue_new(4, 0);
  ASSERT_EQ(os_queue_put(q, "abcdefgh", 8, nullptr, 0, nullptr), 1);
  ASSERT_EQ(os_queue_put(q, "ijkl", 4, nullptr, 0, nullptr), 1);
  char small[2] = {'-', '-'};  // a copy of 8 bytes would overflow it
  EXPECT_EQ(os_queue_peek(q, small, nullptr, nullptr, 0), 8u);
  // The payload is removed although none of it was copied: without a length the get reports 8 and
  // discards the bytes, and the drain below finds just the second payload.
  EXPECT_EQ(os_queue_get(q, small, nullptr, nullptr, 0, nullptr), 8u);
  EXPECT_EQ(small[0], '-');
  EXPECT_EQ(small[1], '-');
  EXPECT_EQ(drain(q), std::vector<std::string>{"ijkl"});
  os_queue_close(&q);
  os_queue_wait_closed();
}

// Packing joins a put to the last payload while the sum stays within the chunk. With a chunk of
// 16, puts of 5, 5, 5 make 15; a fourth would make 20 and so starts a new payload. 10 and 6 fill
// the 16 exactly, whereas 10 and 7 stay apart.
TEST(OsQueue, ChunkPackingSequences) {
  struct Case {
    const char* name;
    std::vector<uint32_t> puts;
    std::vector<uint32_t> payloads;
  };
  const Case cases[] = {
      {"small ones share a chunk", {5, 5, 5}, {15}},
      {"a full chunk starts anew", {5, 5, 5, 5}, {15, 5}},
      {"longer than the chunk", {5, 40}, {5, 40}},
      // 16 - 40 wraps unsigned; the 5 must not be appended past the block.
      {"after a payload longer than the chunk", {40, 5}, {40, 5}},
      {"exactly the chunk", {16, 1}, {16, 1}},
      {"fills the chunk to the byte", {10, 6, 1}, {16, 1}},
      {"too big for the rest", {10, 7}, {10, 7}},
  };
  for (const Case& c : cases) {
    OsQueue* q = os_queue_new(8, 0);
    // Has to come before the puts, because setting the chunk empties the queue.
    os_queue_set_chunk(q, 16);
    std::string expected_stream;
    char next = 'a';
    for (uint32_t n : c.puts) {
      // A new letter for each put, so lost, repeated or reordered bytes show up in the stream
      // comparison even when the lengths agree.
      const std::string bytes(n, next++);
      expected_stream += bytes;
      ASSERT_EQ(os_queue_put(q, bytes.data(), n, nullptr, 0, nullptr), 1) << c.name;
    }
    std::vector<uint32_t> lengths;
    std::string stream;
    for (const std::string& p : drain(q)) {
      lengths.push_back(static_cast<uint32_t>(p.size()));
      stream += p;
    }
    EXPECT_EQ(lengths, c.payloads) << c.name;
    EXPECT_EQ(stream, expected_stream) << c.name;
    os_queue_close(&q);
  }
  os_queue_wait_closed();
}

TEST(OsQueue, SetChunkFlushesTheQueue) {
  OsQueue* q = os_queue_new(4, 0);
  EXPECT_EQ(os_queue_put(q, "abc", 3, nullptr, 0, nullptr), 1);
  os_queue_set_chunk(q, 8);
  EXPECT_EQ(os_queue_count(q), 0u);
  os_queue_close(&q);
  os_queue_wait_closed();
}

TEST(OsQueue, StreamReadsAcrossPayloads) {
  OsQueue* q = os_queue_new(4, 0);
  EXPECT_EQ(os_queue_put(q, "ABCD", 4, nullptr, 0, nullptr), 1);
  EXPECT_EQ(os_queue_put(q, "efghijkl", 8, nullptr, 0, nullptr), 1);
  char buf[16] = {};
  // Takes 4 bytes from the first payload and 6 from the second. The first is used up and leaves
  // the queue; the second stays, with 2 bytes to go.
  EXPECT_EQ(os_queue_read_stream(q, buf, 10, 0, nullptr), 10u);
  EXPECT_EQ(std::string(buf, 10), "ABCDefghij");
  EXPECT_EQ(os_queue_count(q), 1u);
  uint8_t* data = nullptr;
  EXPECT_EQ(os_queue_head_size(q, &data, nullptr), 8u) << "the full length, not the rest";
  // Asks for 10 but gets the 2 that are left: a stream read returns what there is instead of
  // waiting for the full amount.
  EXPECT_EQ(os_queue_read_stream(q, buf, 10, 0, nullptr), 2u);
  EXPECT_EQ(std::string(buf, 2), "kl");
  EXPECT_EQ(os_queue_count(q), 0u);
  EXPECT_EQ(os_queue_read_stream(q, buf, 10, 0, nullptr), 0u);

  OsQueue* fixed = os_queue_new_fixed(4, 4);
  EXPECT_EQ(os_queue_put_item(fixed, "wxyz", 0), 1);
  // Fixed items are not readable as a stream, even when the bytes asked for match the item size.
  EXPECT_EQ(os_queue_read_stream(fixed, buf, 4, 0, nullptr), 0u);
  os_queue_close(&q);
  os_queue_close(&fixed);
  os_queue_wait_closed();
}

TEST(OsQueue, EntriesWrappingTheRingReadBackUnchanged) {
  // Entry sizes that do not divide the ring put the wrap inside heads and items.
  OsQueue* payload = os_queue_new(3, 5);
  OsQueue* fixed = os_queue_new_fixed(3, 7);
  // Two entries go in and two come out per round, so the ring of three never fills while its
  // offsets keep moving round the end.
  for (uint32_t round = 0; round < 40; ++round) {
    for (uint32_t k = 0; k < 2; ++k) {
      const uint32_t tag = round * 2 + k;
      uint8_t item5[5], item7[7];
      for (uint8_t i = 0; i < 5; ++i) item5[i] = static_cast<uint8_t>(tag + i);
      // The largest value is 79 * 3 + 6 = 243, so the pattern fits a byte without wrapping.
      for (uint8_t i = 0; i < 7; ++i) item7[i] = static_cast<uint8_t>(tag * 3 + i);
      const std::string text = "p" + std::to_string(tag);
      ASSERT_EQ(os_queue_put(payload, text.data(), static_cast<uint32_t>(text.size()), item5, 0,
                             nullptr), 1);
      ASSERT_EQ(os_queue_put_item(fixed, item7, 0), 1);
    }
    for (uint32_t k = 0; k < 2; ++k) {
      const uint32_t tag = round * 2 + k;
      uint8_t item5[5] = {}, item7[7] = {};
      char text[16] = {};
      uint32_t len = sizeof text;
      // The get sets len to the payload's length, and the comparison reads it after the call; the
      // next line uses it to cut the text.
      ASSERT_EQ(os_queue_get(payload, text, item5, &len, 0, nullptr), len);
      EXPECT_EQ(std::string(text, len), "p" + std::to_string(tag));
      for (uint8_t i = 0; i < 5; ++i) ASSERT_EQ(item5[i], static_cast<uint8_t>(tag + i));
      ASSERT_EQ(os_queue_get_item(fixed, item7, 0), 1);
      for (uint8_t i = 0; i < 7; ++i) ASSERT_EQ(item7[i], static_cast<uint8_t>(tag * 3 + i));
    }
  }
  os_queue_close(&payload);
  os_queue_close(&fixed);
  os_queue_wait_closed();
}

TEST(OsQueue, HeadSizeCountAndFlush) {
  OsQueue* q = os_queue_new(4, 2);
  uint8_t* data = nullptr;
  EXPECT_EQ(os_queue_head_size(q, &data, nullptr), 0u);
  EXPECT_EQ(os_queue_put(q, "xyz", 3, "it", 0, nullptr), 1);
  EXPECT_EQ(os_queue_put(q, "w", 1, "jt", 0, nullptr), 1);
  char item[2] = {};
  EXPECT_EQ(os_queue_head_size(q, &data, item), 3u);
  ASSERT_NE(data, nullptr);
  // data refers to the payload while it is still queued, so it has to be read before the flush
  // frees it.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 3), "xyz");
  EXPECT_EQ(std::string(item, 2), "it");
  EXPECT_EQ(os_queue_count(q), 2u);
  os_queue_flush(q);  // frees both payloads; ASan reports a leak otherwise
  EXPECT_EQ(os_queue_count(q), 0u);
  // A flush also rewinds both ring offsets to the start instead of just moving the read side up to
  // the write side.
  EXPECT_EQ(q->read_off, 0u);
  EXPECT_EQ(q->write_off, 0u);

  OsQueue* fixed = os_queue_new_fixed(2, 2);
  EXPECT_EQ(os_queue_put_item(fixed, "ab", 0), 1);
  // In a fixed queue the size reported is that of the item, and the data pointer may be null.
  EXPECT_EQ(os_queue_head_size(fixed, nullptr, item), 2u);
  EXPECT_EQ(std::string(item, 2), "ab");
  os_queue_close(&q);
  os_queue_close(&fixed);
  os_queue_wait_closed();
}

// The caller passes a mutex it holds, and the queue call must give it up whether it succeeds,
// fails or has no queue to work on. A path that kept it would leave the caller's lock held for
// good, so each call is followed by a probe and the mutex is locked again before the next.
TEST(OsQueue, SyncIsReleasedOnEveryPath) {
  OsMutex caller;
  ASSERT_EQ(os_mutex_init(&caller), 1);
  const OsSync sync{kOsSyncMutex, &caller};
  OsQueue* q = os_queue_new(1, 0);
  // Probes from a second thread because the mutex is recursive: a try-lock by the thread that
  // holds it would succeed and prove nothing. The inner scope joins the Worker before taken is
  // read.
  auto free_for_others = [&] {
    std::atomic<int> taken{-1};
    {
      Worker w([&] {
        taken = os_mutex_try_lock(&caller);
        if (taken) os_mutex_unlock(&caller);
      });
    }
    return taken.load() == 1;
  };
  char buf[8];
  uint32_t len = sizeof buf;
  os_mutex_lock(&caller);
  EXPECT_EQ(os_queue_put(q, "a", 1, nullptr, 0, &sync), 1);
  EXPECT_TRUE(free_for_others()) << "put";
  os_mutex_lock(&caller);
  // The queue has room for one entry and "a" is still in it, so this put fails without waiting.
  EXPECT_EQ(os_queue_put(q, "b", 1, nullptr, 0, &sync), 0);
  EXPECT_TRUE(free_for_others()) << "put on a full queue";
  os_mutex_lock(&caller);
  EXPECT_EQ(os_queue_put(q, "", 0, nullptr, 0, &sync), 0);
  EXPECT_TRUE(free_for_others()) << "refused put";
  os_mutex_lock(&caller);
  EXPECT_EQ(os_queue_get(q, buf, nullptr, &len, 0, &sync), 1u);
  EXPECT_TRUE(free_for_others()) << "get";
  os_mutex_lock(&caller);
  EXPECT_EQ(os_queue_read_stream(q, buf, 1, 0, &sync), 0u);
  EXPECT_TRUE(free_for_others()) << "stream read on an empty queue";
  os_mutex_lock(&caller);
  EXPECT_EQ(os_queue_get(nullptr, buf, nullptr, &len, 0, &sync), 0u);
  EXPECT_TRUE(free_for_others()) << "no queue";
  // The close clears q, so the alias is what still reaches the closed queue; it may be used only
  // until os_queue_wait_closed.
  OsQueue* alias = q;
  os_queue_close(&q);
  os_mutex_lock(&caller);
  EXPECT_EQ(os_queue_get(alias, buf, nullptr, &len, 0, &sync), 0u);
  EXPECT_TRUE(free_for_others()) << "closed queue";
  os_queue_wait_closed();
  os_mutex_destroy(&caller);
}

TEST(OsQueue, EveryWaitingReaderIsWoken) {
  OsQueue* q = os_queue_new_fixed(4, sizeof(uint32_t));
  std::atomic<int> got{0};
  {
    auto reader = [&] {
      uint32_t v = 0;
      if (os_queue_get_item(q, &v, kOsWaitForever)) got++;
    };
    Worker r1(reader);
    Worker r2(reader);
    os_sleep_ms(20);  // both asleep on the empty queue
    const uint32_t one = 1, two = 2;
    EXPECT_EQ(os_queue_put_item(q, &one, 0), 1);
    EXPECT_EQ(os_queue_put_item(q, &two, 0), 1);
    // If the second put woke nobody, got would stay at 1 and the wait would run out.
    EXPECT_TRUE(wait_until([&] { return got.load() == 2; }, 2000));
    // The Workers are joined at the end of this scope, and a reader still asleep would hang the
    // test instead of failing it.
    if (got.load() != 2) os_queue_close_value(q);  // release a stuck reader
  }
  os_queue_close(&q);
  os_queue_wait_closed();
}

// Four threads sleep on two queues, two readers on the empty one and two writers on the full one.
// The close has to wake them all with the answer 0, and the storage has to outlast their way out.
TEST(OsQueue, CloseWakesReadersAndWritersAndDestroysLater) {
  OsQueue* empty = os_queue_new(2, 0);
  OsQueue* full = os_queue_new_fixed(1, 1);
  EXPECT_EQ(os_queue_put_item(full, "x", 0), 1);
  std::atomic<int> left{0};
  std::atomic<int> answers{0};
  auto closed_at = Clock::now();
  {
    char buf[8];
    Worker r1([&] {
      uint32_t len = 8;
      answers += static_cast<int>(os_queue_get(empty, buf, nullptr, &len, kOsWaitForever, nullptr));
      left++;
    });
    Worker r2([&] {
      answers += static_cast<int>(os_queue_read_stream(empty, nullptr, 4, kOsWaitForever, nullptr));
      left++;
    });
    Worker w1([&] {
      answers += os_queue_put_item(full, "y", kOsWaitForever);
      left++;
    });
    Worker w2([&] {
      // A finite wait well beyond the 1000 ms limit checked below, so leaving in time proves a
      // wake-up and not a timeout.
      answers += os_queue_put_item(full, "z", 5000);
      left++;
    });
    os_sleep_ms(30);
    // The Workers captured empty and full by reference, and a close clears the holder it is given.
    // Closing through copies keeps the pointers they read unchanged.
    OsQueue* e = empty;
    OsQueue* f = full;
    closed_at = Clock::now();
    EXPECT_NE(os_queue_close(&e), OsThread{0});
    EXPECT_NE(os_queue_close(&f), OsThread{0});
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(os_queue_close(&e), OsThread{0}) << "empty holder";
    EXPECT_EQ(os_queue_close_value(full), OsThread{0}) << "already closed";
    EXPECT_TRUE(wait_until([&] { return left.load() == 4; }, 2000));
    EXPECT_LT(ms_since(closed_at), 1000);
  }
  // No answer can be negative, so a sum of 0 means that each of the four calls returned 0.
  EXPECT_EQ(answers.load(), 0);
  os_queue_wait_closed();
  EXPECT_GE(ms_since(closed_at), 95) << "destroyed only after the grace";
}

TEST(OsQueue, ClosedQueueYieldsNothing) {
  // The item put in before the close is not delivered afterwards; a close does not let readers
  // drain what is left.
  OsQueue* q = os_queue_new_fixed(2, 1);
  EXPECT_EQ(os_queue_put_item(q, "a", 0), 1);
  OsQueue* alias = q;
  os_queue_close(&q);
  EXPECT_EQ(os_queue_put_item(alias, "b", 0), 0);
  char c;
  EXPECT_EQ(os_queue_get_item(alias, &c, 0), 0);
  EXPECT_EQ(os_queue_head_size(alias, nullptr, &c), 0u);
  os_queue_wait_closed();
}

TEST(OsQueue, ThreadStillInsideAtTheGraceKeepsTheQueueAlive) {
  OsQueue* q = os_queue_new_fixed(2, 1);
  // Hold the queue lock past the 100 ms grace so a caller stays inside.
  os_mutex_lock(&q->lock);
  std::atomic<int> done{0};
  {
    Worker w([&] {
      (void)os_queue_count(q);
      done = 1;
    });
    // Lets the Worker get into os_queue_count and block on the lock before the queue is closed.
    os_sleep_ms(20);
    os_queue_close_value(q);
    // Twice the grace period, so destruction by time alone would have happened by now.
    os_sleep_ms(200);
    EXPECT_EQ(done.load(), 0);
    // Must come before the scope ends, or joining the Worker would wait forever. The lock lies
    // inside the queue, so this line itself relies on the queue still being alive.
    os_mutex_unlock(&q->lock);
  }
  EXPECT_EQ(done.load(), 1);
  os_queue_wait_closed();  // ASan reports a use after free if it went early
}

}  // namespace
