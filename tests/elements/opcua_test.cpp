// The OPC UA elements on the bench with fake channels: what each element
// writes to or reads from its server node or client item, pulses, the
// stored value, the status/quality maps and the queries the start uses.

#include "elements/opcua.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "elements/elem_bench_fixture.h"
#include "elements/elem_code.h"

namespace {

// A node as the fake server holds it: a 32-bit word or a text, and a status.
struct FakeNode {
  uint32_t word = 0;
  std::string text;
  uint32_t status = 0;
};

// One recorded write call. Both write hooks append these in call order, so the tests can check the
// number of writes and then each one by its index.
struct FakeWrite {
  std::string name;
  uint32_t type_index;
  uint32_t word;  // the value's 32 bits, 0 for a text
  std::string text;
  uint32_t status;
};

// Stands for both channel kinds: the elements only pass the pointers on.
struct FakeChannels {
  // Keyed by the variable's name. A name that is not in the map makes the read hook report a
  // failed read, which is how a test gets a missing node.
  std::map<std::string, FakeNode> nodes;
  std::vector<FakeWrite> srv_writes;
  std::vector<FakeWrite> cli_writes;
  uint8_t open = 0;
  // Handed out by cli_is_open beside the open flag. The client element takes a changed count, not
  // the open flag, as the sign of a new session.
  uint32_t sessions = 0;
  // The client item: length 0 while no value came.
  int32_t item_len = 0;
  uint32_t item_word = 0;
  // cli_read_item returns this status even at length 0, so a test that wants a Good value must set
  // it to 0 itself.
  uint32_t item_status = kUaBadNotConnected;
};
// The hooks below are lambdas without captures, as plain function pointers require, so they can
// reach the running test's state only through this pointer. SetUp must set it before an element
// runs.
FakeChannels* fake = nullptr;

// Copies the value during the call, so a record does not depend on the element's buffer
// afterwards. For any type but String it reads four bytes, whatever the node's own width: a Byte
// variable must still pass a full 32-bit word.
FakeWrite take_write(const char* name, uint32_t type_index, const void* value, uint32_t status) {
  FakeWrite w{name, type_index, 0, {}, status};
  if (type_index == kOpcuaTypeString) {
    const OpcuaText* t = static_cast<const OpcuaText*>(value);
    w.text.assign(reinterpret_cast<const char*>(t->data), t->length);
  } else {
    std::memcpy(&w.word, value, 4);
  }
  return w;
}

// The table given to the elements in place of the real channel functions. The hooks ignore the
// channel pointer, which lets the fixture pass in the address of something that is no channel at
// all.
const OpcuaChannelOps kFakeOps = {
    .srv_read_value =
        [](OpcuaServerChannel*, const char* name, uint32_t* type_index, void* buffer, uint32_t size,
           uint32_t* status) -> int32_t {
      auto it = fake->nodes.find(name);
      if (it == fake->nodes.end()) {
        // A failed read still fills the caller's whole buffer with zeros, but leaves type_index as
        // the caller set it.
        std::memset(buffer, 0, size);
        *status = kUaBadUnexpectedError;
        // Bad OPC UA status codes have the top bit set, so as a signed result they are negative,
        // while Good (0) stays 0.
        return static_cast<int32_t>(kUaBadUnexpectedError);
      }
      *status = it->second.status;
      // The buffer size alone selects the answer: four bytes ask for the word, a larger buffer
      // with room past the text head asks for the text. The node itself does not say which of the
      // two it holds.
      if (size >= kOpcuaTextHead + 1 && size != 4) {
        const uint32_t len = static_cast<uint32_t>(it->second.text.size());
        // The length is the full one even if the copy below is cut to the buffer, so a reader sees
        // that the text is longer than what it got.
        std::memcpy(buffer, &len, 4);
        std::memcpy(static_cast<uint8_t*>(buffer) + 4, it->second.text.data(),
                    std::min<uint32_t>(len, size - kOpcuaTextHead));
        *type_index = kOpcuaTypeString;
      } else {
        std::memcpy(buffer, &it->second.word, 4);
      }
      return static_cast<int32_t>(it->second.status);
    },
    .srv_write_value =
        [](OpcuaServerChannel*, const char* name, uint32_t type_index, const void* value,
           uint32_t status) -> int32_t {
      fake->srv_writes.push_back(take_write(name, type_index, value, status));
      return 0;
    },
    .cli_read_item =
        [](OpcuaClientChannel*, int32_t, uint32_t* type_index, void* buffer, uint32_t,
           uint32_t* status) -> int32_t {
      *type_index = kOpcuaTypeInt32;
      *status = fake->item_status;
      // Copies the word whatever item_len says, and the hook reports Int32 for every item. An
      // element that trusted the buffer at length 0, or the reported type over its configured one,
      // would fail the monitor tests below.
      std::memcpy(buffer, &fake->item_word, 4);
      return fake->item_len;
    },
    .cli_write_item =
        [](OpcuaClientChannel*, const char* name, uint32_t type_index, const void* value,
           uint32_t status) -> int32_t {
      fake->cli_writes.push_back(take_write(name, type_index, value, status));
      return 0;
    },
    .cli_is_open =
        [](OpcuaClientChannel*, uint32_t* count) -> uint8_t {
      *count = fake->sessions;
      return fake->open;
    },
};

// The fields are written by position, so their order and widths must match what the server element
// reads: port, connection limit, login byte, user, password. The queries test checks three of them
// after the build.
MkBytes server_settings(uint8_t login = 0) {
  MkBytes s;
  mk_put_u16(s, 4840);
  mk_put_u8(s, 4);
  mk_put_u8(s, login);
  mk_put_text(s, "user");
  mk_put_text(s, "secret");
  return s;
}

MkBytes client_settings() {
  MkBytes s;
  mk_put_text(s, "127.0.0.1");
  mk_put_u16(s, 4840);
  mk_put_u8(s, 0);
  mk_put_text(s, "");
  mk_put_text(s, "");
  return s;
}

// Name, display, description, path.
MkBytes var_head(const char* name) {
  MkBytes s;
  mk_put_text(s, name);
  mk_put_text(s, "Shown");
  mk_put_text(s, "Described");
  mk_put_text(s, "Plant\\Line");
  return s;
}

// A value variable is the common head plus one byte for the type index; var_text puts a text in
// the same place.
MkBytes var_value(const char* name, uint8_t type_index) {
  MkBytes s = var_head(name);
  mk_put_u8(s, type_index);
  return s;
}

MkBytes var_text(const char* name, const char* text) {
  MkBytes s = var_head(name);
  mk_put_text(s, text);
  return s;
}

// Adds the pulse time in the units of run()'s clock (0 for no pulse) and the store flag. The pulse
// takes two bytes and the flag one, in this order.
MkBytes var_rw(const char* name, uint8_t type_index, uint16_t pulse, uint8_t store) {
  MkBytes s = var_value(name, type_index);
  mk_put_u16(s, pulse);
  mk_put_u8(s, store);
  return s;
}

MkBytes var_rw_text(const char* name, const char* cmp, uint16_t pulse, uint8_t store) {
  MkBytes s = var_text(name, cmp);
  mk_put_u16(s, pulse);
  mk_put_u8(s, store);
  return s;
}

// A client item has no display, description or path: the type index follows the name directly.
MkBytes item(const char* name, uint8_t type_index) {
  MkBytes s;
  mk_put_text(s, name);
  mk_put_u8(s, type_index);
  return s;
}

MkBytes monitor(const char* name, uint8_t type_index, uint16_t pulse, uint8_t store) {
  MkBytes s = item(name, type_index);
  mk_put_u16(s, pulse);
  mk_put_u8(s, store);
  return s;
}

constexpr uint16_t kChannelId = 10;
constexpr uint16_t kSourceId = 1;
constexpr uint16_t kElemId = 2;
constexpr uint16_t kSinkId = 3;

// channel (10) output 1 -> element input 1; source output 1 -> element
// input 2; element outputs 1 and 2 -> sink inputs 1 and 2.
class OpcuaElems : public ::testing::Test {
 protected:
  // The hooks must be in place before a test builds its bench and runs an element.
  void SetUp() override {
    fake = &fakes_;
    opcua_elem_set_channel_ops(&kFakeOps);
  }
  // Takes the hooks and the pointer away while fakes_ still exists, so neither outlives the
  // fixture's state.
  void TearDown() override {
    opcua_elem_set_channel_ops(nullptr);
    fake = nullptr;
  }

