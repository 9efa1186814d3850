/*
 * Implements a bounded ring queue whose put, get, stream read and peek wait on condition variables
 * under one lock. A put stores an entry at write_off and signals not_empty; consuming reads go
 * through take_oldest, which signals not_full. An entry is an optional payload head followed by
 * the item bytes, while payload bytes live in heap blocks of their own. Operations count
 * themselves in users, and a close marks the queue shut, wakes the waiters and leaves destruction
 * to queue_finish, which waits for that count to reach zero. No operation may be started on a
 * queue pointer after its close.
 */
#include "platform/os_queue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/os_time.h"

namespace {

constexpr uint32_t kHeadSize = sizeof(OsQueuePayloadHead);
constexpr uint32_t kFinishGraceMs = 100;

// Queues closed and not yet destroyed; os_queue_wait_closed waits on it.
std::atomic<uint32_t> g_closing{0};
// Set by the first successful queue_make and never cleared.
std::atomic<bool> g_any_queue{false};

// Counts the calling thread as inside the queue for the scope.
class QueueUse {
 public:
  // Must be created before the queue lock is taken and end after it is released, since
  // queue_finish destroys the lock once users is 0. Declaring it ahead of an OsMutexGuard gives
  // that order.
  explicit QueueUse(OsQueue* queue) : queue_(queue) { queue_->users.fetch_add(1); }
  ~QueueUse() { queue_->users.fetch_sub(1); }
  QueueUse(const QueueUse&) = delete;
  QueueUse& operator=(const QueueUse&) = delete;

