/*
 * Checks how JSON text turns into tokens and then into a tree of values, including the odd input
 * that is accepted and the error given for the rest. Most tests go through parse, which fills the
 * shared value_, and compare either its fields or the text written back from it. Others call the
 * tokenizer or the tree builder directly with hand-made input. TestHeap's budget makes allocations
 * fail on purpose and its live count shows what was not freed; a test that sets the budget must
 * put it back to -1.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/json/test_heap.h"

namespace {

// Holds one tree at a time in value_, freed before the next parse and once more at the end.
class JsonParseTest : public JsonHeapTest {
 public:
  void TearDown() override {
    EXPECT_EQ(json_value_free(heap(), &value_), kJsonOk);
    JsonHeapTest::TearDown();
  }

  // Frees the tree of the call before, so tests can parse again and again. This also needs
  // json_value_free to leave a record that can be freed a second time, as after a failed parse
  // that the test has already cleaned up. The text is passed by length and need not end in a NUL.
  JsonResult parse(std::string_view text) {
    EXPECT_EQ(json_value_free(heap(), &value_), kJsonOk);
    return json_parse(heap(), text.data(), static_cast<uint32_t>(text.size()), &value_);
  }

  JsonValue value_{};
};

// numbers(3) gives [0,1,2]. An array of n items makes n + 1 tokens, one for the array itself,
// which the token limit test counts on.
std::string numbers(int n) {
  std::string text = "[";
  for (int i = 0; i < n; ++i) text += (i ? "," : "") + std::to_string(i % 10);
  return text + "]";
}

TEST_F(JsonParseTest, ObjectKeepsStringsAsWritten) {
  ASSERT_EQ(parse(R"({"a":1,"b":[true,null],"c":"x\"y"})"), kJsonOk);
  ASSERT_EQ(value_.type, kJsonObject);
  EXPECT_EQ(value_.container->count, 3u);
  EXPECT_EQ(json_object_get(&value_, "a", 0)->integer, 1);
  const JsonValue* b = json_object_get(&value_, "b", 0);
  ASSERT_EQ(b->type, kJsonArray);
  ASSERT_EQ(b->container->count, 2u);
  EXPECT_EQ(b->container->values[0]->type, kJsonBool);
  EXPECT_EQ(b->container->values[0]->boolean, 1);
  EXPECT_EQ(b->container->values[1]->type, kJsonNull);
  const JsonValue* c = json_object_get(&value_, "c", 0);
  ASSERT_EQ(c->type, kJsonString);
  EXPECT_STREQ(c->string.text, "x\\\"y");
  // The four bytes x, backslash, quote and y stay escaped as in the input; the fifth is the
  // closing NUL, which length counts.
  EXPECT_EQ(c->string.length, 5u);
}

TEST_F(JsonParseTest, Scalars) {
  struct Case {
    const char* text;
    int32_t type;
    double number;  // the integer, the real or the boolean
  };
  // Integers wrap at 32 bits: 4294967301 is 4294967296 + 5 and ends as 5. A leading zero with at
  // least two more digits means base 8, so 012 is 1 * 8 + 2 = 10 and 019 is 1 * 8 + 9 = 17. The
  // double column holds all 32-bit integers exactly, so the casts below lose nothing.
  const Case cases[] = {
      {"5", kJsonInt, 5},
      {"-17", kJsonInt, -17},
      {"0", kJsonInt, 0},
      {"00", kJsonInt, 0},
      {"-", kJsonInt, 0},
      {"0x1F", kJsonInt, 31},
      {"0X1f", kJsonInt, 31},
      {"-0x10", kJsonInt, -16},
      {"012", kJsonInt, 10},   // base 8
      {"-012", kJsonInt, -10},
      {"09", kJsonInt, 9},     // too short for base 8
      {"019", kJsonInt, 17},   // 8 and 9 count in base 8 too
      {"1x5", kJsonInt, 15},   // the x is skipped
      {"2147483647", kJsonInt, 2147483647},
      {"2147483648", kJsonInt, -2147483648.0},  // wraps in 32 bits
      {"4294967301", kJsonInt, 5},
      {"5.0", kJsonReal, 5.0},
      {"1e+5", kJsonReal, 100000.0},
      {"1E+2", kJsonReal, 100.0},
      {"1e+010", kJsonReal, 1e8},  // the exponent reads as an integer text: base 8
      {"-2.5e-3", kJsonReal, -0.0025},
      {".5", kJsonReal, 0.5},
      {"1.", kJsonReal, 1.0},
      {"21.5", kJsonReal, 21.5},
      {"true", kJsonBool, 1},
      {"false", kJsonBool, 0},
      {"null", kJsonNull, 0},
      {"  \t\r\n 7 ", kJsonInt, 7},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(parse(c.text), kJsonOk) << c.text;
    ASSERT_EQ(value_.type, c.type) << c.text;
    // null has no value to compare; its type check above is the whole test.
    if (c.type == kJsonInt) {
      EXPECT_EQ(value_.integer, static_cast<int32_t>(c.number)) << c.text;
    } else if (c.type == kJsonBool) {
      EXPECT_EQ(value_.boolean, static_cast<int32_t>(c.number)) << c.text;
    } else if (c.type == kJsonReal) {
      EXPECT_DOUBLE_EQ(value_.real, c.number) << c.text;
    }
  }
}

TEST_F(JsonParseTest, HugeExponentsEndAtZeroOrInfinity) {
  // Scaling must stop early: 2^31 steps would stall the task for seconds.
  ASSERT_EQ(parse("1.0e+2000000000"), kJsonOk);
  // isinf does not tell the sign in a portable way, so the comparison with 0 does.
  EXPECT_TRUE(std::isinf(value_.real) && value_.real > 0);
  ASSERT_EQ(parse("-1.0e+2000000000"), kJsonOk);
  EXPECT_TRUE(std::isinf(value_.real) && value_.real < 0);
  ASSERT_EQ(parse("1.0e-2000000000"), kJsonOk);
  EXPECT_EQ(value_.real, 0.0);
  // Zero must stay zero at a huge exponent. Multiplying it by a power that has already overflowed
  // to infinity would give NaN.
  ASSERT_EQ(parse("0.0e+2147483647"), kJsonOk);
  EXPECT_EQ(value_.real, 0.0);
  ASSERT_EQ(parse("1e+308"), kJsonOk);
  EXPECT_DOUBLE_EQ(value_.real, 1e308);
  // The largest double must come out exactly; a scaling step that overshoots on the way would turn
  // it into infinity.
  ASSERT_EQ(parse("1.7976931348623157e+308"), kJsonOk);
  EXPECT_EQ(value_.real, std::numeric_limits<double>::max());
  ASSERT_EQ(parse("1.8e+308"), kJsonOk);
  EXPECT_TRUE(std::isinf(value_.real));
}

// Four kinds of failure: invalid for a bad escape or a closing bracket with none open, incomplete
// for text that ends inside a string or container, unknown for a bare word that is no value, and
// bad argument where a value is needed but no token is there.
TEST_F(JsonParseTest, Errors) {
  struct Case {
    // A std::string with an explicit length, because some cases carry a NUL that would cut a plain
    // literal short.
    std::string text;
    JsonResult result;
  };
  // An exponent needs its sign here: 1e5 is refused, while Scalars reads 1e+5 as 100000.
  const Case cases[] = {
      {R"("a\qb")", kJsonInvalid},
      {R"("a\u12G4")", kJsonInvalid},
      {std::string("\"a\\\0\"", 5), kJsonInvalid},  // a NUL is no escape
      {"}", kJsonInvalid},
      {"[1]]", kJsonInvalid},
      {R"("abc)", kJsonIncomplete},
      {R"("a\)", kJsonIncomplete},  // a backslash in the last byte is plain
      {R"("a\u12)", kJsonIncomplete},
      {std::string("\"ab\0c\"", 6), kJsonIncomplete},  // a NUL ends the text
      {R"({"a":1)", kJsonIncomplete},
      {"[[", kJsonIncomplete},
      {"1e5", kJsonUnknown},
      {"1e+", kJsonUnknown},
      {"1.2.3", kJsonUnknown},
      {"0x", kJsonUnknown},
      {"1xF", kJsonUnknown},
      {"True", kJsonUnknown},
      {"nul", kJsonUnknown},
      {"[1,abc]", kJsonUnknown},
      {"   ", kJsonBadArg},  // no token where a value is needed
      {std::string("\0[1]", 4), kJsonBadArg},
      {R"({"a"})", kJsonBadArg},
      {R"({"a":1,"b"})", kJsonBadArg},
  };
  // A case such as [1,abc] can fail with part of the tree built; the free at the start of the next
  // parse, or in TearDown, also covers that.
  for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.result) << c.text;

  // Uses a record of its own, so the refused calls leave value_ out of it.
  JsonValue v{};
  EXPECT_EQ(json_parse(nullptr, "1", 1, &v), kJsonBadArg);
  EXPECT_EQ(json_parse(heap(), nullptr, 1, &v), kJsonBadArg);
  EXPECT_EQ(json_parse(heap(), "1", 1, nullptr), kJsonBadArg);
  EXPECT_EQ(json_parse(heap(), "1", 0, &v), kJsonBadArg);
}

// Pins down input that strict JSON forbids but this parser takes. Text after the first value is
// ignored, yet a stray closing bracket there is still an error: Errors has [1]] for that.
TEST_F(JsonParseTest, Leniency) {
  struct Case {
    std::string text;
    const char* written;  // the tree, written compact
  };
  const Case cases[] = {
      {"[1,2}", "[1,2]"},                     // brackets are not matched in kind
      {R"({"a":[1}])", R"({"a":[1]})"},
      {"[1] trailing", "[1]"},                // text after the first value is ignored
      {"1 2", "1"},
      {"1,2", "1"},                           // a comma at the top level has no parent
      {",1", "1"},
      {":1", "1"},
      {"{a:1,b:true}", R"({"a":1,"b":true})"},  // keys need not be strings
      {R"({1:"x"})", R"({"1":"x"})"},
      {R"({"":""})", R"({"":""})"},
      {R"(["", "\u00e9\n\/"])", R"(["","\u00e9\n\/"])"},
      {std::string("[1]\0garbage", 11), "[1]"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[[],{}]", "[[],{}]"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(parse(c.text), kJsonOk) << c.text;
    // The compact text shows which tree was built, for instance that {a:1,b:true} became an object
    // with two string keys.
    EXPECT_EQ(text_of(&value_), c.written) << c.text;
  }
  // An empty string or key keeps no text.
  ASSERT_EQ(parse(R"({"":""})"), kJsonOk);
  const JsonMember* m = value_.container->members[0];
  EXPECT_EQ(m->key.text, nullptr);
  EXPECT_EQ(m->key.length, 0u);
  EXPECT_EQ(m->value->string.text, nullptr);
  EXPECT_EQ(m->value->string.length, 0u);
  // The lookup has to match an empty key against a member whose key text is null, so it cannot
  // simply compare the texts.
  EXPECT_EQ(json_object_find_member(&value_, "", 0), m);
}

TEST_F(JsonParseTest, RoundTrip) {
  const char* texts[] = {
      R"({"value":21.5,"quality":0,"timestamp":"21.12.2026 08:43:14.512"})",
      R"({"a":{"b":7},"list":[1,-2,0.25,"s",null,false,[],{}]})",
      R"(["\"quoted\"","back\\slash","\ud83d\ude00"])",
  };
  for (const char* text : texts) {
    ASSERT_EQ(parse(text), kJsonOk) << text;
    EXPECT_EQ(text_of(&value_), text);
    // The pretty text reads back into the same tree.
    const std::string pretty = text_of(&value_, true);
    // parse frees the tree that pretty was written from; pretty is a string of its own and stays
    // valid.
    ASSERT_EQ(parse(pretty), kJsonOk) << pretty;
    EXPECT_EQ(text_of(&value_), text);
  }
}

TEST_F(JsonParseTest, TokenArrayGrowsUpToItsLimit) {
  JsonParser parser;
  ASSERT_EQ(json_parser_init(&parser, heap()), kJsonOk);
  const std::string forty = numbers(40);
  std::vector<JsonToken> tokens(64);
  // Forty items and their array need 41 tokens, so 32 are too few and 64 are enough. After the
  // failure count still holds the capacity; after success it holds the tokens used.
  uint32_t count = 32;
  EXPECT_EQ(json_tokenize(&parser, forty.data(), forty.size(), tokens.data(), &count), kJsonNoSpace);
  EXPECT_EQ(count, 32u);
  // Without the reset the parser would go on from where it ran out instead of reading the text
  // from its start.
  EXPECT_EQ(json_parser_reset(&parser), kJsonOk);
  count = 64;
  ASSERT_EQ(json_tokenize(&parser, forty.data(), forty.size(), tokens.data(), &count), kJsonOk);
  EXPECT_EQ(count, 41u);
  ASSERT_EQ(parse(forty), kJsonOk);
  EXPECT_EQ(value_.container->count, 40u);

  // One token goes to the array, so kJsonMaxTokens - 1 items fill the limit and a single item more
  // must fail.
  ASSERT_EQ(parse(numbers(kJsonMaxTokens - 1)), kJsonOk);  // exactly the limit
  EXPECT_EQ(value_.container->count, kJsonMaxTokens - 1);
  EXPECT_EQ(parse(numbers(kJsonMaxTokens)), kJsonNoSpace);
  EXPECT_EQ(parse(numbers(9000)), kJsonNoSpace);
}

TEST_F(JsonParseTest, TokenExtentsAndChildren) {
  const std::string text = R"({"k": [1, "s"], "e":{}})";
  JsonParser parser;
  ASSERT_EQ(json_parser_init(&parser, heap()), kJsonOk);
  JsonToken tokens[16];
  uint32_t count = 16;
  ASSERT_EQ(json_tokenize(&parser, text.data(), text.size(), tokens, &count), kJsonOk);
  struct Expect {
    int32_t type, start, end, size;
  };
  // Columns are type, start, end and size, with end one past the last byte. Strings leave out
  // their quotes: k is 2 to 3, though its quote stands at 1. A key has size 1 for its value, and
  // an object counts its keys, so the outer size is 2.
  const Expect expect[] = {
      {kJsonObject, 0, 23, 2}, {kJsonString, 2, 3, 1}, {kJsonArray, 6, 14, 2}, {kJsonInt, 7, 8, 0},
      {kJsonString, 11, 12, 0}, {kJsonString, 17, 18, 1}, {kJsonObject, 20, 22, 0},
  };
  // Must stop the test on a mismatch, since the loop below indexes both arrays by count.
  ASSERT_EQ(count, std::size(expect));
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(tokens[i].type, expect[i].type) << i;
    EXPECT_EQ(tokens[i].start, expect[i].start) << i;
    EXPECT_EQ(tokens[i].end, expect[i].end) << i;
    EXPECT_EQ(tokens[i].size, expect[i].size) << i;
  }

  EXPECT_EQ(json_parser_init(nullptr, heap()), kJsonBadArg);
  EXPECT_EQ(json_parser_init(&parser, nullptr), kJsonBadArg);
  EXPECT_EQ(json_parser_reset(nullptr), kJsonBadArg);
  // The successful call left 7 in count, the tokens used; it has to be a capacity again before the
  // next calls.
  count = 16;
  EXPECT_EQ(json_tokenize(nullptr, "1", 1, tokens, &count), kJsonBadArg);
  EXPECT_EQ(json_tokenize(&parser, nullptr, 1, tokens, &count), kJsonBadArg);
  EXPECT_EQ(json_tokenize(&parser, "1", 0, tokens, &count), kJsonBadArg);
  EXPECT_EQ(json_tokenize(&parser, "1", 1, nullptr, &count), kJsonBadArg);
  EXPECT_EQ(json_tokenize(&parser, "1", 1, tokens, nullptr), kJsonBadArg);
  count = 0;
  EXPECT_EQ(json_tokenize(&parser, "1", 1, tokens, &count), kJsonBadArg);
}

// Runs the tokenizer once with a new parser and returns only the tokens it made, on failure as
// well.
std::vector<JsonToken> tokenize(std::string_view text, JsonResult* r) {
  JsonParser parser;
  EXPECT_EQ(json_parser_init(&parser, &kTestHeap), kJsonOk);
  std::vector<JsonToken> tokens(64);
  uint32_t count = static_cast<uint32_t>(tokens.size());
  *r = json_tokenize(&parser, text.data(), static_cast<uint32_t>(text.size()), tokens.data(), &count);
  // After an error count does not tell how many tokens were made, so the parser's own position is
  // used.
  tokens.resize(*r == kJsonOk ? count : parser.next_token);
  return tokens;
}

// Tokenizes each text twice, the second time with no allocation allowed. The tokenizer must then
// manage without its extra memory and still give the same result and tokens, also for texts that
// fail midway.
TEST_F(JsonParseTest, TokensAreTheSameWithoutMemoryForTheOpenLinks) {
  const char* texts[] = {
      R"([[],[1,[2]],{"a":{}},3])", R"({"a":[1}],"b":2})", "[1:1,2:2,3]", R"({"k": [1, "s"], "e":{}})",
      "[1]]", "[[", "[{]", "{,}",
  };
  for (const char* text : texts) {
    JsonResult linked = kJsonOk;
    JsonResult walked = kJsonOk;
    const std::vector<JsonToken> a = tokenize(text, &linked);
    TestHeap::budget = 0;
    const std::vector<JsonToken> b = tokenize(text, &walked);
    // Lifted before the checks: a failing ASSERT leaves the test at once, and a budget still at 0
    // would spoil the tests after it.
    TestHeap::budget = -1;
    EXPECT_EQ(linked, walked) << text;
    ASSERT_EQ(a.size(), b.size()) << text;
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].type, b[i].type) << text << " token " << i;
      EXPECT_EQ(a[i].start, b[i].start) << text << " token " << i;
      EXPECT_EQ(a[i].end, b[i].end) << text << " token " << i;
      EXPECT_EQ(a[i].size, b[i].size) << text << " token " << i;
    }
  }
}

TEST_F(JsonParseTest, TokenizerGoesOnWithMoreText) {
  const std::string text = "[1,[2]]";
  JsonParser parser;
  ASSERT_EQ(json_parser_init(&parser, heap()), kJsonOk);
  JsonToken tokens[8];
  uint32_t count = 8;
  // The first five bytes, [1,[2, leave both arrays open. The second call gets the whole text from
  // its start again, not just the rest, and the parser goes on from its own position.
  ASSERT_EQ(json_tokenize(&parser, text.data(), 5, tokens, &count), kJsonIncomplete);
  ASSERT_EQ(json_tokenize(&parser, text.data(), text.size(), tokens, &count), kJsonOk);
  // Outer array, 1, inner array and 2: the number at the cut must not show up twice.
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(tokens[0].end, 7);
  EXPECT_EQ(tokens[0].size, 2);
  EXPECT_EQ(tokens[2].end, 6);
}

TEST_F(JsonParseTest, BuilderRunsOutOfTokensOrMeetsNoValue) {
  const char* text = "[abc";
  // Hand-made tokens: the array claims two items, but only one token follows it.
  const JsonToken tokens[] = {{kJsonArray, 0, 4, 2}, {kJsonPrimitive, 1, 4, 0}};
  // Only the array token may be used here, so its first item finds none left, which is a bad
  // argument.
  JsonBuilder builder{text, tokens, 1, 0, kTestHeap};
  EXPECT_EQ(json_build_value(&builder, &value_), kJsonBadArg);
  // json_build_value gets value_ directly, without the free that parse does, so the remains of the
  // failed build must go first.
  EXPECT_EQ(json_value_free(heap(), &value_), kJsonOk);
  builder = JsonBuilder{text, tokens, 2, 1, kTestHeap};
  EXPECT_EQ(json_build_value(&builder, &value_), kJsonUnknown);
  builder = JsonBuilder{text, tokens, 2, 0, kTestHeap};
  EXPECT_EQ(json_build_value(&builder, &value_), kJsonUnknown);  // fails at the item
  ASSERT_EQ(value_.type, kJsonArray);
  EXPECT_EQ(value_.container->count, 1u);  // the item made so far stays for the free
  EXPECT_EQ(json_build_value(nullptr, &value_), kJsonBadArg);
  EXPECT_EQ(json_build_value(&builder, nullptr), kJsonBadArg);
}

// Allows 0, 1, 2 and so on allocations until the parse succeeds, so that each allocation gets its
// turn to fail. Any answer other than no space ends the loop and must then be success.
TEST_F(JsonParseTest, OutOfMemoryAtEveryStepLeavesAFreeableTree) {
  const std::string text = R"({"a":[1,{"b":"x"}],"c":"yz","":[]})";
  JsonResult r = kJsonNoSpace;
  long budget = 0;
  // The bound of 100 keeps a parse that cannot succeed from looping for good.
  for (; r == kJsonNoSpace && budget < 100; ++budget) {
    TestHeap::budget = budget;
    r = parse(text);
    if (r == kJsonNoSpace) {
      EXPECT_EQ(json_value_free(heap(), &value_), kJsonOk);
      // Zero live blocks after the free show that neither tokens nor parts of the tree were left
      // behind.
      EXPECT_EQ(TestHeap::live, 0) << budget;
    }
  }
  TestHeap::budget = -1;
  ASSERT_EQ(r, kJsonOk);
  // budget is raised once more after the success, so a value above 5 means at least five failing
  // rounds, with budgets 0 to 4.
  EXPECT_GT(budget, 5);
  EXPECT_EQ(text_of(&value_), text);
}

TEST_F(JsonParseTest, FailedParseLeavesTheRecordFreeable) {
  // Whatever the record held before, it is safe to free after any answer.
  for (const char* text : {"}", "[1,True]", "\"x"}) {
    // Calls json_parse directly, since parse would free the record first. The type and pointer are
    // junk that json_value_free would follow, so json_parse has to overwrite the record even when
    // it fails while still reading tokens, as with the lone closing brace.
    JsonValue v;
    v.type = kJsonObject;
    v.container = reinterpret_cast<JsonContainer*>(0x10);
    EXPECT_NE(json_parse(heap(), text, json_strlen(text), &v), kJsonOk);
    EXPECT_EQ(json_value_free(heap(), &v), kJsonOk);
  }
}

// Parsing, writing and the later free all have to cope with 4000 levels. Each opening bracket is a
// token, so the depth also has to stay within kJsonMaxTokens.
TEST_F(JsonParseTest, DeepNesting) {
  const int depth = 4000;
  const std::string text = std::string(depth, '[') + std::string(depth, ']');
  ASSERT_EQ(parse(text), kJsonOk);
  EXPECT_EQ(text_of(&value_), text);
}

}  // namespace
