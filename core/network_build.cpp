#include "core/network_build.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/byte_cursor.h"
#include "core/log.h"
#include "core/tag_services.h"

namespace {

// Every table is counted in 16 bits, every per-tag run in 8.
constexpr uint32_t kTableMax = 0xFFFF;
constexpr uint32_t kPerTagMax = 0xFF;

// The macro library that serves a tag list: the payload of the last 0xF6
// record before it. Held as a view, so a library past 64 KiB into the
// stream is still the right bytes.
struct MacroLib {
  std::span<uint8_t> payload;
  bool present = false;
};

// One build's working state.
struct Build {
  // Macro ids being expanded, outermost first: an instance already in the
  // chain gets no body, so a body holding its own macro cannot recurse.
  uint8_t chain[256];
  uint16_t depth = 0;
  // Counting pass tallies, in 32 bits so that they cannot wrap.
  uint32_t tags = 0;
  uint32_t links = 0;
  uint32_t params = 0;
  bool creating = false;
  // Set on a failure that ends the build even from inside a macro body.
  bool fatal = false;
  // Tags made so far by level: (parent, id) -> the first such tag.
  std::map<std::pair<const TagHeader*, uint16_t>, TagHeader*> by_id;
};

Build* g_build = nullptr;
TagTableAlloc g_alloc = nullptr;

[[nodiscard]] void* table_alloc(size_t count, size_t size) {
  return g_alloc ? g_alloc(count, size) : std::calloc(count, size);
}

std::span<uint8_t> sub(std::span<uint8_t> s, const ImageRecord& rec) {
  return s.subspan(rec.offset + kRecordHeaderSize, rec.length);
}

bool chain_holds(const Build& b, uint8_t id) {
  for (uint16_t i = 0; i < b.depth; ++i)
    if (b.chain[i] == id) return true;
  return false;
}

void fail_fatal(Build& b) { b.fatal = true; }

// ---- counting pass ----

[[nodiscard]] uint8_t count_records(Build& b, std::span<uint8_t> records, const MacroLib& lib);

// A link or constant list as the counting pass sees it: entries
// {code, u8 length, length bytes}, each counted once.
[[nodiscard]] uint8_t count_entries(Build& b, std::span<uint8_t> list, uint8_t code, uint32_t* tally) {
  ByteCursor c = byte_cursor_make(list);
  while (!byte_cursor_at_end(c)) {
    uint8_t entry_code = 0, length = 0;
    if (!byte_cursor_u8(c, &entry_code) || entry_code != code || !byte_cursor_u8(c, &length) ||
        !byte_cursor_skip(c, length))
      return 0xFF;
    if (++*tally > kTableMax) {
      dbg_printf("Error project holds more than %u %s.\r\n", unsigned(kTableMax),
                 code == kSectionLink ? "links" : "constants");
      fail_fatal(b);
      return 0xFF;
    }
  }
  return 0;
}

// Walks every body of the macro in the library; answers 0xFF for a malformed
// library entry. Faults inside a body are ignored.
template <typename BodyFn>
[[nodiscard]] uint8_t macro_lib_each(Build& b, const MacroLib& lib, uint8_t macro_id, BodyFn body) {
  ByteCursor c = byte_cursor_make(lib.payload);
  while (!byte_cursor_at_end(c)) {
    ImageRecord rec;
    if (!image_record_next(c, &rec) || rec.code != kSectionMacroBody || rec.length < 1) return 0xFF;
    // {0xF7, u16 length, u8 macro id, nested records}
    std::span<uint8_t> entry = sub(lib.payload, rec);
    if (entry[0] == macro_id) body(entry.subspan(1));
    if (b.fatal) return 0xFF;
  }
  return 0;
}

[[nodiscard]] uint8_t count_macro(Build& b, uint8_t macro_id, const MacroLib& lib) {
  if (!lib.present || chain_holds(b, macro_id)) return 0;
  b.chain[b.depth++] = macro_id;
  const uint8_t answer =
      macro_lib_each(b, lib, macro_id, [&](std::span<uint8_t> body) { (void)count_records(b, body, lib); });
  --b.depth;
  return answer;
}

// 0xF0: {0xF1, u16 length, TagConfig}... A TagConfig holds at least its
// 6-byte head, a macro instance also its macro id.
[[nodiscard]] uint8_t count_tag_list(Build& b, std::span<uint8_t> list, const MacroLib& lib) {
  ByteCursor c = byte_cursor_make(list);
  while (!byte_cursor_at_end(c)) {
    ImageRecord rec;
    if (!image_record_next(c, &rec) || rec.code != kSectionTag) return 0xFF;
    const TagConfig cfg = rec.payload;
    if (cfg.size() < kTagCfgHeaderSize) return 0xFF;
    const bool macro = tag_cfg_is_macro(cfg[0]);
    if (macro) {
      if (cfg.size() <= kTagCfgHeaderSize) return 0xFF;
      if (count_macro(b, tag_cfg_macro_id(cfg), lib) != 0) return 0xFF;
    }
    const bool counted = tag_count_type(cfg[0]) != 0;
    // Instances bound the expansion work too, counted or not.
    if (counted || macro) {
      if (++b.tags > kTableMax) {
        dbg_printf("Error project holds more than %u tags.\r\n", unsigned(kTableMax));
        fail_fatal(b);
        return 0xFF;
      }
    }
  }
  return 0;
}

[[nodiscard]] uint8_t count_section(Build& b, uint8_t code, std::span<uint8_t> payload, const MacroLib& lib) {
  switch (code) {
    case kSectionTagList:
      return count_tag_list(b, payload, lib);
    case kSectionLinkList:
      return count_entries(b, payload, kSectionLink, &b.links);
    case kSectionParamList:
      return count_entries(b, payload, kSectionParam, &b.params);
    default:
      return 0;
  }
}

// The records of a macro body: a nested record past the body's end stops the
// walk, and nested answers are ignored.
[[nodiscard]] uint8_t count_records(Build& b, std::span<uint8_t> records, const MacroLib& lib) {
  ByteCursor c = byte_cursor_make(records);
  while (!byte_cursor_at_end(c) && !b.fatal) {
    ImageRecord rec;
    if (!image_record_next(c, &rec)) return 0xFF;
    (void)count_section(b, rec.code, sub(records, rec), lib);
  }
  return 0;
}

// ---- creating pass ----

[[nodiscard]] uint8_t create_records(Build& b, std::span<uint8_t> records, TagHeader* parent, const MacroLib& lib);

// Walks a list of entries that must each be exactly {code, size, size bytes}
// and hands each record, in place in the image, to make.
template <typename MakeFn>
[[nodiscard]] uint8_t create_entries(std::span<uint8_t> list, uint8_t code, uint8_t size, MakeFn make) {
  ByteCursor c = byte_cursor_make(list);
  while (!byte_cursor_at_end(c)) {
    uint8_t entry_code = 0, length = 0;
    if (!byte_cursor_u8(c, &entry_code) || entry_code != code || !byte_cursor_u8(c, &length) || length != size)
      return 0xFF;
    uint8_t* record = list.data() + c.pos;
    if (!byte_cursor_skip(c, size)) return 0xFF;
    make(record);
    if (g_build->fatal) return 0xFF;
  }
  return 0;
}

// An entry whose tags are not there, or whose target refuses it, is left
// out; a full table is fatal, which create_entries looks at.
// 0xF2: 13-byte entries {0xF3, 0x0B, LinkConfig}.
[[nodiscard]] uint8_t create_link_list(std::span<uint8_t> list, TagHeader* parent) {
  return create_entries(list, kSectionLink, kLinkConfigSize, [&](uint8_t* cfg) { (void)link_create(cfg, parent); });
}

// 0xF4: 12-byte entries {0xF5, 0x0A, ParamConfig}.
[[nodiscard]] uint8_t create_param_list(std::span<uint8_t> list, TagHeader* parent) {
  return create_entries(list, kSectionParam, kParamConfigSize, [&](uint8_t* cfg) { (void)param_create(cfg, parent); });
}

[[nodiscard]] uint8_t create_macro(Build& b, TagHeader* instance, uint8_t macro_id, const MacroLib& lib) {
  if (!lib.present) return 0;
  if (chain_holds(b, macro_id)) {
    dbg_printf("Macro %u holds an instance of itself: tag %u gets no body.\r\n", unsigned(macro_id),
               unsigned(instance->id));
    return 0;
  }
  b.chain[b.depth++] = macro_id;
  const uint8_t answer =
      macro_lib_each(b, lib, macro_id, [&](std::span<uint8_t> body) { (void)create_records(b, body, instance, lib); });
  --b.depth;
  return answer;
}

// 0xF0, the same entry rules as the counting pass.
[[nodiscard]] uint8_t create_tag_list(Build& b, std::span<uint8_t> list, TagHeader* parent, const MacroLib& lib) {
  ByteCursor c = byte_cursor_make(list);
  while (!byte_cursor_at_end(c)) {
    ImageRecord rec;
    if (!image_record_next(c, &rec) || rec.code != kSectionTag) return 0xFF;
    const TagConfig cfg = rec.payload;
    if (cfg.size() < kTagCfgHeaderSize) return 0xFF;
    if (tag_cfg_is_macro(cfg[0]) && cfg.size() <= kTagCfgHeaderSize) return 0xFF;
    TagHeader* tag = tag_create(cfg, parent);
    if (b.fatal) return 0xFF;
    if (tag != nullptr && tag->type != nullptr && tag_cfg_is_macro(static_cast<uint8_t>(tag->type->code))) {
      if (create_macro(b, tag, tag_cfg_macro_id(cfg), lib) != 0) return 0xFF;
    }
  }
  return 0;
}

[[nodiscard]] uint8_t create_section(Build& b, uint8_t code, std::span<uint8_t> payload, TagHeader* parent,
                                     const MacroLib& lib) {
  switch (code) {
    case kSectionTagList:
      return create_tag_list(b, payload, parent, lib);
    case kSectionLinkList:
      return create_link_list(payload, parent);
    case kSectionParamList:
      return create_param_list(payload, parent);
    default:
      return 0;
  }
}

[[nodiscard]] uint8_t create_records(Build& b, std::span<uint8_t> records, TagHeader* parent, const MacroLib& lib) {
  ByteCursor c = byte_cursor_make(records);
  while (!byte_cursor_at_end(c) && !b.fatal) {
    ImageRecord rec;
    if (!image_record_next(c, &rec)) return 0xFF;
    (void)create_section(b, rec.code, sub(records, rec), parent, lib);
  }
  return 0;
}

// ---- the top-level stream, for either pass ----

[[nodiscard]] uint8_t walk_stream(Build& b, std::span<uint8_t> stream) {
  MacroLib lib;
  ByteCursor c = byte_cursor_make(stream);
  while (!byte_cursor_at_end(c)) {
    ImageRecord rec;
    if (!image_record_next(c, &rec)) {
      dbg_printf("Error project record at offset %u runs past the stream.\r\n", unsigned(rec.offset));
      return 0xFF;
    }
    if (rec.code == kSectionMacroLib) {
      lib.payload = sub(stream, rec);
      lib.present = true;
      continue;
    }
    const uint8_t answer = b.creating ? create_section(b, rec.code, sub(stream, rec), nullptr, lib)
                                      : count_section(b, rec.code, sub(stream, rec), lib);
    if (answer != 0 || b.fatal) {
      dbg_printf("Error project section 0x%02X at offset %u.\r\n", unsigned(rec.code), unsigned(rec.offset));
      return 0xFF;
    }
  }
  return 0;
}

// ---- indexing ----

// Index of each tag in the TagSpace.
std::unordered_map<const TagHeader*, uint32_t> tag_positions() {
  const TagTables& t = tag_tables();
  std::unordered_map<const TagHeader*, uint32_t> pos;
  pos.reserve(t.space_used);
  for (uint32_t i = 0; i < t.space_used && t.space.tags[i] != nullptr; ++i) pos.emplace(t.space.tags[i], i);
  return pos;
}

// Groups rows by their tag the way the run-time always has: for each tag in
// TagSpace order, scan the ungrouped rows in order and swap each of the
// tag's rows with the first ungrouped one. This is not a stable sort, and
// which of two links into one input a tag reads depends on it. Done with a
// set of row positions per tag, so it costs n log n rather than tags x rows.
template <typename Row, typename OwnerFn>
void group_rows(Row* rows, uint32_t n, uint32_t tag_count, OwnerFn owner_index,
                std::vector<std::pair<uint32_t, uint32_t>>* runs) {
  std::vector<std::set<uint32_t>> at(tag_count);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t k = owner_index(rows[i]);
    if (k < tag_count) at[k].insert(i);
  }
  runs->assign(tag_count, {0, 0});
  uint32_t grouped = 0;
  for (uint32_t k = 0; k < tag_count; ++k) {
    (*runs)[k] = {grouped, static_cast<uint32_t>(at[k].size())};
    for (uint32_t p : at[k]) {
      // The row at `grouped` belongs to a later tag and moves to p.
      if (p != grouped) {
        const uint32_t other = owner_index(rows[grouped]);
        if (other < tag_count) {
          at[other].erase(grouped);
          at[other].insert(p);
        }
        std::swap(rows[p], rows[grouped]);
      }
      ++grouped;
    }
    at[k].clear();
  }
}

