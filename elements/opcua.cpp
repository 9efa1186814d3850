// OPC UA elements: server (140), server variables (141 to 144), client
// (145), client write item (146) and monitor item (147).

#include "elements/opcua.h"

#include <cstring>
#include <iterator>
#include <new>

#include "elements/elem_code.h"
#include "elements/frame.h"
#include "elements/registry.h"

namespace {

// State bit 0 (slot 1 bit 8): a pulse is running.
constexpr uint8_t kPulseBit = 0;
// Slots 2 to 4 belong to the elements that read a node (143, 144, 147). Slot 2 takes the tick at
// which a pulse began, slots 3 and 4 the last value and quality seen, which the next read is
// compared with to detect a change.
constexpr uint16_t kSlotChangeTick = 2;
constexpr uint16_t kSlotLastValue = 3;
constexpr uint16_t kSlotLastQuality = 4;

// Registry order: 140, 141, 142, 143, 144, 145, 146, 147.
ElemPool g_pools[] = {
    elem_pool_make(kElemOpcuaServer, sizeof(OpcuaServerElem), 1, 1),
    elem_pool_make(kElemOpcuaVarValue, sizeof(OpcuaServerVarElem), 1, 0),
    elem_pool_make(kElemOpcuaVarText, sizeof(OpcuaServerVarElem), 1, 0),
    elem_pool_make(kElemOpcuaVarRwValue, sizeof(OpcuaServerVarElem), 4, 1),
    elem_pool_make(kElemOpcuaVarRwText, sizeof(OpcuaServerVarElem), 4, 1),
    elem_pool_make(kElemOpcuaClient, sizeof(OpcuaClientElem), 1, 1),
    elem_pool_make(kElemOpcuaWriteItem, sizeof(OpcuaItemElem), 1, 0),
    elem_pool_make(kElemOpcuaMonitorItem, sizeof(OpcuaItemElem), 4, 1),
};

// The family handlers, shared by the eight types (defined below).
void elem_opcua_count(uint8_t code);
void elem_opcua_alloc(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params);
TagHeader* elem_opcua_bind(TagConfig cfg);
void elem_opcua_exec(TagHeader* tag, uint32_t now);
uint8_t elem_opcua_out_filter(TagHeader* tag, uint8_t output);

constexpr ElemType kTypes[] = {
    {.code = kElemOpcuaServer,
     .exec = elem_opcua_exec,
     .bind = elem_opcua_bind,
     .count = elem_opcua_count,
     .alloc = elem_opcua_alloc,
     .hidden_output = elem_opcua_out_filter},
    {.code = kElemOpcuaVarValue,
     .exec = elem_opcua_exec,
     .bind = elem_opcua_bind,
     .count = elem_opcua_count,
     .alloc = elem_opcua_alloc},
    {.code = kElemOpcuaVarText,
     .exec = elem_opcua_exec,
     .bind = elem_opcua_bind,
     .count = elem_opcua_count,
     .alloc = elem_opcua_alloc},
    {.code = kElemOpcuaVarRwValue,
     .exec = elem_opcua_exec,
     .bind = elem_opcua_bind,
     .count = elem_opcua_count,
     .alloc = elem_opcua_alloc},
    {.code = kElemOpcuaVarRwText,
     .exec = elem_opcua_exec,
     .bind = elem_opcua_bind,
     .count = elem_opcua_count,
     .alloc = elem_opcua_alloc},
    {.code = kElemOpcuaClient,
     .exec = elem_opcua_exec,
     .bind = elem_opcua_bind,
     .count = elem_opcua_count,
     .alloc = elem_opcua_alloc,
     .hidden_output = elem_opcua_out_filter},
    {.code = kElemOpcuaWriteItem,
     .exec = elem_opcua_exec,
     .bind = elem_opcua_bind,
     .count = elem_opcua_count,
     .alloc = elem_opcua_alloc},
    {.code = kElemOpcuaMonitorItem,
     .exec = elem_opcua_exec,
     .bind = elem_opcua_bind,
     .count = elem_opcua_count,
     .alloc = elem_opcua_alloc},
};
// Registration pairs the two tables by index. The assert compares the lengths, so the order must
// be kept by hand.
static_assert(std::size(g_pools) == std::size(kTypes), "one pool per type, in registry order");

// Null until the OPC UA start installs a table. An exec loads it once and passes it down, so one
// run works with one table.
std::atomic<const OpcuaChannelOps*> g_ops{nullptr};

ElemPool* pool_for(uint8_t code) {
  for (ElemPool& pool : g_pools)
    if (pool.code == code) return &pool;
  return nullptr;
}

// The family code of a tag, 0 unless one of the family's records made it.
uint8_t opcua_code(const TagHeader* tag) {
  if (tag == nullptr) return 0;
  // The type record's address is compared, not its code, because the casts to the family's structs
  // rest on this answer.
  for (const ElemType& type : kTypes)
    if (tag->type == &type) return static_cast<uint8_t>(type.code);
  return 0;
}

// The tag at the source of input 1.
TagHeader* input1_source(TagHeader* tag) {
  Link* link = elem_input(tag, 1);
  return link != nullptr ? link->src : nullptr;
}

// Null when input 1 has no link, when its source is not a server element, or while the server's
// channel is not set yet. Callers treat the three cases alike.
OpcuaServerChannel* server_of(TagHeader* tag) {
  OpcuaServerElem* s = opcua_elem_server(input1_source(tag));
  return s != nullptr ? s->channel : nullptr;
}

// Gives the element, not its channel, because monitor items also need session_open. Callers must
// therefore check the channel themselves.
OpcuaClientElem* client_of(TagHeader* tag) { return opcua_elem_client(input1_source(tag)); }

bool changed_input(TagHeader* tag, Link* link) {
  // Taken into a local first so that the call also runs on the first run. Joined behind
  // elem_first_run with ||, it would be skipped then.
  const bool fresh = elem_link_take_new(link);
  return elem_first_run(tag) || fresh;
}

// The stored constant 1 when its type is the element's value type.
bool stored_const(TagHeader* tag, uint8_t type, bool check_type, Value* out) {
  ParamRecord* row = elem_const(tag, 1);
  if (row == nullptr) return false;
  // Text elements pass check_type as false, since their result is a Boolean match whatever type
  // the row carries.
  if (check_type && param_cfg(*row).value.type != type) return false;
  *out = elem_const_read(row, type, nullptr);
  return true;
}

void store_const(TagHeader* tag, uint8_t type, uint32_t bits) {
  ParamRecord* row = elem_const(tag, 1);
  if (row == nullptr) return;
  // The word is stored together with its type, which is what stored_const checks before it
  // restores the value after a restart.
  CompactValue stored{type, {}};
  compact_set_u32(stored, bits);
  param_write(row, &stored);
  // Our own write is no news for the next run.
  row->flags = static_cast<uint8_t>(row->flags & ~kParamChanged);
}

bool pulse_over(TagHeader* tag, uint16_t pulse_ms, uint32_t now) {
  // The unsigned difference stays right when the tick wraps: a start at 0xFFFFFFF0 and a now of
  // 0x10 give 32 ms. The state bit is tested first because slot 2 means nothing without a running
  // pulse.
  return elem_state_bit(tag, kPulseBit) && now - elem_slot_word(tag, kSlotChangeTick) >= pulse_ms;
}

// A read node value as the element's 32-bit word; a Boolean is 0 or 1.
uint32_t word_of(const uint8_t (&buf)[4], uint8_t type_index) {
  uint32_t w;
  // Callers pass a zeroed buffer, so bytes that a shorter node type does not fill stay 0.
  std::memcpy(&w, buf, 4);
  if (type_index == kOpcuaTypeBoolean) return w != 0 ? 1u : 0u;
  return w;
}

// ---- 140 / 145: enable input ----

bool read_enable(TagHeader* tag, uint8_t* enable) {
  Value v;
  bool fresh = false;
  elem_read(tag, 2, 1, kValueBool, &v, &fresh);
  // Without news the caller's enable keeps its former value, so the element holds its last state
  // between changes.
  if (!(fresh || elem_first_run(tag))) return false;
  *enable = elem_bool(v) ? 1 : 0;
  return true;
}

// ---- 141 / 142 ----

void exec_var_value(OpcuaServerVarElem* t, const OpcuaChannelOps* ops) {
  TagHeader* tag = &t->head;
  OpcuaServerChannel* server = server_of(tag);
  Link* in = elem_input(tag, 2);
  // These checks come before changed_input, so a run without a server channel leaves the link's
  // new mark untaken.
  if (server == nullptr || in == nullptr || !opcua_type_fits_value(t->type_index)) return;
  if (!changed_input(tag, in)) return;
  // The node expects its configured type, so the input is converted before its 32 bits are handed
  // over. The quality travels separately as the status.
  const Value v = elem_convert(in->current, opcua_value_type_of(t->type_index));
  const uint32_t data = value_u32(v);
  ops->srv_write_value(server, t->name, t->type_index, &data, opcua_status_from_quality(v.quality));
}

void exec_var_text(OpcuaServerVarElem* t, const OpcuaChannelOps* ops) {
  TagHeader* tag = &t->head;
  OpcuaServerChannel* server = server_of(tag);
  Link* in = elem_input(tag, 2);
  if (server == nullptr || in == nullptr) return;
  if (!changed_input(tag, in)) return;
  // Input 2 is a trigger and its value is not sent. A zero has its mark taken above but writes
  // nothing, so the sequence 0, 1, 0 writes the text once, at the 1.
  if (value_u32(in->current) == 0) return;
  const OpcuaText text{static_cast<uint32_t>(std::strlen(t->text)),
                       reinterpret_cast<const uint8_t*>(t->text)};
  ops->srv_write_value(server, t->name, kOpcuaTypeString, &text,
                       opcua_status_from_quality(in->current.quality));
}

// ---- 143 / 144 ----

// What a read of the node gave: nothing usable, or a value and quality.
struct RwRead {
  // False makes exec_var_rw act as if nothing changed: the last value stays, and a running pulse
  // can still end.
  bool usable;
  uint32_t value;
  uint16_t quality;
};

RwRead read_rw_value(OpcuaServerVarElem* t, OpcuaServerChannel* server, const OpcuaChannelOps* ops) {
  uint8_t buf[4] = {};
  uint32_t type = 0;
  uint32_t status = 0;
  // Only -1 means that there is no value. A bad status with any other result still counts as a
  // read and reaches the output as a quality.
  if (ops->srv_read_value(server, t->name, &type, buf, sizeof(buf), &status) == -1) return {false, 0, 0};
  return {true, word_of(buf, t->type_index), opcua_quality_from_status(status)};
}

RwRead read_rw_text(OpcuaServerVarElem* t, OpcuaServerChannel* server, const OpcuaChannelOps* ops) {
  // Room for the comparison text and one byte more: a longer node text
  // cannot match, and its full length still tells that.
  const uint32_t cmp_len = static_cast<uint32_t>(std::strlen(t->text));
  // Comparison texts of up to 63 bytes fit on the stack: 4 for the length, 63 for the text and 1
  // spare make 68. Longer ones use the heap.
  uint8_t small[kOpcuaTextHead + 64] = {};
  const uint32_t size = kOpcuaTextHead + cmp_len + 1;
  uint8_t* buf = size <= sizeof(small) ? small : new (std::nothrow) uint8_t[size]();
  // With no memory the read is reported as unusable, and the next run tries again.
  if (buf == nullptr) return {false, 0, 0};
  uint32_t type = 0;
  uint32_t status = 0;
  RwRead r{false, 0, 0};
  if (ops->srv_read_value(server, t->name, &type, buf, size, &status) != -1) {
    uint32_t len;
    std::memcpy(&len, buf, 4);
    // An empty text (also a missing node) counts as no change.
    if (len != 0) {
      // The length is compared first, which keeps memcmp within the bytes that were read. With the
      // comparison text "ON" the buffer has 7 bytes; a node text "ONE" reports length 3, not 2,
      // and gives 0.
      const bool same = len == cmp_len && std::memcmp(buf + kOpcuaTextHead, t->text, cmp_len) == 0;
      r = {true, same ? 1u : 0u, opcua_quality_from_status(status)};
    }
  }
  // Only a heap buffer is released. Every path after the allocation must come through here.
  if (buf != small) delete[] buf;
  return r;
}

// Shared by 143 and 144, which differ in how they read. The result is compared with slots 3 and 4;
// a change of value or quality is put out, and either starts a pulse or, without a pulse time, may
// be stored.
void exec_var_rw(OpcuaServerVarElem* t, uint32_t now, bool text, const OpcuaChannelOps* ops) {
  TagHeader* tag = &t->head;
  OpcuaServerChannel* server = server_of(tag);
  if (server == nullptr) return;
  if (!text && !opcua_type_fits_value(t->type_index)) return;
  const uint8_t type = text ? uint8_t{kValueBool} : opcua_value_type_of(t->type_index);
  Value restored;
  // With storing on and no pulse time, the first run puts out the stored constant instead of
  // reading the node. The slots stay untouched, so the next run does the first comparison.
  if (elem_first_run(tag) && t->store != 0 && t->pulse_ms == 0 && stored_const(tag, type, !text, &restored)) {
    elem_write(tag, 1, restored);
    return;
  }
  const RwRead r = text ? read_rw_text(t, server, ops) : read_rw_value(t, server, ops);
  if (!r.usable || (r.value == elem_slot_word(tag, kSlotLastValue) &&
                    r.quality == elem_slot_word(tag, kSlotLastQuality))) {
    // A pulse ends in a run without a change. Output 1 then falls to 0 with good quality, while
    // slots 3 and 4 keep the node's value, so that the same value does not start another pulse.
    if (pulse_over(tag, t->pulse_ms, now)) {
      elem_state_bit_set(tag, kPulseBit, false);
      elem_write(tag, 1, value_make_u32(type, 0, 0));
    }
    return;
  }
  elem_slot_set(tag, kSlotLastValue, r.value);
  elem_slot_set(tag, kSlotLastQuality, r.quality);
  // Only good values are stored. One with a bad quality is shown on the output but must not
  // replace the last good constant.
  if (t->pulse_ms == 0 && t->store != 0 && r.quality == 0) store_const(tag, type, r.value);
  if (t->pulse_ms != 0) {
    // A change during a pulse restarts its time. With 500 ms, a change at tick 1000 ends the pulse
    // from 1500 on; another at 1300 moves that to 1800.
    elem_state_bit_set(tag, kPulseBit, true);
    elem_slot_set(tag, kSlotChangeTick, now);
  }
  elem_write(tag, 1, value_make_u32(type, r.quality, r.value));
}

// ---- 145 ----

// Gives a new session the current value of every linked write item, in
// the item's own type as its first send; an item whose source never
// produced a value sends nothing.
void resend_write_items(OpcuaClientElem* c, const OpcuaChannelOps* ops) {
  for (LinkOutIter it = link_out_first(&c->head); !link_out_end(it); it = link_out_next(it)) {
    if (link_cfg(*it.link).src_out != 1) continue;
    OpcuaItemElem* item = opcua_elem_item(it.link->dst, kElemOpcuaWriteItem);
    if (item == nullptr || !opcua_type_fits_value(item->type_index)) continue;
    Link* in = elem_input(&item->head, 2);
    if (in == nullptr) continue;
    if (item->has_value.load() == 0 && (in->flags & (kLinkNew | kLinkForced)) == 0) continue;
    const Value v = elem_convert(in->current, opcua_value_type_of(item->type_index));
    const uint32_t data = value_u32(v);
    ops->cli_write_item(c->channel, item->name, item->type_index, &data, opcua_status_from_quality(v.quality));
  }
}

void exec_client(OpcuaClientElem* c, const OpcuaChannelOps* ops) {
  TagHeader* tag = &c->head;
  // Done before the channel check, so that the enable state is followed even while there is no
  // channel or no operations table.
  read_enable(tag, &c->enable);
  if (c->channel != nullptr && ops != nullptr) {
    uint32_t count = 0;
    const uint8_t open = ops->cli_is_open(c->channel, &count);
    c->session_open.store(open);
    // The first run just records the count as a baseline. The write items send their values on
    // their own first run.
    if (elem_first_run(tag)) {
      c->session_count = count;
    } else if (count != c->session_count && open != 0) {
      // The new count is recorded only while the session is open. If the count goes from 1 to 2
      // with the session still closed, 1 is kept, and the first run that finds it open resends the
      // items.
      c->session_count = count;
      resend_write_items(c, ops);
    }
  }
  // Bit 0 is the enable, bit 1 the open session: 1 means enabled but not connected, 3 enabled and
  // connected.
  const uint32_t bits = (c->enable != 0 ? 1u : 0u) | (c->session_open.load() != 0 ? 2u : 0u);
  elem_write_u32(tag, 2, bits, 0);
}

// ---- 146 / 147 ----

void exec_write_item(OpcuaItemElem* t, const OpcuaChannelOps* ops) {
  TagHeader* tag = &t->head;
  OpcuaClientElem* c = client_of(tag);
  Link* in = elem_input(tag, 2);
  if (c == nullptr || c->channel == nullptr || in == nullptr || !opcua_type_fits_value(t->type_index))
    return;
  const bool fresh = elem_link_take_new(in);
  if (fresh) t->has_value.store(1);
  if (!fresh && !elem_first_run(tag)) return;
  const Value v = elem_convert(in->current, opcua_value_type_of(t->type_index));
  const uint32_t data = value_u32(v);
  ops->cli_write_item(c->channel, t->name, t->type_index, &data, opcua_status_from_quality(v.quality));
}

// An open session is polled for the item. A closed one leads to one of three results: the stored
// constant on the first run, an error output, or just the end of a running pulse.
void exec_monitor_item(OpcuaItemElem* t, uint32_t now, const OpcuaChannelOps* ops) {
  TagHeader* tag = &t->head;
  OpcuaClientElem* c = client_of(tag);
  // The index stays -1 until opcua_start has added the item to the channel, and no read is
  // possible before that.
  if (c == nullptr || c->channel == nullptr || t->item_index < 0) return;
  const uint8_t type = opcua_value_type_of(t->type_index);
  const bool open = c->session_open.load() != 0;
  bool change = false;
  uint32_t status_out = 0;
  if (open) {
    uint8_t buf[4] = {};
    uint32_t got_type = 0;
    uint32_t status = 0;
    const int32_t n = ops->cli_read_item(c->channel, t->item_index, &got_type, buf, sizeof(buf), &status);
    // A result of 0 or less brings no value and leaves both outputs as they are, apart from a
    // pulse that ends.
    if (n >= 1) {
      const uint32_t value = word_of(buf, t->type_index);
      const uint16_t quality = opcua_quality_from_status(status);
      if (value != elem_slot_word(tag, kSlotLastValue) || quality != elem_slot_word(tag, kSlotLastQuality)) {
        elem_slot_set(tag, kSlotLastValue, value);
        elem_slot_set(tag, kSlotLastQuality, quality);
        // The raw status is kept for output 2, since output 1 carries it only as a reduced
        // quality.
        status_out = status;
        change = true;
      }
    }
  } else if (t->store != 0) {
    Value restored;
    // With storing on, a closed session raises no error here: the first run restores the constant,
    // and later runs leave the output alone.
    if (elem_first_run(tag) && t->pulse_ms == 0 && stored_const(tag, type, true, &restored)) {
      elem_write(tag, 1, restored);
      return;
    }
  } else if (t->pulse_ms == 0) {
    // This code is wider than the 16 bits of a quality, so no later read can equal it. The first
    // value after the session returns therefore counts as a change, even when the value itself is
    // the same.
    elem_slot_set(tag, kSlotLastQuality, kUaBadCommunicationError);
    // The last value stays visible but is marked with the communication quality.
    elem_write(tag, 1, value_make_u32(type, kQualityComm, elem_slot_word(tag, kSlotLastValue)));
    elem_write_u32(tag, 2, kUaBadCommunicationError, 0);
    return;
  }
  if (change) {
    const uint32_t value = elem_slot_word(tag, kSlotLastValue);
    const uint16_t quality = static_cast<uint16_t>(elem_slot_word(tag, kSlotLastQuality));
    if (t->pulse_ms == 0 && t->store != 0 && quality == 0) store_const(tag, type, value);
    if (t->pulse_ms != 0) {
      elem_state_bit_set(tag, kPulseBit, true);
      elem_slot_set(tag, kSlotChangeTick, now);
    }
    elem_write(tag, 1, value_make_u32(type, quality, value));
    elem_write_u32(tag, 2, status_out, 0);
    return;
  }
  if (pulse_over(tag, t->pulse_ms, now)) {
    elem_state_bit_set(tag, kPulseBit, false);
    // While the session is open, the end of a pulse keeps the quality of the last read. With it
    // closed, the zero goes out with quality 0.
    const uint16_t quality = open ? static_cast<uint16_t>(elem_slot_word(tag, kSlotLastQuality)) : 0;
    elem_write(tag, 1, value_make_u32(type, quality, 0));
    elem_write_u32(tag, 2, 0, 0);
  }
}

// ---- handlers ----

void elem_opcua_count(uint8_t code) {
  if (ElemPool* pool = pool_for(code)) elem_pool_count(pool, code);
}

void elem_opcua_alloc(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params) {
  if (ElemPool* pool = pool_for(code)) elem_pool_alloc(pool, code, instances, slots, params);
}

// Settings from byte 6, little-endian; a text is {u16 length, bytes}:
//   140: u16 port, u8 max connections, u8 login, text user, text password
//   141: text name, display, description, path; u8 type index
//   142: text name, display, description, path, value text
//   143: text name, display, description, path; u8 type index, u16 pulse ms, u8 store
//   144: text name, display, description, path, comparison text; u16 pulse ms, u8 store
//   145: text address; u16 port; u8 login; text user, text password
//   146: text node name; u8 type index
//   147: text node name; u8 type index; u16 pulse ms; u8 store
TagHeader* elem_opcua_bind(TagConfig cfg) {
  if (cfg.empty()) return nullptr;
  const uint8_t code = cfg[0];
  ElemPool* pool = pool_for(code);
  if (pool == nullptr) return nullptr;
  ElemSettings s;
  switch (code) {
    case kElemOpcuaServer: {
      OpcuaServerElem* t = elem_bind_as<OpcuaServerElem>(pool, cfg, &s);
      if (t == nullptr) return nullptr;
      t->port = elem_cfg_u16(s);
      t->max_conn = elem_cfg_u8(s);
      t->login = elem_cfg_u8(s);
      t->user = elem_cfg_text(s);
      t->password = elem_cfg_text(s);
      return &t->head;
    }
    case kElemOpcuaClient: {
      OpcuaClientElem* t = elem_bind_as<OpcuaClientElem>(pool, cfg, &s);
      if (t == nullptr) return nullptr;
      t->address = elem_cfg_text(s);
      t->port = elem_cfg_u16(s);
      t->login = elem_cfg_u8(s);
      t->user = elem_cfg_text(s);
      t->password = elem_cfg_text(s);
      return &t->head;
    }
    case kElemOpcuaWriteItem:
    case kElemOpcuaMonitorItem: {
      OpcuaItemElem* t = elem_bind_as<OpcuaItemElem>(pool, cfg, &s);
      if (t == nullptr) return nullptr;
      t->name = elem_cfg_text(s);
      t->type_index = elem_cfg_u8(s);
      if (code == kElemOpcuaMonitorItem) {
        t->pulse_ms = elem_cfg_u16(s);
        t->store = elem_cfg_u8(s);
      }
      t->item_index = -1;
      return &t->head;
    }
    default: {
      OpcuaServerVarElem* t = elem_bind_as<OpcuaServerVarElem>(pool, cfg, &s);
      if (t == nullptr) return nullptr;
      t->name = elem_cfg_text(s);
      t->display = elem_cfg_text(s);
      t->description = elem_cfg_text(s);
      t->path = elem_cfg_text(s);
      if (code == kElemOpcuaVarValue || code == kElemOpcuaVarRwValue)
        t->type_index = elem_cfg_u8(s);
      else
        t->text = elem_cfg_text(s);
      if (code == kElemOpcuaVarRwValue || code == kElemOpcuaVarRwText) {
        t->pulse_ms = elem_cfg_u16(s);
        t->store = elem_cfg_u8(s);
      }
      return &t->head;
    }
  }
}

void elem_opcua_exec(TagHeader* tag, uint32_t now) {
  const uint8_t code = opcua_code(tag);
  const OpcuaChannelOps* ops = g_ops.load();
  switch (code) {
    case kElemOpcuaServer:
      read_enable(tag, &reinterpret_cast<OpcuaServerElem*>(tag)->enable);
      return;
    case kElemOpcuaClient:
      exec_client(reinterpret_cast<OpcuaClientElem*>(tag), ops);
      return;
    default:
      break;
  }
  if (ops == nullptr) return;
  switch (code) {
    case kElemOpcuaVarValue:
      exec_var_value(reinterpret_cast<OpcuaServerVarElem*>(tag), ops);
      break;
    case kElemOpcuaVarText:
      exec_var_text(reinterpret_cast<OpcuaServerVarElem*>(tag), ops);
      break;
    case kElemOpcuaVarRwValue:
      exec_var_rw(reinterpret_cast<OpcuaServerVarElem*>(tag), now, false, ops);
      break;
    case kElemOpcuaVarRwText:
      exec_var_rw(reinterpret_cast<OpcuaServerVarElem*>(tag), now, true, ops);
      break;
    case kElemOpcuaWriteItem:
      exec_write_item(reinterpret_cast<OpcuaItemElem*>(tag), ops);
      break;
    case kElemOpcuaMonitorItem:
      exec_monitor_item(reinterpret_cast<OpcuaItemElem*>(tag), now, ops);
      break;
    default:
      break;
  }
}

uint8_t elem_opcua_out_filter(TagHeader* tag, uint8_t output) {
  const uint8_t code = opcua_code(tag);
  return (code == kElemOpcuaServer || code == kElemOpcuaClient) && output == 1 ? 1 : 0;
}

}  // namespace

