#include "core/tag_services.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/byte_cursor.h"
#include "core/log.h"
#include "platform/os_thread.h"
#include "platform/os_time.h"

namespace {

// Guarded by mutexStorage; the flash save thread clears it after a save.
uint8_t g_config_changed = 0;

// While this is null, force and option changes are applied directly by the caller, even on links
// between tasks.
TagTaskCallHook g_task_call = nullptr;

OsMutex g_flex_lock = OS_MUTEX_RANKED_INIT(kLockFlex);
FlexMem* g_flex_head = nullptr;

// LinkConfig fields read in place (see project_image.h for the layout).
uint16_t link_id(const Link* link) { return byte_get_u16le(link->config); }
uint8_t link_src_out(const Link* link) { return link->config[4]; }
uint8_t link_dst_in(const Link* link) { return link->config[7]; }
uint8_t link_options(const Link* link) { return link->config[kLinkOptionsOffset]; }
uint16_t link_mask(const Link* link) { return byte_get_u16le(link->config + kLinkMaskOffset); }

bool value_same_data(const Value& a, const Value& b) {
  return a.quality == b.quality && std::memcmp(a.raw, b.raw, sizeof(a.raw)) == 0;
}

// The source value as the link carries it: inverted on option bit 0, the
// mask's quality bits removed.
Value link_transform(const Link* link, const Value& value) {
  // A float 2.5 leaves as -2.5 when option bit 0 is set. The quality bits named in the mask are
  // cleared, and the others pass through.
  Value v = value;
  if (link_options(link) & 1) value_negate(value, v);
  v.quality = static_cast<uint16_t>(v.quality & ~link_mask(link));
  return v;
}

void link_mark_changed(Link* link) {
  link->flags |= kLinkNew;
  // Without a hook, or when it answers 0, the link is marked new but not for reporting.
  TagChangeHook changed = tag_change_hook();
  if (changed != nullptr && changed() != 0) link->flags |= kLinkReport;
}

// Links between two tasks are written only by the target's task.
bool link_crosses_tasks(const Link* link) {
  return link->src != nullptr && link->dst != nullptr && link->src->task != link->dst->task;
}

void link_force_apply(Link* link, uint8_t mode, const CompactValue& value) {
  // Starting from current keeps the link's value type, so a forced value is converted to that type
  // and not the other way round.
  Value candidate = link->current;
  if (mode == kLinkForce) {
    value_from_compact(value, candidate);
    // The conversion leaves either no quality bits or the fault bit of a value that did not fit.
    // The forced bit is added to that, and the mask is applied last, so it can hide both.
    candidate.quality = static_cast<uint16_t>((kQualityForced | (candidate.quality & kQualityFault)) &
                                              ~link_mask(link));
    link->flags |= kLinkForced;
  } else if (mode == kLinkRelease) {
    // latest went on following the source while the link was forced, so a release shows the newest
    // written value at once. Releasing a link that is not forced changes nothing.
    if (link->flags & kLinkForced) {
      candidate = link_transform(link, link->latest);
      link->flags &= static_cast<uint8_t>(~kLinkForced);
    }
  } else {
    return;
  }
  if (!value_same_data(candidate, link->current)) {
    link->current = candidate;
    link_mark_changed(link);
  }
}

void link_options_apply(Link* link, uint8_t options, uint16_t mask) {
  if (options == link_options(link) && mask == link_mask(link)) return;
  {
    OsMutexGuard lock(&mutexStorage);
    // An earlier mask may have removed the forced bit from current. It has to be put back here,
    // because link_write_value only takes quality bits away from a forced link.
    if ((link->flags & kLinkForced) && !(mask & kQualityForced)) link->current.quality |= kQualityForced;
    link_mark_changed(link);
    link->config[kLinkOptionsOffset] = options;
    byte_put_u16le(link->config + kLinkMaskOffset, mask);
    // Runs the last source value through the new settings. The option and mask bytes must be
    // stored before this, since link_write_value reads them from config.
    link_write_value(link, link->latest);
  }
  config_changed_set(1);
}

// A link change handed to the target's task.
enum LinkChangeKind : uint8_t { kChangeForce = 1, kChangeOptions = 2 };
// One message for both kinds of change. It is copied as plain bytes, so its members must stay
// trivially copyable, and the link it points to must still exist when the handler runs.
struct LinkChange {
  Link* link;
  uint8_t kind;
  uint8_t mode;     // force mode, or the new options
  uint16_t mask;    // the new quality mask
  CompactValue value;
};

[[nodiscard]] uint8_t link_change_run(uint8_t /*task*/, uint8_t code, uint32_t size, void* data) {
  if (code != kTagCallLinkChange || data == nullptr || size != sizeof(LinkChange)) return 0xFF;
  LinkChange change;
  std::memcpy(&change, data, sizeof(change));
  switch (static_cast<LinkChangeKind>(change.kind)) {
    case kChangeForce:
      link_force_apply(change.link, change.mode, change.value);
      return 0;
    case kChangeOptions:
      link_options_apply(change.link, change.mode, change.mask);
      return 0;
  }
  return 0xFF;
}

[[nodiscard]] uint8_t link_change_post(const LinkChange& change) {
  if (g_task_call(change.link->dst->task, kTagCallLinkChange, sizeof(change), &change, link_change_run) != 0) {
    if (dbg_error_on()) dbg_printf("Link %u change not delivered to task %u\n", unsigned(link_id(change.link)),
                                   unsigned(change.link->dst->task));
    return kTagCallQueueFull;
  }
  return kTagCallDone;
}

}  // namespace