void free_table(void* p) { std::free(p); }

}  // namespace

// ---- counting ----

uint8_t tag_count_type(uint8_t code) {
  const ElemType* type = elem_type_find(code);
  if (type == nullptr) return 0;
  if (type->count != nullptr) type->count(code);
  return 1;
}

// ---- sizing ----

uint8_t tag_space_init(uint32_t counted_params) {
  uint64_t instances = 0, slots = 0, rows = counted_params;
  for (ElemTypeIter it = elem_type_first(); !elem_type_end(it); it = elem_type_next(it)) {
    if (it.type->alloc == nullptr) continue;
    uint16_t n = 0, p = 0;
    uint32_t s = 0;
    it.type->alloc(static_cast<uint8_t>(it.type->code), &n, &s, &p);
    instances += n;
    slots += s;
    rows += p;
  }
  if (instances > kTableMax || slots > kTableMax || rows > kTableMax) {
    dbg_printf("Error tag space size: %llu tags, %llu slots, %llu parameters.\r\n",
               static_cast<unsigned long long>(instances), static_cast<unsigned long long>(slots),
               static_cast<unsigned long long>(rows));
    return 0xFF;
  }
  TagTables& t = tag_tables();
  // A table of size 0 is not allocated.
  TagHeader** tags = instances ? static_cast<TagHeader**>(table_alloc(instances, sizeof(TagHeader*))) : nullptr;
  TagSlot* slot_table = slots ? static_cast<TagSlot*>(table_alloc(slots, sizeof(TagSlot))) : nullptr;
  ParamRecord* params = rows ? static_cast<ParamRecord*>(table_alloc(rows, sizeof(ParamRecord))) : nullptr;
  t.space.tags = tags;
  t.slots = slot_table;
  t.params = params;
  if ((instances && !tags) || (slots && !slot_table) || (rows && !params)) {
    dbg_printf("Error tag space initialization.\r\n");
    return 0xFF;
  }
  t.space.count = static_cast<uint16_t>(instances);
  t.space_used = 0;
  t.slot_size = static_cast<uint16_t>(slots);
  t.next_slot = 0;
  t.param_size = static_cast<uint16_t>(rows);
  t.param_count = 0;
  return 0;
}

