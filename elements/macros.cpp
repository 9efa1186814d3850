// Macro instances with their input and output terminals, and the cycle time.

#include <cstddef>
#include <cstdint>

#include "core/network_build.h"
#include "core/tag_model.h"
#include "elements/frame.h"
#include "elements/registry.h"
#include "platform/os_time.h"

namespace {

constexpr uint8_t kCodeInstance = kTypeMacroInstance;  // 103
constexpr uint8_t kCodeInput = 101;
constexpr uint8_t kCodeOutput = 102;
constexpr uint8_t kCodeCycle = 121;

// Macro instance:
//   0 TagConfig head (6 bytes)
//   6 u8 macro id
// The builder sets first_child; the instance finds where its children lie
// in the tag space on its first run.
struct MacroElem {
  MacroTagHeader m;
  uint16_t first_index;
  bool first_index_known;
};
static_assert(offsetof(MacroElem, m) == 0, "the builder sees a MacroTagHeader");

// Input and output terminal:
//   0 TagConfig head (6 bytes)
//   6 u8 pin: the instance's input (or output) number
struct TerminalElem {
  TagHeader head;
  uint8_t pin;
};

// Cycle time: slot 2 holds the tick of its previous run.
struct CycleElem {
  TagHeader head;
};

ElemPool g_instance = elem_pool_make(kCodeInstance, sizeof(MacroElem), 1, 0);
ElemPool g_input = elem_pool_make(kCodeInput, sizeof(TerminalElem), 1, 0);
ElemPool g_output = elem_pool_make(kCodeOutput, sizeof(TerminalElem), 1, 0);
ElemPool g_cycle = elem_pool_make(kCodeCycle, sizeof(CycleElem), 2, 0);

ElemPool* pool_for(uint8_t code) {
  switch (code) {
    case kCodeInstance: return &g_instance;
    case kCodeInput: return &g_input;
    case kCodeOutput: return &g_output;
    case kCodeCycle: return &g_cycle;
    default: return nullptr;
  }
}

bool is_descendant(const TagHeader* tag, const TagHeader* ancestor) {
  for (const TagHeader* p = tag->parent; p != nullptr; p = p->parent)
    if (p == ancestor) return true;
  return false;
}

// Visits the instance's direct children in tag-space order. The run ends at
// the first tag that is not inside the instance, or at the end of the space.
template <typename Fn>
void children_each(MacroElem* macro, Fn fn) {
  TagHeader* self = &macro->m.head;
  if (macro->m.first_child == nullptr) return;
  if (!macro->first_index_known) {
    const int32_t index = tag_index_of(macro->m.first_child);
    if (index < 0) return;
    macro->first_index = static_cast<uint16_t>(index);
    macro->first_index_known = true;
  }
  const TagSpace space = tag_space_get();
  for (uint32_t i = macro->first_index; i < space.count; ++i) {
    TagHeader* tag = space.tags[i];
    if (tag == nullptr || !is_descendant(tag, self)) break;
    if (tag->parent == self && !fn(tag)) break;
  }
}

uint8_t code_of(const TagHeader* tag) { return static_cast<uint8_t>(tag->type->code); }

}  // namespace

void elem_macro_count(uint8_t code) {
  if (ElemPool* pool = pool_for(code)) elem_pool_count(pool, code);
}

void elem_macro_alloc(uint8_t code, uint16_t* n, uint32_t* slots, uint16_t* params) {
  *n = 0;
  *slots = 0;
  *params = 0;
  if (ElemPool* pool = pool_for(code)) elem_pool_alloc(pool, code, n, slots, params);
}

TagHeader* elem_macro_bind(TagConfig cfg) {
  if (cfg.empty()) return nullptr;
  ElemPool* pool = pool_for(cfg[0]);
  if (pool == nullptr) return nullptr;
  ElemSettings s;
  TagHeader* tag = elem_pool_bind(pool, cfg, &s);
  if (tag == nullptr) return nullptr;
  switch (cfg[0]) {
    case kCodeInstance:
      reinterpret_cast<MacroElem*>(tag)->m.macro_id = elem_cfg_u8(s);
      break;
    case kCodeInput:
    case kCodeOutput:
      reinterpret_cast<TerminalElem*>(tag)->pin = elem_cfg_u8(s);
      break;
    default:
      break;
  }
  return tag;
}

namespace {

void instance_exec(TagHeader* tag, uint32_t now) {
  MacroElem* macro = reinterpret_cast<MacroElem*>(tag);
  for (LinkInIter it = link_in_first(tag); !link_in_end(it); it = link_in_next(it)) {
    Link* link = it.link;
    const uint8_t input = elem_link_input(link);
    // Written on every run, new or not: the terminal's links decide what is new.
    children_each(macro, [&](TagHeader* child) {
      if (code_of(child) != kCodeInput || reinterpret_cast<TerminalElem*>(child)->pin != input) return true;
      tag_write_output(child, 1, link->current);
      return false;
    });
    elem_link_take_new(link);
  }
  children_each(macro, [&](TagHeader* child) {
    tag_run(child, now);
    return true;
  });
}

void output_exec(TagHeader* tag) {
  Link* l1 = elem_input(tag, 1);
  TagHeader* parent = tag->parent;
  if (l1 == nullptr || parent == nullptr || !elem_link_take_new(l1)) return;
  tag_write_output(parent, reinterpret_cast<TerminalElem*>(tag)->pin, l1->current);
}

void cycle_exec(TagHeader* tag, uint32_t now) {
  const uint32_t elapsed = elem_first_run(tag) ? tag_root_period(tag) : os_tick_diff(now, elem_slot_word(tag, 2));
  elem_slot_set(tag, 2, now);
  elem_write_f32(tag, 1, static_cast<float>(elapsed), 0);
}

}  // namespace

void elem_macro_exec(TagHeader* tag, uint32_t now) {
  switch (code_of(tag)) {
    case kCodeInstance: instance_exec(tag, now); break;
    case kCodeOutput: output_exec(tag); break;
    case kCodeCycle: cycle_exec(tag, now); break;
    default: break;  // an input terminal is written by its instance
  }
}

namespace {

constexpr ElemType kMacroTypes[] = {
    {kCodeInstance, elem_macro_exec, elem_macro_bind, elem_macro_count, elem_macro_alloc, nullptr, nullptr},
    {kCodeInput, elem_macro_exec, elem_macro_bind, elem_macro_count, elem_macro_alloc, nullptr, nullptr},
    {kCodeOutput, elem_macro_exec, elem_macro_bind, elem_macro_count, elem_macro_alloc, nullptr, nullptr},
    {kCodeCycle, elem_macro_exec, elem_macro_bind, elem_macro_count, elem_macro_alloc, nullptr, nullptr},
};

}  // namespace

void elem_macro_register() {
  for (const ElemType& type : kMacroTypes) {
    elem_pool_reset(pool_for(static_cast<uint8_t>(type.code)));
    (void)elem_type_register(&type);  // a refusal is logged there
  }
}
