// Modbus request elements, the master's transactions (120 read bits, 108
// read registers, 106 read/write registers, 119 write bits, 107 write
// registers), and the slave's register areas (116 read, 115 written, 114
// read/write). Each holds its data blocks in wire byte order; the value
// elements on output 1 exchange data with them through their callbacks.

#include <cstdio>

#include "core/log.h"
#include "elements/elem_code.h"
#include "elements/frame.h"
#include "elements/modbus_elems.h"
#include "elements/modbus_value.h"
#include "elements/registry.h"

namespace {

ElemPool g_read_bits = elem_pool_make(kElemMbReadBits, sizeof(ModbusReadBitsElem), 1, 0);
ElemPool g_read_regs = elem_pool_make(kElemMbReadRegs, sizeof(ModbusReadRegsElem), 1, 0);
ElemPool g_rw_regs = elem_pool_make(kElemMbRwRegs, sizeof(ModbusRwRegsElem), 1, 1);
ElemPool g_write_bits = elem_pool_make(kElemMbWriteBits, sizeof(ModbusWriteBitsElem), 1, 0);
ElemPool g_write_regs = elem_pool_make(kElemMbWriteRegs, sizeof(ModbusWriteRegsElem), 1, 0);
ElemPool g_slave_area = elem_pool_make(kElemMbSlaveArea, sizeof(ModbusSlaveAreaElem), 1, 0);
ElemPool g_slave_write_area = elem_pool_make(kElemMbSlaveWriteArea, sizeof(ModbusSlaveWriteAreaElem), 1, 0);
ElemPool g_slave_rw_area = elem_pool_make(kElemMbSlaveRwArea, sizeof(ModbusSlaveRwAreaElem), 1, 1);

// Lies outside the small exception codes and becomes -1 when status_write turns it into a signed
// byte.
constexpr uint8_t kStatusNoAnswer = 255;
// Also sets the size of the line buffer in mb_dump_regs_rx, so the two cannot drift apart.
constexpr uint32_t kDumpRegsPerLine = 10;
constexpr uint32_t kDumpBitsPerLine = 16;

// A block whose buffer cannot be had fails the build, as an instance array
// does, rather than run with a block that holds nothing.
void regs_make(ModbusRegBlock* b, TagHeader* owner, uint16_t start, uint16_t quantity) {
  // Makes a block whose buffer is appended to the owning tag. Start and quantity are stored first,
  // so an empty block still knows its address.
  b->start = start;
  b->quantity = quantity;
  b->regs = nullptr;
  // An empty block is legal: regs stays null and no fault is raised. Readers must allow for that,
  // as mb_crc16 and the dump functions do.
  if (quantity == 0) return;
  // Two bytes per register, computed in 32 bits: the largest quantity, 65535, needs 131070 bytes,
  // which would not fit in 16.
  FlexMem* mem = flex_mem_append(owner, 2u * quantity);
  if (mem == nullptr) {
    // The quantity is cleared together with the null buffer, so code that loops over it does not
    // reach for missing bytes.
    b->quantity = 0;
    tag_tables().fault = 1;
    return;
  }
  b->regs = mem->data();
}

void bits_make(ModbusBitBlock* b, TagHeader* owner, uint16_t start, uint16_t quantity) {
  b->start = start;
  b->quantity = quantity;
  // Rounds up to whole bytes: 8 bits take 1 byte, 9 take 2 and 2000 take 250. The sum is formed in
  // 32 bits, so a quantity near 65535 does not wrap to a small count.
  b->byte_count = static_cast<uint16_t>((quantity + 7u) / 8u);
  b->bits = nullptr;
  if (quantity == 0) return;
  FlexMem* mem = flex_mem_append(owner, b->byte_count);
  if (mem == nullptr) {
    // Both sizes are cleared, since mb_bits_crc goes by byte_count and the dump by quantity.
    b->quantity = 0;
    b->byte_count = 0;
    tag_tables().fault = 1;
    return;
  }
  b->bits = mem->data();
}

// Unit id at byte 6; status, result and unanswered count start at 0.
void head_bind(ModbusRequest* r, ElemSettings& s) { r->unit_id = elem_cfg_u8(s); }

// With a retry limit of 3, up to two unanswered sends still show the last result, and the third
// turns the status into 255. A limit of 0 gives 255 from the start, as no count lies below it.
uint8_t request_status(const ModbusRequest& r) { return r.unanswered < r.retry_limit ? r.result : kStatusNoAnswer; }

// Stores the status; true when it changed.
bool status_update(ModbusRequest* r) {
  // Compares with the status last stored, so a change is reported once. A request that begins and
  // stays at status 0 never counts as changed, and its output 2 is not written.
  const uint8_t s = request_status(*r);
  if (s == r->status) return false;
  r->status = s;
  return true;
}

// The cast to a signed byte makes 255 appear as -1 on output 2, while an exception code such as 2
// keeps its number.
void status_write(TagHeader* tag, uint8_t status) { elem_write_i32(tag, 2, static_cast<int8_t>(status), 0); }

// Input 1, or constant 1 in its place, switches the log dump of received data on. Callers read it
// on each run, so a new mark on the input is consumed even when there is nothing to dump.
bool dump_switch(TagHeader* tag) {
  Value v;
  elem_read(tag, 1, 1, kValueBool, &v, nullptr);
  return elem_bool(v);
}

// Input 1 of the types that do not use it: its mark is still consumed.
void input_consume(TagHeader* tag) {
  // The value is discarded; the read is made for its effect on the link.
  Value v;
  elem_read(tag, 1, 1, kValueBool, &v, nullptr);
}

void send(TagHeader* tag, ModbusRequest* r) {
  // Does nothing while no channel has set a send function. The function's result is not used here:
  // success and failure come back later through result and unanswered.
  if (r->send != nullptr) r->send(tag, r->channel);
}

// ---- block checksums and the bit dump ----

uint16_t mb_regs_crc(const ModbusRegBlock* block) { return mb_crc16(block->regs, 2u * block->quantity); }

// Covers whole bytes, so the unused high bits of the last byte count too: 10 bits are checked as 2
// bytes.
uint16_t mb_bits_crc(const ModbusBitBlock* block) { return mb_crc16(block->bits, block->byte_count); }

void mb_dump_bits_rx(uint8_t unit, uint8_t function, uint16_t start, uint16_t quantity, const ModbusBitBlock* block) {
  dbg_printf("Rx: Dev %d, Func %d, Flags %d..%d\n", unit, function, start, start + quantity);
  // One character per bit and the closing zero: 17 bytes.
  char line[kDumpBitsPerLine + 1];
  size_t used = 0;
  const uint32_t n = block->bits != nullptr ? block->quantity : 0;
  for (uint32_t k = 0; k < n; ++k) {
    // Bits are taken lowest first within each byte, so the line reads in address order; k = 10 is
    // bit 2 of byte 1.
    line[used++] = ((block->bits[k / 8] >> (k % 8)) & 1) != 0 ? '1' : '0';
    // Closed after each bit, because the line may end here as the short last one.
    line[used] = '\0';
    if ((k + 1) % kDumpBitsPerLine == 0) {
      dbg_printf("%s\n", line);
      used = 0;
    }
  }
  // 20 bits give a line of 16 and this one of 4.
  if (used != 0) dbg_printf("%s\n", line);
  dbg_printf("End RX.\n");
}

// Visits the value elements on output 1 in link order.
template <typename Fn>
void each_value(TagHeader* tag, Fn fn) {
  for (LinkOutIter it = link_out_first(tag); !link_out_end(it); it = link_out_next(it)) {
    // Output 2 carries the status, so its links must not be taken for value elements.
    if (link_cfg(*it.link).src_out != 1) continue;
    // Links for which mb_value_of finds no value element are passed over. The link is handed on as
    // well, because the data callback takes it.
    if (ModbusValueElem* v = mb_value_of(it.link)) fn(v, it.link);
  }
}

// Exec of 120, 108 and 106: watch the read block, report data and status to
// the value elements, take their writes (106), then send.
void read_request_exec(TagHeader* tag, ModbusRequest* r, MbBlockRef read, uint16_t* last_crc,
                       ModbusRegBlock* write) {
  // Read before the change test, and so on each run, which keeps input 1 from staying marked.
  const bool dump = dump_switch(tag);
  // The reference holds either a bit block or a register block, and a non-null bits pointer picks
  // the first.
  const uint16_t crc = read.bits != nullptr ? mb_bits_crc(read.bits) : mb_regs_crc(read.regs);
  // The checksum stands in for a copy of the old block: an answer that repeats the same data
  // reaches neither the value elements nor the dump.
  const bool data_changed = crc != *last_crc;
  if (data_changed) {
    if (dump) {
      if (read.bits != nullptr)
        mb_dump_bits_rx(r->unit_id, r->function, read.bits->start, read.bits->quantity, read.bits);
      else
        mb_dump_regs_rx(r->unit_id, r->function, read.regs->start, read.regs->quantity, read.regs);
    }
    *last_crc = crc;
  }
  // Done before the visit, so the data callbacks already receive the new status.
  const bool status_changed = status_update(r);
  // Each value element gets its data first, then hands in its pending write, then hears of a
  // changed status. A callback left null is skipped.
  each_value(tag, [&](ModbusValueElem* v, Link* link) {
    if (data_changed && v->data != nullptr) v->data(read, r->status, v, link);
    // Only type 106 passes a write block; for 120 and 108 the pointer is null and pending writes
    // are left alone.
    if (write != nullptr && mb_value_pending(v) && v->write != nullptr) v->write(mb_block_regs(write), v);
    if (status_changed && v->status != nullptr) v->status(v, static_cast<int8_t>(r->status));
  });
  if (status_changed) status_write(tag, r->status);
  // Comes last, so that values taken from the value elements in this run are in the write block
  // before the request goes out.
  send(tag, r);
}

// Exec of 119 and 107.
void write_request_exec(TagHeader* tag, ModbusRequest* r, MbBlockRef write, uint8_t only_on_write) {
  // Runs even when nothing will be sent, so an answer or a silence that followed an earlier send
  // is still reported.
  const bool status_changed = status_update(r);
  // These types have no received data to dump, so the switch value is not needed.
  input_consume(tag);
  bool wrote = false;
  each_value(tag, [&](ModbusValueElem* v, Link*) {
    if (mb_value_pending(v) && v->write != nullptr) {
      v->write(write, v);
      // Set only when a callback really ran; a pending element without a write callback does not
      // cause a send.
      wrote = true;
    }
    if (status_changed && v->status != nullptr) v->status(v, static_cast<int8_t>(r->status));
  });
  if (status_changed) status_write(tag, r->status);
  // With the flag set, a run without new values sends nothing. With the flag at 0 the block is
  // offered to the channel on each run, changed or not. The status has been written by now in both
  // cases.
  if (only_on_write != 0 && !wrote) return;
  send(tag, r);
}

// Exec of 115 and 114: the remote masters wrote `written`; its value elements
// hear of it once per change. 114 also takes pending values into `read`.
void written_area_exec(TagHeader* tag, ModbusRequest* r, ModbusRegBlock* written, uint16_t* last_crc,
                       ModbusRegBlock* read) {
  // Read first for the same reason as in read_request_exec: the input's mark is consumed on each
  // run.
  const bool dump = dump_switch(tag);
  // Remote masters write into the block between runs, and comparing checksums is how this element
  // notices.
  const uint16_t crc = mb_regs_crc(written);
  const bool changed = crc != *last_crc;
  if (changed) {
    if (dump) mb_dump_regs_rx(r->unit_id, r->function, written->start, written->quantity, written);
    *last_crc = crc;
  }
  // Type 115 has nothing more to do without a change. Type 114 must go on, because its value
  // elements may have pending values for the block that the masters read.
  if (!changed && read == nullptr) return;
  each_value(tag, [&](ModbusValueElem* v, Link* link) {
    // The status argument is fixed at 0: an area answers requests and has no transaction of its
    // own that could fail.
    if (changed && v->data != nullptr) v->data(mb_block_regs(written), 0, v, link);
    // Goes to the other block than the one reported above, so a local value does not overwrite
    // what a master wrote.
    if (read != nullptr && mb_value_pending(v) && v->write != nullptr) v->write(mb_block_regs(read), v);
  });
}

// ---- 120 read bits ----

// From byte 6: u8 unit id, u8 function select (0 function 2, else 1),
// u16 start, u16 quantity, u8 retry limit.
TagHeader* elem_mb_read_bits_bind(TagConfig cfg) {
  // Binding reads all settings first and makes the buffer last. The record holds the unit id at
  // byte 6, the function select at 7, start at 8, quantity at 10 and the retry limit at 12.
  ElemSettings s;
  ModbusReadBitsElem* e = elem_bind_as<ModbusReadBitsElem>(&g_read_bits, cfg, &s);
  if (e == nullptr) return nullptr;
  head_bind(&e->req, s);
  // In Modbus terms, 2 reads discrete inputs and 1 reads coils. mb_request_read_bits accepts
  // exactly these two codes.
  e->req.function = elem_cfg_u8(s) == 0 ? 2 : 1;
  // Kept in a local, as the retry limit still has to be read from the record before bits_make is
  // called.
  const uint16_t start = elem_cfg_u16(s);
  const uint16_t quantity = elem_cfg_u16(s);
  e->req.retry_limit = elem_cfg_u8(s);
  bits_make(&e->read, &e->head, start, quantity);
  // Returned even when the buffer could not be had; that failure travels through the fault flag in
  // tag_tables instead of a null result.
  return &e->head;
}

void elem_mb_read_bits_exec(TagHeader* tag, uint32_t) {
  ModbusReadBitsElem* e = reinterpret_cast<ModbusReadBitsElem*>(tag);
  // The null stands for the write block, which a read-only request does not have.
  read_request_exec(tag, &e->req, mb_block_bits(&e->read), &e->last_crc, nullptr);
}

// ---- 108 read registers ----

// From byte 6: u8 unit id, u8 function select (0 function 4, else 3),
// u16 start, u16 quantity, u8 retry limit.
TagHeader* elem_mb_read_regs_bind(TagConfig cfg) {
  ElemSettings s;
  ModbusReadRegsElem* e = elem_bind_as<ModbusReadRegsElem>(&g_read_regs, cfg, &s);
  if (e == nullptr) return nullptr;
  head_bind(&e->req, s);
  // In Modbus terms, 4 reads input registers and 3 reads holding registers. Both use the same
  // record and the same exec path.
  e->req.function = elem_cfg_u8(s) == 0 ? 4 : 3;
  const uint16_t start = elem_cfg_u16(s);
  const uint16_t quantity = elem_cfg_u16(s);
  e->req.retry_limit = elem_cfg_u8(s);
  regs_make(&e->read, &e->head, start, quantity);
  return &e->head;
}

void elem_mb_read_regs_exec(TagHeader* tag, uint32_t) {
  ModbusReadRegsElem* e = reinterpret_cast<ModbusReadRegsElem*>(tag);
  // Differs from type 120 only in the kind of block reference, which decides the checksum and the
  // dump format.
  read_request_exec(tag, &e->req, mb_block_regs(&e->read), &e->last_crc, nullptr);
}

// ---- 106 read/write registers ----

// From byte 6: u8 unit id, u16 read start, u16 read quantity, u16 write
// start, u16 write quantity, u8 retry limit.
TagHeader* elem_mb_rw_regs_bind(TagConfig cfg) {
  ElemSettings s;
  ModbusRwRegsElem* e = elem_bind_as<ModbusRwRegsElem>(&g_rw_regs, cfg, &s);
  if (e == nullptr) return nullptr;
  head_bind(&e->req, s);
  // Fixed, not configured: 23 is Modbus's combined read and write of registers, and it is how the
  // mb_request functions recognise this record.
  e->req.function = 23;
  // The read pair comes before the write pair here. The record of slave area 114 has them the
  // other way round.
  const uint16_t read_start = elem_cfg_u16(s);
  const uint16_t read_quantity = elem_cfg_u16(s);
  const uint16_t write_start = elem_cfg_u16(s);
  const uint16_t write_quantity = elem_cfg_u16(s);
  e->req.retry_limit = elem_cfg_u8(s);
  regs_make(&e->read, &e->head, read_start, read_quantity);
  // A second buffer on the same owner; each block keeps its own start and quantity, so the two
  // address ranges may differ.
  regs_make(&e->write, &e->head, write_start, write_quantity);
  return &e->head;
}

void elem_mb_rw_regs_exec(TagHeader* tag, uint32_t) {
  ModbusRwRegsElem* e = reinterpret_cast<ModbusRwRegsElem*>(tag);
  // The same value elements serve both blocks: they receive data from the read block and place
  // their pending values in the write block.
  read_request_exec(tag, &e->req, mb_block_regs(&e->read), &e->last_crc, &e->write);
}

// ---- 119 write bits ----

// From byte 6: u8 unit id, u16 start, u16 quantity, u8 only-on-write flag,
// u8 retry limit.
TagHeader* elem_mb_write_bits_bind(TagConfig cfg) {
  ElemSettings s;
  ModbusWriteBitsElem* e = elem_bind_as<ModbusWriteBitsElem>(&g_write_bits, cfg, &s);
  if (e == nullptr) return nullptr;
  head_bind(&e->req, s);
  // 15 is Modbus's write of several coils, used here even when the quantity is 1.
  e->req.function = 15;
  const uint16_t start = elem_cfg_u16(s);
  const uint16_t quantity = elem_cfg_u16(s);
  // Stands between the quantity and the retry limit in the record, at byte 11, so it must be read
  // in this place.
  e->only_on_write = elem_cfg_u8(s);
  e->req.retry_limit = elem_cfg_u8(s);
  bits_make(&e->write, &e->head, start, quantity);
  return &e->head;
}

void elem_mb_write_bits_exec(TagHeader* tag, uint32_t) {
  ModbusWriteBitsElem* e = reinterpret_cast<ModbusWriteBitsElem*>(tag);
  write_request_exec(tag, &e->req, mb_block_bits(&e->write), e->only_on_write);
}

// ---- 107 write registers ----

// From byte 6: u8 unit id, u16 start, u16 quantity, u8 only-on-write flag,
// u8 retry limit.
TagHeader* elem_mb_write_regs_bind(TagConfig cfg) {
  ElemSettings s;
  ModbusWriteRegsElem* e = elem_bind_as<ModbusWriteRegsElem>(&g_write_regs, cfg, &s);
  if (e == nullptr) return nullptr;
  head_bind(&e->req, s);
  // 16 is Modbus's write of several registers, used for a single register too.
  e->req.function = 16;
  const uint16_t start = elem_cfg_u16(s);
  const uint16_t quantity = elem_cfg_u16(s);
  e->only_on_write = elem_cfg_u8(s);
  e->req.retry_limit = elem_cfg_u8(s);
  regs_make(&e->write, &e->head, start, quantity);
  return &e->head;
}

void elem_mb_write_regs_exec(TagHeader* tag, uint32_t) {
  ModbusWriteRegsElem* e = reinterpret_cast<ModbusWriteRegsElem*>(tag);
  // Shares its routine with type 119; the block reference tells the value callbacks whether to
  // place bits or registers.
  write_request_exec(tag, &e->req, mb_block_regs(&e->write), e->only_on_write);
}

// ---- 116 read area ----

// From byte 6: u8 unit id, u8 function select (0 function 4, else 3),
// u16 start, u16 quantity.
TagHeader* elem_mb_slave_area_bind(TagConfig cfg) {
  ElemSettings s;
  ModbusSlaveAreaElem* e = elem_bind_as<ModbusSlaveAreaElem>(&g_slave_area, cfg, &s);
  if (e == nullptr) return nullptr;
  head_bind(&e->req, s);
  // The same choice as in type 108, seen from the serving side: it names the function that remote
  // masters use to read this block.
  e->req.function = elem_cfg_u8(s) == 0 ? 4 : 3;
  const uint16_t start = elem_cfg_u16(s);
  // The record ends here. An area sends no requests, so it has no retry limit to read.
  const uint16_t quantity = elem_cfg_u16(s);
  regs_make(&e->block, &e->head, start, quantity);
  return &e->head;
}

// The remote masters read what the value elements put into the block.
void elem_mb_slave_area_exec(TagHeader* tag, uint32_t) {
  ModbusSlaveAreaElem* e = reinterpret_cast<ModbusSlaveAreaElem*>(tag);
  input_consume(tag);
  // The slave answers reads of this block on its receiving thread.
  OsMutexGuard lock(&mutModbus);
  each_value(tag, [&](ModbusValueElem* v, Link*) {
    if (mb_value_pending(v) && v->write != nullptr) v->write(mb_block_regs(&e->block), v);
  });
}

// ---- 115 write area ----

// From byte 6: u8 unit id, u16 start, u16 quantity.
TagHeader* elem_mb_slave_write_area_bind(TagConfig cfg) {
  ElemSettings s;
  ModbusSlaveWriteAreaElem* e = elem_bind_as<ModbusSlaveWriteAreaElem>(&g_slave_write_area, cfg, &s);
  if (e == nullptr) return nullptr;
  head_bind(&e->req, s);
  // The same code as the master request 107, whose record is laid out differently, so the function
  // alone does not tell the two apart.
  e->req.function = 16;
  const uint16_t start = elem_cfg_u16(s);
  const uint16_t quantity = elem_cfg_u16(s);
  regs_make(&e->block, &e->head, start, quantity);
  return &e->head;
}

void elem_mb_slave_write_area_exec(TagHeader* tag, uint32_t) {
  ModbusSlaveWriteAreaElem* e = reinterpret_cast<ModbusSlaveWriteAreaElem*>(tag);
  // No read block: without a change in the written block the shared routine returns before
  // visiting the value elements.
  written_area_exec(tag, &e->req, &e->block, &e->last_crc, nullptr);
}

// ---- 114 read/write area ----

// From byte 6: u8 unit id, u16 start and u16 quantity of the block the remote
// masters write, u16 start and u16 quantity of the block they read.
TagHeader* elem_mb_slave_rw_area_bind(TagConfig cfg) {
  ElemSettings s;
  ModbusSlaveRwAreaElem* e = elem_bind_as<ModbusSlaveRwAreaElem>(&g_slave_rw_area, cfg, &s);
  if (e == nullptr) return nullptr;
  head_bind(&e->req, s);
  e->req.function = 23;
  // Named from the remote master's side: the block it writes comes first in the record, then the
  // one it reads.
  const uint16_t write_start = elem_cfg_u16(s);
  const uint16_t write_quantity = elem_cfg_u16(s);
  const uint16_t read_start = elem_cfg_u16(s);
  const uint16_t read_quantity = elem_cfg_u16(s);
  regs_make(&e->write, &e->head, write_start, write_quantity);
  regs_make(&e->read, &e->head, read_start, read_quantity);
  return &e->head;
}

void elem_mb_slave_rw_area_exec(TagHeader* tag, uint32_t) {
  ModbusSlaveRwAreaElem* e = reinterpret_cast<ModbusSlaveRwAreaElem*>(tag);
  // The checksum watches only the block the masters write; the read block is filled from this side
  // and needs no change test.
  written_area_exec(tag, &e->req, &e->write, &e->last_crc, &e->read);
}

// ---- registration ----

constexpr ElemType kReadBitsType{.code = kElemMbReadBits,
                                 .exec = elem_mb_read_bits_exec,
                                 .bind = elem_mb_read_bits_bind,
                                 .count = pool_count<&g_read_bits>,
                                 .alloc = pool_alloc<&g_read_bits>,
                                 .hidden_output = elem_hidden_output_1};
constexpr ElemType kReadRegsType{.code = kElemMbReadRegs,
                                 .exec = elem_mb_read_regs_exec,
                                 .bind = elem_mb_read_regs_bind,
                                 .count = pool_count<&g_read_regs>,
                                 .alloc = pool_alloc<&g_read_regs>,
                                 .hidden_output = elem_hidden_output_1};
constexpr ElemType kRwRegsType{.code = kElemMbRwRegs,
                               .exec = elem_mb_rw_regs_exec,
                               .bind = elem_mb_rw_regs_bind,
                               .count = pool_count<&g_rw_regs>,
                               .alloc = pool_alloc<&g_rw_regs>,
                               .hidden_output = elem_hidden_output_1};
constexpr ElemType kWriteBitsType{.code = kElemMbWriteBits,
                                  .exec = elem_mb_write_bits_exec,
                                  .bind = elem_mb_write_bits_bind,
                                  .count = pool_count<&g_write_bits>,
                                  .alloc = pool_alloc<&g_write_bits>,
                                  .hidden_output = elem_hidden_output_1};
constexpr ElemType kWriteRegsType{.code = kElemMbWriteRegs,
                                  .exec = elem_mb_write_regs_exec,
                                  .bind = elem_mb_write_regs_bind,
                                  .count = pool_count<&g_write_regs>,
                                  .alloc = pool_alloc<&g_write_regs>,
                                  .hidden_output = elem_hidden_output_1};
constexpr ElemType kSlaveAreaType{.code = kElemMbSlaveArea,
                                  .exec = elem_mb_slave_area_exec,
                                  .bind = elem_mb_slave_area_bind,
                                  .count = pool_count<&g_slave_area>,
                                  .alloc = pool_alloc<&g_slave_area>,
                                  .hidden_output = elem_hidden_output_1};
constexpr ElemType kSlaveWriteAreaType{.code = kElemMbSlaveWriteArea,
                                       .exec = elem_mb_slave_write_area_exec,
                                       .bind = elem_mb_slave_write_area_bind,
                                       .count = pool_count<&g_slave_write_area>,
                                       .alloc = pool_alloc<&g_slave_write_area>,
                                       .hidden_output = elem_hidden_output_1};
constexpr ElemType kSlaveRwAreaType{.code = kElemMbSlaveRwArea,
                                    .exec = elem_mb_slave_rw_area_exec,
                                    .bind = elem_mb_slave_rw_area_bind,
                                    .count = pool_count<&g_slave_rw_area>,
                                    .alloc = pool_alloc<&g_slave_rw_area>,
                                    .hidden_output = elem_hidden_output_1};

}  // namespace