// ---- inputs and constants ----


LinkInIter tag_input_link(const TagHeader* tag, uint8_t n) {
  for (LinkInIter it = link_in_first(tag); !link_in_end(it); it = link_in_next(it))
    if (link_dst_in(it.link) == n) return it;
  return LinkInIter{nullptr, 0};
}

ParamIter tag_param_first(const TagHeader* tag) {
  if (tag == nullptr || tag->param_count == 0) return ParamIter{nullptr, 0};
  return ParamIter{tag->param_first, 0};
}

bool tag_param_end(ParamIter it) { return it.row == nullptr || it.index >= it.row->owner->param_count; }

ParamIter tag_param_next(ParamIter it) {
  if (tag_param_end(it)) return ParamIter{nullptr, 0};
  const TagHeader* owner = it.row->owner;
  const uint16_t next = static_cast<uint16_t>(it.index + 1);
  if (next >= owner->param_count) return ParamIter{nullptr, 0};
  return ParamIter{&owner->param_first[next], next};
}

// Walks the tag's rows and compares byte 4 in place, without decoding the whole record.
ParamIter tag_find_param(const TagHeader* tag, uint8_t n) {
  for (ParamIter it = tag_param_first(tag); !tag_param_end(it); it = tag_param_next(it))
    if (it.row->config[4] == n) return it;
  return ParamIter{nullptr, 0};
}

// ---- outputs ----


void tag_write_output(TagHeader* tag, uint8_t n, const Value& value) {
  TagCrossWriteHook cross = tag_cross_write_hook();
  for (LinkOutIter it = link_out_first(tag); !link_out_end(it); it = link_out_next(it)) {
    Link* link = it.link;
    // The walk goes on after a match, because one output can feed several links.
    if (link_src_out(link) != n) continue;
    if (link->dst->task == tag->task || cross == nullptr)
      link_write_value(link, value);
    else
      cross(link->dst->task, link, value);
  }
}

void link_write_value(Link* link, const Value& value) {
  link->latest = value;
  if (link->flags & kLinkForced) {
    // A forced value stays; only the mask still applies to its quality.
    const uint16_t q = static_cast<uint16_t>(link->current.quality & ~link_mask(link));
    if (q != link->current.quality) {
      link->current.quality = q;
      link->flags |= kLinkNew;
    }
    return;
  }
  // Compared field by field in registers: a packed copy on the stack read
  // back in wider words stalls the store buffer on every write.
  uint8_t type = value.type;
  uint16_t quality = value.quality;
  uint32_t word = value_u32(value);
  if (link_options(link) & 1) {
    Value negated;
    value_negate(value, negated);
    type = negated.type;
    quality = negated.quality;
    word = value_u32(negated);
  }
  quality = static_cast<uint16_t>(quality & ~link_mask(link));
  Value& cur = link->current;
  if (cur.type == type && cur.quality == quality && value_u32(cur) == word) return;
  cur.type = type;
  cur.quality = quality;
  value_set_u32(cur, word);
  link_mark_changed(link);
}

// ---- cross-task writes ----