uint8_t links_init(uint32_t counted_links) {
  if (counted_links > kTableMax) {
    dbg_printf("Error project holds more than %u links.\r\n", unsigned(kTableMax));
    return 0xFF;
  }
  TagTables& t = tag_tables();
  if (counted_links != 0) {
    t.links = static_cast<Link*>(table_alloc(counted_links, sizeof(Link)));
    t.link_index = static_cast<Link**>(table_alloc(counted_links, sizeof(Link*)));
    if (t.links == nullptr || t.link_index == nullptr) {
      dbg_printf("Error links initialization.\r\n");
      return 0xFF;
    }
  }
  t.link_size = static_cast<uint16_t>(counted_links);
  t.link_count = 0;
  return 0;
}

// ---- creating ----

TagHeader* tag_create(TagConfig cfg, TagHeader* parent) {
  TagHeader* tag = nullptr;
  for (ElemTypeIter it = elem_type_first(); !elem_type_end(it) && tag == nullptr; it = elem_type_next(it))
    if (it.type->bind != nullptr) tag = it.type->bind(cfg);
  if (tag == nullptr) return nullptr;
  TagTables& t = tag_tables();
  if (t.space.tags == nullptr || t.space_used >= t.space.count) {
    dbg_printf("Error tag space is full at tag %u.\r\n", unsigned(tag->id));
    if (g_build != nullptr) fail_fatal(*g_build);
    return nullptr;
  }
  t.space.tags[t.space_used++] = tag;
  tag->parent = parent;
  if (parent != nullptr) {
    if (parent->type != nullptr && tag_cfg_is_macro(static_cast<uint8_t>(parent->type->code))) {
      MacroTagHeader* macro = reinterpret_cast<MacroTagHeader*>(parent);
      if (macro->first_child == nullptr) macro->first_child = tag;
    }
    tag->task = parent->task;
  }
  if (g_build != nullptr) g_build->by_id.emplace(std::make_pair(parent, tag->id), tag);
  return tag;
}

