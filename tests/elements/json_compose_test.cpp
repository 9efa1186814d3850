#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "elements/elem_bench_fixture.h"
#include "elements/elem_code.h"
#include "elements/json.h"
#include "platform/os_buffer.h"
#include "platform/os_time.h"

namespace {

constexpr uint16_t kSource = 1;
constexpr uint16_t kRoot = 10;

MkBytes named(std::string_view name) {
  MkBytes b;
  mk_put_text(b, name);
  return b;
}
MkBytes value_cfg(std::string_view name, uint8_t mode = 0) {
  MkBytes b = named(name);
  mk_put_u8(b, mode);
  return b;
}
MkBytes text_cfg(std::string_view name, std::string_view text) {
  MkBytes b = named(name);
  mk_put_text(b, text);
  return b;
}

MkTag root_tag(uint16_t id = kRoot, uint8_t task = 0) { return mk_tag(kElemJsonComposeRoot, id, 100, task); }
MkTag object_tag(uint16_t id, std::string_view name) { return mk_tag(kElemJsonObjectMember, id, 100, 0, named(name)); }
MkTag value_tag(uint16_t id, std::string_view name, uint8_t mode = 0, uint8_t task = 0) {
  return mk_tag(kElemJsonValueMember, id, 100, task, value_cfg(name, mode));
}
MkTag text_tag(uint16_t id, std::string_view name, std::string_view text) {
  return mk_tag(kElemJsonTextMember, id, 100, 0, text_cfg(name, text));
}

// Structural link from a parent's output (2 for the root, 1 for an object) to a member.
MkLink under(uint16_t id, uint16_t parent, uint16_t member) {
  return mk_link(id, parent, parent == kRoot ? 2 : 1, member, 1);
}

std::string doc_text(TagHeader* root, uint32_t start = 100) {
  OsBuffer buffer;
  os_buf_init(&buffer, start);
  OsBufferScope scope(&buffer);
  if (json_doc_to_text(root, &buffer) == 0) return "<none>";
  uint32_t n = 0;
  return std::string(reinterpret_cast<const char*>(os_buf_unread(&buffer, &n)));
}

class JsonComposeTest : public ::testing::Test {
 protected:
  void SetUp() override { os_time_text_init(); }
  void TearDown() override { os_time_text_done(); }

  // A source probe (id 1) feeds input 2 of the members its outputs are linked
  // to. It comes last, so that grouping the link table by source leaves the
  // root's links in the order they are listed.
  void build(std::vector<MkTag> tags, std::vector<MkLink> links) {
    tags.push_back(mk_tag(kBenchSource, kSource, 100));
    ASSERT_EQ(bench_.build({mk_tag_list(std::move(tags)), mk_link_list(std::move(links))}), 0);
  }
  static TagHeader* tag(uint16_t id) { return ElemBench::top(id); }
  static void feed(uint8_t output, const Value& v) { ElemBench::deliver(tag(kSource), output, v); }
  // Members first, the root last, as a task pass runs them in this project.
  static void pass(const std::vector<uint16_t>& ids, uint32_t now) {
    for (uint16_t id : ids) ElemBench::run(tag(id), now);
  }

