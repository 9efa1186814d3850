/*
 * Exercises the calls that make, look up, change and free JSON values without any parsing. Makers
 * return records allocated from the test heap, and a successful json_object_set hands the value
 * over to the object, while a refused one leaves it with the caller. The tests compare
 * TestHeap::live before and after a call to prove that nothing leaks, and set TestHeap::budget to
 * the number of allocations that may still succeed.
 */
#include <cstring>
#include <string>
#include <vector>

#include "platform/json/test_heap.h"

namespace {

// Goes into an allocator that has both functions and so passes the argument check, but fails at
// the first allocation.
void* no_alloc(size_t) { return nullptr; }

using JsonValueTest = JsonHeapTest;

// Lists the keys in stored order, so the tests can check order as well as presence. A key without
// text comes out as an empty string. The value must be an object with a container.
std::vector<std::string> keys_of(const JsonValue* object) {
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < object->container->count; ++i) {
    const JsonString& k = object->container->members[i]->key;
    keys.emplace_back(k.text ? k.text : "");
  }
  return keys;
}

TEST_F(JsonValueTest, TextHelpers) {
  EXPECT_EQ(json_strlen(nullptr), 0u);
  EXPECT_EQ(json_strlen("abc"), 3u);

  struct Case {
    const char* a;
    const char* b;
    uint32_t n;
    int sign;
  };
  const Case cases[] = {
      {"abc", "abc", 3, 0}, {"abc", "abd", 3, -1}, {"abd", "abc", 3, 1}, {"abc", "abd", 2, 0},
      {"\xff", "a", 1, 1},  // bytes compare unsigned
      {"x", "y", 0, 0},     {nullptr, "a", 1, -1}, {"a", nullptr, 1, 1},
  };
  for (const Case& c : cases) {
    // Reduces the difference to -1, 0 or 1, since the table states just the sign. A null text
    // sorts before any other, and a length of 0 compares equal without looking at the bytes.
    const int d = json_text_cmp(c.a, c.b, c.n);
    EXPECT_EQ((d > 0) - (d < 0), c.sign) << (c.a ? c.a : "(none)") << " vs " << (c.b ? c.b : "(none)");
  }
  // The result is the difference of the first two bytes that differ, not merely a sign.
  EXPECT_EQ(json_text_cmp("abc", "abd", 3), 'c' - 'd');

  // An allocator counts as usable when it has both functions; either one alone is refused.
  const JsonAllocator only_alloc{TestHeap::alloc, nullptr};
  const JsonAllocator only_free{nullptr, TestHeap::release};
  EXPECT_EQ(json_alloc_ok(heap()), 1);
  EXPECT_EQ(json_alloc_ok(nullptr), 0);
  EXPECT_EQ(json_alloc_ok(&only_alloc), 0);
  EXPECT_EQ(json_alloc_ok(&only_free), 0);
}

TEST_F(JsonValueTest, StringCopy) {
  JsonString s{nullptr, 0};
  ASSERT_EQ(json_string_copy(heap(), &s, "abcdef", 3), kJsonOk);
  EXPECT_STREQ(s.text, "abc");
  // Three characters and the NUL that the copy adds.
  EXPECT_EQ(s.length, 4u);
  // The payload belongs to no value, so its text is released by hand.
  TestHeap::release(s.text);

  const JsonAllocator broken{TestHeap::alloc, nullptr};
  struct Case {
    const JsonAllocator* allocator;
    JsonString* payload;
    const char* text;
    uint32_t length;
  };
  // The odd length serves as a marker: if a refused call wrote to the payload, 99 would be gone.
  JsonString untouched{nullptr, 99};
  // The last length is refused because adding one for the NUL would wrap to 0 in 32 bits and ask
  // for an empty block.
  const Case bad[] = {
      {nullptr, &untouched, "a", 1}, {&broken, &untouched, "a", 1}, {heap(), nullptr, "a", 1},
      {heap(), &untouched, nullptr, 1}, {heap(), &untouched, "a", 0}, {heap(), &untouched, "a", 0xFFFFFFFFu},
  };
  for (const Case& c : bad) {
    EXPECT_EQ(json_string_copy(c.allocator, c.payload, c.text, c.length), kJsonBadArg);
    EXPECT_EQ(untouched.text, nullptr);
    EXPECT_EQ(untouched.length, 99u);
  }

  TestHeap::budget = 0;
  EXPECT_EQ(json_string_copy(heap(), &untouched, "a", 1), kJsonNoSpace);
  EXPECT_EQ(untouched.length, 99u);
}

