/*
 * Builds a small network around one element, plays timed steps on it and compares what it writes
 * bit by bit. A case becomes a project image with a source tag, the element and a sink tag. Each
 * step delivers values through the source, writes constants, arms the sink's links with a
 * sentinel, runs the element once and reads those links back. The type registry, the network and
 * the hooks are process-wide, so a bench resets them when it is made and when it is destroyed, and
 * two benches must not be alive at once.
 */
#include "elements/elem_bench_fixture.h"

#include <cstring>
#include <iomanip>
#include <sstream>

#include "core/network_build.h"
#include "elements/frame.h"
#include "elements/registry.h"

namespace {

// The probes compute nothing: the bench drives the source and reads the
// links into the sink.
struct ProbeElem {
  TagHeader head;
};

ElemPool g_source = elem_pool_make(kBenchSource, sizeof(ProbeElem), 1, 0);
ElemPool g_sink = elem_pool_make(kBenchSink, sizeof(ProbeElem), 1, 0);

// Both probe types share this hook, so each pool is asked about either code and has to tell its
// own from the other.
void probe_count(uint8_t code) {
  elem_pool_count(&g_source, code);
  elem_pool_count(&g_sink, code);
}
void probe_alloc(uint8_t code, uint16_t* n, uint32_t* slots, uint16_t* params) {
  elem_pool_alloc(code == kBenchSource ? &g_source : &g_sink, code, n, slots, params);
}
// A record that the source pool does not take is offered to the sink pool; null from both means no
// tag. The settings in s are dropped, as the probes read none.
TagHeader* probe_bind(TagConfig cfg) {
  ElemSettings s;
  if (TagHeader* tag = elem_pool_bind(&g_source, cfg, &s)) return tag;
  return elem_pool_bind(&g_sink, cfg, &s);
}
void probe_exec(TagHeader*, uint32_t) {}

constexpr ElemType kSourceType{
    .code = kBenchSource, .exec = probe_exec, .bind = probe_bind, .count = probe_count, .alloc = probe_alloc};
constexpr ElemType kSinkType{
    .code = kBenchSink, .exec = probe_exec, .bind = probe_bind, .count = probe_count, .alloc = probe_alloc};

// Never a value an element writes: its type byte is not a Value type.
constexpr Value kSentinel{0xEE, 0xEEEE, {0xEE, 0xEE, 0xEE, 0xEE}};

// Compares bytes, not numbers: 0.0f and -0.0f differ, while a NaN equals a NaN with the same bits.
bool same_bits(const Value& a, const Value& b) { return std::memcmp(&a, &b, sizeof(Value)) == 0; }

// The network goes first, while the types its tags point to are still registered.
void reset_network() {
  tag_network_free();
  elem_types_clear();
  tag_set_hooks(nullptr, nullptr);
  tag_set_task_call_hook(nullptr);
  flex_mem_free_all();
}

}  // namespace

Value vb(bool b, uint16_t quality) { return value_make_u32(kValueBool, quality, b ? 1u : 0u); }
Value vf(float f, uint16_t quality) { return value_make_f32(f, quality); }
Value vi(int32_t i, uint16_t quality) { return value_make_i32(i, quality); }
Value vu(uint32_t u, uint16_t quality) { return value_make_u32(kValueUint, quality, u); }

namespace {
CompactValue compact(uint8_t type, uint32_t bits) {
  CompactValue c{type, {}};
  compact_set_u32(c, bits);
  return c;
}
}  // namespace

CompactValue cb(bool b) { return compact(kValueBool, b ? 1u : 0u); }
CompactValue cf(float f) {
  uint32_t bits;
  // Copies the bit pattern: 1.0f becomes 0x3F800000, where a cast would give 1.
  std::memcpy(&bits, &f, 4);
  return compact(kValueFloat, bits);
}
CompactValue ci(int32_t i) { return compact(kValueInt, static_cast<uint32_t>(i)); }
CompactValue cu(uint32_t u) { return compact(kValueUint, u); }

MkParam mk_const(uint16_t id, uint16_t owner, uint8_t number, const CompactValue& v) {
  return mk_param(id, owner, number, v.type, compact_u32(v));
}

void PrintTo(const Value& v, std::ostream* os) {
  const uint32_t bits = value_u32(v);
  *os << "{type " << unsigned(v.type) << ", quality " << unsigned(v.quality) << ", bits 0x" << std::hex
      << std::setw(8) << std::setfill('0') << bits << std::dec;
  switch (v.type) {
    case kValueFloat: *os << " = " << value_f32(v) << "f"; break;
    case kValueInt: *os << " = " << value_i32(v); break;
    case kValueBool:
    case kValueUint: *os << " = " << bits; break;
    default: break;
  }
  *os << "}";
}

::testing::AssertionResult same_value(const Value& got, const Value& want) {
  // Type and quality count too, so vi(1) does not match vu(1), nor vf(1.0f) the same number with
  // another quality.
  if (same_bits(got, want)) return ::testing::AssertionSuccess();
  std::ostringstream os;
  os << "wrote ";
  PrintTo(got, &os);
  os << ", expected ";
  PrintTo(want, &os);
  return ::testing::AssertionFailure() << os.str();
}

ElemBench::ElemBench() {
  reset_network();
  elem_types_register_all();
  elem_pool_register(&g_source, &kSourceType);
  elem_pool_register(&g_sink, &kSinkType);
}

ElemBench::~ElemBench() {
  reset_network();
  // Null brings back the normal allocator, also when a test that had replaced it left early on a
  // failed assertion.
  elem_pool_set_alloc(nullptr);
  config_changed_set(0);
}