  ElemBench bench_;
};

TEST_F(JsonComposeTest, DocumentFollowsTheWiring) {
  build({root_tag(), value_tag(11, "t"), object_tag(12, "info"), text_tag(13, "unit", "ms")},
        {under(1, kRoot, 11), under(2, kRoot, 12), under(3, 12, 13), mk_link(4, kSource, 1, 11, 2)});
  TagHeader* root = tag(kRoot);
  uint32_t time = 0;
  EXPECT_EQ(json_doc_time_get(root, &time), 0) << "no document before the first rebuild";
  EXPECT_EQ(doc_text(root), "<none>");

  feed(1, vf(21.5f));
  pass({11, 12, 13, kRoot}, 500);
  EXPECT_EQ(doc_text(root), R"({"t":21.5,"info":{"unit":"ms"}})");
  ASSERT_EQ(json_doc_time_get(root, &time), 1);
  EXPECT_EQ(time, 500u);
  EXPECT_EQ(json_doc_time_get(root, nullptr), 0);

  // Nothing new: no rebuild, the build time stays.
  pass({11, 12, 13, kRoot}, 600);
  ASSERT_EQ(json_doc_time_get(root, &time), 1);
  EXPECT_EQ(time, 500u);

  feed(1, vf(-3.25f));
  pass({11, 12, 13, kRoot}, 700);
  EXPECT_EQ(doc_text(root), R"({"t":-3.25,"info":{"unit":"ms"}})");
  ASSERT_EQ(json_doc_time_get(root, &time), 1);
  EXPECT_EQ(time, 700u);

  // The document functions answer 0 for any tag that is no compose root.
  EXPECT_EQ(json_doc_time_get(tag(11), &time), 0);
  EXPECT_EQ(doc_text(tag(12)), "<none>");
  EXPECT_EQ(doc_text(tag(kSource)), "<none>");
}

TEST_F(JsonComposeTest, ValueMemberWritesEachValueType) {
  struct Row {
    Value in;
    const char* doc;
  };
  const Row rows[] = {
      {vb(true), R"({"v":true})"},
      {vb(false), R"({"v":false})"},
      {vf(0.5f), R"({"v":0.5})"},
      {vi(-7), R"({"v":-7})"},
      {vu(5), R"({"v":5})"},
      {vu(2147483647u), R"({"v":2147483647})"},
      // JSON integers are signed 32-bit: from 2^31 on the decimal text.
      {vu(2147483648u), R"({"v":"2147483648"})"},
      {vu(4294967295u), R"({"v":"4294967295"})"},
      {value_make_u32(kValueAny, 0, 9), R"({"v":null})"},
      {value_make_u32(77, 0, 9), R"({"v":null})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.doc);
    ElemBench local;
    ASSERT_EQ(local.build({mk_tag_list({mk_tag(kBenchSource, kSource, 100), root_tag(), value_tag(11, "v")}),
                           mk_link_list({under(1, kRoot, 11), mk_link(2, kSource, 1, 11, 2)})}),
              0);
    ElemBench::deliver(tag(kSource), 1, row.in);
    pass({11, kRoot}, 100);
    EXPECT_EQ(doc_text(tag(kRoot)), row.doc);
  }
}

TEST_F(JsonComposeTest, UnconnectedValueIsFalseAndOtherModesAddNothing) {
  build({root_tag(), value_tag(11, "v"), value_tag(12, "w", 7), value_tag(13, "")},
        {under(1, kRoot, 11), under(2, kRoot, 12), under(3, kRoot, 13)});
  pass({11, 12, 13, kRoot}, 100);
  // An empty name is refused by the library: that member is left out.
  EXPECT_EQ(doc_text(tag(kRoot)), R"({"v":false})");
}

TEST_F(JsonComposeTest, LocalTimeModeWritesTheTimeOfTheLastChange) {
  build({root_tag(), value_tag(11, "at", 1)}, {under(1, kRoot, 11), mk_link(2, kSource, 1, 11, 2)});
  feed(1, vi(1));
  pass({11, kRoot}, 100);
  const std::string doc = doc_text(tag(kRoot));
  EXPECT_TRUE(std::regex_match(doc, std::regex(R"(\{"at":"\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}"\})"))) << doc;
}

TEST_F(JsonComposeTest, SameNameReplacesInPlace) {
  build({root_tag(), value_tag(11, "a"), value_tag(12, "b"), value_tag(13, "a")},
        {under(1, kRoot, 11), under(2, kRoot, 12), under(3, kRoot, 13), mk_link(4, kSource, 1, 11, 2),
         mk_link(5, kSource, 2, 12, 2), mk_link(6, kSource, 3, 13, 2)});
  feed(1, vi(1));
  feed(2, vi(2));
  feed(3, vi(3));
  pass({11, 12, 13, kRoot}, 100);
  EXPECT_EQ(doc_text(tag(kRoot)), R"({"a":3,"b":2})");
}

TEST_F(JsonComposeTest, TextMemberComesLastAndLeavesAtTheNextRebuild) {
  // A value member s, a value member x, then a text member s over it.
  build({root_tag(), value_tag(12, "s"), value_tag(14, "x"), text_tag(11, "s", "on"), text_tag(13, "empty", "")},
        {under(1, kRoot, 12), under(2, kRoot, 14), under(3, kRoot, 11), under(4, kRoot, 13),
         mk_link(5, kSource, 1, 11, 2), mk_link(6, kSource, 2, 14, 2)});
  feed(1, vb(true));
  feed(2, vi(1));
  pass({11, 12, 13, 14, kRoot}, 100);
  // The text takes the name's place at the end; the empty text adds nothing.
  EXPECT_EQ(doc_text(tag(kRoot)), R"({"x":1,"s":"on"})");

  // A fall to 0 marks nothing: the text stays until another member changes.
  feed(1, vb(false));
  pass({11, 12, 13, 14, kRoot}, 200);
  uint32_t time = 0;
  ASSERT_EQ(json_doc_time_get(tag(kRoot), &time), 1);
  EXPECT_EQ(time, 100u);
  EXPECT_EQ(doc_text(tag(kRoot)), R"({"x":1,"s":"on"})");

  feed(2, vi(2));
  pass({11, 12, 13, 14, kRoot}, 300);
  EXPECT_EQ(doc_text(tag(kRoot)), R"({"s":false,"x":2})");
}

TEST_F(JsonComposeTest, UnconnectedEnableShowsTheText) {
  build({root_tag(), text_tag(11, "unit", "ms")}, {under(1, kRoot, 11)});
  pass({11, kRoot}, 100);
  EXPECT_EQ(doc_text(tag(kRoot)), R"({"unit":"ms"})");
}

// Broken wiring must neither hang nor reach a tag that holds no JSON callback.
TEST_F(JsonComposeTest, CyclesAndForeignTargetsAreSkipped) {
  // 12 and 13 hold each other; 11 is below 12 but finds no root above.
  build({root_tag(), value_tag(11, "v"), object_tag(12, "a"), object_tag(13, "b"),
         mk_tag(kBenchSink, 20, 100), object_tag(14, "c"), object_tag(15, "d")},
        {under(1, 12, 11), under(2, 12, 13), under(3, 13, 12), mk_link(4, kSource, 1, 11, 2),
         // Root: a sink probe, then 14, which holds 15, which holds 14 again.
         mk_link(5, kRoot, 2, 20, 1), under(6, kRoot, 14), under(7, 14, 15), under(8, 15, 14)});
  feed(1, vi(1));
  pass({11}, 100);
  uint32_t time = 0;
  EXPECT_EQ(json_doc_time_get(tag(kRoot), &time), 0) << "a member in a cycle marks no root";

  EXPECT_EQ(json_find_compose_root(tag(14)), tag(kRoot));
  pass({kRoot}, 200);
  EXPECT_EQ(doc_text(tag(kRoot)), R"({"c":{"d":{}}})");
}

TEST_F(JsonComposeTest, TextGrowsUpToItsLimit) {
  struct Row {
    size_t text;  // length of the one text member's text
    uint32_t start;
    bool fits;
  };
  // {"s":"..."} is the text + 8 bytes; the NUL needs one more.
  const Row rows[] = {
      {92, 100, true},      // exactly 100: grown by one byte for the NUL
      {91, 100, true},      // 99 and its NUL
      {9000, 100, true},    // grown by 100 a try
      {9992, 100, true},    // the 10000-byte try
      {9993, 100, false},   // more than 10000
      {20, 0, false},       // an empty buffer holds no text
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    ElemBench local;
    ASSERT_EQ(local.build({mk_tag_list({root_tag(), text_tag(11, "s", std::string(row.text, 'x'))}),
                           mk_link_list({under(1, kRoot, 11)})}),
              0);
    pass({11, kRoot}, 100);
    const std::string text = doc_text(tag(kRoot), row.start);
    if (row.fits)
      EXPECT_EQ(text, R"({"s":")" + std::string(row.text, 'x') + R"("})");
    else
      EXPECT_EQ(text, "<none>");
  }
}

// A member on another task than its root hands its value over under the
// root's mutex while the root rebuilds and the document is read.
TEST_F(JsonComposeTest, MemberOnAnotherTaskHandsOverWholeValues) {
  ASSERT_EQ(bench_.build({mk_tag_list({mk_tag(kBenchSource, kSource, 100, 1), root_tag(kRoot, 0),
                                       value_tag(11, "n", 0, 1)}),
                          mk_link_list({under(1, kRoot, 11), mk_link(2, kSource, 1, 11, 2)})}),
            0);
  TagHeader* member = tag(11);
  constexpr int kRounds = 2000;
  std::atomic<bool> done{false};
  std::thread member_task([&] {
    for (int i = 1; i <= kRounds; ++i) {
      feed(1, vi(i));
      ElemBench::run(member, static_cast<uint32_t>(i));
    }
    done = true;
  });
  const std::regex shape(R"(<none>|\{"n":(\d+)\})");
  int last = 0;
  for (int i = 0; i < 1000000 && !done; ++i) {
    ElemBench::run(tag(kRoot), static_cast<uint32_t>(i));
    const std::string doc = doc_text(tag(kRoot));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(doc, m, shape)) << doc;
    if (m[1].matched) {
      const int n = std::stoi(m[1].str());
      EXPECT_GE(n, last);
      last = n;
    }
  }
  member_task.join();
  ElemBench::run(tag(kRoot), 2000000);
  EXPECT_EQ(doc_text(tag(kRoot)), R"({"n":)" + std::to_string(kRounds) + "}");
}

}  // namespace