void elem_opcua_register() {
  for (size_t i = 0; i < std::size(kTypes); ++i) {
    elem_pool_register(&g_pools[i], &kTypes[i]);
  }
}

// ---- conversions ----

bool opcua_type_fits_value(uint32_t type_index) {
  // Admits indexes 0 to 6 and 9. The 64-bit types 7, 8 and 10 and the String 11 do not fit a
  // 32-bit word.
  return type_index <= kOpcuaTypeUInt32 || type_index == kOpcuaTypeFloat;
}

uint8_t opcua_value_type_of(uint32_t type_index) {
  // Indexed by the stack type, so the entries for 7 and 8 must stay to keep Float at 9. Larger
  // indexes fall back to kValueUint.
  constexpr uint8_t kTable[] = {kValueBool, kValueUint, kValueUint, kValueUint, kValueUint,
                                kValueInt,  kValueUint, kValueUint, kValueUint, kValueFloat};
  return type_index < std::size(kTable) ? kTable[type_index] : uint8_t{kValueUint};
}

// Not a full inverse of opcua_value_type_of: index 3 becomes kValueUint, which comes back as 6.
// The Variant default tells resend_write_items that the value has no fixed type.
uint32_t opcua_type_index_of(uint8_t value_type) {
  switch (value_type) {
    case kValueBool:
      return kOpcuaTypeBoolean;
    case kValueFloat:
      return kOpcuaTypeFloat;
    case kValueInt:
      return kOpcuaTypeInt32;
    case kValueUint:
      return kOpcuaTypeUInt32;
    default:
      return kOpcuaTypeVariant;
  }
}

