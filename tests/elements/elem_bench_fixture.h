#pragma once

// The element bench: real composer images built by the real builder on the
// registered element library plus two test-only probe types, an explicit
// clock and tag_run called directly, without threads.
//
//   source probe (kBenchSource): its outputs feed the element under test;
//     a delivery is tag_write_output on it, so marks behave as in a run.
//   sink probe (kBenchSink): its input k is fed by the element's output k;
//     before every step the links into it are armed with a sentinel, so a
//     step tells "wrote this Value" from "wrote nothing".
//
// A family test is a table of ElemCase rows run by elem_case_run; macro and
// other multi-tag tests use ElemBench directly.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/tag_model.h"
#include "core/tag_services.h"
#include "core/value.h"
#include "elements/elem_code.h"
#include "tools/composer.h"

constexpr uint8_t kBenchSource = 250;
constexpr uint8_t kBenchSink = 251;

// Values by bit pattern.
Value vb(bool b, uint16_t quality = 0);
Value vf(float f, uint16_t quality = 0);
Value vi(int32_t i, uint16_t quality = 0);
Value vu(uint32_t u, uint16_t quality = 0);
CompactValue cb(bool b);
CompactValue cf(float f);
CompactValue ci(int32_t i);
CompactValue cu(uint32_t u);
MkParam mk_const(uint16_t id, uint16_t owner, uint8_t number, const CompactValue& v);

void PrintTo(const Value& v, std::ostream* os);
::testing::AssertionResult same_value(const Value& got, const Value& want);

class ElemBench {
 public:
  // Registers the element library in its fixed order, then the probes.
  ElemBench();
  ~ElemBench();
  ElemBench(const ElemBench&) = delete;
  ElemBench& operator=(const ElemBench&) = delete;

  // The image stays alive in the bench: links and constants live in it.
  uint8_t build(const MkProject& project);
  uint8_t build(std::vector<MkSection> stream);

  static TagHeader* top(uint16_t id);
  // The first tag with that id made inside parent.
  static TagHeader* inside(const TagHeader* parent, uint16_t id);
  static void deliver(TagHeader* source, uint8_t output, const Value& v);
  static void run(TagHeader* tag, uint32_t now) { tag_run(tag, now); }
  // Writes constant number n of the tag, as the tuning tool does.
  static void write_const(TagHeader* tag, uint8_t n, const CompactValue& v);
  // Every link into the sink gets the sentinel as its last written value.
  static void arm(TagHeader* sink);
  // What reached the sink's input n since arm, none when nothing was written.
  static std::optional<Value> written(TagHeader* sink, uint8_t n);
  // The link into input n of the tag.
  static Link* input_link(TagHeader* tag, uint8_t n);

  const MkBytes& image() const { return image_; }

 private:
  MkBytes image_;
};

// One step of a case: at time now, the deliveries and constant writes are
// made, the element runs once and its watched outputs are checked.
struct BenchDeliver {
  uint8_t input;  // the element's input the delivering link feeds
  Value value;
  uint8_t link = 0;  // 1-based position in ElemCase::inputs, for two links into one input
};
struct BenchConst {
  uint8_t number;
  CompactValue value;
};
struct BenchExpect {
  uint8_t output;
  std::optional<Value> value;  // none: the output is not written
};
struct BenchStep {
  uint32_t now;
  std::vector<BenchDeliver> in;
  std::vector<BenchConst> consts;
  std::vector<BenchExpect> out;
  // Optional: further checks on the element after the run (slots, stored constants).
  std::function<void(TagHeader* elem)> check = nullptr;
};

constexpr std::nullopt_t kNoWrite = std::nullopt;

// One element between a source and a sink. inputs[j] is the input that the
// source's output j + 1 feeds, links in that order; outputs are watched on
// the sink's input of the same number.
struct ElemCase {
  std::string name;
  ElemCode type;
  MkBytes settings;
  std::vector<uint8_t> inputs;
  std::vector<BenchConst> constants;
  std::vector<uint8_t> outputs;
  std::vector<BenchStep> steps;
  uint16_t period = 100;
};

void elem_case_run(const ElemCase& c);
void elem_cases_run(const std::vector<ElemCase>& cases);

// Tag ids the case runner uses.
constexpr uint16_t kBenchSourceId = 1;
constexpr uint16_t kBenchElemId = 2;
constexpr uint16_t kBenchSinkId = 3;