TEST_F(JsonValueTest, Makers) {
  JsonValue* n = json_null_new(heap());
  JsonValue* b = json_bool_new(heap(), 7);
  JsonValue* i = json_int_new(heap(), -42);
  JsonValue* d = json_double_new(heap(), 2.5);
  // Length 0 takes the text up to its NUL, while the 2 in the next call takes just the first two
  // characters.
  JsonValue* s = json_string_new(heap(), "abc", 0);
  JsonValue* p = json_string_new(heap(), "abcdef", 2);
  JsonValue* o = json_object_new(heap());
  ASSERT_TRUE(n && b && i && d && s && p && o);
  EXPECT_EQ(n->type, kJsonNull);
  EXPECT_EQ(b->type, kJsonBool);
  // The number is kept as given and not reduced to 1.
  EXPECT_EQ(b->boolean, 7);
  EXPECT_EQ(i->integer, -42);
  EXPECT_EQ(d->real, 2.5);
  EXPECT_STREQ(s->string.text, "abc");
  EXPECT_EQ(s->string.length, 4u);
  EXPECT_STREQ(p->string.text, "ab");
  EXPECT_EQ(o->type, kJsonObject);
  ASSERT_NE(o->container, nullptr);
  EXPECT_EQ(o->container->count, 0u);
  // A new object has a container but no item array; that comes with the first member.
  EXPECT_EQ(o->container->members, nullptr);
  EXPECT_EQ(text_of(n), "null");
  for (JsonValue* v : {n, b, i, d, s, p, o}) drop(v);

  // A string value always has at least one character.
  EXPECT_EQ(json_string_new(heap(), "", 0), nullptr);
  EXPECT_EQ(json_string_new(heap(), nullptr, 3), nullptr);
}

TEST_F(JsonValueTest, MakersWithoutMemory) {
  const JsonAllocator broken{no_alloc, TestHeap::release};
  EXPECT_EQ(json_null_new(nullptr), nullptr);
  EXPECT_EQ(json_int_new(&broken, 1), nullptr);
  EXPECT_EQ(json_object_new(&broken), nullptr);
  // Out of memory part way: nothing stays allocated.
  for (long budget : {0L, 1L}) {
    TestHeap::budget = budget;
    EXPECT_EQ(json_string_new(heap(), "abc", 0), nullptr);
    EXPECT_EQ(json_object_new(heap()), nullptr);
    EXPECT_EQ(TestHeap::live, 0);
  }
}

TEST_F(JsonValueTest, SetReplacesInPlaceAndAppendsNewKeys) {
  JsonValue* o = json_object_new(heap());
  ASSERT_EQ(json_object_set(heap(), o, json_int_new(heap(), 1), "a", 0), kJsonOk);
  ASSERT_EQ(json_object_set(heap(), o, json_int_new(heap(), 2), "b", 0), kJsonOk);
  ASSERT_EQ(json_object_set(heap(), o, json_int_new(heap(), 3), "c", 0), kJsonOk);
  // Taken after three members exist, so the difference below comes from the replacement alone.
  const long live = TestHeap::live;

  // The old value is freed, contents and record.
  ASSERT_EQ(json_object_set(heap(), o, json_string_new(heap(), "two", 0), "b", 0), kJsonOk);
  EXPECT_EQ(TestHeap::live, live + 1);  // the old int record went, the string's text came
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(text_of(o), R"({"a":1,"b":"two","c":3})");

  // Setting the value a member holds again keeps it alive.
  JsonValue* same = json_object_get(o, "c", 0);
  // The old and the new value are the same record here; freeing the old one as usual would leave
  // the member pointing at released memory.
  ASSERT_EQ(json_object_set(heap(), o, same, "c", 0), kJsonOk);
  EXPECT_EQ(json_object_get(o, "c", 0)->integer, 3);

  // The key is a copy and its length counts.
  char key[] = "dd";
  ASSERT_EQ(json_object_set(heap(), o, json_null_new(heap()), key, 1), kJsonOk);
  // Changing the caller's buffer after the call must not reach the stored key.
  key[0] = 'z';
  EXPECT_EQ(keys_of(o).back(), "d");
  // With length 1 the lookup compares just the first d and matches; with length 2 the stored key
  // is too short.
  EXPECT_NE(json_object_find_member(o, "dd", 1), nullptr);
  EXPECT_EQ(json_object_find_member(o, "dd", 2), nullptr);
  EXPECT_EQ(json_object_get(o, "a", 0)->integer, 1);
  EXPECT_EQ(json_object_get(o, "x", 0), nullptr);
  drop(o);
}

TEST_F(JsonValueTest, FindAndSetRefuseBadArguments) {
  JsonValue* o = json_object_new(heap());
  JsonValue* i = json_int_new(heap(), 1);
  JsonValue* v = json_int_new(heap(), 5);
  ASSERT_EQ(json_object_set(heap(), o, json_int_new(heap(), 1), "a", 0), kJsonOk);

  EXPECT_EQ(json_object_find_member(nullptr, "a", 0), nullptr);
  EXPECT_EQ(json_object_find_member(i, "a", 0), nullptr);
  EXPECT_EQ(json_object_find_member(o, nullptr, 0), nullptr);

  struct Case {
    const JsonAllocator* allocator;
    JsonValue* object;
    JsonValue* value;
    const char* key;
  };
  const Case bad[] = {
      {nullptr, o, v, "k"}, {heap(), nullptr, v, "k"}, {heap(), i, v, "k"},
      {heap(), o, nullptr, "k"}, {heap(), o, v, nullptr}, {heap(), o, v, ""},
  };
  // The same v goes through all rows and is dropped afterwards, which works because a refused set
  // does not take ownership.
  for (const Case& c : bad) EXPECT_EQ(json_object_set(c.allocator, c.object, c.value, c.key, 0), kJsonBadArg);
  EXPECT_EQ(o->container->count, 1u);
  for (JsonValue* x : {o, i, v}) drop(x);
}

