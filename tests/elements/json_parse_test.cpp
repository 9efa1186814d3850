#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/network_build.h"
#include "elements/elem_bench_fixture.h"
#include "elements/elem_code.h"
#include "elements/json.h"

namespace {

constexpr uint16_t kRoot = 10;
constexpr uint16_t kSink = 30;

MkBytes reader_cfg(std::string_view name, uint8_t type, uint16_t timeout = 0, uint8_t write_back = 0) {
  MkBytes b;
  mk_put_text(b, name);
  mk_put_u8(b, type);
  mk_put_u16(b, timeout);
  mk_put_u8(b, write_back);
  return b;
}
MkBytes compare_cfg(std::string_view name, std::string_view text, uint16_t timeout = 0, uint8_t write_back = 0) {
  MkBytes b;
  mk_put_text(b, name);
  mk_put_text(b, text);
  mk_put_u16(b, timeout);
  mk_put_u8(b, write_back);
  return b;
}
MkBytes named(std::string_view name) {
  MkBytes b;
  mk_put_text(b, name);
  return b;
}

MkTag reader_tag(uint16_t id, MkBytes cfg) { return mk_tag(kElemJsonValueReader, id, 100, 0, std::move(cfg)); }
MkTag compare_tag(uint16_t id, MkBytes cfg) { return mk_tag(kElemJsonTextCompare, id, 100, 0, std::move(cfg)); }
MkTag object_tag(uint16_t id, std::string_view name) { return mk_tag(kElemJsonObjectReader, id, 100, 0, named(name)); }

MkLink under(uint16_t id, uint16_t parent, uint16_t reader) {
  return mk_link(id, parent, parent == kRoot ? 2 : 1, reader, 1);
}
// The reader's output 1 into input n of the sink.
MkLink to_sink(uint16_t id, uint16_t reader, uint8_t n) { return mk_link(id, reader, 1, kSink, n); }

Value bits_as(uint8_t type, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return value_make_u32(type, 0, bits);
}

class JsonParseTest : public ::testing::Test {
 protected:
  // The parse root (10) and the sink (30) around the given readers.
  void build(std::vector<MkTag> tags, std::vector<MkLink> links, std::vector<MkParam> params = {}) {
    tags.insert(tags.begin(), mk_tag(kElemJsonParseRoot, kRoot, 100));
    tags.push_back(mk_tag(kBenchSink, kSink, 100));
    std::vector<MkSection> stream{mk_tag_list(std::move(tags)), mk_link_list(std::move(links))};
    if (!params.empty()) stream.push_back(mk_param_list(std::move(params)));
    ASSERT_EQ(bench_.build(std::move(stream)), 0);
  }
  static TagHeader* tag(uint16_t id) { return ElemBench::top(id); }
  static void parse(std::string_view text) { json_parse_into(tag(kRoot), std::string(text).c_str()); }
  // Runs the reader and answers what reached sink input n.
  static std::optional<Value> step(uint16_t reader, uint32_t now, uint8_t n = 1) {
    ElemBench::arm(tag(kSink));
    ElemBench::run(tag(reader), now);
    return ElemBench::written(tag(kSink), n);
  }
  static CompactValue stored(uint16_t reader) { return param_cfg(*tag_find_param(tag(reader), 1).row).value; }