namespace {

constexpr uint64_t kPendingMark = uint64_t{1} << 56;

uint64_t pending_pack(const Value& v) {
  static_assert(sizeof(Value) == 7, "the value and its mark share one word");
  uint64_t w = 0;
  std::memcpy(&w, &v, sizeof v);  // little-endian: bytes 0..6
  return w | kPendingMark;
}

Value pending_unpack(uint64_t w) {
  Value v;
  std::memcpy(&v, &w, sizeof v);
  return v;
}

// Takes the task's chain: the links that waited until now.
Link* pending_take(uint8_t task) {
  return std::atomic_ref<Link*>(tag_tables().pending[task]).exchange(nullptr, std::memory_order_acquire);
}

}  // namespace

void link_post_pending(uint8_t task, Link* link, const Value& value) {
  if (link == nullptr || task >= kTagTaskLists) return;
  const uint64_t before =
      std::atomic_ref<uint64_t>(link->pending).exchange(pending_pack(value), std::memory_order_acq_rel);
  if (before & kPendingMark) return;  // already chained: the drain takes the new value
  // The drain reads pending_next before it clears the mark, and this write
  // comes only after the mark was seen clear.
  std::atomic_ref<Link*> head(tag_tables().pending[task]);
  Link* top = head.load(std::memory_order_relaxed);
  do {
    link->pending_next = top;
  } while (!head.compare_exchange_weak(top, link, std::memory_order_release, std::memory_order_relaxed));
}

uint32_t link_pending_drain(uint8_t task) {
  if (task >= kTagTaskLists) return 0;
  uint32_t n = 0;
  for (Link* link = pending_take(task); link != nullptr;) {
    Link* next = link->pending_next;
    const uint64_t w = std::atomic_ref<uint64_t>(link->pending).exchange(0, std::memory_order_acq_rel);
    if (w & kPendingMark) {
      link_write_value(link, pending_unpack(w));
      ++n;
    }
    link = next;
  }
  return n;
}

void link_pending_clear() {
  for (uint8_t task = 0; task < kTagTaskLists; ++task)
    for (Link* link = pending_take(task); link != nullptr;) {
      Link* next = link->pending_next;
      std::atomic_ref<uint64_t>(link->pending).store(0, std::memory_order_release);
      link = next;
    }
}

// ---- tuning-side changes ----

void tag_set_task_call_hook(TagTaskCallHook hook) { g_task_call = hook; }

uint8_t link_force(Link* link, uint8_t mode, const CompactValue& value) {
  // A null link or an unknown mode is answered like success, though nothing is done.
  if (link == nullptr || (mode != kLinkForce && mode != kLinkRelease)) return kTagCallDone;
  if (g_task_call != nullptr && link_crosses_tasks(link))
    return link_change_post(LinkChange{link, kChangeForce, mode, 0, value});
  link_force_apply(link, mode, value);
  return kTagCallDone;
}

uint8_t link_set_options(Link* link, uint8_t options, uint16_t mask) {
  if (link == nullptr) return kTagCallDone;
  // The target's task compares with the stored options itself: their bytes
  // are its to read and write.
  if (g_task_call != nullptr && link_crosses_tasks(link))
    return link_change_post(LinkChange{link, kChangeOptions, options, mask, CompactValue{}});
  link_options_apply(link, options, mask);
  return kTagCallDone;
}

void param_write(ParamRecord* row, const CompactValue* value) {
  if (row == nullptr || value == nullptr) return;
  {
    OsMutexGuard lock(&mutexStorage);
    // The stored constant {u8 type, 4-byte value} at ParamConfig byte 5.
    uint8_t* stored_bytes = row->config + kParamValueOffset;
    // The bytes in the image may stand at any address, so they are copied out and back and not
    // accessed through a cast pointer.
    CompactValue stored;
    std::memcpy(&stored, stored_bytes, sizeof(stored));
    // The constant keeps its stored type unless that is kValueAny. Writing float 2.7 to a signed
    // integer constant stores 2.
    value_convert_compact(*value, stored);
    std::memcpy(stored_bytes, &stored, sizeof(stored));
    // config_changed_set locks mutexStorage again while it is held here, so this mutex must allow
    // the same thread to lock it twice.
    config_changed_set(1);
  }
  row->flags |= kParamChanged;
}

void config_changed_set(uint8_t flag) {
  OsMutexGuard lock(&mutexStorage);
  g_config_changed = flag;
}

uint8_t config_changed_get() {
  OsMutexGuard lock(&mutexStorage);
  return g_config_changed;
}

// ---- running tags ----


void slot_set_word(TagSlot* slot, uint32_t word) {
  // Replaces the whole word. For slot 1 this includes the enabled and first-run bits, so the
  // caller must pass whatever is to remain.
  if (slot != nullptr) slot->word = word;
}

