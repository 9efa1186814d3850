#pragma once

// Test-only element types, registered only by the tests and the fuzz target:
// they record every count, alloc, bind and exec call, so the builder and the
// tag services can be checked without the element library.
//   200 plain probe, slots 1..3
//   201 refuses links into its input 2
//   202 its output 1 is hidden (structural wiring)
//   103 macro instance (settings byte 6 is the macro id)
// A probe record whose settings byte 6 is kProbeRefuseBind is counted but
// not bound, which leaves an empty entry at the end of the TagSpace.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "core/byte_cursor.h"
#include "core/network_build.h"
#include "core/tag_model.h"
#include "core/tag_services.h"

constexpr uint8_t kProbePlain = 200;
constexpr uint8_t kProbeRefusing = 201;
constexpr uint8_t kProbeHidden = 202;
constexpr uint8_t kProbeMacro = kTypeMacroInstance;
constexpr uint8_t kProbeSlots = 3;
constexpr uint8_t kProbeRefuseBind = 0xEE;

struct ProbeTag {
  MacroTagHeader m;  // every probe can head a macro; only 103 uses the rest
  uint32_t runs;
  uint32_t last_now;
  size_t cfg_size;  // the record length bind was given
  uint8_t setting;  // settings byte 6 (0 when the record is shorter)
};

struct ProbeCall {
  char what;  // 'c' count, 'a' alloc, 'b' bind, 'x' exec
  uint8_t code;
  uint32_t arg;  // alloc: instances; bind: record length; exec: tag id
  bool operator==(const ProbeCall&) const = default;
};

struct ProbePool {
  uint16_t counted = 0;
  uint16_t bound = 0;
  ProbeTag* array = nullptr;
};

struct ProbeState {
  std::map<uint8_t, ProbePool> pools;
  std::vector<ProbeCall> calls;
  bool record_calls = true;
};

inline ProbeState& probe_state() {
  static ProbeState state;
  return state;
}

inline void probe_note(char what, uint8_t code, uint32_t arg) {
  if (probe_state().record_calls) probe_state().calls.push_back(ProbeCall{what, code, arg});
}

inline void probe_count(uint8_t code) {
  probe_note('c', code, 0);
  ProbePool& pool = probe_state().pools[code];
  if (pool.counted < 0xFFFF) ++pool.counted;
}

inline void probe_alloc(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params) {
  ProbePool& pool = probe_state().pools[code];
  probe_note('a', code, pool.counted);
  std::free(pool.array);
  pool.array = pool.counted ? static_cast<ProbeTag*>(std::calloc(pool.counted, sizeof(ProbeTag))) : nullptr;
  pool.bound = 0;
  *instances = pool.counted;
  *slots = uint32_t{pool.counted} * (code == kProbePlain ? kProbeSlots : 1);
  *params = 0;
}

inline TagHeader* probe_bind(TagConfig cfg) {
  if (cfg.empty()) return nullptr;
  const uint8_t code = cfg[0];
  if (code != kProbePlain && code != kProbeRefusing && code != kProbeHidden && code != kProbeMacro) return nullptr;
  probe_note('b', code, static_cast<uint32_t>(cfg.size()));
  if (cfg.size() > kTagCfgHeaderSize && cfg[6] == kProbeRefuseBind && code != kProbeMacro) return nullptr;
  ProbePool& pool = probe_state().pools[code];
  if (pool.array == nullptr || pool.bound >= pool.counted) return nullptr;
  ProbeTag* tag = &pool.array[pool.bound++];
  if (tag_init_common(&tag->m.head, cfg) == 0) return nullptr;
  ByteCursor c = byte_cursor_make(cfg);
  byte_cursor_skip(c, kTagCfgHeaderSize);
  byte_cursor_u8(c, &tag->setting);
  tag->cfg_size = cfg.size();
  tag->m.macro_id = tag->setting;
  if (code == kProbePlain)
    for (uint16_t n = 2; n <= kProbeSlots; ++n) (void)tag_alloc_slots(&tag->m.head, n);  // a refusal fails the build
  return &tag->m.head;
}

inline void probe_exec(TagHeader* tag, uint32_t now) {
  probe_note('x', static_cast<uint8_t>(tag->type->code), tag->id);
  ProbeTag* p = reinterpret_cast<ProbeTag*>(tag);
  ++p->runs;
  p->last_now = now;
}

inline uint8_t probe_refuse_input2(TagHeader*, uint8_t, TagHeader*, uint8_t dst_in) { return dst_in == 2 ? 0 : 1; }
inline uint8_t probe_hide_output1(TagHeader*, uint8_t output) { return output == 1 ? 1 : 0; }

inline const ElemType kProbeTypes[] = {
    {.code = kProbePlain, .exec = probe_exec, .bind = probe_bind, .count = probe_count, .alloc = probe_alloc},
    {.code = kProbeRefusing,
     .exec = probe_exec,
     .bind = probe_bind,
     .count = probe_count,
     .alloc = probe_alloc,
     .link_accept = probe_refuse_input2},
    {.code = kProbeHidden,
     .exec = probe_exec,
     .bind = probe_bind,
     .count = probe_count,
     .alloc = probe_alloc,
     .hidden_output = probe_hide_output1},
    {.code = kProbeMacro, .exec = probe_exec, .bind = probe_bind, .count = probe_count, .alloc = probe_alloc},
};

inline void probe_register() {
  // Four types, far below the registry's 100: never refused.
  for (const ElemType& t : kProbeTypes) (void)elem_type_register(&t);
}

// Frees the network, the instance arrays and the registry.
inline void probe_reset() {
  tag_network_free();
  for (auto& [code, pool] : probe_state().pools) std::free(pool.array);
  probe_state().pools.clear();
  probe_state().calls.clear();
  elem_types_clear();
  tag_set_hooks(nullptr, nullptr);
  tag_set_task_call_hook(nullptr);
  flex_mem_free_all();
}

inline ProbeTag* probe_of(TagHeader* tag) { return reinterpret_cast<ProbeTag*>(tag); }