  ElemBench bench_;
};

void expect_write(const std::optional<Value>& got, const std::optional<Value>& want) {
  if (!want) {
    EXPECT_FALSE(got) << "wrote " << ::testing::PrintToString(*got);
  } else if (!got) {
    ADD_FAILURE() << "nothing written, expected " << ::testing::PrintToString(*want);
  } else {
    EXPECT_TRUE(same_value(*got, *want));
  }
}

TEST_F(JsonParseTest, ValueReaderTurnsMembersIntoItsType) {
  struct Row {
    const char* text;
    uint8_t type;
    std::optional<Value> out;
  };
  const Row rows[] = {
      {R"({"value":21.5})", kValueFloat, vf(21.5f)},
      // A number of another kind passes its own 32-bit form.
      {R"({"value":21.5})", kValueInt, bits_as(kValueInt, 21.5f)},
      {R"({"value":7})", kValueInt, vi(7)},
      {R"({"value":-7})", kValueUint, vu(0xFFFFFFF9u)},
      {R"({"value":true})", kValueBool, vb(true)},
      {R"({"value":false})", kValueFloat, value_make_u32(kValueFloat, 0, 0)},
      {R"({"value":1e+300})", kValueFloat, vf(INFINITY)},
      {R"({"value":-1e+300})", kValueFloat, vf(-INFINITY)},
      // Just past the largest float but nearer to it than to the infinity:
      // the printed form of FLT_MAX itself.
      {R"({"value":3.4028235e+38})", kValueFloat, vf(FLT_MAX)},
      {R"({"value":-3.4028235e+38})", kValueFloat, vf(-FLT_MAX)},
      // Strings are read by the data type.
      {R"({"value":"21.5"})", kValueFloat, vf(21.5f)},
      {R"({"value":"21.5"})", kValueInt, vi(21)},
      {R"({"value":"21.5"})", kValueBool, vb(false)},
      {R"({"value":"12"})", kValueBool, vb(true)},
      {R"({"value":"0"})", kValueBool, vb(false)},
      {R"({"value":"4294967295"})", kValueUint, vu(4294967295u)},
      // Clamped to 32 bits, the same on every build.
      {R"({"value":"99999999999"})", kValueInt, vi(INT32_MAX)},
      {R"({"value":"-99999999999"})", kValueInt, vi(INT32_MIN)},
      {R"({"value":"99999999999"})", kValueUint, vu(UINT32_MAX)},
      {R"({"value":"4294967296"})", kValueUint, vu(UINT32_MAX)},
      // A negative text wraps as it does through a 32-bit strtoul, like the
      // number -7 above; only a magnitude beyond 32 bits saturates.
      {R"({"value":"-5"})", kValueUint, vu(4294967291u)},
      {R"({"value":"-4294967295"})", kValueUint, vu(1)},
      {R"({"value":"-4294967296"})", kValueUint, vu(UINT32_MAX)},
      {R"({"value":"-99999999999"})", kValueUint, vu(UINT32_MAX)},
      // An empty string reads as "".
      {R"({"value":""})", kValueFloat, vf(0.0f)},
      {R"({"value":""})", kValueInt, vi(0)},
      {R"({"value":""})", kValueBool, vb(false)},
      {R"({"value":"1"})", 7, std::nullopt},
      {R"({"value":null})", kValueInt, std::nullopt},
      {R"({"value":[1]})", kValueInt, std::nullopt},
      {R"({"value":{"value":1}})", kValueInt, std::nullopt},
      {R"({"other":1})", kValueInt, std::nullopt},
      {R"({"value":1)", kValueInt, std::nullopt},
      {R"(not json)", kValueInt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text) + " as type " + std::to_string(row.type));
    ElemBench local;
    ASSERT_EQ(local.build({mk_tag_list({mk_tag(kElemJsonParseRoot, kRoot, 100),
                                        reader_tag(11, reader_cfg("value", row.type)), mk_tag(kBenchSink, kSink, 100)}),
                           mk_link_list({under(1, kRoot, 11), to_sink(2, 11, 1)})}),
              0);
    expect_write(step(11, 100), std::nullopt);  // the first run without a constant
    parse(row.text);
    expect_write(step(11, 200), row.out);
    expect_write(step(11, 300), std::nullopt);  // the result is put out once
  }
}

