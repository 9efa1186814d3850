#pragma once

// A request or area element with value elements on its output 1, on the
// element bench. The source feeds input 2 of every value element that writes,
// the sink watches output 2 of the request (sink input 1) and output 1 of
// each value element (sink input 2 + i). The test plays the channel: it
// writes the blocks and the request head as the result handler would, and a
// counting send function stands in for the master.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/log.h"
#include "elements/elem_bench_fixture.h"
#include "elements/elem_code.h"
#include "elements/modbus_elems.h"
#include "elements/modbus_value.h"

struct MbValueSpec {
  ElemCode type;
  MkBytes settings;
};

inline MkBytes mb_u16(uint16_t v) { return MkBytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

inline MkBytes mb_cat(std::initializer_list<MkBytes> parts) {
  MkBytes out;
  for (const MkBytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Settings of the value types.
inline MkBytes mb_bit_cfg(uint16_t address) { return mb_u16(address); }
inline MkBytes mb_reg_read_cfg(uint16_t address, uint8_t wide, uint8_t data_type, uint8_t order) {
  return mb_cat({mb_u16(address), {wide, data_type, order}});
}
inline MkBytes mb_reg_write_cfg(uint16_t address, uint8_t wide, uint8_t order) {
  return mb_cat({mb_u16(address), {wide, order}});
}

inline std::string &mb_log() {
  static std::string log;
  return log;
}
inline uint8_t mb_log_send(const char *data, uint32_t len) {
  mb_log().append(data, len);
  return 1;
}

// Counts sends and grows the unanswered count as the master does.
inline uint32_t &mb_sends() {
  static uint32_t n = 0;
  return n;
}
inline uint8_t mb_fake_send(TagHeader *tag, ModbusChannel *) {
  ModbusRequest &r = reinterpret_cast<ModbusRequestElem *>(tag)->req;
  r.unanswered = r.unanswered == 255 ? r.retry_limit : static_cast<uint8_t>(r.unanswered + 1);
  ++mb_sends();
  return 1;
}

constexpr uint16_t kMbRequestId = 2;
constexpr uint16_t kMbValueId = 10;

class MbElemBench {
 public:
  MbElemBench() {
    mb_log().clear();
    mb_sends() = 0;
    dbg_set_sender(mb_log_send);
  }
  ~MbElemBench() { dbg_set_sender(nullptr); }

  // The request (or area) of the type with its settings and the values in
  // order; extra links from output 1 to other tags may be added.
  uint8_t build(ElemCode type, MkBytes settings, const std::vector<MbValueSpec> &values, bool with_send = true,
                std::vector<MkLink> extra = {}) {
    std::vector<MkTag> tags{mk_tag(kBenchSource, kBenchSourceId, 100), mk_tag(type, kMbRequestId, 100, 0, settings),
                            mk_tag(kBenchSink, kBenchSinkId, 100)};
    std::vector<MkLink> links{mk_link(1, kMbRequestId, 2, kBenchSinkId, 1)};
    uint16_t id = 100;
    for (size_t i = 0; i < values.size(); ++i) {
      const uint16_t vid = static_cast<uint16_t>(kMbValueId + i);
      const uint8_t in = static_cast<uint8_t>(i + 2);
      tags.push_back(mk_tag(values[i].type, vid, 100, 0, values[i].settings));
      links.push_back(mk_link(id++, kMbRequestId, 1, vid, 1));
      links.push_back(mk_link(id++, kBenchSourceId, static_cast<uint8_t>(i + 1), vid, 2));
      links.push_back(mk_link(id++, vid, 1, kBenchSinkId, in));
    }
    for (MkLink &l : extra) {
      l.cfg.id = id++;
      links.push_back(l);
    }
    const uint8_t r = bench_.build({mk_tag_list(tags), mk_link_list(links)});
    if (r == 0 && with_send) req()->send = mb_fake_send;
    return r;
  }

  static TagHeader *elem() { return ElemBench::top(kMbRequestId); }
  static ModbusRequest *req() { return &reinterpret_cast<ModbusRequestElem *>(elem())->req; }
  static TagHeader *value(size_t i) { return ElemBench::top(static_cast<uint16_t>(kMbValueId + i)); }
  static TagHeader *sink() { return ElemBench::top(kBenchSinkId); }

  // One run of the value elements that write (taking their inputs), the
  // request, then the value elements that read.
  void run(uint32_t now) {
    ElemBench::arm(sink());
    for (size_t i = 0; value(i) != nullptr; ++i)
      if (value(i)->type->code == kElemMbBitWrite || value(i)->type->code == kElemMbRegWrite)
        ElemBench::run(value(i), now);
    ElemBench::run(elem(), now);
    for (size_t i = 0; value(i) != nullptr; ++i)
      if (value(i)->type->code != kElemMbBitWrite && value(i)->type->code != kElemMbRegWrite)
        ElemBench::run(value(i), now);
  }

  // A new value at input 2 of value element i.
  static void give(size_t i, const Value &v) { ElemBench::deliver(ElemBench::top(kBenchSourceId), uint8_t(i + 1), v); }

  static std::optional<Value> status_out() { return ElemBench::written(sink(), 1); }
  static std::optional<Value> value_out(size_t i) { return ElemBench::written(sink(), static_cast<uint8_t>(i + 2)); }

 private:
  ElemBench bench_;
};