// A tag inside nested macros answers the period of the outermost one: an inner period of 100 under
// a top-level 500 gives 500.
uint16_t tag_root_period(const TagHeader* tag) {
  if (tag == nullptr) return 0;
  while (tag->parent != nullptr) tag = tag->parent;
  return tag->period;
}

// ---- walking and finding ----

TagIter tag_iter_first() {
  const TagSpace space = tag_space_get();
  if (space.tags == nullptr || space.count == 0) return TagIter{nullptr, 0};
  return TagIter{space.tags[0], 0};
}

bool tag_iter_end(TagIter it) { return it.tag == nullptr || it.index >= tag_space_get().count; }

TagIter tag_iter_next(TagIter it) {
  if (tag_iter_end(it)) return TagIter{nullptr, 0};
  const TagSpace space = tag_space_get();
  const uint16_t next = static_cast<uint16_t>(it.index + 1);
  if (next >= space.count) return TagIter{nullptr, 0};
  return TagIter{space.tags[next], next};
}

TagIter tag_find_by_id(uint16_t id, uint16_t parent_id) {
  for (TagIter it = tag_iter_first(); !tag_iter_end(it); it = tag_iter_next(it)) {
    if (it.tag->id != id) continue;
    // A parent_id of 0 accepts a tag at any depth, not only at the top level.
    if (parent_id == 0 || (it.tag->parent != nullptr && it.tag->parent->id == parent_id)) return it;
  }
  return TagIter{nullptr, 0};
}

Link* link_find_by_id(uint16_t id) {
  const TagTables& t = tag_tables();
  if (t.link_index == nullptr) return nullptr;
  for (uint16_t i = 0; i < t.link_count; ++i) {
    Link* link = t.link_index[i];
    // The parent test passes over links inside macro instances, even when their id matches. Every
    // non-null entry in the index needs a source.
    if (link != nullptr && link_id(link) == id && link->src->parent == nullptr) return link;
  }
  return nullptr;
}

// ---- reporting ----

void tag_out_links_mark(TagHeader* tag, uint8_t on) {
  for (LinkOutIter it = link_out_first(tag); !link_out_end(it); it = link_out_next(it)) {
    if (on)
      it.link->flags |= kLinkReport;
    else
      it.link->flags &= static_cast<uint8_t>(~kLinkReport);
  }
}

void tag_out_links_report(TagHeader* tag, TagReportFn report, uint8_t all) {
  if (report == nullptr) return;
  for (LinkOutIter it = link_out_first(tag); !link_out_end(it); it = link_out_next(it)) {
    Link* link = it.link;
    // With all set, links that carry no report mark are sent too.
    if (!(link->flags & kLinkReport) && !all) continue;
    // Links that leave a tag inside a macro, or an output its type declares hidden, are internal
    // wiring.
    const bool hidden = tag->parent != nullptr ||
                        (tag->type != nullptr && tag->type->hidden_output != nullptr &&
                         tag->type->hidden_output(tag, link_src_out(link)) != 0);
    // A hidden link loses its mark without being reported. A visible one loses it only when report
    // answers 0, so an undelivered change is tried again on the next call.
    if (hidden || report(link_id(link), link->flags, link->current) == 0)
      link->flags &= static_cast<uint8_t>(~kLinkReport);
  }
}

// ---- storage ----

FlexMem* flex_mem_append(void* owner, uint32_t n) {
  FlexMem* mem = nullptr;
  // Header and data share one zeroed block. The test keeps the sum of the two sizes from wrapping
  // to a small allocation.
  if (n <= UINT32_MAX - sizeof(FlexMem)) mem = static_cast<FlexMem*>(std::calloc(1, sizeof(FlexMem) + n));
  if (mem == nullptr) {
    dbg_printf("Error allocate flexable memory\n");
    return nullptr;
  }
  mem->owner = owner;
  mem->size = n;
  // The record is complete before the lock is taken, so other threads only ever find finished
  // records in the chain. The newest one becomes the head.
  OsMutexGuard lock(&g_flex_lock);
  mem->next = g_flex_head;
  g_flex_head = mem;
  return mem;
}

void flex_mem_free_all() {
  OsMutexGuard lock(&g_flex_lock);
  while (g_flex_head != nullptr) {
    // next is read before its record is freed. Every data pointer handed out earlier is invalid
    // after this call.
    FlexMem* next = g_flex_head->next;
    std::free(g_flex_head);
    g_flex_head = next;
  }
}

void tag_noop(void* /*pointer*/) {}