 private:
  OsQueue* queue_;
};

// Steps an offset back by n, which must not exceed the ring size. In a ring of 48 bytes, going
// back 16 from offset 8 gives 8 + 48 - 16 = 40.
uint32_t wrap_back(const OsQueue* q, uint32_t off, uint32_t n) {
  return off >= n ? off - n : off + q->ring_size - n;
}

// Copies n bytes into the ring at *off, wrapping at the ring's end; a null
// source only advances the offset.
void ring_write(OsQueue* q, uint32_t* off, const void* src, uint32_t n) {
  if (src && n) {
    // Splits a copy that crosses the end: 16 bytes at offset 40 of a 48-byte ring become 8 at the
    // end and 8 at the start, and the offset ends at 8. When the bytes fit, the second copy has
    // length 0.
    const uint32_t first = std::min(n, q->ring_size - *off);
    std::memcpy(q->ring + *off, src, first);
    std::memcpy(q->ring, static_cast<const uint8_t*>(src) + first, n - first);
  }
  *off = (*off + n) % q->ring_size;
}

// Moves the caller's offset even when dst is null. Passing &q->read_off consumes the bytes;
// passing a local copy only looks at them.
void ring_read(const OsQueue* q, uint32_t* off, void* dst, uint32_t n) {
  if (dst && n) {
    const uint32_t first = std::min(n, q->ring_size - *off);
    std::memcpy(dst, q->ring + *off, first);
    std::memcpy(static_cast<uint8_t*>(dst) + first, q->ring, n - first);
  }
  *off = (*off + n) % q->ring_size;
}

// Answers a copy, because a head may be split across the ring's end. A changed head has to be
// written back with ring_write.
OsQueuePayloadHead head_at(const OsQueue* q, uint32_t off) {
  OsQueuePayloadHead head;
  ring_read(q, &off, &head, kHeadSize);
  return head;
}

uint32_t entry_size(const OsQueue* q) { return q->item_size + (q->payload_mode ? kHeadSize : 0); }

// Takes the oldest entry, with the queue lock held: its item goes to item_buf
// when given, its payload (when any) is freed. Answers the payload head.
OsQueuePayloadHead take_oldest(OsQueue* q, void* item_buf) {
  // In fixed mode the head stays zero, so the free below acts on null and does nothing.
  OsQueuePayloadHead head{};
  if (q->payload_mode) ring_read(q, &q->read_off, &head, kHeadSize);
  ring_read(q, &q->read_off, item_buf, q->item_size);
  std::free(head.data);
  // The block is gone, so the answered head keeps only its length and read count.
  head.data = nullptr;
  q->count--;
  // Every take may unblock a writer; more than one may be waiting.
  os_cond_signal(&q->not_full);
  return head;
}

[[nodiscard]] OsQueue* queue_make(uint32_t max_items, uint32_t item_size, uint32_t payload_mode) {
  // Needs 64 bits: 1048576 items of 4096 bytes with a 16-byte head take 4311744512 bytes, which 32
  // bits would cut to 16777216. The head's room is reserved in fixed mode too, though entries
  // there do not use it.
  const uint64_t ring = static_cast<uint64_t>(max_items) * (static_cast<uint64_t>(item_size) + kHeadSize);
  if (ring > UINT32_MAX - sizeof(OsQueue)) return nullptr;
  void* mem = std::malloc(sizeof(OsQueue) + ring);
  if (!mem) return nullptr;
  // Starts the lifetime of the atomic in raw memory and zeroes the offsets and the count;
  // queue_finish therefore calls the destructor by hand before freeing.
  auto* q = new (mem) OsQueue{};
  q->heap = 1;
  q->ring_size = static_cast<uint32_t>(ring);
  q->item_size = item_size;
  q->max_items = max_items;
  q->open = 1;
  q->payload_mode = payload_mode;
  q->ring = reinterpret_cast<uint8_t*>(q + 1);
  // Each failure below undoes just the steps that had succeeded before it.
  if (!os_mutex_init(&q->lock)) {
    std::free(mem);
    return nullptr;
  }
  if (!os_cond_init(&q->not_empty)) {
    os_mutex_destroy(&q->lock);
    std::free(mem);
    return nullptr;
  }
  if (!os_cond_init(&q->not_full)) {
    os_cond_destroy(&q->not_empty);
    os_mutex_destroy(&q->lock);
    std::free(mem);
    return nullptr;
  }
  g_any_queue.store(true);
  return q;
}

void queue_flush_locked(OsQueue* q) {
  while (q->count) take_oldest(q, nullptr);
  // The ring is empty here, so both offsets may return to the start together.
  q->write_off = q->read_off = 0;
}

void* queue_finish(void* arg) {
  auto* q = static_cast<OsQueue*>(arg);
  // Woken waiters leave first; a thread still inside keeps the queue alive.
  os_sleep_ms(kFinishGraceMs);
  while (q->users.load() != 0) os_sleep_ms(os_poll_ms());
  os_mutex_lock(&q->lock);
  queue_flush_locked(q);
  os_mutex_unlock(&q->lock);
  os_mutex_destroy(&q->lock);
  os_cond_destroy(&q->not_empty);
  os_cond_destroy(&q->not_full);
  // Read before the destructor ends the object's lifetime.
  const bool heap = q->heap == 1;
  q->~OsQueue();
  if (heap) std::free(q);
  // Comes last, so os_queue_wait_closed cannot return while this queue's memory is still in use.
  g_closing.fetch_sub(1);
  return nullptr;
}

OsThread queue_close(OsQueue* q, OsQueue** holder) {
  {
    // The inner block ends this use before queue_finish can run on the same thread below;
    // otherwise it would wait for ever on its own count.
    QueueUse use(q);
    os_mutex_lock(&q->lock);
    // Only the first close gets past here, so the queue is handed to queue_finish once.
    if (!q->open) {
      os_mutex_unlock(&q->lock);
      return 0;
    }
    q->open = 0;
    if (holder) *holder = nullptr;
    // Every waiter must see the close, whatever the queue's fill.
    os_cond_broadcast(&q->not_full);
    os_cond_broadcast(&q->not_empty);
    // Raised before the finish work starts, so the matching decrement cannot come first.
    g_closing.fetch_add(1);
    os_mutex_unlock(&q->lock);
  }
  const OsThread thread =
      os_thread_start("ThreadFinishQueue", kOsStack256, os_prio_max(), queue_finish, q);
  if (thread) {
    os_thread_detach(thread);
  } else {
    // Without a thread the caller destroys the queue itself: it blocks for at least kFinishGraceMs
    // and until users is 0, and the answer is 0 although the queue was closed.
    queue_finish(q);
  }
  return thread;
}

}  // namespace