uint32_t opcua_status_from_quality(uint16_t quality) {
  if (quality == 0) return kUaGood;
  // The order of the tests is the priority when several bits are set: fault together with forced
  // is reported as kUaBadOutOfRange.
  if (quality & kQualityFault) return kUaBadOutOfRange;
  if (quality & kQualityComm) return kUaBadSensorFailure;
  if (quality & kQualityInvalid) return kUaBadInternalError;
  if (quality & kQualityForced) return kUaGoodLocalOverride;
  return kUaBadUnexpectedError;
}

uint16_t opcua_quality_from_status(uint32_t status) {
  switch (status) {
    case kUaGood:
      return 0;
    case kUaBadOutOfRange:
      return kQualityFault;
    case kUaBadSensorFailure:
      return kQualityComm;
    case kUaBadInternalError:
      return kQualityInvalid;
    case kUaGoodLocalOverride:
      return kQualityForced;
    default:
      // Statuses not listed become a communication quality, so kUaBadUnexpectedError does not come
      // back as the quality it was made from.
      return kQualityComm;
  }
}

void opcua_elem_set_channel_ops(const OpcuaChannelOps* ops) { g_ops.store(ops); }

// ---- queries ----

uint8_t opcua_elem_is_server(const TagHeader* tag) { return opcua_code(tag) == kElemOpcuaServer ? 1 : 0; }