TagHeader* tag_find_in_parent(uint16_t id, const TagHeader* parent) {
  if (g_build != nullptr) {
    auto it = g_build->by_id.find(std::make_pair(parent, id));
    return it == g_build->by_id.end() ? nullptr : it->second;
  }
  const TagTables& t = tag_tables();
  for (uint32_t i = 0; i < t.space_used && t.space.tags[i] != nullptr; ++i) {
    TagHeader* tag = t.space.tags[i];
    if (tag->parent == parent && tag->id == id) return tag;
  }
  return nullptr;
}

Link* link_create(uint8_t* cfg, TagHeader* parent) {
  const LinkConfig c = link_config_decode(cfg);
  TagHeader* src = tag_find_in_parent(c.src_id, parent);
  TagHeader* dst = tag_find_in_parent(c.dst_id, parent);
  if (src == nullptr || dst == nullptr) return nullptr;
  if (dst->type != nullptr && dst->type->link_accept != nullptr &&
      dst->type->link_accept(src, c.src_out, dst, c.dst_in) == 0)
    return nullptr;
  TagTables& t = tag_tables();
  if (t.links == nullptr || t.link_count >= t.link_size) {
    dbg_printf("Error link table is full at link %u.\r\n", unsigned(c.id));
    if (g_build != nullptr) fail_fatal(*g_build);
    return nullptr;
  }
  Link* link = &t.links[t.link_count++];
  *link = Link{cfg, src, dst, 0, Value{}, Value{}};
  // An inverted link starts out carrying true.
  if (c.options != 0) {
    const Value start = link->current;
    link_write_value(link, start);
  }
  return link;
}