// Pairs each pool with its own type constant; the pairing is by hand, so a new element needs its
// pool, constant and registration to match.
void elem_mb_read_bits_register() { elem_pool_register(&g_read_bits, &kReadBitsType); }
void elem_mb_read_regs_register() { elem_pool_register(&g_read_regs, &kReadRegsType); }
void elem_mb_write_bits_register() { elem_pool_register(&g_write_bits, &kWriteBitsType); }
void elem_mb_write_regs_register() { elem_pool_register(&g_write_regs, &kWriteRegsType); }
void elem_mb_rw_regs_register() { elem_pool_register(&g_rw_regs, &kRwRegsType); }
void elem_mb_slave_area_register() { elem_pool_register(&g_slave_area, &kSlaveAreaType); }
void elem_mb_slave_write_area_register() { elem_pool_register(&g_slave_write_area, &kSlaveWriteAreaType); }
void elem_mb_slave_rw_area_register() { elem_pool_register(&g_slave_rw_area, &kSlaveRwAreaType); }

// ---- register dump ----

void mb_dump_regs_rx(uint8_t unit, uint8_t function, uint16_t start, uint16_t quantity, const ModbusRegBlock* block) {
  dbg_printf("Rx: Dev %d, Func %d, Regs %d..%d\n", unit, function, start, start + quantity);
  // Each register prints as six characters, as in [12AB], and one more is needed for the closing
  // zero: 61 bytes for ten registers.
  char line[kDumpRegsPerLine * 6 + 1];
  size_t used = 0;
  // A block without a buffer prints only the opening and closing lines.
  const uint32_t n = block->regs != nullptr ? block->quantity : 0;
  for (uint32_t i = 0; i < n; ++i) {
    // Joins the wire bytes high byte first: 0x12 followed by 0x34 prints as [1234].
    const unsigned reg = (unsigned{block->regs[2 * i]} << 8) | block->regs[2 * i + 1];
    // snprintf returns the six characters written and closes the text each time, so the line can
    // be printed after any register.
    used += static_cast<size_t>(std::snprintf(line + used, sizeof(line) - used, "[%4.4X]", reg));
    if ((i + 1) % kDumpRegsPerLine == 0) {
      dbg_printf("%s\n", line);
      // The next register then overwrites the buffer from its beginning.
      used = 0;
    }
  }
  // Prints the last, partly filled line: 12 registers give one line of ten and one of two. Exact
  // multiples of ten leave nothing over.
  if (used != 0) dbg_printf("%s\n", line);
  dbg_printf("End RX.\n");
}
