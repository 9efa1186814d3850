#pragma once

// Growable byte buffer and array list. Neither locks: the owner serialises use.

#include <cstdint>

// read_pos <= length <= capacity. Made with a size n it holds n not yet
// written bytes as its content (length = capacity = n).
struct OsBuffer {
  uint32_t heap;  // 1: the record came from os_buf_new and os_buf_free frees it
  uint8_t* data;
  uint32_t capacity;
  uint32_t length;
  uint32_t read_pos;
};

OsBuffer* os_buf_init(OsBuffer* buffer, uint32_t n);
[[nodiscard]] OsBuffer* os_buf_new(uint32_t n);
void os_buf_free(OsBuffer* buffer);
[[nodiscard]] uint8_t os_buf_set(OsBuffer* buffer, const void* source, uint32_t n);
[[nodiscard]] uint8_t os_buf_append(OsBuffer* buffer, const void* source, uint32_t n);
uint8_t* os_buf_unread(OsBuffer* buffer, uint32_t* count);
[[nodiscard]] uint8_t os_buf_read_byte(OsBuffer* buffer, uint8_t* out);

// Frees a buffer's storage (and a heap record) at the end of a scope.
class OsBufferScope {
 public:
  explicit OsBufferScope(OsBuffer* buffer) : buffer_(buffer) {}
  ~OsBufferScope() { os_buf_free(buffer_); }
  OsBufferScope(const OsBufferScope&) = delete;
  OsBufferScope& operator=(const OsBufferScope&) = delete;

 private:
  OsBuffer* buffer_;
};

// A slot with size > 0 owns a heap copy of size bytes; size 0 holds the
// caller's pointer, which the list never frees.
struct OsListItem {
  void* ptr;
  uint32_t size;
};

// Slots from count to capacity are zero. grow 0 makes the list fixed in size.
struct OsList {
  uint32_t heap;
  uint32_t grow;
  uint32_t capacity;
  uint32_t count;
  OsListItem* items;
};

[[nodiscard]] OsList* os_list_new(uint32_t capacity, uint32_t grow);
void* os_list_get(const OsList* list, uint32_t index, uint32_t* size);
[[nodiscard]] int32_t os_list_append(OsList* list, const void* ptr, uint32_t size);
[[nodiscard]] uint8_t os_list_remove(OsList* list, uint32_t index);
void os_list_clear(OsList* list);
int32_t os_list_find(const OsList* list, const void* key, uint32_t key_len,
                     uint32_t offset, uint32_t start);
uint32_t os_list_count(const OsList* list);
void os_list_destroy(OsList** holder);