uint8_t opcua_elem_is_client(const TagHeader* tag) { return opcua_code(tag) == kElemOpcuaClient ? 1 : 0; }

OpcuaServerElem* opcua_elem_server(TagHeader* tag) {
  // The cast works because head is the first member, so the tag and its record share one address.
  // A null tag gives code 0 and so null.
  return opcua_elem_is_server(tag) ? reinterpret_cast<OpcuaServerElem*>(tag) : nullptr;
}

OpcuaClientElem* opcua_elem_client(TagHeader* tag) {
  return opcua_elem_is_client(tag) ? reinterpret_cast<OpcuaClientElem*>(tag) : nullptr;
}

OpcuaItemElem* opcua_elem_item(TagHeader* tag, uint8_t code) {
  if (code != kElemOpcuaWriteItem && code != kElemOpcuaMonitorItem) return nullptr;
  return opcua_code(tag) == code ? reinterpret_cast<OpcuaItemElem*>(tag) : nullptr;
}

OpcuaVarDesc opcua_elem_var_info(const TagHeader* tag) {
  const uint8_t code = opcua_code(tag);
  if (code < kElemOpcuaVarValue || code > kElemOpcuaVarRwText) return OpcuaVarDesc{};
  const OpcuaServerVarElem* t = reinterpret_cast<const OpcuaServerVarElem*>(tag);
  OpcuaVarDesc d{t->name, t->display, t->description, t->path, 0};
  switch (code) {
    case kElemOpcuaVarValue:
      d.kind = static_cast<uint16_t>((1u << 8) | t->type_index);
      break;
    case kElemOpcuaVarText:
      d.kind = 0x10B;
      break;
    case kElemOpcuaVarRwValue:
      d.kind = static_cast<uint16_t>((3u << 8) | t->type_index);
      break;
    default:
      d.kind = 0x30B;
      break;
  }
  // A node whose value a 32-bit word cannot carry is never made.
  if ((code == kElemOpcuaVarValue || code == kElemOpcuaVarRwValue) && !opcua_type_fits_value(t->type_index))
    return OpcuaVarDesc{};
  return d;
}

