// Modbus value elements (117 bit read, 118 bit write, 18 register read, 19
// register write) and the wireless-sensor record decoder (3). Their input 1
// hangs on output 1 of a request or area element, whose exec calls the
// callbacks below; they never touch a block outside their own exec's caller.

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "elements/elem_code.h"
#include "elements/frame.h"
#include "elements/modbus_value.h"
#include "elements/registry.h"
#include "platform/os_time.h"

namespace {

// Moves single data points between Modbus blocks and element links. Binding reads an address from
// the settings and hooks callbacks into the element. For reading, the request side calls a data or
// status callback, which stores a value and marks it changed, and the element's own exec later
// writes it to output 1. Writing runs the other way: exec keeps the new input as pending, and the
// write callback puts it into the block and clears the mark. The sensor decoder copies a whole
// record out of a register block, filters it by identity and sequence, and lets its exec send the
// values or flag them after a timeout.
struct MbBitReadElem {
  ModbusValueElem mb;
  Value value;  // bool
  uint8_t changed;
};

// pending is the raw 32-bit word of the input. has_pending goes back to 0 only in the write
// callback once the bit is in the block, so a value whose address lies outside the block stays
// pending.
struct MbBitWriteElem {
  ModbusValueElem mb;
  uint32_t pending;
  uint8_t has_pending;
};

struct MbRegReadElem {
  ModbusValueElem mb;
  uint8_t wide;       // the register pair at address, address + 1 (high word first)
  uint8_t data_type;  // 0 bool, 1 float, 2 signed, 3 unsigned
  uint8_t order;      // 0 high byte first, else low byte first
  Value value;
  uint8_t changed;
};

struct MbRegWriteElem {
  ModbusValueElem mb;
  uint8_t wide;
  uint8_t order;
  uint32_t pending;
  uint8_t has_pending;
};

// Two sequence memories are kept because logging and accepting are separate: a record of another
// sensor may be logged, which moves last_logged, and must leave last_accepted alone.
struct SensorDecodeElem {
  ModbusValueElem mb;
  uint16_t timeout_s;  // 0: none
  uint16_t sensor_id;
  uint8_t channel;
  uint8_t ident;
  uint8_t flags;
  int16_t values[5];
  uint8_t new_data;
  uint8_t last_accepted;
  uint8_t last_logged;
  uint8_t log_on;
};

// The code casts freely between TagHeader, ModbusValueElem and the concrete element pointers. That
// works only while each begins with the other, so a field put in front of mb or head must fail the
// build.
static_assert(offsetof(MbBitReadElem, mb) == 0 && offsetof(MbRegWriteElem, mb) == 0 &&
              offsetof(SensorDecodeElem, mb) == 0 && offsetof(ModbusValueElem, head) == 0);

// SensorRecord, 17 bytes as they stand in the register block (wire order):
//   0 u8 sequence   1 u16 sensor id (low byte first)   3 u8 channel
//   4 u8 ident      5 u8 flags   6 u8 value count (0..5)
//   7 five i16 values, each low byte first
constexpr uint32_t kSensorRecordSize = 17;
// Must equal the length of SensorDecodeElem::values, since an accepted count is checked against
// this constant and then used to index that array.
constexpr uint8_t kSensorValues = 5;

// The last two arguments are 1 and 0 for the four value pools, but 2 and 1 for the sensor pool,
// whose exec uses slot 2 and constant 1.
ElemPool g_bit_read = elem_pool_make(kElemMbBitRead, sizeof(MbBitReadElem), 1, 0);
ElemPool g_bit_write = elem_pool_make(kElemMbBitWrite, sizeof(MbBitWriteElem), 1, 0);
ElemPool g_reg_read = elem_pool_make(kElemMbRegRead, sizeof(MbRegReadElem), 1, 0);
ElemPool g_reg_write = elem_pool_make(kElemMbRegWrite, sizeof(MbRegWriteElem), 1, 0);
ElemPool g_sensor = elem_pool_make(kElemSensorDecode, sizeof(SensorDecodeElem), 2, 1);

// Checks nothing: the caller must know from the element's code, or from which callback is running,
// that T is the right type.
template <typename T>
T* as(ModbusValueElem* e) {
  return reinterpret_cast<T*>(e);
}

// A tag without a type gives 0 instead of a null access, so the switches on this code end in their
// default branch.
uint8_t code_of(const TagHeader* tag) { return tag->type != nullptr ? static_cast<uint8_t>(tag->type->code) : 0; }

// Offset of [address, address + width) inside [start, start + quantity), or
// -1; 32-bit arithmetic, so a block at the top of the address space cannot wrap.
int32_t offset_in(uint16_t address, uint32_t width, uint16_t start, uint16_t quantity) {
  // With start 100 and quantity 10, address 109 fits at width 1 (110 > 110 is false) and gives
  // offset 9, but at width 2 it ends at 111 and gives -1. A register pair is thus never taken half
  // from outside the block.
  if (address < start || uint32_t{address} + width > uint32_t{start} + quantity) return -1;
  return address - start;
}

// off counts registers, hence the doubling to bytes. Bytes 0x12 0x34 give 0x1234 for order 0 and
// 0x3412 for any other order. There is no bounds check here, so off must come from offset_in.
uint16_t reg_get(const ModbusRegBlock* b, uint32_t off, uint8_t order) {
  const uint8_t hi = b->regs[2 * off];
  const uint8_t lo = b->regs[2 * off + 1];
  return order == 0 ? static_cast<uint16_t>((hi << 8) | lo) : static_cast<uint16_t>((lo << 8) | hi);
}

// Mirror of reg_get: a word written with one order reads back the same with that order. The same
// precondition on off holds.
void reg_put(ModbusRegBlock* b, uint32_t off, uint8_t order, uint16_t v) {
  const uint8_t hi = static_cast<uint8_t>(v >> 8);
  const uint8_t lo = static_cast<uint8_t>(v);
  b->regs[2 * off] = order == 0 ? hi : lo;
  b->regs[2 * off + 1] = order == 0 ? lo : hi;
}

// Stores a value only when type, quality or content differs, so polling the same data again causes
// no output. Several changes before the next exec collapse into the last one, as there is one
// stored value and one mark.
void value_take(Value* stored, uint8_t* changed, const Value& v) {
  if (stored->type == v.type && stored->quality == v.quality && value_u32(*stored) == value_u32(v)) return;
  *stored = v;
  *changed = 1;
}

// Every code other than the bit read is taken as a register read. This holds because bind gives a
// callback that leads here to those two kinds alone; another element using it would be cast to the
// wrong type.
Value* status_target(ModbusValueElem* elem, uint8_t** changed) {
  if (code_of(&elem->head) == kElemMbBitRead) {
    *changed = &as<MbBitReadElem>(elem)->changed;
    return &as<MbBitReadElem>(elem)->value;
  }
  *changed = &as<MbRegReadElem>(elem)->changed;
  return &as<MbRegReadElem>(elem)->value;
}

// The last value is kept and only its quality moves: a non-zero status adds the communication flag
// to what is there, status 0 clears the whole quality. The changed mark is set even if nothing
// differs, so each report reaches the output.
void status_apply(ModbusValueElem* elem, int8_t status) {
  uint8_t* changed = nullptr;
  Value* v = status_target(elem, &changed);
  v->quality = status != 0 ? static_cast<uint16_t>(v->quality | kQualityComm) : 0;
  *changed = 1;
}

// The pending value of a write element, put in at the request's next exec;
// under a write request that only sends on writes, a value of bad quality
// would go out as good data, so it is dropped.
bool write_take(TagHeader* tag, uint8_t request_code, uint32_t* pending, uint8_t* has_pending) {
  Link* structure = elem_input(tag, 1);
  Link* in = elem_input(tag, 2);
  if (structure == nullptr || in == nullptr) return false;
  // Without a new input the function leaves before touching pending or has_pending, so a value
  // still waiting from an earlier run survives.
  if (!elem_link_take_new(in)) return false;
  const TagHeader* src = structure->src;
  // The source is cast to a request struct only after its code matched. Under an area element, or
  // a request that does not send on writes only, a value of bad quality is therefore taken like
  // any other.
  if (src != nullptr && code_of(src) == request_code && in->current.quality != 0) {
    const uint8_t only_on_write = request_code == kElemMbWriteBits
                                      ? reinterpret_cast<const ModbusWriteBitsElem*>(src)->only_on_write
                                      : reinterpret_cast<const ModbusWriteRegsElem*>(src)->only_on_write;
    if (only_on_write != 0) return false;
  }
  *pending = value_u32(in->current);
  *has_pending = 1;
  return true;
}

// ---- callbacks ----

// Every bit of the block is reachable: the byte index is the whole offset / 8.
void mb_bit_read_cb(MbBlockRef block, uint8_t status, ModbusValueElem* elem, Link*) {
  const ModbusBitBlock* b = block.bits;
  if (b == nullptr || b->bits == nullptr) return;
  const int32_t off = offset_in(elem->address, 1, b->start, b->quantity);
  if (off < 0) return;
  // Bits count from the lowest bit of each byte: offset 10 is byte 1, bit 2.
  const uint32_t bit = (b->bits[off / 8] >> (off % 8)) & 1u;
  MbBitReadElem* e = as<MbBitReadElem>(elem);
  // The bit is stored even when the status is non-zero; the quality then tells the consumer that
  // it comes from a failed exchange.
  value_take(&e->value, &e->changed, value_make_u32(kValueBool, status != 0 ? kQualityComm : 0, bit));
}

void mb_bit_status_cb(ModbusValueElem* elem, int8_t status) { status_apply(elem, status); }

// Does not look at has_pending itself, so the caller has to ask mb_value_pending first; otherwise
// an old pending value would be put in again.
void mb_bit_write_cb(MbBlockRef block, ModbusValueElem* elem) {
  ModbusBitBlock* b = block.bits;
  if (b == nullptr || b->bits == nullptr) return;
  const int32_t off = offset_in(elem->address, 1, b->start, b->quantity);
  if (off < 0) return;
  MbBitWriteElem* e = as<MbBitWriteElem>(elem);
  // Offset 13 gives byte 1 and mask 0x20. Only this bit is changed, since the neighbours in the
  // byte may belong to other elements.
  const uint8_t mask = static_cast<uint8_t>(1u << (off % 8));
  if (e->pending != 0)
    b->bits[off / 8] |= mask;
  else
    b->bits[off / 8] &= static_cast<uint8_t>(~mask);
  e->has_pending = 0;
}

void mb_reg_read_cb(MbBlockRef block, uint8_t status, ModbusValueElem* elem, Link*) {
  const ModbusRegBlock* b = block.regs;
  if (b == nullptr || b->regs == nullptr) return;
  MbRegReadElem* e = as<MbRegReadElem>(elem);
  // A wide element needs both registers inside the block; if only the first one is covered, the
  // stored value stays as it was.
  const int32_t off = offset_in(elem->address, e->wide != 0 ? 2 : 1, b->start, b->quantity);
  if (off < 0) return;
  uint32_t raw = reg_get(b, off, e->order);
  // The first register is the high word whatever the byte order, which acts only inside each
  // register. Words 0x4148 and 0x0000 give 0x41480000, which as a float is 12.5.
  if (e->wide != 0) raw = (raw << 16) | reg_get(b, off + 1, e->order);
  uint32_t word;
  switch (e->data_type) {
    case kValueBool:
      // Any set bit among the 16 or 32 read makes the result 1.
      word = raw != 0 ? 1u : 0u;
      break;
    case kValueFloat:
    case kValueInt:
    case kValueUint:
      word = raw;
      break;
    default:
      return;
  }
  value_take(&e->value, &e->changed, value_make_u32(e->data_type, status != 0 ? kQualityComm : 0, word));
}

void mb_reg_status_cb(ModbusValueElem* elem, int8_t status) { status_apply(elem, status); }

// Puts the pending word in with the same layout the read callback expects, high word first for a
// pair. A narrow element writes the low 16 bits, so 0x00012345 goes into the block as 0x2345.
void mb_reg_write_cb(MbBlockRef block, ModbusValueElem* elem) {
  ModbusRegBlock* b = block.regs;
  if (b == nullptr || b->regs == nullptr) return;
  MbRegWriteElem* e = as<MbRegWriteElem>(elem);
  const int32_t off = offset_in(elem->address, e->wide != 0 ? 2 : 1, b->start, b->quantity);
  if (off < 0) return;
  if (e->wide != 0) {
    reg_put(b, off, e->order, static_cast<uint16_t>(e->pending >> 16));
    reg_put(b, off + 1, e->order, static_cast<uint16_t>(e->pending));
  } else {
    reg_put(b, off, e->order, static_cast<uint16_t>(e->pending));
  }
  // Reached only when the registers were filled. The early returns above keep the mark, and
  // mb_value_pending goes on answering true.
  e->has_pending = 0;
}

void sensor_record_cb(MbBlockRef block, uint8_t, ModbusValueElem* elem, Link*) {
  const ModbusRegBlock* b = block.regs;
  if (b == nullptr || b->regs == nullptr) return;
  // The record needs 9 registers from the address on.
  const int32_t off = offset_in(elem->address, (kSensorRecordSize + 1) / 2, b->start, b->quantity);
  if (off < 0) return;
  uint8_t rec[kSensorRecordSize];
  // Copied into a byte array because the record's two-byte fields start at odd offsets and are low
  // byte first. 17 of the 18 bytes in the nine registers are used.
  std::memcpy(rec, b->regs + 2 * off, sizeof(rec));
  SensorDecodeElem* e = as<SensorDecodeElem>(elem);
  const uint8_t seq = rec[0];
  // Bytes 0x34 0x12 give id 0x1234, whatever the byte order of the host.
  const uint16_t id = static_cast<uint16_t>(rec[1] | (rec[2] << 8));
  const uint8_t channel = rec[3];
  const uint8_t ident = rec[4];
  const uint8_t flags = rec[5];
  const uint8_t count = rec[6];
  // All five values are decoded whatever the count says, because the log line below prints all
  // five.
  int16_t values[kSensorValues];
  for (uint8_t n = 0; n < kSensorValues; ++n)
    values[n] = static_cast<int16_t>(rec[7 + 2 * n] | (rec[8 + 2 * n] << 8));
  // Logging stands before the identity filter, so with the switch on, records of other sensors
  // show up too. One sequence number is logged once, though the block may be delivered many times.
  if (e->log_on != 0 && seq != e->last_logged) {
    dbg_printf("Sensor: 0x%4.4X, Channel: %d, Ident: %d\n", id, channel, ident);
    char line[128];
    // The longest line is 13 characters for the flags and five times 14 for values such as "val1 =
    // -32768,", 83 in all. It fits the 128 bytes, so used stays below the size and the subtraction
    // below cannot wrap.
    int used = std::snprintf(line, sizeof(line), "flags = 0x%2.2X,", flags);
    for (uint8_t n = 0; n < kSensorValues; ++n)
      used += std::snprintf(line + used, sizeof(line) - static_cast<size_t>(used), "val%d = %d%s", n + 1, values[n],
                            n + 1 < kSensorValues ? "," : "\n");
    dbg_printf("%s", line);
    e->last_logged = seq;
  }
  if (id != e->sensor_id || channel != e->channel || ident != e->ident) return;
  // A record turned away here leaves last_accepted alone, so one that arrives before the decoder's
  // first run can still be accepted when it is delivered again. An equal sequence number means the
  // same record was read once more.
  if (count > kSensorValues || elem_first_run(&e->mb.head) || seq == e->last_accepted) return;
  e->flags = flags;
  // Values past the count keep their earlier numbers: a count of 2 replaces the first two, and
  // exec still sends all five.
  for (uint8_t n = 0; n < count; ++n) e->values[n] = values[n];
  e->new_data = 1;
  e->last_accepted = seq;
}

// The decoder derives its quality from its own timeout, so a changed request status has nothing to
// do here.
void sensor_status_noop(ModbusValueElem*, int8_t) {}

// ---- 117, 118 bit values ----

// From byte 6: u16 bit address.
TagHeader* elem_mb_bit_bind(TagConfig cfg) {
  ElemSettings s;
  TagHeader* tag = elem_pool_bind(&g_bit_read, cfg, &s);
  // One handler serves both codes: whichever pool accepts the record decides the kind, and code_of
  // below picks the callbacks to match.
  if (tag == nullptr) tag = elem_pool_bind(&g_bit_write, cfg, &s);
  if (tag == nullptr) return nullptr;
  ModbusValueElem* e = reinterpret_cast<ModbusValueElem*>(tag);
  e->address = elem_cfg_u16(s);
  if (code_of(tag) == kElemMbBitRead) {
    e->data = mb_bit_read_cb;
    e->status = mb_bit_status_cb;
  } else {
    e->write = mb_bit_write_cb;
  }
  return tag;
}

void elem_mb_bit_exec(TagHeader* tag, uint32_t) {
  ModbusValueElem* e = reinterpret_cast<ModbusValueElem*>(tag);
  if (code_of(tag) == kElemMbBitRead) {
    MbBitReadElem* r = as<MbBitReadElem>(e);
    // Nothing goes to the output unless a callback has marked a change since the last exec.
    if (r->changed == 0) return;
    elem_write(tag, 1, r->value);
    r->changed = 0;
    return;
  }
  // This only collects the input. The block is filled later, when the request or area element
  // calls the write callback.
  MbBitWriteElem* w = as<MbBitWriteElem>(e);
  write_take(tag, kElemMbWriteBits, &w->pending, &w->has_pending);
}

// ---- 18, 19 register values ----

// From byte 6: u16 register address, u8 32-bit flag, then for 18 u8 data
// type and u8 byte order, for 19 u8 byte order.
TagHeader* elem_mb_reg_bind(TagConfig cfg) {
  ElemSettings s;
  TagHeader* tag = elem_pool_bind(&g_reg_read, cfg, &s);
  if (tag == nullptr) tag = elem_pool_bind(&g_reg_write, cfg, &s);
  if (tag == nullptr) return nullptr;
  ModbusValueElem* e = reinterpret_cast<ModbusValueElem*>(tag);
  e->address = elem_cfg_u16(s);
  if (code_of(tag) == kElemMbRegRead) {
    MbRegReadElem* r = as<MbRegReadElem>(e);
    // Each read moves on in the settings, so the order of these three lines is the layout of the
    // record; swapping two would swap their meaning.
    r->wide = elem_cfg_u8(s);
    r->data_type = elem_cfg_u8(s);
    r->order = elem_cfg_u8(s);
    // Reports of the status alone carry the element's data type.
    if (r->data_type <= kValueUint) r->value = value_make_u32(r->data_type, 0, 0);
    e->data = mb_reg_read_cb;
    e->status = mb_reg_status_cb;
  } else {
    MbRegWriteElem* w = as<MbRegWriteElem>(e);
    w->wide = elem_cfg_u8(s);
    w->order = elem_cfg_u8(s);
    e->write = mb_reg_write_cb;
  }
  return tag;
}

void elem_mb_reg_exec(TagHeader* tag, uint32_t) {
  ModbusValueElem* e = reinterpret_cast<ModbusValueElem*>(tag);
  if (code_of(tag) == kElemMbRegRead) {
    MbRegReadElem* r = as<MbRegReadElem>(e);
    if (r->changed == 0) return;
    elem_write(tag, 1, r->value);
    r->changed = 0;
    return;
  }
  MbRegWriteElem* w = as<MbRegWriteElem>(e);
  write_take(tag, kElemMbWriteRegs, &w->pending, &w->has_pending);
}

// ---- 3 sensor decoder ----

// From byte 6: u16 register address of the record, u16 sensor id,
// u8 channel, u8 ident, u16 timeout in s (0: none).
TagHeader* elem_sensor_decode_bind(TagConfig cfg) {
  ElemSettings s;
  TagHeader* tag = elem_pool_bind(&g_sensor, cfg, &s);
  if (tag == nullptr) return nullptr;
  SensorDecodeElem* e = reinterpret_cast<SensorDecodeElem*>(tag);
  e->mb.address = elem_cfg_u16(s);
  e->sensor_id = elem_cfg_u16(s);
  e->channel = elem_cfg_u8(s);
  e->ident = elem_cfg_u8(s);
  e->timeout_s = elem_cfg_u16(s);
  e->mb.data = sensor_record_cb;
  e->mb.status = sensor_status_noop;
  return tag;
}

// Inputs: 1 structure, 2 log switch (constant 1). Outputs 1..5 the values,
// 6 the log switch.
void elem_sensor_decode_exec(TagHeader* tag, uint32_t now) {
  SensorDecodeElem* e = reinterpret_cast<SensorDecodeElem*>(tag);
  const bool first = elem_first_run(tag);
  bool fresh = false;
  Value sw;
  elem_read(tag, 2, 1, kValueBool, &sw, &fresh);
  // The switch is taken on the first run and when it changes; in between, log_on keeps its state
  // for the callback.
  if (first || fresh) e->log_on = elem_bool(sw) ? 1 : 0;
  bool write = false;
  uint16_t quality = 0;
  if (first) {
    write = true;
    // With a timeout set, the first output is marked as a communication fault until a record
    // arrives; without one, the initial values go out with good quality.
    quality = e->timeout_s != 0 ? kQualityComm : 0;
  } else if (e->new_data != 0) {
    // Slot 2 holds the time of the last accepted record and is the start of the timeout.
    elem_slot_set(tag, 2, now);
    e->new_data = 0;
    write = true;
  } else if (e->timeout_s != 0 && os_tick_diff(now, elem_slot_word(tag, 2)) >= uint32_t{e->timeout_s} * 1000u) {
    // A timeout of 30 s is reached 30000 ticks after the time in slot 2. The start is not moved
    // here, so every further exec sends the last values with the fault until a new record is
    // accepted.
    write = true;
    quality = kQualityComm;
  }
  if (write)
    for (uint8_t n = 0; n < kSensorValues; ++n) elem_write_i32(tag, static_cast<uint8_t>(n + 1), e->values[n], quality);
  elem_write_u32(tag, 6, e->log_on, 0);
}

// ---- registration ----

constexpr ElemType kBitReadType{.code = kElemMbBitRead,
                                .exec = elem_mb_bit_exec,
                                .bind = elem_mb_bit_bind,
                                .count = pool_count<&g_bit_read>,
                                .alloc = pool_alloc<&g_bit_read>,
                                .link_accept = elem_accept_any_link};
constexpr ElemType kBitWriteType{.code = kElemMbBitWrite,
                                 .exec = elem_mb_bit_exec,
                                 .bind = elem_mb_bit_bind,
                                 .count = pool_count<&g_bit_write>,
                                 .alloc = pool_alloc<&g_bit_write>,
                                 .link_accept = elem_accept_any_link};
constexpr ElemType kRegReadType{.code = kElemMbRegRead,
                                .exec = elem_mb_reg_exec,
                                .bind = elem_mb_reg_bind,
                                .count = pool_count<&g_reg_read>,
                                .alloc = pool_alloc<&g_reg_read>,
                                .link_accept = elem_accept_any_link};
constexpr ElemType kRegWriteType{.code = kElemMbRegWrite,
                                 .exec = elem_mb_reg_exec,
                                 .bind = elem_mb_reg_bind,
                                 .count = pool_count<&g_reg_write>,
                                 .alloc = pool_alloc<&g_reg_write>,
                                 .link_accept = elem_accept_any_link};
constexpr ElemType kSensorType{.code = kElemSensorDecode,
                               .exec = elem_sensor_decode_exec,
                               .bind = elem_sensor_decode_bind,
                               .count = pool_count<&g_sensor>,
                               .alloc = pool_alloc<&g_sensor>,
                               .link_accept = elem_accept_any_link};

}  // namespace

