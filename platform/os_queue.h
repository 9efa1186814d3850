#pragma once

// The bounded blocking message queue: one allocation holding the header and a
// ring with room for the maximum number of items. Fixed mode copies items of
// the item size; payload mode also copies a payload of any length to the heap
// on put and frees it when the item is taken, optionally packing small
// payloads into payloads of a set chunk size.
//
// Timeouts in ms: 0xFFFFFFFF waits for ever, 0 does not wait. A sync names a
// lock the caller holds; the operation releases it exactly once, right after
// taking the queue lock, or at once when it returns without taking it.

#include <atomic>
#include <cstdint>

#include "platform/os_thread.h"

// Ring entry head in payload mode, followed by the item's bytes.
struct OsQueuePayloadHead {
  uint32_t length;  // payload bytes
  uint32_t read;    // bytes already consumed by os_queue_read_stream
  uint8_t* data;    // heap copy owned by the queue
};

struct OsQueue {
  uint32_t heap;         // 1: made by os_queue_new*, freed on destruction
  uint32_t write_off;    // byte offsets into the ring
  uint32_t read_off;
  uint32_t ring_size;    // max_items * (item_size + sizeof(OsQueuePayloadHead))
  uint32_t item_size;    // 0 allowed in payload mode
  uint32_t max_items;
  uint32_t count;
  uint32_t open;         // 1 open, 0 closed
  uint32_t payload_mode; // 1 payload items, 0 fixed items
  uint32_t chunk;        // 0 for none
  OsMutex lock;
  OsCond not_empty;
  OsCond not_full;
  // Threads inside an operation; the finish thread destroys the queue only
  // once none is left, so a waiter woken by the close never touches freed
  // memory.
  std::atomic<uint32_t> users;
  uint8_t* ring;         // points just behind the header, same allocation
};

[[nodiscard]] OsQueue* os_queue_new(uint32_t max_items, uint32_t item_size);
[[nodiscard]] OsQueue* os_queue_new_fixed(uint32_t max_items, uint32_t item_size);

[[nodiscard]] uint8_t os_queue_put(OsQueue* queue, const void* payload, uint32_t payload_len, const void* item,
                                   uint32_t timeout, const OsSync* sync);
[[nodiscard]] uint32_t os_queue_get(OsQueue* queue, void* payload_buf, void* item_buf, uint32_t* length,
                                    uint32_t timeout, const OsSync* sync);
[[nodiscard]] uint32_t os_queue_read_stream(OsQueue* queue, void* buffer, uint32_t length, uint32_t timeout,
                                            const OsSync* sync);
[[nodiscard]] uint32_t os_queue_peek(OsQueue* queue, void* payload_buf, void* item_buf, uint32_t* length,
                                     uint32_t timeout);
uint32_t os_queue_head_size(OsQueue* queue, uint8_t** payload, void* item_buf);
uint32_t os_queue_count(OsQueue* queue);
uint8_t os_queue_is_full(OsQueue* queue);
void os_queue_flush(OsQueue* queue);
void os_queue_set_chunk(OsQueue* queue, uint32_t chunk);

// Closes the queue and clears the holder; the queue is destroyed on a
// detached "ThreadFinishQueue" thread once its waiters have left (never
// sooner than 100 ms). Answers that thread's id (not joinable), 0 when
// nothing was closed.
OsThread os_queue_close(OsQueue** holder);
OsThread os_queue_close_value(OsQueue* queue);

[[nodiscard]] uint8_t os_queue_put_item(OsQueue* queue, const void* item, uint32_t timeout);
[[nodiscard]] uint8_t os_queue_get_item(OsQueue* queue, void* item, uint32_t timeout);

// Waits in steps of 10 ms until every closed queue has been destroyed.
void os_queue_wait_closed();

// The queue's wait, with the queue lock held: 1 (lock still held) once the
// counter differs from value while the queue stays open; 0 with the lock
// released on a timeout or a close.
[[nodiscard]] uint8_t os_cond_wait_while(OsCond* cond, OsMutex* lock, const uint32_t* counter, uint32_t value,
                                         const uint32_t* open, uint32_t timeout);
