#include <gtest/gtest.h>

#include <vector>

#include "core/tag_model.h"
#include "tools/composer.h"

namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { elem_types_clear(); }
  void TearDown() override { elem_types_clear(); }
};

TEST_F(Registry, EmptyFirstIsAtItsEnd) {
  ElemTypeIter it = elem_type_first();
  EXPECT_EQ(it.type, nullptr);
  EXPECT_TRUE(elem_type_end(it));
  EXPECT_EQ(elem_type_find(5), nullptr);
}

TEST_F(Registry, OrderIsRegistrationOrderAndFirstCodeWins) {
  // 0x105 shares its low byte with 5: lookups compare the low byte only.
  const ElemType a{.code = 5}, b{.code = 0x105}, c{.code = 7};
  EXPECT_EQ(elem_type_register(&a), 0);
  EXPECT_EQ(elem_type_register(&b), 1);
  EXPECT_EQ(elem_type_register(&c), 2);
  std::vector<const ElemType*> walked;
  for (ElemTypeIter it = elem_type_first(); !elem_type_end(it); it = elem_type_next(it)) walked.push_back(it.type);
  EXPECT_EQ(walked, (std::vector<const ElemType*>{&a, &b, &c}));
  EXPECT_EQ(elem_type_find(5), &a);
  EXPECT_EQ(elem_type_find(7), &c);
  ElemTypeIter past = elem_type_next(ElemTypeIter{&c, 2});
  EXPECT_EQ(past.type, nullptr);
  EXPECT_EQ(past.index, 0);
  EXPECT_TRUE(elem_type_end(ElemTypeIter{&a, 3}));
}

TEST_F(Registry, HoldsAtMostOneHundred) {
  // Sized once up front, because growing the vector later would move elements whose addresses are
  // already registered.
  std::vector<ElemType> types(101);
  for (uint32_t i = 0; i < 100; ++i) {
    types[i].code = i;
    EXPECT_EQ(elem_type_register(&types[i]), i);
  }
  // Code 200 differs from the codes 0 to 99 in use, so the failed lookup below proves that the
  // refused entry was not stored.
  types[100].code = 200;
  EXPECT_EQ(elem_type_register(&types[100]), 0xFF);
  EXPECT_EQ(elem_type_count(), 100);
  EXPECT_EQ(elem_type_find(200), nullptr);
}

// A small slot table and a registry of one type; tags bound from composed
// tag records.
class Tags : public ::testing::Test {
 protected:
  void SetUp() override {
    elem_types_clear();
    tag_tables_reset();
    ASSERT_NE(elem_type_register(&type_), 0xFF);
    slots_.assign(8, TagSlot{});
    TagTables& t = tag_tables();
    t.slots = slots_.data();
    t.slot_size = static_cast<uint16_t>(slots_.size());
  }
  void TearDown() override {
    tag_tables_reset();
    elem_types_clear();
  }
  // The TagConfig bytes of one composed tag record.
  static MkBytes config(uint8_t type, uint8_t task, uint16_t id, uint16_t period, size_t cut = 99) {
    MkTag tag;
    tag.type = type;
    tag.task = task;
    tag.id = id;
    tag.period = period;
    mk_put_u16(tag.settings, 0xBEEF);
    tag.cut = cut;
    MkBytes image = mk_project_image(MkProject{MkInfo{}, {mk_tag_list({tag})}});
    ProjectParts parts{};
    EXPECT_EQ(project_image_split(image, &parts), 0);
    ByteCursor c = byte_cursor_make(parts.stream);
    ImageRecord list_rec{}, tag_rec{};
    EXPECT_TRUE(image_record_next(c, &list_rec));
    ByteCursor inner = byte_cursor_make(list_rec.payload);
    EXPECT_TRUE(image_record_next(inner, &tag_rec));
    EXPECT_EQ(tag_rec.code, kSectionTag);
    return MkBytes(tag_rec.payload.begin(), tag_rec.payload.end());
  }
  const ElemType type_{.code = 31};
  std::vector<TagSlot> slots_;
};

TEST_F(Tags, InitCommonFillsTheHead) {
  MkBytes cfg = config(31, 2, 0x0102, 250);
  TagHeader tag{};
  // A stale value, to show that binding clears last_run.
  tag.last_run = 77;
  EXPECT_EQ(tag_init_common(&tag, cfg), 6);
  EXPECT_EQ(tag.type, &type_);
  EXPECT_EQ(tag.task, 2);
  EXPECT_EQ(tag.id, 0x0102);
  EXPECT_EQ(tag.period, 250);
  EXPECT_EQ(tag.last_run, 0u);
  ASSERT_EQ(tag.slot_count, 1);
  EXPECT_EQ(tag_slot(&tag, 1)->word, kSlotEnabled | kSlotFirstRun);
  EXPECT_EQ(tag_slot(&tag, 1)->owner, &tag);
  EXPECT_EQ(tag_slot(&tag, 1)->number, 1);

  TagHeader unknown{};
  // A type that isn't registered still returns 6; the null type pointer is what tells the caller.
  EXPECT_EQ(tag_init_common(&unknown, config(99, 0, 1, 0)), 6);
  EXPECT_EQ(unknown.type, nullptr);
}

TEST_F(Tags, ShortRecordIsRefused) {
  TagHeader tag{};
  // Five bytes are one short of the head. The refusal comes before a slot is taken, so next_slot
  // stays 0.
  EXPECT_EQ(tag_init_common(&tag, config(31, 0, 1, 10, 5)), 0);
  EXPECT_EQ(tag.slot_count, 0);
  EXPECT_EQ(tag_tables().next_slot, 0);
}

