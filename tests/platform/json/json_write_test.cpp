/*
 * Checks the text written for value trees, compact and pretty, and the two functions that turn
 * numbers into text. Trees are put together from the library's constructors or record by record on
 * the test heap, written through text_of or json_write, and compared with the expected text. A
 * tree kept in doc_ is dropped at the end of its test, so whatever hangs below it must come from
 * that heap. Values that live on the stack are written but not dropped.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/json/test_heap.h"

namespace {

class JsonWriteTest : public JsonHeapTest {
 public:
  // doc_ is still null in tests that build no tree, so drop has to accept null.
  void TearDown() override {
    drop(doc_);
    JsonHeapTest::TearDown();
  }

  // {"a":1,"b":[true,null]}
  JsonValue* sample() {
    JsonValue* o = json_object_new(heap());
    // The new value is handed over to the object and goes away with it; nothing here frees it
    // separately.
    EXPECT_EQ(json_object_set(heap(), o, json_int_new(heap(), 1), "a", 0), kJsonOk);
    EXPECT_EQ(json_object_set(heap(), o, array({json_bool_new(heap(), 1), json_null_new(heap())}), "b", 0), kJsonOk);
    return o;
  }

  // Builds the array record by record and takes over the items. The blocks come from TestHeap
  // because drop gives them back there together with the tree.
  JsonValue* array(std::initializer_list<JsonValue*> items) {
    auto* v = static_cast<JsonValue*>(TestHeap::alloc(sizeof(JsonValue)));
    auto* c = static_cast<JsonContainer*>(TestHeap::alloc(sizeof(JsonContainer)));
    c->count = static_cast<uint32_t>(items.size());
    c->values = nullptr;
    // An empty array has no block of items at all, just a null pointer and count 0.
    if (c->count) {
      c->values = static_cast<JsonValue**>(TestHeap::alloc(c->count * sizeof(JsonValue*)));
      uint32_t i = 0;
      for (JsonValue* item : items) c->values[i++] = item;
    }
    v->type = kJsonArray;
    v->container = c;
    return v;
  }

  // Members are written in the order they are listed here, which the expected texts depend on.
  JsonValue* object(std::initializer_list<std::pair<const char*, JsonValue*>> members) {
    JsonValue* o = json_object_new(heap());
    for (const auto& [key, value] : members) EXPECT_EQ(json_object_set(heap(), o, value, key, 0), kJsonOk);
    return o;
  }

  // The text is stored as given, without escaping, so a test must pass it already escaped. The 0
  // does not mean empty: str("v") is written as "v".
  JsonValue* str(const char* text) { return json_string_new(heap(), text, 0); }
  JsonValue* num(int32_t n) { return json_int_new(heap(), n); }

  JsonValue* doc_ = nullptr;
};

TEST_F(JsonWriteTest, CompactAndPretty) {
  struct Case {
    const char* name;
    // A lambda without captures converts to this plain pointer, so the fixture is passed as an
    // argument. The tree is made only when its case runs.
    JsonValue* (*make)(JsonWriteTest*);
    const char* compact;
    const char* pretty;
  };
  // Pretty rules seen here: plain values in an array stay on one line, objects and arrays inside
  // an array start their own line, and a level adds four spaces. An empty array stays on one line
  // as [ ], while an empty object takes two. A boolean of -3 is written as true, so the writer
  // must not test for 1.
  const Case cases[] = {
      {"sample", [](JsonWriteTest* t) { return t->sample(); }, R"({"a":1,"b":[true,null]})",
       "{\n    \"a\": 1,\n    \"b\": [ true, null ]\n}"},
      {"empty object", [](JsonWriteTest* t) { return json_object_new(t->heap()); }, "{}", "{\n}"},
      {"empty array", [](JsonWriteTest* t) { return t->array({}); }, "[]", "[ ]"},
      {"scalars", [](JsonWriteTest* t) { return t->array({t->num(1), t->num(-2)}); }, "[1,-2]", "[ 1, -2 ]"},
      {"objects in an array",
       [](JsonWriteTest* t) {
         return t->object({{"a", t->array({t->object({{"x", t->num(1)}}),
                                           t->object({{"y", t->array({})}})})},
                           {"e", json_object_new(t->heap())},
                           {"s", t->str("v")}});
       },
       R"({"a":[{"x":1},{"y":[]}],"e":{},"s":"v"})",
       "{\n"
       "    \"a\": [\n"
       "        {\n"
       "            \"x\": 1\n"
       "        },\n"
       "        {\n"
       "            \"y\": [ ]\n"
       "        }\n"
       "    ],\n"
       "    \"e\": {\n"
       "    },\n"
       "    \"s\": \"v\"\n"
       "}"},
      {"scalar, object, scalar",
       [](JsonWriteTest* t) { return t->array({t->num(1), t->object({{"k", t->num(2)}}), t->num(3)}); },
       R"([1,{"k":2},3])", "[ 1,\n    {\n        \"k\": 2\n    },\n    3\n]"},
      {"nested arrays", [](JsonWriteTest* t) { return t->array({t->array({t->num(1)}), t->array({})}); },
       "[[1],[]]", "[\n    [ 1 ],\n    [ ]\n]"},
      {"escapes stay as stored", [](JsonWriteTest* t) { return t->str("a\\\"b"); }, "\"a\\\"b\"",
       "\"a\\\"b\""},
      {"booleans", [](JsonWriteTest* t) { return t->array({json_bool_new(t->heap(), 0), json_bool_new(t->heap(), -3)}); },
       "[false,true]", "[ false, true ]"},
      {"integer limits",
       [](JsonWriteTest* t) {
         return t->array({t->num(std::numeric_limits<int32_t>::min()), t->num(std::numeric_limits<int32_t>::max())});
       },
       "[-2147483648,2147483647]", "[ -2147483648, 2147483647 ]"},
  };
  for (const Case& c : cases) {
    doc_ = c.make(this);
    EXPECT_EQ(text_of(doc_, false), c.compact) << c.name;
    EXPECT_EQ(text_of(doc_, true), c.pretty) << c.name;
    drop(doc_);
    // Without this TearDown would drop the last tree a second time.
    doc_ = nullptr;
  }
}

TEST_F(JsonWriteTest, EmptyTextsWriteNothingBetweenQuotes) {
  // Records as the reader leaves them for "" (no text, length 0), and a
  // one-byte text: neither may read before or past its text.
  static char one[] = "";
  doc_ = json_object_new(heap());
  auto* member = static_cast<JsonMember*>(TestHeap::alloc(sizeof(JsonMember)));
  member->key = JsonString{nullptr, 0};
  member->value = static_cast<JsonValue*>(TestHeap::alloc(sizeof(JsonValue)));
  member->value->type = kJsonString;
  member->value->string = JsonString{nullptr, 0};
  doc_->container->members = static_cast<JsonMember**>(TestHeap::alloc(sizeof(JsonMember*)));
  doc_->container->members[0] = member;
  doc_->container->count = 1;
  EXPECT_EQ(text_of(doc_), R"({"":""})");

  JsonValue v{};
  v.type = kJsonString;
  // Length 1 counts only the closing NUL, as the reader counts it. Taking one off for the NUL is
  // right here, but at length 0 an unsigned length would wrap to a huge number.
  v.string = JsonString{one, 1};
  EXPECT_EQ(text_of(&v), "\"\"");
}

TEST_F(JsonWriteTest, UnknownTypeWritesNothing) {
  JsonValue odd{};
  odd.type = 99;
  EXPECT_EQ(text_of(&odd), "");
  doc_ = array({num(1), static_cast<JsonValue*>(TestHeap::alloc(sizeof(JsonValue))), num(2)});
  // The new record must get a type before use. Type 0 matches no known kind: its item writes
  // nothing, the commas around it stay, and drop in TearDown has to cope with it too.
  doc_->container->values[1]->type = 0;
  EXPECT_EQ(text_of(doc_), "[1,,2]");
}

TEST_F(JsonWriteTest, AbsentPiecesAnswerBadArgument) {
  char buffer[64];
  uint32_t size = sizeof buffer;
  doc_ = sample();
  EXPECT_EQ(json_write(nullptr, buffer, &size, false), kJsonBadArg);
  EXPECT_EQ(json_write(doc_, nullptr, &size, false), kJsonBadArg);
  EXPECT_EQ(json_write(doc_, buffer, nullptr, false), kJsonBadArg);
  size = 0;
  EXPECT_EQ(json_write(doc_, buffer, &size, false), kJsonBadArg);

  // An absent item or member value ends the writing, even after a cut.
  JsonValue* items = json_object_get(doc_, "b", 0);
  // Kept so that it can be put back: the tree must be whole again for TearDown, and the item would
  // otherwise be lost to the free.
  JsonValue* kept = items->container->values[1];
  items->container->values[1] = nullptr;
  for (bool pretty : {false, true}) {
    // With 3 bytes the text is cut long before the absent item is reached. The answer must still
    // be bad argument rather than no space, so the writer has to walk on through the tree after
    // the cut. size stays as it was.
    for (uint32_t capacity : {64u, 3u}) {
      size = capacity;
      EXPECT_EQ(json_write(doc_, buffer, &size, pretty), kJsonBadArg);
      EXPECT_EQ(size, capacity);
    }
  }
  items->container->values[1] = kept;

  JsonMember* a = json_object_find_member(doc_, "a", 0);
  JsonValue* a_value = a->value;
  a->value = nullptr;
  size = sizeof buffer;
  EXPECT_EQ(json_write(doc_, buffer, &size, true), kJsonBadArg);
  a->value = a_value;
}

TEST_F(JsonWriteTest, ShortBufferCutsTheTextAndWritesNoFurther) {
  doc_ = object({{"k", str("abcde")}});  // {"k":"abcde"}: 13 bytes
  for (bool pretty : {false, true}) {
    const std::string full = text_of(doc_, pretty);
    // For the compact text, capacities 1 to 12 cut it, 13 fits exactly and 14 shows that spare
    // room changes nothing. No byte is needed for a NUL.
    for (uint32_t capacity = 1; capacity <= full.size() + 1; ++capacity) {
      // The buffer is 8 bytes longer than the text and filled with a marker, so a write past the
      // given capacity shows up.
      std::string buffer(full.size() + 8, '#');
      uint32_t size = capacity;
      const JsonResult r = json_write(doc_, buffer.data(), &size, pretty);
      const uint32_t written = std::min<uint32_t>(capacity, full.size());
      EXPECT_EQ(r, capacity >= full.size() ? kJsonOk : kJsonNoSpace) << capacity;
      // On success size becomes the text's length; after a cut it still holds the capacity.
      EXPECT_EQ(size, r == kJsonOk ? full.size() : capacity);
      EXPECT_EQ(buffer.substr(0, written), full.substr(0, written));
      EXPECT_EQ(buffer.substr(written), std::string(buffer.size() - written, '#')) << "no NUL, nothing past";
    }
  }
}

TEST_F(JsonWriteTest, RealText) {
  struct Case {
    double value;
    const char* text;
  };
  // The fraction is cut after nine digits: the double nearest to 2.675 lies just below it, so
  // 2.674999999 appears. For -0.5 the integer part is 0 and carries no sign, so the minus must be
  // written on its own, yet -0.0 gets none.
  const Case cases[] = {
      {3.0, "3.0"},
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "0.0"},
      {0.1, "0.1"},
      {1.05, "1.05"},
      {-1.5, "-1.5"},
      {-0.5, "-0.5"},
      {-0.25, "-0.25"},
      {2.675, "2.674999999"},  // cut, not rounded
      {0.000000001, "0.000000001"},
      {0.0000000001, "0.0"},
      {21.5, "21.5"},
      {-7.125, "-7.125"},
      {2147483647.5, "2147483647.5"},
      {-2147483647.25, "-2147483647.25"},
      // An i32 cannot hold these integer parts: exponent form, read back as reals.
      {2147483648.0, "2.147483648e+09"},
      {-3e9, "-3e+09"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      // JSON has no NaN or infinity.
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    char buffer[kJsonRealTextSize];
    ASSERT_EQ(json_real_to_text(buffer, c.value, kJsonWritePrecision), buffer) << c.text;
    EXPECT_STREQ(buffer, c.text);
    // The same text must come out when the real is written as a value in a tree.
    JsonValue v{};
    v.type = kJsonReal;
    v.real = c.value;
    EXPECT_EQ(text_of(&v), c.text);
  }

  char buffer[kJsonRealTextSize];
  // A precision of 1e-3 keeps three digits and cuts the rest, so 1.23456 gives 1.234.
  EXPECT_STREQ(json_real_to_text(buffer, 1.23456, 1e-3), "1.234");
  // The precision has to lie between 0 and 1, both excluded, and one as fine as 1e-300 is refused
  // too. NaN fails every ordered comparison, so a check that only looks for values out of range
  // would let it through.
  for (double precision : {0.0, -1e-9, 1.0, 1e-300, std::nan("")})
    EXPECT_EQ(json_real_to_text(buffer, 1.5, precision), nullptr) << precision;
}

TEST_F(JsonWriteTest, IntText) {
  struct Case {
    int32_t value;
    const char* text;
  };
  // The smallest int32_t is the hard case: its positive counterpart 2147483648 does not fit the
  // type, so the digits cannot come from simply negating the value.
  const Case cases[] = {{0, "0"}, {7, "7"}, {-7, "-7"}, {1000, "1000"},
                        {std::numeric_limits<int32_t>::max(), "2147483647"},
                        {std::numeric_limits<int32_t>::min(), "-2147483648"}};
  for (const Case& c : cases) {
    // The size given has to include the NUL: -7 needs 3 bytes and is refused with 2. The longest
    // text, -2147483648, needs 12, which kJsonIntTextSize must cover.
    const uint32_t fit = static_cast<uint32_t>(std::strlen(c.text)) + 1;
    char buffer[kJsonIntTextSize];
    EXPECT_EQ(json_int_to_text(c.value, buffer, fit), buffer);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(json_int_to_text(c.value, buffer, fit - 1), nullptr) << c.text << ": no room for the NUL";
  }
  char buffer[4];
  EXPECT_EQ(json_int_to_text(1, nullptr, 4), nullptr);
  EXPECT_EQ(json_int_to_text(1, buffer, 0), nullptr);
}

}  // namespace
