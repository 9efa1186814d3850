// Macro instances with their input and output terminals, and the cycle time.

#include <cstddef>
#include <cstdint>

#include "core/network_build.h"
#include "core/tag_model.h"
#include "elements/elem_code.h"
#include "elements/frame.h"
#include "elements/registry.h"
#include "platform/os_time.h"

namespace {

// The builder nests a macro's tags by core's own code for the instance.
static_assert(kElemMacroInstance == kTypeMacroInstance);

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

ElemPool g_instance = elem_pool_make(kElemMacroInstance, sizeof(MacroElem), 1, 0);
ElemPool g_input = elem_pool_make(kElemMacroInput, sizeof(TerminalElem), 1, 0);
ElemPool g_output = elem_pool_make(kElemMacroOutput, sizeof(TerminalElem), 1, 0);
ElemPool g_cycle = elem_pool_make(kElemCycleTime, sizeof(CycleElem), 2, 0);

ElemPool* pool_for(uint8_t code) {
  switch (code) {
    case kElemMacroInstance: return &g_instance;
    case kElemMacroInput: return &g_input;
    case kElemMacroOutput: return &g_output;
    case kElemCycleTime: return &g_cycle;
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

TagHeader* elem_macro_bind(TagConfig cfg) {
  if (cfg.empty()) return nullptr;
  ElemPool* pool = pool_for(cfg[0]);
  if (pool == nullptr) return nullptr;
  ElemSettings s;
  TagHeader* tag = elem_pool_bind(pool, cfg, &s);
  if (tag == nullptr) return nullptr;
  switch (cfg[0]) {
    case kElemMacroInstance:
      reinterpret_cast<MacroElem*>(tag)->m.macro_id = elem_cfg_u8(s);
      break;
    case kElemMacroInput:
    case kElemMacroOutput:
      reinterpret_cast<TerminalElem*>(tag)->pin = elem_cfg_u8(s);
      break;
    default:
      break;
  }
  return tag;
}

void instance_exec(TagHeader* tag, uint32_t now) {
  MacroElem* macro = reinterpret_cast<MacroElem*>(tag);
  for (LinkInIter it = link_in_first(tag); !link_in_end(it); it = link_in_next(it)) {
    Link* link = it.link;
    const uint8_t input = elem_link_input(link);
    // Written on every run, new or not: the terminal's links decide what is new.
    children_each(macro, [&](TagHeader* child) {
      if (code_of(child) != kElemMacroInput || reinterpret_cast<TerminalElem*>(child)->pin != input) return true;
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

void elem_macro_exec(TagHeader* tag, uint32_t now) {
  switch (code_of(tag)) {
    case kElemMacroInstance: instance_exec(tag, now); break;
    case kElemMacroOutput: output_exec(tag); break;
    case kElemCycleTime: cycle_exec(tag, now); break;
    default: break;  // an input terminal is written by its instance
  }
}

constexpr ElemType kMacroTypes[] = {
    {.code = kElemMacroInstance,
     .exec = elem_macro_exec,
     .bind = elem_macro_bind,
     .count = pool_count<&g_instance>,
     .alloc = pool_alloc<&g_instance>},
    {.code = kElemMacroInput,
     .exec = elem_macro_exec,
     .bind = elem_macro_bind,
     .count = pool_count<&g_input>,
     .alloc = pool_alloc<&g_input>},
    {.code = kElemMacroOutput,
     .exec = elem_macro_exec,
     .bind = elem_macro_bind,
     .count = pool_count<&g_output>,
     .alloc = pool_alloc<&g_output>},
    {.code = kElemCycleTime,
     .exec = elem_macro_exec,
     .bind = elem_macro_bind,
     .count = pool_count<&g_cycle>,
     .alloc = pool_alloc<&g_cycle>},
};

}  // namespace

void elem_macro_register() {
  for (const ElemType& type : kMacroTypes) {
    elem_pool_reset(pool_for(static_cast<uint8_t>(type.code)));
    (void)elem_type_register(&type);  // a refusal is logged there
  }
}
