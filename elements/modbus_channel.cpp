// Modbus channel elements: settings holders for the channel start. They
// compute nothing; output 1 carries only the structural links to the
// requests or areas that use the channel.

#include <cstddef>

#include "elements/elem_code.h"
#include "elements/frame.h"
#include "elements/modbus_elems.h"
#include "elements/registry.h"

namespace {

ElemPool g_tcp_master = elem_pool_make(kElemMbTcpMaster, sizeof(ModbusTcpMasterElem), 1, 0);
ElemPool g_tcp_slave = elem_pool_make(kElemMbTcpSlave, sizeof(ModbusTcpSlaveElem), 1, 0);
ElemPool g_rtu_master = elem_pool_make(kElemMbRtuMaster, sizeof(ModbusRtuElem), 1, 0);
ElemPool g_rtu_slave = elem_pool_make(kElemMbRtuSlave, sizeof(ModbusRtuElem), 1, 0);

// Types 105 and 113, from byte 6:
//   u16 L, L bytes device path, u8 baud index, u8 data bits, u8 parity index,
//   u8 stop-bits index, u16 timeout, u8 gap unit, u16 gap, u8 RTS flag
TagHeader* rtu_bind(ElemPool* pool, TagConfig cfg) {
  // The cursor moves on with each read, so the reads below must keep the order of the record,
  // which is not the order of the struct's fields: baud comes first here.
  ElemSettings s;
  ModbusRtuElem* e = elem_bind_as<ModbusRtuElem>(pool, cfg, &s);
  if (e == nullptr) return nullptr;
  // The text has a variable length, so the offsets of all later settings depend on it. With L = 10
  // the baud index is at byte 18, the timeout at 22, the gap at 25 and the RTS flag at 27.
  e->device = elem_cfg_text(s);
  e->baud = elem_cfg_u8(s);
  e->data_bits = elem_cfg_u8(s);
  e->parity = elem_cfg_u8(s);
  e->stop_bits = elem_cfg_u8(s);
  // Read for the slave as well, although only the master uses it; skipping it would shift the gap
  // and RTS settings.
  e->timeout = elem_cfg_u16(s);
  e->gap_ms = elem_cfg_u8(s);
  // Its unit was read just before: characters when gap_ms is 0, else milliseconds.
  e->gap = elem_cfg_u16(s);
  e->rts = elem_cfg_u8(s);
  return &e->head;
}

// A channel element only holds its settings.
void channel_exec(TagHeader*, uint32_t) {}

// ---- 109 TCP or UDP master ----

// From byte 6: u16 L, L bytes host text, u16 port, u8 UDP flag, u16 timeout
TagHeader* elem_mb_tcp_master_bind(TagConfig cfg) {
  ElemSettings s;
  ModbusTcpMasterElem* e = elem_bind_as<ModbusTcpMasterElem>(&g_tcp_master, cfg, &s);
  if (e == nullptr) return nullptr;
  e->host = elem_cfg_text(s);
  e->port = elem_cfg_u16(s);
  e->udp = elem_cfg_u8(s);
  e->timeout = elem_cfg_u16(s);
  return &e->head;
}

// ---- 112 TCP or UDP slave ----

// From byte 6: u16 port, u8 UDP flag, u8 connection limit, u16 timeout
TagHeader* elem_mb_tcp_slave_bind(TagConfig cfg) {
  ElemSettings s;
  ModbusTcpSlaveElem* e = elem_bind_as<ModbusTcpSlaveElem>(&g_tcp_slave, cfg, &s);
  if (e == nullptr) return nullptr;
  e->port = elem_cfg_u16(s);
  e->udp = elem_cfg_u8(s);
  e->max_conn = elem_cfg_u8(s);
  if (e->max_conn == 0) e->max_conn = 1;
  e->timeout = elem_cfg_u16(s);
  return &e->head;
}

// ---- 105 RTU master ----

TagHeader* elem_mb_rtu_master_bind(TagConfig cfg) { return rtu_bind(&g_rtu_master, cfg); }

// ---- 113 RTU slave ----

TagHeader* elem_mb_rtu_slave_bind(TagConfig cfg) { return rtu_bind(&g_rtu_slave, cfg); }

// ---- registration ----

constexpr ElemType kTcpMasterType{.code = kElemMbTcpMaster,
                                  .exec = channel_exec,
                                  .bind = elem_mb_tcp_master_bind,
                                  .count = pool_count<&g_tcp_master>,
                                  .alloc = pool_alloc<&g_tcp_master>,
                                  .hidden_output = elem_hidden_output_1};
constexpr ElemType kTcpSlaveType{.code = kElemMbTcpSlave,
                                 .exec = channel_exec,
                                 .bind = elem_mb_tcp_slave_bind,
                                 .count = pool_count<&g_tcp_slave>,
                                 .alloc = pool_alloc<&g_tcp_slave>,
                                 .hidden_output = elem_hidden_output_1};
constexpr ElemType kRtuMasterType{.code = kElemMbRtuMaster,
                                  .exec = channel_exec,
                                  .bind = elem_mb_rtu_master_bind,
                                  .count = pool_count<&g_rtu_master>,
                                  .alloc = pool_alloc<&g_rtu_master>,
                                  .hidden_output = elem_hidden_output_1};
constexpr ElemType kRtuSlaveType{.code = kElemMbRtuSlave,
                                 .exec = channel_exec,
                                 .bind = elem_mb_rtu_slave_bind,
                                 .count = pool_count<&g_rtu_slave>,
                                 .alloc = pool_alloc<&g_rtu_slave>,
                                 .hidden_output = elem_hidden_output_1};

}  // namespace