// The lock must be held exactly once, because a condition wait on a recursive mutex held twice
// does not free it for other threads. On an answer of 0 the caller must not unlock again.
uint8_t os_cond_wait_while(OsCond* cond, OsMutex* lock, const uint32_t* counter,
                           uint32_t value, const uint32_t* open, uint32_t timeout) {
  OsCountdown countdown;
  // Started once outside the loop, so wakeups that find the counter unchanged do not lengthen the
  // total wait.
  os_countdown_start(timeout, &countdown);
  while (*counter == value && *open == 1) {
    if (timeout == 0) {
      os_mutex_unlock(lock);
      return 0;
    }
    uint32_t wait = kOsWaitForever;
    if (timeout != kOsWaitForever) {
      wait = os_countdown_left(&countdown);
      if (wait == 0) {
        os_mutex_unlock(lock);
        return 0;
      }
    }
    (void)os_cond_wait_ms(cond, lock, wait);  // the loop looks at the counter and the time again
  }
  // A close wins even if the counter has changed meanwhile; entries left in a closed queue are not
  // handed out.
  if (*open != 1) {
    os_mutex_unlock(lock);
    return 0;
  }
  return 1;
}

OsQueue* os_queue_new(uint32_t max_items, uint32_t item_size) {
  return queue_make(max_items, item_size, 1);
}

OsQueue* os_queue_new_fixed(uint32_t max_items, uint32_t item_size) {
  return queue_make(max_items, item_size, 0);
}

uint8_t os_queue_put(OsQueue* q, const void* payload, uint32_t payload_len, const void* item,
                     uint32_t timeout, const OsSync* sync) {
  // Refusing empty payloads keeps every queued payload at 1 byte or more, so a length of 0 from
  // os_queue_get can only mean failure.
  if (!q || q->ring_size == 0 || q->ring_size < entry_size(q) ||
      (q->payload_mode && payload_len == 0)) {
    os_sync_release(sync);
    return 0;
  }
  QueueUse use(q);
  os_mutex_lock(&q->lock);
  // Released only after the queue lock is held, so callers serialised by the sync lock enter the
  // queue in that order.
  os_sync_release(sync);
  if (!q->open) {
    os_mutex_unlock(&q->lock);
    return 0;
  }
  if (!os_cond_wait_while(&q->not_full, &q->lock, &q->count, q->max_items, &q->open, timeout))
    return 0;

  // The newest entry ends at write_off, so stepping back over its item and then its head finds the
  // head. With chunk 64 and 40 bytes stored, 24 more still fit; after that a new entry is started.
  // The item argument is not stored when packing.
  if (q->payload_mode && q->chunk && q->count) {
    uint32_t off = wrap_back(q, q->write_off, q->item_size);
    off = wrap_back(q, off, kHeadSize);
    OsQueuePayloadHead head = head_at(q, off);
    // A payload longer than the chunk has no room left: the unsigned
    // difference would wrap and the append would run past its block.
    if (head.length < q->chunk && q->chunk - head.length >= payload_len) {
      if (payload) std::memcpy(head.data + head.length, payload, payload_len);
      head.length += payload_len;
      ring_write(q, &off, &head, kHeadSize);
      // No signal is needed: count has not changed, and readers wait only while it is 0.
      os_mutex_unlock(&q->lock);
      return 1;
    }
  }
  if (q->payload_mode) {
    // A 10-byte payload with chunk 64 gets a 64-byte block with 54 bytes to spare; a 100-byte
    // payload gets exactly 100 and is never appended to.
    const uint32_t size = q->chunk ? std::max(q->chunk, payload_len) : payload_len;
    auto* data = static_cast<uint8_t*>(std::malloc(size));
    if (!data) {
      os_mutex_unlock(&q->lock);
      return 0;
    }
    if (payload) {
      std::memcpy(data, payload, payload_len);
    } else {
      std::memset(data, 0, payload_len);
    }
    const OsQueuePayloadHead head{payload_len, 0, data};
    ring_write(q, &q->write_off, &head, kHeadSize);
  }
  ring_write(q, &q->write_off, item, q->item_size);
  q->count++;
  // Signal on every put: a second reader may be waiting too.
  os_cond_signal(&q->not_empty);
  os_mutex_unlock(&q->lock);
  return 1;
}