// The argument of tag_alloc_slots is the highest slot number wanted, not how many to add. Asking
// for 3 straight after slot 1 also fills in slot 2, and the next tag starts at table index 3.
TEST_F(Tags, SlotsOfConsecutiveTagsDoNotOverlap) {
  struct Case {
    const char* name;
    std::vector<uint16_t> first;  // reservations of the first tag after slot 1
    uint16_t second_at;           // table index of the second tag's slot 1
  } cases[] = {
      {"one at a time", {2, 3}, 3},
      {"skipping to 3", {3}, 3},
      {"asking again for a slot it holds", {2, 2, 1}, 2},
  };
  for (const Case& c : cases) {
    SetUp();
    TagHeader a{}, b{};
    ASSERT_EQ(tag_init_common(&a, config(31, 0, 1, 10)), 6);
    for (uint16_t n : c.first) {
      TagSlot* s = tag_alloc_slots(&a, n);
      ASSERT_NE(s, nullptr) << c.name;
      EXPECT_EQ(s->number, n) << c.name;
    }
    ASSERT_EQ(tag_init_common(&b, config(31, 0, 2, 10)), 6);
    EXPECT_EQ(b.slot_first, &slots_[c.second_at]) << c.name;
    EXPECT_EQ(tag_slot(&a, a.slot_count), &slots_[c.second_at - 1]) << c.name;
    EXPECT_EQ(tag_slot(&a, a.slot_count + 1), nullptr) << c.name;
    for (uint16_t n = 1; n <= a.slot_count; ++n) {
      EXPECT_EQ(tag_slot(&a, n)->owner, &a) << c.name;
      EXPECT_EQ(tag_slot(&a, n)->number, n) << c.name;
    }
    EXPECT_EQ(tag_slot(&b, 1)->owner, &b) << c.name;
    EXPECT_EQ(tag_model_fault(), 0) << c.name;
  }
}

TEST_F(Tags, OverflowsAreRefusedNotWrapped) {
  TagHeader a{};
  ASSERT_EQ(tag_init_common(&a, config(31, 0, 1, 10)), 6);
  // A refused request sets the fault but leaves both the tag's count and the table's next free
  // index as they were.
  EXPECT_EQ(tag_alloc_slots(&a, 9), nullptr);  // the table holds 8
  EXPECT_EQ(tag_model_fault(), 1);
  EXPECT_EQ(a.slot_count, 1);
  EXPECT_EQ(tag_tables().next_slot, 1);

  // 256 slots would wrap the u8 count even where the table has room.
  SetUp();
  slots_.assign(300, TagSlot{});
  tag_tables().slots = slots_.data();
  tag_tables().slot_size = 300;
  TagHeader big{};
  ASSERT_EQ(tag_init_common(&big, config(31, 0, 1, 10)), 6);
  EXPECT_NE(tag_alloc_slots(&big, 255), nullptr);
  EXPECT_EQ(tag_alloc_slots(&big, 256), nullptr);
  EXPECT_EQ(big.slot_count, 255);
  EXPECT_EQ(tag_model_fault(), 1);

  // A tag that reserves after the next one was bound would overlap it.
  SetUp();
  TagHeader x{}, y{};
  ASSERT_EQ(tag_init_common(&x, config(31, 0, 1, 10)), 6);
  ASSERT_EQ(tag_init_common(&y, config(31, 0, 2, 10)), 6);
  // Slot 2 of x would be table index 1, which y already holds as its slot 1.
  EXPECT_EQ(tag_alloc_slots(&x, 2), nullptr);
  EXPECT_EQ(tag_slot(&y, 1)->owner, &y);
}

TEST_F(Tags, IndexInTheTagSpace) {
  TagHeader a{}, b{}, stray{};
  TagHeader* space[] = {&a, &b};
  tag_tables().space = TagSpace{space, 2};
  EXPECT_EQ(tag_index_of(&a), 0);
  EXPECT_EQ(tag_index_of(&b), 1);
  EXPECT_EQ(tag_index_of(&stray), -1);
  EXPECT_EQ(tag_index_of(nullptr), -1);
  EXPECT_EQ(tag_space_get().count, 2);
}

TEST(TagCfgText, InPlaceTexts) {
  MkBytes s;
  mk_put_text(s, "abcd");        // length 5: four characters and the NUL
  mk_put_u8(s, 0x77);            // the next field, 7 bytes after the length
  mk_put_text(s, "");
  mk_put_text(s, "xy", false);   // no NUL
  ByteCursor c = byte_cursor_make(s);
  const char* text = nullptr;
  ASSERT_TRUE(tag_cfg_text(c, &text));
  EXPECT_STREQ(text, "abcd");
  // The text is not copied: it points into s just after the two length bytes, and is valid only as
  // long as s is left alone.
  EXPECT_EQ(text, reinterpret_cast<const char*>(s.data() + 2));
  uint8_t next = 0;
  ASSERT_TRUE(byte_cursor_u8(c, &next));
  EXPECT_EQ(next, 0x77);
  ASSERT_TRUE(tag_cfg_text(c, &text));
  EXPECT_STREQ(text, "");
  // A text lacking its NUL fails and also nulls the pointer, so the earlier text can't be mistaken
  // for this one.
  EXPECT_FALSE(tag_cfg_text(c, &text));
  EXPECT_EQ(text, nullptr);

  MkBytes longer;
  mk_put_text(longer, "abc", true, 40);  // declared past the record
  ByteCursor d = byte_cursor_make(longer);
  EXPECT_FALSE(tag_cfg_text(d, &text));
}

}  // namespace