TEST_F(JsonParseTest, TextComparisonAnswersEquality) {
  struct Row {
    const char* text;
    const char* compare;
    std::optional<Value> out;
  };
  const Row rows[] = {
      {R"({"state":"on"})", "on", vb(true)},
      {R"({"state":"off"})", "on", vb(false)},
      {R"({"state":"on "})", "on", vb(false)},
      {R"({"state":"ON"})", "on", vb(false)},
      {R"({"state":""})", "", vb(true)},
      {R"({"state":""})", "on", vb(false)},
      {R"({"state":1})", "on", std::nullopt},
      {R"({"state":true})", "on", std::nullopt},
      {R"({"other":"on"})", "on", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text) + " vs " + row.compare);
    ElemBench local;
    ASSERT_EQ(local.build({mk_tag_list({mk_tag(kElemJsonParseRoot, kRoot, 100),
                                        compare_tag(11, compare_cfg("state", row.compare)),
                                        mk_tag(kBenchSink, kSink, 100)}),
                           mk_link_list({under(1, kRoot, 11), to_sink(2, 11, 1)})}),
              0);
    step(11, 100);
    parse(row.text);
    expect_write(step(11, 200), row.out);
  }
}

TEST_F(JsonParseTest, ObjectReadersDescend) {
  build({object_tag(11, "a"), reader_tag(12, reader_cfg("b", kValueInt)), reader_tag(13, reader_cfg("b", kValueInt))},
        {under(1, kRoot, 11), under(2, 11, 12), under(3, kRoot, 13), to_sink(4, 12, 1), to_sink(5, 13, 2)});
  step(12, 100);
  step(13, 100);
  parse(R"({"a":{"b":7},"b":8})");
  expect_write(step(12, 200, 1), vi(7));
  expect_write(step(13, 200, 2), vi(8));
  // a is no object: the reader below it sees nothing.
  parse(R"({"a":7,"b":9})");
  expect_write(step(12, 300, 1), std::nullopt);
  expect_write(step(13, 300, 2), vi(9));
}

TEST_F(JsonParseTest, TimeoutFallsBackToZero) {
  build({reader_tag(11, reader_cfg("value", kValueFloat, 5000))}, {under(1, kRoot, 11), to_sink(2, 11, 1)},
        {mk_const(1, 11, 1, cf(3.0f))});
  // With a timeout the constant is not put out on the first run.
  expect_write(step(11, 100), std::nullopt);
  parse(R"({"value":21.5})");
  expect_write(step(11, 1000), vf(21.5f));
  expect_write(step(11, 5999), std::nullopt);
  expect_write(step(11, 6000), vf(0.0f));
  expect_write(step(11, 20000), std::nullopt);
  // The timeout counts from each result, across the tick's wrap.
  parse(R"({"value":1.5})");
  expect_write(step(11, 0xFFFFFF00u), vf(1.5f));
  expect_write(step(11, 4000), std::nullopt);
  expect_write(step(11, 5000), vf(0.0f));
  // A constant written by the engineering tool starts a timeout too, and is
  // not written back over.
  ElemBench::write_const(tag(11), 1, cf(2.0f));
  expect_write(step(11, 30000), vf(2.0f));
  expect_write(step(11, 35000), vf(0.0f));
  EXPECT_EQ(compact_u32(stored(11)), compact_u32(cf(2.0f)));
}