uint32_t os_queue_get(OsQueue* q, void* payload_buf, void* item_buf, uint32_t* length,
                      uint32_t timeout, const OsSync* sync) {
  if (!q) {
    os_sync_release(sync);
    return 0;
  }
  QueueUse use(q);
  os_mutex_lock(&q->lock);
  os_sync_release(sync);
  if (!q->open) {
    os_mutex_unlock(&q->lock);
    return 0;
  }
  if (!os_cond_wait_while(&q->not_empty, &q->lock, &q->count, 0, &q->open, timeout)) return 0;

  uint32_t result = q->item_size;
  if (q->payload_mode) {
    const OsQueuePayloadHead head = head_at(q, q->read_off);
    // Too small a buffer leaves the entry queued and reports the needed size. With *length 10 and
    // a 25-byte payload both *length and the answer become 25, so the caller must compare the
    // answer with the size it passed.
    if (length && *length < head.length) {
      *length = head.length;
      os_mutex_unlock(&q->lock);
      return head.length;
    }
    // Without a length the buffer's size is unknown: copy nothing.
    if (payload_buf && length) std::memcpy(payload_buf, head.data, head.length);
    if (length) *length = head.length;
    result = head.length;
  }
  // Frees the payload, so the copy above has to come first.
  take_oldest(q, item_buf);
  os_mutex_unlock(&q->lock);
  return result;
}

uint32_t os_queue_read_stream(OsQueue* q, void* buffer, uint32_t length, uint32_t timeout,
                              const OsSync* sync) {
  if (!q || !q->payload_mode) {
    os_sync_release(sync);
    return 0;
  }
  QueueUse use(q);
  os_mutex_lock(&q->lock);
  os_sync_release(sync);
  if (!q->open) {
    os_mutex_unlock(&q->lock);
    return 0;
  }
  if (!os_cond_wait_while(&q->not_empty, &q->lock, &q->count, 0, &q->open, timeout)) return 0;

  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t copied = 0;
  // Waits only for the first entry, then takes what is there. With payloads of 10 and 20 bytes, a
  // read of 15 consumes the first and 5 bytes of the second; the next read continues at byte 5. A
  // null buffer discards the bytes.
  while (copied < length && q->count) {
    OsQueuePayloadHead head = head_at(q, q->read_off);
    const uint32_t n = std::min(head.length - head.read, length - copied);
    if (out) std::memcpy(out + copied, head.data + head.read, n);
    head.read += n;
    copied += n;
    if (head.read < head.length) {
      // The updated head goes back through a copy of read_off, so the partly read entry stays the
      // oldest.
      uint32_t off = q->read_off;
      ring_write(q, &off, &head, kHeadSize);
    } else {
      take_oldest(q, nullptr);
    }
  }
  os_mutex_unlock(&q->lock);
  return copied;
}

