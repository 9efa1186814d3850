/*
 * Manages a byte buffer with a read position and an array of slots that own heap copies or borrow
 * pointers. Bytes enter a buffer through set or append, and byte reads move the read position,
 * which returns to zero when new content is stored. List entries are added at the end and close up
 * on removal; a slot's size decides whether its pointer is freed. Growth allocates the new block
 * before releasing the old one, so a failed allocation leaves the existing content in place.
 */
#include "platform/os_buffer.h"

#include <cstdlib>
#include <cstring>

// Buffer

OsBuffer* os_buf_init(OsBuffer* buffer, uint32_t n) {
  if (!buffer) return nullptr;
  // The old fields are overwritten unread, so storage the record still owns must be freed before
  // this call.
  buffer->data = n ? static_cast<uint8_t*>(std::malloc(n)) : nullptr;
  // A failed allocation looks the same as a request for 0 bytes; a caller tells them apart by
  // comparing capacity with n.
  buffer->capacity = buffer->data ? n : 0;
  buffer->length = buffer->capacity;
  buffer->read_pos = 0;
  buffer->heap = 0;
  return buffer;
}

OsBuffer* os_buf_new(uint32_t n) {
  auto* buffer = static_cast<OsBuffer*>(std::malloc(sizeof(OsBuffer)));
  if (!buffer) return nullptr;
  os_buf_init(buffer, n);
  // Must follow os_buf_init, which writes 0 here; otherwise os_buf_free would never free the
  // record.
  buffer->heap = 1;
  return buffer;
}

void os_buf_free(OsBuffer* buffer) {
  if (!buffer) return;
  std::free(buffer->data);
  buffer->data = nullptr;
  buffer->capacity = buffer->length = buffer->read_pos = 0;
  // A record that came from os_buf_init stays with its owner, emptied and ready to be filled again
  // by set or append.
  if (buffer->heap == 1) std::free(buffer);
}

uint8_t os_buf_set(OsBuffer* buffer, const void* source, uint32_t n) {
  if (!buffer) return 0;
  // The old content is not carried over, and its block is freed before the copy, so source must
  // not point into this buffer. Storage never shrinks here.
  if (buffer->capacity < n) {
    auto* storage = static_cast<uint8_t*>(std::malloc(n));
    if (!storage) return 0;
    std::free(buffer->data);
    buffer->data = storage;
    buffer->capacity = n;
  }
  // A null source still sets the length to n and leaves the bytes for the caller to fill in.
  if (source && n) std::memcpy(buffer->data, source, n);
  buffer->read_pos = 0;
  buffer->length = n;
  return 1;
}

uint8_t os_buf_append(OsBuffer* buffer, const void* source, uint32_t n) {
  if (!buffer) return 0;
  const uint32_t unread = buffer->length - buffer->read_pos;
  // Room already read counts as free. With capacity 10, length 8 and read_pos 5, 3 bytes are
  // unread: appending 7 only moves them to the front, appending 8 allocates 11.
  if (buffer->capacity - unread < n) {
    // Exactly the size needed: callers that append piece by piece reserve
    // ahead themselves.
    const uint64_t size = static_cast<uint64_t>(unread) + n;
    // Summed in 64 bits, because a wrapped 32-bit size would allocate too small a block for the
    // copies below.
    if (size > UINT32_MAX) return 0;
    auto* storage = static_cast<uint8_t*>(std::malloc(size));
    if (!storage) return 0;
    if (unread) std::memcpy(storage, buffer->data + buffer->read_pos, unread);
    std::free(buffer->data);
    buffer->data = storage;
    buffer->capacity = static_cast<uint32_t>(size);
  } else if (buffer->read_pos && unread) {
    // The two ranges may overlap, which memcpy does not allow.
    std::memmove(buffer->data, buffer->data + buffer->read_pos, unread);
  }
  if (source && n) std::memcpy(buffer->data + unread, source, n);
  buffer->read_pos = 0;
  buffer->length = unread + n;
  return 1;
}

uint8_t* os_buf_unread(OsBuffer* buffer, uint32_t* count) {
  if (!buffer) {
    if (count) *count = 0;
    return nullptr;
  }
  if (count) *count = buffer->length - buffer->read_pos;
  // The pointer is lent: the next set, append or free may make it stale. The read position does
  // not move.
  return buffer->data ? buffer->data + buffer->read_pos : nullptr;
}