  void build(ElemCode channel_type, MkBytes channel_cfg, ElemCode type, MkBytes cfg,
             std::vector<MkParam> params = {}, uint16_t period = 100) {
    std::vector<MkSection> stream = {
        mk_tag_list({mk_tag(kBenchSource, kSourceId), mk_tag(channel_type, kChannelId, 100, 0, channel_cfg),
                     mk_tag(type, kElemId, period, 0, cfg), mk_tag(kBenchSink, kSinkId)}),
        mk_link_list({mk_link(1, kChannelId, 1, kElemId, 1), mk_link(2, kSourceId, 1, kElemId, 2),
                      mk_link(3, kElemId, 1, kSinkId, 1), mk_link(4, kElemId, 2, kSinkId, 2)})};
    if (!params.empty()) stream.push_back(mk_param_list(params));
    ASSERT_EQ(bench_.build(stream), 0);
    channel_ = ElemBench::top(kChannelId);
    elem_ = ElemBench::top(kElemId);
    sink_ = ElemBench::top(kSinkId);
    ASSERT_NE(elem_, nullptr);
    // Any non-null channel will do: the fakes never look at it.
    if (OpcuaServerElem* s = opcua_elem_server(channel_))
      s->channel = reinterpret_cast<OpcuaServerChannel*>(&fakes_);
    if (OpcuaClientElem* c = opcua_elem_client(channel_))
      c->channel = reinterpret_cast<OpcuaClientChannel*>(&fakes_);
    if (OpcuaItemElem* m = opcua_elem_item(elem_, kElemOpcuaMonitorItem)) m->item_index = 0;
  }