uint32_t os_queue_peek(OsQueue* q, void* payload_buf, void* item_buf, uint32_t* length,
                       uint32_t timeout) {
  if (!q) return 0;
  QueueUse use(q);
  os_mutex_lock(&q->lock);
  if (!q->open) {
    os_mutex_unlock(&q->lock);
    return 0;
  }
  if (!os_cond_wait_while(&q->not_empty, &q->lock, &q->count, 0, &q->open, timeout)) return 0;

  uint32_t off = q->read_off;
  uint32_t result = q->item_size;
  if (q->payload_mode) {
    const OsQueuePayloadHead head = head_at(q, off);
    // Unlike os_queue_get, too small a buffer yields 0 here and the needed size is not reported.
    if (length && *length < head.length) {
      *length = 0;
      os_mutex_unlock(&q->lock);
      return 0;
    }
    if (payload_buf && length) std::memcpy(payload_buf, head.data, head.length);
    if (length) *length = head.length;
    result = head.length;
    off = (off + kHeadSize) % q->ring_size;
  }
  ring_read(q, &off, item_buf, q->item_size);
  os_mutex_unlock(&q->lock);
  return result;
}

uint32_t os_queue_head_size(OsQueue* q, uint8_t** payload, void* item_buf) {
  if (!q) return 0;
  QueueUse use(q);
  OsMutexGuard guard(&q->lock);
  if (!q->open || q->count == 0) return 0;
  uint32_t off = q->read_off;
  uint32_t result = q->item_size;
  if (q->payload_mode) {
    const OsQueuePayloadHead head = head_at(q, off);
    // Lends the queue's own block without waiting; it is valid only until the entry is taken or
    // flushed, and the caller must not free it.
    if (payload) *payload = head.data;
    result = head.length;
    off = (off + kHeadSize) % q->ring_size;
  }
  ring_read(q, &off, item_buf, q->item_size);
  return result;
}

uint32_t os_queue_count(OsQueue* q) {
  if (!q) return 0;
  QueueUse use(q);
  OsMutexGuard guard(&q->lock);
  // A snapshot: other threads may change the count as soon as the lock is released.
  return q->count;
}

uint8_t os_queue_is_full(OsQueue* q) {
  if (!q) return 0;
  QueueUse use(q);
  OsMutexGuard guard(&q->lock);
  return q->count == q->max_items;
}

void os_queue_flush(OsQueue* q) {
  if (!q) return;
  QueueUse use(q);
  OsMutexGuard guard(&q->lock);
  queue_flush_locked(q);
  os_cond_broadcast(&q->not_full);
}

void os_queue_set_chunk(OsQueue* q, uint32_t chunk) {
  if (!q) return;
  QueueUse use(q);
  OsMutexGuard guard(&q->lock);
  // Emptying first ensures that every queued block was allocated for the chunk size in force,
  // which the room check in os_queue_put relies on.
  queue_flush_locked(q);
  os_cond_broadcast(&q->not_full);
  q->chunk = chunk;
}

OsThread os_queue_close(OsQueue** holder) {
  if (!holder || !*holder) return 0;
  return queue_close(*holder, holder);
}

OsThread os_queue_close_value(OsQueue* q) {
  if (!q) return 0;
  // The caller's own copies of the pointer are not cleared and go stale once the queue is
  // destroyed.
  return queue_close(q, nullptr);
}

uint8_t os_queue_put_item(OsQueue* q, const void* item, uint32_t timeout) {
  // Suits fixed queues only: a payload queue refuses the zero payload length.
  return os_queue_put(q, nullptr, 0, item, timeout, nullptr);
}

uint8_t os_queue_get_item(OsQueue* q, void* item, uint32_t timeout) {
  // On a payload queue the payload is dropped uncopied and only the item comes back.
  return os_queue_get(q, nullptr, item, nullptr, timeout, nullptr) != 0;
}

void os_queue_wait_closed() {
  // The counter covers all queues, so one closed by another thread meanwhile prolongs the wait.
  if (!g_any_queue.load()) return;
  while (g_closing.load() != 0) os_sleep_ms(os_poll_ms());
}