uint8_t os_buf_read_byte(OsBuffer* buffer, uint8_t* out) {
  if (!buffer || buffer->read_pos >= buffer->length) return 0;
  const uint8_t byte = buffer->data[buffer->read_pos++];
  if (out) *out = byte;
  return 1;
}

// List

OsList* os_list_new(uint32_t capacity, uint32_t grow) {
  auto* list = static_cast<OsList*>(std::malloc(sizeof(OsList)));
  if (!list) return nullptr;
  list->items = nullptr;
  // With capacity 0 the array is first allocated by an append, provided grow is not 0.
  if (capacity) {
    list->items = static_cast<OsListItem*>(std::calloc(capacity, sizeof(OsListItem)));
    if (!list->items) {
      std::free(list);
      return nullptr;
    }
  }
  list->heap = 1;
  list->grow = grow;
  list->capacity = capacity;
  list->count = 0;
  return list;
}

void* os_list_get(const OsList* list, uint32_t index, uint32_t* size) {
  // Size is left untouched on a bad index, and null may also be a stored null pointer.
  if (!list || index >= list->count) return nullptr;
  if (size) *size = list->items[index].size;
  return list->items[index].ptr;
}

namespace {

// Makes the owned copy first, so a failed store leaves the slot as it was.
[[nodiscard]] bool list_store(OsListItem* slot, const void* ptr, uint32_t size) {
  void* stored = const_cast<void*>(ptr);
  if (size) {
    stored = std::malloc(size);
    if (!stored) return false;
    if (ptr) {
      std::memcpy(stored, ptr, size);
    } else {
      std::memset(stored, 0, size);
    }
  }
  if (slot->size) std::free(slot->ptr);
  slot->ptr = stored;
  slot->size = size;
  return true;
}

}  // namespace

int32_t os_list_append(OsList* list, const void* ptr, uint32_t size) {
  if (!list) return -1;
  if (list->count >= list->capacity) {
    if (list->grow == 0) return -1;
    const uint32_t capacity = list->capacity + list->grow;
    // Zeroed memory matters: list_store frees a slot's old pointer when its size is not 0. The
    // entries move as plain bytes, so ownership of their copies passes to the new array.
    auto* items = static_cast<OsListItem*>(std::calloc(capacity, sizeof(OsListItem)));
    if (!items) return -1;
    if (list->count) std::memcpy(items, list->items, list->count * sizeof(OsListItem));
    std::free(list->items);
    list->items = items;
    list->capacity = capacity;
  }
  if (!list_store(&list->items[list->count], ptr, size)) return -1;
  return static_cast<int32_t>(list->count++);
}

uint8_t os_list_remove(OsList* list, uint32_t index) {
  if (!list || index >= list->count) return 0;
  if (list->items[index].size) std::free(list->items[index].ptr);
  // Later entries shift down by one index: removing index 1 of 4 moves two slots.
  std::memmove(&list->items[index], &list->items[index + 1],
               (list->count - index - 1) * sizeof(OsListItem));
  list->count--;
  // The vacated slot still duplicates the entry moved below it; left so, the next append would
  // free that entry's copy.
  list->items[list->count] = OsListItem{nullptr, 0};
  return 1;
}

void os_list_clear(OsList* list) {
  if (!list) return;
  while (list->count) (void)os_list_remove(list, list->count - 1);  // the last index is always there
}

int32_t os_list_find(const OsList* list, const void* key, uint32_t key_len,
                     uint32_t offset, uint32_t start) {
  if (!list) return -1;
  for (uint32_t i = start; i < list->count; ++i) {
    const void* ptr = list->items[i].ptr;
    // With key_len 0 the pointers themselves are compared. Otherwise each item must hold at least
    // offset + key_len bytes, as its size is not consulted.
    if (key_len == 0) {
      if (ptr == key) return static_cast<int32_t>(i);
    } else if (ptr && key &&
               std::memcmp(static_cast<const uint8_t*>(ptr) + offset, key, key_len) == 0) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

uint32_t os_list_count(const OsList* list) { return list ? list->count : 0; }

void os_list_destroy(OsList** holder) {
  if (!holder || !*holder) return;
  OsList* list = *holder;
  os_list_clear(list);
  std::free(list->items);
  list->items = nullptr;
  list->capacity = 0;
  if (list->heap == 1) std::free(list);
  *holder = nullptr;
}