ParamRecord* param_create(uint8_t* cfg, TagHeader* parent) {
  const ParamConfig c = param_config_decode(cfg);
  TagHeader* owner = tag_find_in_parent(c.owner_id, parent);
  if (owner == nullptr) return nullptr;
  TagTables& t = tag_tables();
  if (t.params == nullptr || t.param_count >= t.param_size) {
    dbg_printf("Error parameter table is full at constant %u.\r\n", unsigned(c.id));
    if (g_build != nullptr) fail_fatal(*g_build);
    return nullptr;
  }
  ParamRecord* row = &t.params[t.param_count++];
  *row = ParamRecord{owner, 0, cfg};
  return row;
}

// ---- indexing ----

uint8_t links_index() {
  TagTables& t = tag_tables();
  const auto pos = tag_positions();
  const uint32_t tag_count = t.space_used;
  auto index_of = [&](const TagHeader* tag) {
    auto it = pos.find(tag);
    return it == pos.end() ? UINT32_MAX : it->second;
  };
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  group_rows(t.links, t.link_count, tag_count, [&](const Link& l) { return index_of(l.src); }, &runs);
  for (uint32_t k = 0; k < tag_count; ++k) {
    TagHeader* tag = t.space.tags[k];
    if (index_of(tag) != k) continue;  // a tag bound twice keeps its first place
    if (runs[k].second > kPerTagMax) {
      dbg_printf("Error tag %u has more than %u outgoing links.\r\n", unsigned(tag->id), unsigned(kPerTagMax));
      return 0xFF;
    }
    tag->out_count = static_cast<uint8_t>(runs[k].second);
    tag->out_first = runs[k].second ? &t.links[runs[k].first] : nullptr;
  }
  // The incoming index: per tag in TagSpace order, its links in table order.
  std::vector<uint32_t> in_count(tag_count, 0);
  for (uint32_t i = 0; i < t.link_count; ++i) {
    const uint32_t k = index_of(t.links[i].dst);
    if (k < tag_count) ++in_count[k];
  }
  std::vector<uint32_t> next(tag_count, 0);
  uint32_t total = 0;
  for (uint32_t k = 0; k < tag_count; ++k) {
    TagHeader* tag = t.space.tags[k];
    if (index_of(tag) != k) continue;
    if (in_count[k] > kPerTagMax) {
      dbg_printf("Error tag %u has more than %u incoming links.\r\n", unsigned(tag->id), unsigned(kPerTagMax));
      return 0xFF;
    }
    next[k] = total;
    tag->in_count = static_cast<uint8_t>(in_count[k]);
    tag->in_first = in_count[k] ? &t.link_index[total] : nullptr;
    total += in_count[k];
  }
  for (uint32_t i = 0; i < t.link_count; ++i) {
    const uint32_t k = index_of(t.links[i].dst);
    if (k < tag_count && next[k] < t.link_size) t.link_index[next[k]++] = &t.links[i];
  }
  return 0;
}