TEST_F(JsonValueTest, SetOutOfMemoryLeavesObjectUnchanged) {
  JsonValue* o = json_object_new(heap());
  ASSERT_EQ(json_object_set(heap(), o, json_int_new(heap(), 1), "a", 0), kJsonOk);
  JsonValue* v = json_int_new(heap(), 2);
  // Kept to show that a failed set leaves the old item array in place and does not swap in a new
  // one half way.
  JsonMember** members = o->container->members;
  const long live = TestHeap::live;
  // Member record, key copy, item array: fail each in turn.
  for (long budget : {0L, 1L, 2L}) {
    TestHeap::budget = budget;
    EXPECT_EQ(json_object_set(heap(), o, v, "b", 0), kJsonNoSpace) << budget;
    // Whatever the failed call had allocated before running out has been returned.
    EXPECT_EQ(TestHeap::live, live);
    EXPECT_EQ(o->container->count, 1u);
    EXPECT_EQ(o->container->members, members);
  }
  TestHeap::budget = -1;
  // Replacing needs no memory.
  TestHeap::budget = 0;
  // v is still the caller's after three failures; this call hands it over, so dropping o frees it
  // too.
  EXPECT_EQ(json_object_set(heap(), o, v, "a", 0), kJsonOk);
  TestHeap::budget = -1;
  EXPECT_EQ(text_of(o), R"({"a":2})");
  drop(o);
}

TEST_F(JsonValueTest, Remove) {
  JsonValue* o = json_object_new(heap());
  // String values make each member cost four allocations besides the item array, which the count
  // below relies on.
  for (const char* k : {"a", "b", "c"})
    ASSERT_EQ(json_object_set(heap(), o, json_string_new(heap(), k, 0), k, 0), kJsonOk);

  EXPECT_EQ(json_object_remove(heap(), o, "x", 0), kJsonNotFound);
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"a", "b", "c"}));

  const long live = TestHeap::live;
  ASSERT_EQ(json_object_remove(heap(), o, "b", 0), kJsonOk);
  EXPECT_EQ(TestHeap::live, live - 4);  // member, key, value record, value text
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"a", "c"}));
  ASSERT_EQ(json_object_remove(heap(), o, "a", 0), kJsonOk);
  ASSERT_EQ(json_object_remove(heap(), o, "c", 0), kJsonOk);
  EXPECT_EQ(o->container->count, 0u);
  EXPECT_EQ(text_of(o), "{}");
  // Removed keys can come back.
  ASSERT_EQ(json_object_set(heap(), o, json_null_new(heap()), "b", 0), kJsonOk);
  EXPECT_EQ(text_of(o), R"({"b":null})");

  JsonValue* i = json_int_new(heap(), 1);
  // The key b is present again, so these answers come from the bad argument and not from a missing
  // member.
  EXPECT_EQ(json_object_remove(nullptr, o, "b", 0), kJsonBadArg);
  EXPECT_EQ(json_object_remove(heap(), nullptr, "b", 0), kJsonBadArg);
  EXPECT_EQ(json_object_remove(heap(), i, "b", 0), kJsonBadArg);
  EXPECT_EQ(json_object_remove(heap(), o, nullptr, 0), kJsonBadArg);
  drop(i);
  drop(o);
}

TEST_F(JsonValueTest, FreeReleasesWholeTreeButNotTheRecord) {
  JsonValue* root = json_object_new(heap());
  JsonValue* inner = json_object_new(heap());
  ASSERT_EQ(json_object_set(heap(), inner, json_string_new(heap(), "v", 0), "s", 0), kJsonOk);
  ASSERT_EQ(json_object_set(heap(), root, inner, "inner", 0), kJsonOk);
  ASSERT_EQ(json_object_set(heap(), root, json_double_new(heap(), 1.5), "r", 0), kJsonOk);

  // Frees the contents at all levels but leaves the record passed in, since a caller may hold it
  // as a local variable, as further down.
  EXPECT_EQ(json_value_free(heap(), root), kJsonOk);
  EXPECT_EQ(TestHeap::live, 1);  // only the root's own record
  // Freeing twice does no harm.
  EXPECT_EQ(json_value_free(heap(), root), kJsonOk);
  TestHeap::release(root);

  JsonValue local{};
  EXPECT_EQ(json_value_free(nullptr, &local), kJsonBadArg);
  EXPECT_EQ(json_value_free(heap(), nullptr), kJsonBadArg);
}

}  // namespace