  // The value goes out on the source's output 1 and so reaches input 2 of the element, which
  // handles it on its next run.
  void deliver(const Value& v) { ElemBench::deliver(ElemBench::top(kSourceId), 1, v); }

  // Runs the channel element (its session byte) and then the element.
  void run(uint32_t now) {
    // Arming first means out() shows only what this run wrote. Without it, a value from an earlier
    // run would look like a new write.
    ElemBench::arm(sink_);
    // The channel has to run first: the element then sees the session state of the same cycle, and
    // a resend by the client lands before the item's own run.
    ElemBench::run(channel_, now);
    ElemBench::run(elem_, now);
  }
  // Empty if nothing was written to that sink input in the last run, which the tests use to prove
  // that no change was reported.
  std::optional<Value> out(uint8_t n) { return ElemBench::written(sink_, n); }
  // Reads the stored value back out of parameter 1's row. The row is used without a check, so call
  // it only after a build that passed this parameter.
  CompactValue stored() {
    CompactValue v;
    std::memcpy(&v, tag_find_param(elem_, 1).row->config + kParamValueOffset, sizeof(v));
    return v;
  }

  // Declared before bench_ and therefore destroyed after it, because the channel elements hold a
  // pointer to this object.
  FakeChannels fakes_;
  ElemBench bench_;
  TagHeader* channel_ = nullptr;
  TagHeader* elem_ = nullptr;
  TagHeader* sink_ = nullptr;
};

TEST(OpcuaStatus, QualityAndStatusMapBothWays) {
  struct Row {
    uint16_t quality;
    uint32_t status;
  };
  // The rows with two flags fix the priority: fault wins over communication, and communication
  // over forced. A quality with none of the mapped flags, such as 0x40, becomes an unexpected
  // error rather than Good.
  const Row to_status[] = {{0, kUaGood},
                           {kQualityFault | kQualityComm, kUaBadOutOfRange},
                           {kQualityComm | kQualityForced, kUaBadSensorFailure},
                           {kQualityInvalid, kUaBadInternalError},
                           {kQualityForced, kUaGoodLocalOverride},
                           {0x40, kUaBadUnexpectedError}};
  for (const Row& r : to_status) EXPECT_EQ(opcua_status_from_quality(r.quality), r.status) << r.quality;
  // The way back loses detail: sensor failure, not connected and the otherwise unlisted 0x80340000
  // all become kQualityComm.
  const Row to_quality[] = {{0, kUaGood},
                            {kQualityFault, kUaBadOutOfRange},
                            {kQualityComm, kUaBadSensorFailure},
                            {kQualityInvalid, kUaBadInternalError},
                            {kQualityForced, kUaGoodLocalOverride},
                            {kQualityComm, 0x80340000},
                            {kQualityComm, kUaBadNotConnected}};
  for (const Row& r : to_quality) EXPECT_EQ(opcua_quality_from_status(r.status), r.quality) << std::hex << r.status;
}

TEST(OpcuaStatus, TypeIndexesAndValueTypes) {
  // The position in the array is the type index: 0 is the Boolean, 5 the signed integer, 9 the
  // float, and the others count as unsigned.
  const uint8_t want[] = {kValueBool, kValueUint, kValueUint, kValueUint, kValueUint, kValueInt,
                          kValueUint, kValueUint, kValueUint, kValueFloat, kValueUint, kValueUint};
  for (uint32_t i = 0; i < std::size(want); ++i) EXPECT_EQ(opcua_value_type_of(i), want[i]) << i;
  EXPECT_EQ(opcua_type_index_of(kValueBool), 0u);
  EXPECT_EQ(opcua_type_index_of(kValueFloat), 9u);
  EXPECT_EQ(opcua_type_index_of(kValueInt), 5u);
  EXPECT_EQ(opcua_type_index_of(kValueUint), 6u);
  // An untyped value gets index 23, which the next check lists among those that do not fit.
  EXPECT_EQ(opcua_type_index_of(kValueAny), 23u);
  // opcua_value_type_of names a value type even for indexes 7, 8, 10 and 11, so its answer does
  // not prove that a 32-bit value can carry the type. This check has to be made separately.
  for (uint32_t wide : {7u, 8u, 10u, 11u, 23u}) EXPECT_FALSE(opcua_type_fits_value(wide)) << wide;
}

TEST_F(OpcuaElems, QueriesDescribeVariablesAndHideChannelOutputs) {
  build(kElemOpcuaServer, server_settings(), kElemOpcuaVarRwValue, var_rw("Speed", 9, 0, 0));
  EXPECT_EQ(opcua_elem_is_server(channel_), 1);
  EXPECT_EQ(opcua_elem_is_client(channel_), 0);
  EXPECT_EQ(channel_->type->hidden_output(channel_, 1), 1);
  EXPECT_EQ(channel_->type->hidden_output(channel_, 2), 0);
  EXPECT_EQ(elem_->type->hidden_output, nullptr) << "a variable hides none of its links";
  const OpcuaServerElem* s = opcua_elem_server(channel_);
  EXPECT_EQ(s->port, 4840);
  EXPECT_EQ(s->max_conn, 4);
  EXPECT_STREQ(s->password, "secret");
  const OpcuaVarDesc d = opcua_elem_var_info(elem_);
  EXPECT_STREQ(d.name, "Speed");
  EXPECT_STREQ(d.display, "Shown");
  EXPECT_STREQ(d.description, "Described");
  EXPECT_STREQ(d.path, "Plant\\Line");
  EXPECT_EQ(d.kind, 0x309);
  EXPECT_EQ(opcua_elem_var_info(channel_).kind, 0);
}

TEST_F(OpcuaElems, VariableKindsByType) {
  struct Row {
    ElemCode type;
    MkBytes cfg;
    uint16_t kind;
  };
  const Row rows[] = {{kElemOpcuaVarValue, var_value("a", 2), 0x102},
                      {kElemOpcuaVarText, var_text("a", "on"), 0x10B},
                      {kElemOpcuaVarRwText, var_rw_text("a", "on", 0, 0), 0x30B},
                      // A 64-bit node cannot be fed by a 32-bit value: no node at all.
                      {kElemOpcuaVarValue, var_value("a", kOpcuaTypeInt64), 0},
                      {kElemOpcuaVarRwValue, var_rw("a", kOpcuaTypeDouble, 0, 0), 0}};
  for (const Row& r : rows) {
    build(kElemOpcuaServer, server_settings(), r.type, r.cfg);
    EXPECT_EQ(opcua_elem_var_info(elem_).kind, r.kind) << int(r.type);
  }
}

TEST_F(OpcuaElems, ValueVariableWritesOnChangeWithItsQualityStatus) {
  build(kElemOpcuaServer, server_settings(), kElemOpcuaVarValue, var_value("Level", 2));
  deliver(vf(300.0f));
  run(0);
  run(100);  // no new mark: nothing more
  deliver(vu(5, kQualityComm));
  run(200);
  ASSERT_EQ(fakes_.srv_writes.size(), 2u);
  // The word goes whole; the node keeps the low byte of its Byte type.
  EXPECT_EQ(fakes_.srv_writes[0].name, "Level");
  EXPECT_EQ(fakes_.srv_writes[0].type_index, 2u);
  EXPECT_EQ(fakes_.srv_writes[0].word, 300u);
  EXPECT_EQ(fakes_.srv_writes[0].status, kUaGood);
  EXPECT_EQ(fakes_.srv_writes[1].word, 5u);
  EXPECT_EQ(fakes_.srv_writes[1].status, kUaBadSensorFailure);
}

TEST_F(OpcuaElems, ValueVariableWithoutServerOrWideTypeWritesNothing) {
  build(kElemOpcuaServer, server_settings(), kElemOpcuaVarValue, var_value("Wide", kOpcuaTypeInt64));
  deliver(vu(1));
  run(0);
  build(kElemOpcuaServer, server_settings(), kElemOpcuaVarValue, var_value("Lone", 5));
  opcua_elem_server(channel_)->channel = nullptr;
  deliver(vu(1));
  run(0);
  EXPECT_TRUE(fakes_.srv_writes.empty());
}

TEST_F(OpcuaElems, TextVariableWritesItsTextOnlyForNonZero) {
  build(kElemOpcuaServer, server_settings(), kElemOpcuaVarText, var_text("State", "Running"));
  deliver(vb(true));
  run(0);
  deliver(vb(false));
  run(100);
  deliver(vu(2, kQualityInvalid));
  run(200);
  ASSERT_EQ(fakes_.srv_writes.size(), 2u);
  EXPECT_EQ(fakes_.srv_writes[0].type_index, kOpcuaTypeString);
  EXPECT_EQ(fakes_.srv_writes[0].text, "Running");
  EXPECT_EQ(fakes_.srv_writes[1].status, kUaBadInternalError);
}

TEST_F(OpcuaElems, ReadWriteVariablePulsesOnAClientWrite) {
  build(kElemOpcuaServer, server_settings(), kElemOpcuaVarRwValue, var_rw("Cmd", 5, 500, 0));
  fakes_.nodes["Cmd"] = FakeNode{0, {}, 0};
  run(0);
  EXPECT_FALSE(out(1)) << "a zero Good node equals the initial slots";
  fakes_.nodes["Cmd"].word = 7;
  run(100);
  ASSERT_TRUE(out(1));
  EXPECT_TRUE(same_value(*out(1), vi(7)));
  run(599);
  EXPECT_FALSE(out(1));
  run(600);
  ASSERT_TRUE(out(1));
  EXPECT_TRUE(same_value(*out(1), vi(0)));
  run(700);
  EXPECT_FALSE(out(1)) << "the node keeps 7: no change, no pulse";
}

TEST_F(OpcuaElems, ReadWriteVariableStoresGoodValuesAndRestoresThem) {
  build(kElemOpcuaServer, server_settings(), kElemOpcuaVarRwValue, var_rw("Set", 6, 0, 1),
        {mk_param(1, kElemId, 1, kValueUint, 3)});
  fakes_.nodes["Set"] = FakeNode{42, {}, 0};
  run(0);
  ASSERT_TRUE(out(1));
  EXPECT_TRUE(same_value(*out(1), vu(3))) << "the first run outputs the stored value";
  run(100);
  EXPECT_TRUE(same_value(*out(1), vu(42)));
  EXPECT_EQ(compact_u32(stored()), 42u);
  fakes_.nodes["Set"] = FakeNode{43, {}, kUaBadSensorFailure};
  run(200);
  EXPECT_TRUE(same_value(*out(1), vu(43, kQualityComm)));
  EXPECT_EQ(compact_u32(stored()), 42u) << "a bad value is never stored";
}

TEST_F(OpcuaElems, ReadWriteVariableRestoreNeedsTheStoredType) {
  build(kElemOpcuaServer, server_settings(), kElemOpcuaVarRwValue, var_rw("Set", 6, 0, 1),
        {mk_param(1, kElemId, 1, kValueFloat, 0x40400000)});
  fakes_.nodes["Set"] = FakeNode{9, {}, 0};
  run(0);
  ASSERT_TRUE(out(1));
  EXPECT_TRUE(same_value(*out(1), vu(9))) << "a float constant is not an unsigned one: the node is read";
}

TEST_F(OpcuaElems, ReadWriteTextComparesLengthAndBytes) {
  build(kElemOpcuaServer, server_settings(), kElemOpcuaVarRwText, var_rw_text("Mode", "AUTO", 0, 0));
  struct Step {
    const char* text;
    std::optional<Value> want;
  };
  const Step steps[] = {{"AUTO", vb(true)},  {"AUTX", vb(false)}, {"", kNoWrite},
                        {"AUTOMATIC", kNoWrite}, {"AUTO", vb(true)}};
  uint32_t now = 0;
  for (const Step& s : steps) {
    fakes_.nodes["Mode"] = FakeNode{0, s.text, 0};
    run(now += 100);
    SCOPED_TRACE(s.text);
    if (!s.want) {
      EXPECT_FALSE(out(1));
    } else {
      ASSERT_TRUE(out(1));
      EXPECT_TRUE(same_value(*out(1), *s.want));
    }
  }
}

TEST_F(OpcuaElems, ReadWriteTextMissingNodeReadsAsNothing) {
  build(kElemOpcuaServer, server_settings(), kElemOpcuaVarRwText, var_rw_text("Gone", "X", 0, 0));
  run(0);
  EXPECT_FALSE(out(1));
}

TEST_F(OpcuaElems, ClientReportsEnableAndSessionAndResendsWriteItems) {
  // Client 10 feeds write item 2 (input 2 from the source) and also a second
  // write item 4 without input 2, which has nothing to resend.
  std::vector<MkSection> stream = {
      mk_tag_list({mk_tag(kBenchSource, kSourceId), mk_tag(kElemOpcuaClient, kChannelId, 100, 0, client_settings()),
                   mk_tag(kElemOpcuaWriteItem, kElemId, 100, 0, item("Out", 9)),
                   mk_tag(kElemOpcuaWriteItem, 4, 100, 0, item("Idle", 9)), mk_tag(kBenchSink, kSinkId)}),
      mk_link_list({mk_link(1, kChannelId, 1, kElemId, 1), mk_link(2, kSourceId, 1, kElemId, 2),
                    mk_link(3, kChannelId, 1, 4, 1), mk_link(4, kChannelId, 2, kSinkId, 2)}),
      mk_param_list({mk_param(1, kChannelId, 1, kValueBool, 1)})};
  ASSERT_EQ(bench_.build(stream), 0);
  channel_ = ElemBench::top(kChannelId);
  elem_ = ElemBench::top(kElemId);
  sink_ = ElemBench::top(kSinkId);
  opcua_elem_client(channel_)->channel = reinterpret_cast<OpcuaClientChannel*>(&fakes_);

  fakes_.sessions = 1;
  deliver(vf(2.5f));
  run(0);
  ASSERT_TRUE(out(2));
  EXPECT_TRUE(same_value(*out(2), vu(1))) << "enabled, no session";
  ASSERT_EQ(fakes_.cli_writes.size(), 1u) << "the item's own first-run write";
  fakes_.open = 1;
  run(100);
  EXPECT_TRUE(same_value(*out(2), vu(3)));
  EXPECT_EQ(fakes_.cli_writes.size(), 1u) << "the session seen on the first run is not new";
  fakes_.sessions = 2;
  run(200);
  ASSERT_EQ(fakes_.cli_writes.size(), 2u);
  EXPECT_EQ(fakes_.cli_writes[1].name, "Out");
  EXPECT_EQ(fakes_.cli_writes[1].type_index, kOpcuaTypeFloat);
  EXPECT_EQ(fakes_.cli_writes[1].word, 0x40200000u);
  EXPECT_EQ(fakes_.cli_writes[1].status, 0u);
  run(300);
  EXPECT_EQ(fakes_.cli_writes.size(), 2u) << "once per new session";
}

// A new session gets each write item's value in the item's own type (a
// UInt32 item fed by a signed value sends UInt32), and nothing from an item
// whose source never produced a value.
TEST_F(OpcuaElems, ResentWriteItemsUseTheItemsTypeAndSkipSilentSources) {
  constexpr uint16_t kQuietId = 4;
  std::vector<MkSection> stream = {
      mk_tag_list({mk_tag(kBenchSource, kSourceId), mk_tag(kElemOpcuaClient, kChannelId, 100, 0, client_settings()),
                   mk_tag(kElemOpcuaWriteItem, kElemId, 100, 0, item("Count", kOpcuaTypeUInt32)),
                   mk_tag(kElemOpcuaWriteItem, kQuietId, 100, 0, item("Quiet", kOpcuaTypeUInt32))}),
      mk_link_list({mk_link(1, kChannelId, 1, kElemId, 1), mk_link(2, kSourceId, 1, kElemId, 2),
                    mk_link(3, kChannelId, 1, kQuietId, 1), mk_link(4, kSourceId, 2, kQuietId, 2)}),
      mk_param_list({mk_param(1, kChannelId, 1, kValueBool, 1)})};
  ASSERT_EQ(bench_.build(stream), 0);
  channel_ = ElemBench::top(kChannelId);
  TagHeader* count = ElemBench::top(kElemId);
  TagHeader* quiet = ElemBench::top(kQuietId);
  opcua_elem_client(channel_)->channel = reinterpret_cast<OpcuaClientChannel*>(&fakes_);
  auto run_all = [&](uint32_t now) {
    ElemBench::run(channel_, now);
    ElemBench::run(count, now);
    ElemBench::run(quiet, now);
  };
  fakes_.open = 1;
  fakes_.sessions = 1;
  deliver(vi(5));
  run_all(0);
  fakes_.cli_writes.clear();
  fakes_.sessions = 2;
  run_all(100);
  ASSERT_EQ(fakes_.cli_writes.size(), 1u) << "the silent source's item sends nothing";
  EXPECT_EQ(fakes_.cli_writes[0].name, "Count");
  EXPECT_EQ(fakes_.cli_writes[0].type_index, kOpcuaTypeUInt32);
  EXPECT_EQ(fakes_.cli_writes[0].word, 5u);
  EXPECT_EQ(fakes_.cli_writes[0].status, kUaGood);

  // Once its source speaks, the quiet item is re-sent too.
  ElemBench::deliver(ElemBench::top(kSourceId), 2, vi(-1));
  run_all(200);
  fakes_.cli_writes.clear();
  fakes_.sessions = 3;
  run_all(300);
  ASSERT_EQ(fakes_.cli_writes.size(), 2u);
  std::set<std::string> names;
  for (const FakeWrite& w : fakes_.cli_writes) {
    names.insert(w.name);
    EXPECT_EQ(w.type_index, kOpcuaTypeUInt32) << w.name;
  }
  EXPECT_EQ(names, (std::set<std::string>{"Count", "Quiet"}));
}

TEST_F(OpcuaElems, WriteItemSendsConvertedValueWithStatus) {
  build(kElemOpcuaClient, client_settings(), kElemOpcuaWriteItem, item("Out", 5));
  deliver(vf(-3.7f, kQualityFault));
  run(0);
  run(100);
  ASSERT_EQ(fakes_.cli_writes.size(), 1u);
  EXPECT_EQ(static_cast<int32_t>(fakes_.cli_writes[0].word), -3);
  EXPECT_EQ(fakes_.cli_writes[0].type_index, 5u);
  EXPECT_EQ(fakes_.cli_writes[0].status, kUaBadOutOfRange);
}

TEST_F(OpcuaElems, MonitorWithoutSessionReportsCommunicationErrorEveryRun) {
  build(kElemOpcuaClient, client_settings(), kElemOpcuaMonitorItem, monitor("In", 5, 0, 0));
  for (uint32_t now : {0u, 100u}) {
    run(now);
    ASSERT_TRUE(out(1));
    EXPECT_TRUE(same_value(*out(1), vi(0, kQualityComm)));
    EXPECT_TRUE(same_value(*out(2), vu(kUaBadCommunicationError)));
  }
  fakes_.open = 1;
  fakes_.sessions = 1;
  fakes_.item_len = 4;
  fakes_.item_word = 0;
  fakes_.item_status = 0;
  run(200);
  ASSERT_TRUE(out(1)) << "the first value of a session is a change, even 0";
  EXPECT_TRUE(same_value(*out(1), vi(0)));
  EXPECT_TRUE(same_value(*out(2), vu(0)));
  run(300);
  EXPECT_FALSE(out(1));
}

TEST_F(OpcuaElems, MonitorFirstZeroGoodValueIsNoChange) {
  build(kElemOpcuaClient, client_settings(), kElemOpcuaMonitorItem, monitor("In", 6, 0, 0));
  fakes_.open = 1;
  fakes_.item_len = 4;
  fakes_.item_status = 0;
  run(0);
  EXPECT_FALSE(out(1));
  fakes_.item_len = 0;  // a new session without a value yet
  fakes_.item_word = 9;
  run(100);
  EXPECT_FALSE(out(1));
  fakes_.item_len = 4;
  fakes_.item_status = kUaBadOutOfRange;
  run(200);
  ASSERT_TRUE(out(1));
  EXPECT_TRUE(same_value(*out(1), vu(9, kQualityFault)));
  EXPECT_TRUE(same_value(*out(2), vu(kUaBadOutOfRange)));
}

TEST_F(OpcuaElems, MonitorPulsesAndStores) {
  build(kElemOpcuaClient, client_settings(), kElemOpcuaMonitorItem, monitor("Btn", 0, 300, 0));
  fakes_.open = 1;
  fakes_.item_len = 1;
  fakes_.item_word = 0x55;  // any non-zero Boolean byte reads as 1
  fakes_.item_status = 0;
  run(0);
  ASSERT_TRUE(out(1));
  EXPECT_TRUE(same_value(*out(1), vb(true)));
  run(299);
  EXPECT_FALSE(out(1));
  run(300);
  ASSERT_TRUE(out(1));
  EXPECT_TRUE(same_value(*out(1), vb(false)));
  EXPECT_TRUE(same_value(*out(2), vu(0)));

  build(kElemOpcuaClient, client_settings(), kElemOpcuaMonitorItem, monitor("Keep", 5, 0, 1),
        {mk_param(1, kElemId, 1, kValueInt, 11)});
  fakes_.open = 0;
  run(0);
  ASSERT_TRUE(out(1));
  EXPECT_TRUE(same_value(*out(1), vi(11))) << "no session: the stored value on the first run";
  run(100);
  EXPECT_FALSE(out(1)) << "stored and no session: only a pulse could end";
  fakes_.open = 1;
  fakes_.item_word = 12;
  fakes_.item_len = 4;
  run(200);
  EXPECT_TRUE(same_value(*out(1), vi(12)));
  EXPECT_EQ(compact_u32(stored()), 12u);
}

}  // namespace