uint8_t params_index() {
  TagTables& t = tag_tables();
  const auto pos = tag_positions();
  const uint32_t tag_count = t.space_used;
  auto index_of = [&](const TagHeader* tag) {
    auto it = pos.find(tag);
    return it == pos.end() ? UINT32_MAX : it->second;
  };
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  group_rows(t.params, t.param_count, tag_count, [&](const ParamRecord& r) { return index_of(r.owner); }, &runs);
  for (uint32_t k = 0; k < tag_count; ++k) {
    TagHeader* tag = t.space.tags[k];
    if (index_of(tag) != k) continue;
    if (runs[k].second > kPerTagMax) {
      dbg_printf("Error tag %u has more than %u constants.\r\n", unsigned(tag->id), unsigned(kPerTagMax));
      return 0xFF;
    }
    tag->param_count = static_cast<uint8_t>(runs[k].second);
    tag->param_first = runs[k].second ? &t.params[runs[k].first] : nullptr;
  }
  return 0;
}

// Each task's top-level tags in TagSpace order, one block for all of them.
uint8_t tasks_index() {
  TagTables& t = tag_tables();
  const auto pos = tag_positions();
  auto own = [&](uint32_t k) {
    const TagHeader* tag = t.space.tags[k];
    if (tag->parent != nullptr || tag->task >= kTagTaskLists) return false;
    auto it = pos.find(tag);
    return it != pos.end() && it->second == k;  // a tag bound twice keeps its first place
  };
  uint32_t used = 0;
  while (used < t.space_used && t.space.tags[used] != nullptr) ++used;
  uint32_t per_task[kTagTaskLists] = {};
  uint32_t total = 0;
  for (uint32_t k = 0; k < used; ++k)
    if (own(k)) {
      ++per_task[t.space.tags[k]->task];
      ++total;
    }
  if (total == 0) return 0;
  t.task_tags = static_cast<TagHeader**>(table_alloc(total, sizeof(TagHeader*)));
  t.task_index = static_cast<uint16_t*>(table_alloc(total, sizeof(uint16_t)));
  if (t.task_tags == nullptr || t.task_index == nullptr) {
    dbg_printf("Error tag space initialization.\r\n");
    return 0xFF;
  }
  uint32_t first = 0;
  for (uint8_t task = 0; task < kTagTaskLists; ++task) {
    t.task_lists[task] = TagTaskList{t.task_tags + first, t.task_index + first, 0};
    first += per_task[task];
  }
  for (uint32_t k = 0; k < used; ++k) {
    if (!own(k)) continue;
    TagTaskList& list = t.task_lists[t.space.tags[k]->task];
    list.tags[list.count] = t.space.tags[k];
    list.index[list.count] = static_cast<uint16_t>(k);
    ++list.count;
  }
  return 0;
}

// ---- the build ----

uint8_t tag_network_build(ProjectImage image) {
  ProjectParts parts{};
  if (image.data == nullptr || project_image_split(std::span<uint8_t>(image.data, image.size), &parts) != 0) {
    dbg_printf("Error project image header.\r\n");
    return 0xFF;
  }
  tag_tables_reset();
  Build b;
  g_build = &b;
  uint8_t answer = walk_stream(b, parts.stream);
  if (answer == 0) answer = tag_space_init(b.params);
  if (answer == 0) answer = links_init(b.links);
  if (answer == 0) {
    b.creating = true;
    answer = walk_stream(b, parts.stream);
  }
  g_build = nullptr;
  if (answer == 0 && tag_model_fault()) {
    dbg_printf("Error tag slots initialization.\r\n");
    answer = 0xFF;
  }
  if (answer == 0) answer = links_index();
  if (answer == 0) answer = params_index();
  if (answer == 0) answer = tasks_index();
  return answer;
}

void tag_tables_set_alloc(TagTableAlloc alloc) { g_alloc = alloc; }

void tag_network_free() {
  TagTables& t = tag_tables();
  free_table(t.space.tags);
  free_table(t.slots);
  free_table(t.params);
  free_table(t.links);
  free_table(t.link_index);
  free_table(t.task_tags);
  free_table(t.task_index);
  // Every record belongs to an element of this network: none outlives it.
  flex_mem_free_all();
  tag_tables_reset();
}