uint8_t ElemBench::build(const MkProject& project) {
  // A build forgets the last network's tables without freeing them.
  tag_network_free();
  // Must come after the free above: assigning image_ replaces the bytes in which the old network's
  // links and constants live.
  image_ = mk_project_image(project);
  if (image_.empty()) return 0xFF;
  return tag_network_build(ProjectImage{image_.data(), static_cast<uint32_t>(image_.size())});
}

uint8_t ElemBench::build(std::vector<MkSection> stream) { return build(MkProject{MkInfo{}, std::move(stream)}); }

TagHeader* ElemBench::top(uint16_t id) { return tag_find_in_parent(id, nullptr); }

TagHeader* ElemBench::inside(const TagHeader* parent, uint16_t id) { return tag_find_in_parent(id, parent); }

void ElemBench::deliver(TagHeader* source, uint8_t output, const Value& v) { tag_write_output(source, output, v); }

// The row is passed on unchecked, so the caller first makes sure that the tag has constant n, as
// elem_case_run does.
void ElemBench::write_const(TagHeader* tag, uint8_t n, const CompactValue& v) {
  param_write(tag_find_param(tag, n).row, &v);
}

// Sets latest directly instead of going through tag_write_output, so arming does not count as a
// delivery.
void ElemBench::arm(TagHeader* sink) {
  for (LinkInIter it = link_in_first(sink); !link_in_end(it); it = link_in_next(it)) it.link->latest = kSentinel;
}

// None also stands for an input without a link. Writing the same value as in the step before still
// shows, because arm has replaced the old one.
std::optional<Value> ElemBench::written(TagHeader* sink, uint8_t n) {
  Link* link = tag_input_link(sink, n).link;
  if (link == nullptr || same_bits(link->latest, kSentinel)) return std::nullopt;
  return link->latest;
}

Link* ElemBench::input_link(TagHeader* tag, uint8_t n) { return tag_input_link(tag, n).link; }

void elem_case_run(const ElemCase& c) {
  SCOPED_TRACE(c.name);
  ElemBench bench;
  std::vector<MkLink> links;
  // Inputs {1, 1, 3} give three links: source outputs 1 and 2 both feed input 1, and output 3
  // feeds input 3.
  for (size_t j = 0; j < c.inputs.size(); ++j)
    links.push_back(mk_link(static_cast<uint16_t>(j + 1), kBenchSourceId, static_cast<uint8_t>(j + 1), kBenchElemId,
                            c.inputs[j]));
  for (uint8_t out : c.outputs)
    links.push_back(mk_link(static_cast<uint16_t>(1000 + out), kBenchElemId, out, kBenchSinkId, out));
  std::vector<MkParam> params;
  for (size_t k = 0; k < c.constants.size(); ++k)
    params.push_back(mk_const(static_cast<uint16_t>(k + 1), kBenchElemId, c.constants[k].number, c.constants[k].value));
  std::vector<MkSection> stream{mk_tag_list({mk_tag(kBenchSource, kBenchSourceId, c.period),
                                             mk_tag(c.type, kBenchElemId, c.period, 0, c.settings),
                                             mk_tag(kBenchSink, kBenchSinkId, c.period)}),
                                mk_link_list(links)};
  if (!params.empty()) stream.push_back(mk_param_list(params));
  ASSERT_EQ(bench.build(std::move(stream)), 0);
  TagHeader* source = ElemBench::top(kBenchSourceId);
  TagHeader* elem = ElemBench::top(kBenchElemId);
  TagHeader* sink = ElemBench::top(kBenchSinkId);
  // A build can return 0 although a tag was refused, so the element is checked on its own before
  // it is used.
  ASSERT_NE(elem, nullptr) << "the element did not bind";
  ASSERT_EQ(elem->type->code, c.type);
  for (size_t s = 0; s < c.steps.size(); ++s) {
    const BenchStep& step = c.steps[s];
    SCOPED_TRACE("step " + std::to_string(s + 1));
    for (const BenchDeliver& d : step.in) {
      uint8_t out = d.link;
      // With link 0 the first entry that names the input wins: for inputs {2, 5} a delivery to
      // input 5 leaves through source output 2. A link given in the step skips the search, which
      // is how the second of two links into one input is reached.
      for (size_t j = 0; out == 0 && j < c.inputs.size(); ++j)
        if (c.inputs[j] == d.input) out = static_cast<uint8_t>(j + 1);
      ASSERT_NE(out, 0) << "input " << unsigned(d.input) << " is not connected";
      ElemBench::deliver(source, out, d.value);
    }
    for (const BenchConst& k : step.consts) {
      ASSERT_NE(tag_find_param(elem, k.number).row, nullptr) << "no constant " << unsigned(k.number);
      ElemBench::write_const(elem, k.number, k.value);
    }
    // Armed last before the run, so that whatever is found afterwards was written by this run.
    ElemBench::arm(sink);
    ElemBench::run(elem, step.now);
    for (const BenchExpect& e : step.out) {
      SCOPED_TRACE("output " + std::to_string(e.output));
      const std::optional<Value> got = ElemBench::written(sink, e.output);
      if (!e.value) {
        if (got) ADD_FAILURE() << "expected no write, got " << ::testing::PrintToString(*got);
      } else if (!got) {
        ADD_FAILURE() << "expected " << ::testing::PrintToString(*e.value) << ", nothing written";
      } else {
        EXPECT_TRUE(same_value(*got, *e.value));
      }
    }
    if (step.check) step.check(elem);
  }
}

// Each case gets a bench of its own, so no state passes between rows, and a failed assertion ends
// only its own case.
void elem_cases_run(const std::vector<ElemCase>& cases) {
  for (const ElemCase& c : cases) elem_case_run(c);
}