TEST_F(JsonParseTest, WriteBackKeepsTheLastValueAcrossARestart) {
  config_changed_set(0);
  build({reader_tag(11, reader_cfg("value", kValueInt, 0, 1)), compare_tag(12, compare_cfg("s", "on", 0, 1)),
         reader_tag(13, reader_cfg("value", kValueInt, 0, 0))},
        {under(1, kRoot, 11), under(2, kRoot, 12), under(3, kRoot, 13), to_sink(4, 11, 1), to_sink(5, 12, 2),
         to_sink(6, 13, 3)},
        {mk_const(1, 11, 1, ci(4)), mk_const(2, 12, 1, cb(false)), mk_const(3, 13, 1, ci(4))});
  expect_write(step(11, 100, 1), vi(4));
  expect_write(step(12, 100, 2), vb(false));
  expect_write(step(13, 100, 3), vi(4));
  parse(R"({"value":42,"s":"on"})");
  expect_write(step(11, 200, 1), vi(42));
  expect_write(step(12, 200, 2), vb(true));
  expect_write(step(13, 200, 3), vi(42));
  EXPECT_EQ(config_changed_get(), 1);
  EXPECT_EQ(compact_u32(stored(11)), 42u);
  EXPECT_EQ(compact_u32(stored(12)), 1u);
  EXPECT_EQ(compact_u32(stored(13)), 4u) << "no write-back without its flag";
  // The write-back is no change from the tool: nothing comes back.
  expect_write(step(11, 300, 1), std::nullopt);
  expect_write(step(12, 300, 2), std::nullopt);

  // The stored image starts the next run with the written values.
  MkBytes image = bench_.image();
  ElemBench restarted;
  ASSERT_EQ(tag_network_build(ProjectImage{image.data(), static_cast<uint32_t>(image.size())}), 0);
  expect_write(step(11, 100, 1), vi(42));
  expect_write(step(12, 100, 2), vb(true));
  expect_write(step(13, 100, 3), vi(4));
}

TEST_F(JsonParseTest, ConstantWrittenByTheToolIsPutOut) {
  build({reader_tag(11, reader_cfg("value", kValueFloat))}, {under(1, kRoot, 11), to_sink(2, 11, 1)},
        {mk_const(1, 11, 1, ci(3))});
  expect_write(step(11, 100), vf(3.0f));  // converted into the reader's type
  expect_write(step(11, 200), std::nullopt);
  ElemBench::write_const(tag(11), 1, ci(8));
  expect_write(step(11, 300), vf(8.0f));
  expect_write(step(11, 400), std::nullopt);
}

// Broken wiring must neither hang nor reach a tag that holds no JSON callback.
TEST_F(JsonParseTest, CyclesAndForeignTargetsAreSkipped) {
  build({object_tag(11, "a"), reader_tag(12, reader_cfg("v", kValueInt))},
        {mk_link(1, kRoot, 2, kSink, 1), under(2, kRoot, 11), under(3, 11, 11), under(4, 11, 12), to_sink(5, 12, 2)});
  step(12, 100);
  parse(R"({"a":{"a":{"v":1},"v":2}})");
  expect_write(step(12, 200, 2), vi(2));
  // Only a parse root takes a text.
  json_parse_into(tag(11), R"({"a":{"v":3}})");
  json_parse_into(tag(kSink), R"({"a":{"v":3}})");
  json_parse_into(tag(kRoot), nullptr);
  expect_write(step(12, 300, 2), std::nullopt);
}

// The callback runs on the task that handles the message and the exec on
// the reader's: no result may be lost or torn between them.
TEST_F(JsonParseTest, ResultsCrossTasksWhole) {
  build({reader_tag(11, reader_cfg("n", kValueInt))}, {under(1, kRoot, 11), to_sink(2, 11, 1)});
  step(11, 100);
  constexpr int kRounds = 2000;
  std::atomic<bool> done{false};
  std::thread message_task([&] {
    for (int i = 1; i <= kRounds; ++i) parse("{\"n\":" + std::to_string(i) + "}");
    done = true;
  });
  int last = 0;
  for (uint32_t now = 200; now < 1000000 && !done; ++now) {
    const std::optional<Value> got = step(11, now);
    if (!got) continue;
    ASSERT_EQ(got->type, kValueInt);
    EXPECT_GE(value_i32(*got), last);
    last = value_i32(*got);
  }
  message_task.join();
  const std::optional<Value> final_write = step(11, 2000000);
  if (final_write) last = value_i32(*final_write);
  EXPECT_EQ(last, kRounds);
}

}  // namespace