void elem_mb_reg_register() {
  elem_pool_register(&g_reg_read, &kRegReadType);
  elem_pool_register(&g_reg_write, &kRegWriteType);
}

void elem_mb_bit_register() {
  elem_pool_register(&g_bit_read, &kBitReadType);
  elem_pool_register(&g_bit_write, &kBitWriteType);
}

void elem_sensor_decode_register() { elem_pool_register(&g_sensor, &kSensorType); }

// ---- queries ----

ModbusValueElem* mb_value_of(const Link* link) {
  // Decides by the target's code, and callers may use the result as a ModbusValueElem because all
  // five kinds begin with one.
  if (link == nullptr || link->dst == nullptr) return nullptr;
  switch (code_of(link->dst)) {
    case kElemSensorDecode:
    case kElemMbRegRead:
    case kElemMbRegWrite:
    case kElemMbBitRead:
    case kElemMbBitWrite:
      return reinterpret_cast<ModbusValueElem*>(link->dst);
    default:
      return nullptr;
  }
}

// Read elements and the decoder hold nothing to send and answer false, so any value element may be
// passed in.
bool mb_value_pending(const ModbusValueElem* elem) {
  switch (code_of(&elem->head)) {
    case kElemMbBitWrite:
      return reinterpret_cast<const MbBitWriteElem*>(elem)->has_pending != 0;
    case kElemMbRegWrite:
      return reinterpret_cast<const MbRegWriteElem*>(elem)->has_pending != 0;
    default:
      return false;
  }
}
