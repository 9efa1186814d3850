// Time and calendar elements: time now (45), time add (47) and time split
// (46). Times are unsigned seconds since 1970-01-01 00:00 UTC.

#include <time.h>

#include "elements/elem_code.h"
#include "elements/frame.h"
#include "elements/registry.h"
#include "platform/os_thread.h"
#include "platform/os_time.h"

// ---- time now ----

namespace {

struct TimeNowTag {
  TagHeader head;
};

ElemPool g_time_now = elem_pool_make(kElemTimeNow, sizeof(TimeNowTag), 1, 0);

TagHeader* elem_time_now_bind(TagConfig cfg) {
  ElemSettings s;
  return elem_pool_bind(&g_time_now, cfg, &s);
}

// Writes whether or not the wall clock has been set.
void elem_time_now_exec(TagHeader* tag, uint32_t) {
  elem_write_u32(tag, 1, static_cast<uint32_t>(os_time_of_day().sec), 0);
}

// ---- time add ----

// Settings: byte 6 u8 unit, an index into kUnitSeconds.
struct TimeAddTag {
  TagHeader head;
  uint8_t unit;
};

// Calendar units as fixed spans: a year of 365 days, a month of 30.
constexpr uint32_t kUnitSeconds[] = {31536000, 2592000, 86400, 3600, 60, 1};
constexpr uint8_t kUnitCount = sizeof(kUnitSeconds) / sizeof(kUnitSeconds[0]);

ElemPool g_time_add = elem_pool_make(kElemTimeAdd, sizeof(TimeAddTag), 1, 1);

TagHeader* elem_time_add_bind(TagConfig cfg) {
  ElemSettings s;
  TimeAddTag* tag = elem_bind_as<TimeAddTag>(&g_time_add, cfg, &s);
  if (tag == nullptr) return nullptr;
  tag->unit = elem_cfg_u8(s);
  return &tag->head;
}

// Inputs: 1 time t, unsigned; 2 number of units n, signed (constant 1).
void elem_time_add_exec(TagHeader* head, uint32_t) {
  const TimeAddTag* tag = reinterpret_cast<const TimeAddTag*>(head);
  Link* t_link = elem_input(head, 1);
  if (t_link == nullptr) return;
  bool changed = false;
  const Value t = elem_link_read(t_link, kValueUint, &changed);
  Value n;
  elem_read(head, 2, 1, kValueInt, &n, &changed);
  if (!changed) return;

  // The sum wraps modulo 2^32; a negative n subtracts. An unknown unit is an
  // invalid setting: 0, marked invalid rather than passed off as a time.
  uint32_t result = 0;
  uint16_t quality = t.quality;
  if (tag->unit < kUnitCount)
    result = value_u32(t) + static_cast<uint32_t>(value_i32(n)) * kUnitSeconds[tag->unit];
  else
    quality |= kQualityInvalid;
  elem_write_u32(head, 1, result, quality);
}

// ---- time split ----

// Settings: byte 6 u8 zone, 0 UTC, any other value local time.
struct TimeSplitTag {
  TagHeader head;
  uint8_t zone;
};

constexpr uint8_t kSplitOutputs = 8;

ElemPool g_time_split = elem_pool_make(kElemTimeSplit, sizeof(TimeSplitTag), 1, 0);

TagHeader* elem_time_split_bind(TagConfig cfg) {
  ElemSettings s;
  TimeSplitTag* tag = elem_bind_as<TimeSplitTag>(&g_time_split, cfg, &s);
  if (tag == nullptr) return nullptr;
  tag->zone = elem_cfg_u8(s);
  return &tag->head;
}

// Outputs: 1 year, 2 month 1-12, 3 day 1-31, 4 weekday 0-6 (0 Sunday),
// 5 hour, 6 minute, 7 second, 8 always 0; all unsigned.
void elem_time_split_exec(TagHeader* head, uint32_t) {
  const TimeSplitTag* tag = reinterpret_cast<const TimeSplitTag*>(head);
  Link* t_link = elem_input(head, 1);
  if (t_link == nullptr || !elem_link_take_new(t_link)) return;
  const Value t = elem_link_read(t_link, kValueUint, nullptr);
  uint16_t quality = t.quality;

  // Seconds from 2^31 on are dates before 1970 to the calendar conversion.
  const int32_t seconds = static_cast<int32_t>(value_u32(t));
  uint32_t fields[kSplitOutputs] = {};
  {
    // The broken-down record is shared by every converting thread.
    OsMutexGuard lock(&time_text_mutex);
    const struct tm* tm = tag->zone == 0 ? os_gmtime(seconds) : os_localtime(seconds);
    if (tm != nullptr) {
      fields[0] = static_cast<uint32_t>(tm->tm_year + 1900);
      fields[1] = static_cast<uint32_t>(tm->tm_mon + 1);
      fields[2] = static_cast<uint32_t>(tm->tm_mday);
      fields[3] = static_cast<uint32_t>(tm->tm_wday);
      fields[4] = static_cast<uint32_t>(tm->tm_hour);
      fields[5] = static_cast<uint32_t>(tm->tm_min);
      fields[6] = static_cast<uint32_t>(tm->tm_sec);
    } else {
      quality |= kQualityInvalid;
    }
  }
  for (uint8_t i = 0; i < kSplitOutputs; ++i) elem_write_u32(head, static_cast<uint8_t>(i + 1), fields[i], quality);
}

// ---- registration ----

constexpr ElemType kTimeNowType{.code = kElemTimeNow,
                                .exec = elem_time_now_exec,
                                .bind = elem_time_now_bind,
                                .count = pool_count<&g_time_now>,
                                .alloc = pool_alloc<&g_time_now>};
constexpr ElemType kTimeAddType{.code = kElemTimeAdd,
                                .exec = elem_time_add_exec,
                                .bind = elem_time_add_bind,
                                .count = pool_count<&g_time_add>,
                                .alloc = pool_alloc<&g_time_add>};
constexpr ElemType kTimeSplitType{.code = kElemTimeSplit,
                                  .exec = elem_time_split_exec,
                                  .bind = elem_time_split_bind,
                                  .count = pool_count<&g_time_split>,
                                  .alloc = pool_alloc<&g_time_split>};

}  // namespace

void elem_time_now_register() {
  elem_pool_register(&g_time_now, &kTimeNowType);
}
void elem_time_add_register() {
  elem_pool_register(&g_time_add, &kTimeAddType);
}
void elem_time_split_register() {
  elem_pool_register(&g_time_split, &kTimeSplitType);
}