// Pool and type constant must carry the same code; here both use kTypeMbTcpMaster.
void elem_mb_tcp_master_register() { elem_pool_register(&g_tcp_master, &kTcpMasterType); }
void elem_mb_tcp_slave_register() { elem_pool_register(&g_tcp_slave, &kTcpSlaveType); }
void elem_mb_rtu_master_register() { elem_pool_register(&g_rtu_master, &kRtuMasterType); }
void elem_mb_rtu_slave_register() { elem_pool_register(&g_rtu_slave, &kRtuSlaveType); }

// ---- queries ----

bool mb_is_channel_elem(const TagHeader* tag) {
  if (tag == nullptr || tag->type == nullptr) return false;
  const uint8_t code = static_cast<uint8_t>(tag->type->code);
  return code == kElemMbRtuMaster || code == kElemMbTcpMaster || code == kElemMbTcpSlave || code == kElemMbRtuSlave;
}

// Gives the channel's requests their turns by walking the element's outgoing links as a ring. With
// three links and `from` at index 1, it looks at 2, 0 and then 1.
Link* mb_next_request(const TagHeader* channel_elem, const Link* from) {
  // Also guarantees n is at least 1 below, which the n - 1 start and the modulo need.
  if (channel_elem == nullptr || channel_elem->out_count == 0 || channel_elem->out_first == nullptr) return nullptr;
  Link* first = channel_elem->out_first;
  const uint16_t n = channel_elem->out_count;
  // A position that is not one of the element's links counts as none.
  uint16_t start = n - 1;
  bool given = false;
  // Compares by address within the link array, with the end excluded, so the subtraction below
  // always gives a valid index. Otherwise start stays n - 1 and the search begins at index 0.
  if (from != nullptr && from >= first && from < first + n) {
    start = static_cast<uint16_t>(from - first);
    given = true;
  }
  // Runs up to n inclusive, so the last step comes back to `from` and a sole request gets the next
  // turn again.
  for (uint16_t step = 1; step <= n; ++step) {
    Link* link = first + (start + step) % n;
    // Links from other outputs, such as a status output, are passed over.
    if (link_cfg(*link).src_out == 1) return link;
  }
  // Reached only when no link leaves output 1. A valid `from` is then handed back unchanged.
  return given ? const_cast<Link*>(from) : nullptr;
}

// The cast trusts the function code to tell the record type, so these four functions are for
// master requests only. A slave area may carry the same code with another layout: type 114 also
// has function 23 but stores its write block first.
ModbusBitBlock* mb_request_read_bits(ModbusRequestElem* elem) {
  if (elem == nullptr) return nullptr;
  const uint8_t f = elem->req.function;
  return f == 1 || f == 2 ? &reinterpret_cast<ModbusReadBitsElem*>(elem)->read : nullptr;
}

ModbusRegBlock* mb_request_read_regs(ModbusRequestElem* elem) {
  if (elem == nullptr) return nullptr;
  switch (elem->req.function) {
    case 3:
    case 4:
      return &reinterpret_cast<ModbusReadRegsElem*>(elem)->read;
    // Function 23 has both blocks, so this code also appears in mb_request_write_regs, which
    // returns the other one.
    case 23:
      return &reinterpret_cast<ModbusRwRegsElem*>(elem)->read;
    default:
      return nullptr;
  }
}

ModbusBitBlock* mb_request_write_bits(ModbusRequestElem* elem) {
  if (elem == nullptr) return nullptr;
  return elem->req.function == 15 ? &reinterpret_cast<ModbusWriteBitsElem*>(elem)->write : nullptr;
}

ModbusRegBlock* mb_request_write_regs(ModbusRequestElem* elem) {
  if (elem == nullptr) return nullptr;
  switch (elem->req.function) {
    case 16:
      return &reinterpret_cast<ModbusWriteRegsElem*>(elem)->write;
    case 23:
      return &reinterpret_cast<ModbusRwRegsElem*>(elem)->write;
    default:
      return nullptr;
  }
}

// Over every byte given: an 8-bit length would check only the first
// (length mod 256) bytes of a longer block or frame.
uint16_t mb_crc16(const uint8_t* bytes, uint32_t length) {
  // Also the result for a null pointer or a length of 0, since the loop then does not run.
  uint16_t crc = 0xFFFF;
  for (uint32_t i = 0; bytes != nullptr && i < length; ++i) {
    // The byte enters at the low end, matching the right shifts below. The single byte 0x01 gives
    // 0x807E.
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}
