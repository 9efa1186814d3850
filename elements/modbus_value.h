#pragma once

// Value elements and the sensor decoder: single Modbus data points that hang
// on output 1 of a request or area element, which calls their callbacks from
// its own exec on its task thread.

#include <cstdint>

#include "core/tag_model.h"
#include "core/value.h"
#include "elements/modbus_elems.h"

// The block a callback is given. Exactly one pointer is set; a callback for
// the other kind does nothing, so a bit element under a register request
// cannot read a register block as bits.
struct MbBlockRef {
  ModbusRegBlock* regs;
  ModbusBitBlock* bits;
};

inline MbBlockRef mb_block_regs(ModbusRegBlock* b) { return MbBlockRef{b, nullptr}; }
inline MbBlockRef mb_block_bits(ModbusBitBlock* b) { return MbBlockRef{nullptr, b}; }

struct ModbusValueElem;

// The block's data changed (or, for areas, was written).
using MbDataCb = void (*)(MbBlockRef block, uint8_t status, ModbusValueElem* elem, Link* link);
// The element has a pending value to put into the block.
using MbWriteCb = void (*)(MbBlockRef block, ModbusValueElem* elem);
// The request's status changed.
using MbStatusCb = void (*)(ModbusValueElem* elem, int8_t status);

// Every value element and the sensor decoder begin with this.
struct ModbusValueElem {
  TagHeader head;
  uint16_t address;
  MbDataCb data;
  MbWriteCb write;
  MbStatusCb status;
};

// The value element a link leads to, none when its target is no value
// element or sensor decoder (a project may wire anything to output 1).
ModbusValueElem* mb_value_of(const Link* link);
// True when a write element holds a value not yet put into a block.
bool mb_value_pending(const ModbusValueElem* elem);

// The log lines of a received register block, as a request or area element
// writes them while its dump switch (input 1) is on.
void mb_dump_regs_rx(uint8_t unit, uint8_t function, uint16_t start, uint16_t quantity, const ModbusRegBlock* block);

// Registrations (elements/registry.cpp lists them in their order).
void elem_mb_read_bits_register();
void elem_mb_read_regs_register();
void elem_mb_write_bits_register();
void elem_mb_write_regs_register();
void elem_mb_rw_regs_register();
void elem_mb_reg_register();
void elem_mb_bit_register();
void elem_sensor_decode_register();
void elem_mb_slave_rw_area_register();
void elem_mb_slave_write_area_register();
void elem_mb_slave_area_register();
