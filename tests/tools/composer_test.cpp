#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/project_image.h"
#include "core/tag_model.h"
#include "elements/elem_code.h"
#include "tools/composer.h"

namespace {

// The image's stream read back with the run-time's own reader: one record
// per entry, nested lists and macro bodies expanded. ok is false when some
// record did not fit its container.
struct ReadRecord {
  uint8_t code;
  // A copy of the whole payload, including the bytes that are also expanded into inner, so a
  // record stays valid after the image is gone.
  std::vector<uint8_t> payload;
  std::vector<ReadRecord> inner;
};

// Declared ahead because it and read_entries call each other: a macro library holds bodies, and a
// body holds lists.
bool read_records(std::span<const uint8_t> data, std::vector<ReadRecord>* out);

// Expands one record's payload into r->inner according to its code. Codes without nested entries,
// unknown ones included, succeed and leave inner empty.
bool read_entries(const ImageRecord& rec, ReadRecord* r) {
  ByteCursor c = byte_cursor_make(rec.payload);
  switch (rec.code) {
    case kSectionTagList:
    case kSectionMacroLib:
      return read_records(rec.payload, &r->inner);
    case kSectionMacroBody: {
      uint8_t id = 0;
      // The body's first byte is the macro id, and its records start after it. An empty payload
      // has no id and is refused.
      if (!byte_cursor_u8(c, &id)) return false;
      return read_records(rec.payload.subspan(1), &r->inner);
    }
    case kSectionLinkList:
    case kSectionParamList:
      // Fixed entries {code, u8 length, config}.
      while (!byte_cursor_at_end(c)) {
        uint8_t code = 0, len = 0;
        std::span<const uint8_t> cfg;
        // A length that runs past the end of the list fails here. Entries read before it stay in
        // inner.
        if (!byte_cursor_u8(c, &code) || !byte_cursor_u8(c, &len) || !byte_cursor_bytes(c, len, &cfg)) return false;
        r->inner.push_back(ReadRecord{code, {cfg.begin(), cfg.end()}, {}});
      }
      return true;
    default:
      return true;
  }
}

bool read_records(std::span<const uint8_t> data, std::vector<ReadRecord>* out) {
  ByteCursor c = byte_cursor_make(data);
  while (!byte_cursor_at_end(c)) {
    ImageRecord rec{};
    if (!image_record_next(c, &rec)) return false;
    ReadRecord r{rec.code, {rec.payload.begin(), rec.payload.end()}, {}};
    bool ok = read_entries(rec, &r);
    // Stored before the result is tested, so on failure out still holds the record that failed,
    // with the part of it that could be read.
    out->push_back(std::move(r));
    if (!ok) return false;
  }
  return true;
}

bool read_image(MkBytes& image, std::vector<ReadRecord>* out) {
  ProjectParts parts{};
  if (project_image_split(image, &parts) != 0) return false;
  return read_records(parts.stream, out);
}

TEST(Composer, WholeProjectReadsBack) {
  MkTag sum = mk_tag(kElemAdd, 2, 0, 1);
  mk_put_u8(sum.settings, 3);
  mk_put_u16(sum.settings, 0x1234);
  mk_put_i16(sum.settings, -2);
  mk_put_u32(sum.settings, 0xA0B0C0D0u);
  mk_put_f32(sum.settings, 1.5f);
  mk_put_text(sum.settings, "abcd");
  mk_put_text(sum.settings, "");
  mk_put_u8(sum.settings, 9);
  MkTag inst = mk_tag(kElemMacroInstance, 3);
  mk_put_u8(inst.settings, 7);  // macro id

  MkMacro body = mk_macro(7, {mk_tag_list({mk_tag(kElemMacroInput, 1), mk_tag(kElemMacroOutput, 2)}),
                              mk_link_list({mk_link(1, 1, 1, 2, 1)})});

  MkProject p;
  p.info.target = true;
  p.info.target_id = 65538;
  p.info.target_name = "KESTRELBASE";
  p.stream = {mk_macro_lib({body}),
              mk_tag_list({mk_tag(kElemTaskDef, 1, 100), sum, inst}),
              mk_link_list({mk_link(10, 1, 1, 2, 1, 1, 0x0002)}),
              mk_param_list({mk_param_f32(1, 2, 1, 2.5f)}),
              mk_raw_section(0x99, {1, 2})};
  MkBytes image = mk_project_image(p);

  ProjectParts parts{};
  ASSERT_EQ(project_image_split(image, &parts), 0);
  ProjectTarget target = project_target_read(parts.info);
  ASSERT_TRUE(target.present);
  EXPECT_EQ(target.id, 65538u);
  EXPECT_STREQ(target.name, "KESTRELBASE");
  EXPECT_EQ(target.name_length, 12);

  std::vector<ReadRecord> recs;
  ASSERT_TRUE(read_image(image, &recs));
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0].code, kSectionMacroLib);
  ASSERT_EQ(recs[0].inner.size(), 1u);
  EXPECT_EQ(recs[0].inner[0].code, kSectionMacroBody);
  EXPECT_EQ(recs[0].inner[0].payload[0], 7);
  ASSERT_EQ(recs[0].inner[0].inner.size(), 2u);
  EXPECT_EQ(recs[0].inner[0].inner[0].inner.size(), 2u);  // the body's two tags

  const ReadRecord& tags = recs[1];
  ASSERT_EQ(tags.inner.size(), 3u);
  for (const ReadRecord& t : tags.inner) EXPECT_EQ(t.code, kSectionTag);

  // The sum tag's head through tag_init_common, its settings through a cursor.
  elem_types_clear();
  tag_tables_reset();
  const ElemType sum_type{.code = kElemAdd};
  ASSERT_NE(elem_type_register(&sum_type), 0xFF);
  TagSlot slots[2]{};
  tag_tables().slots = slots;
  tag_tables().slot_size = 2;
  TagHeader head{};
  const std::vector<uint8_t>& cfg = tags.inner[1].payload;
  ASSERT_EQ(tag_init_common(&head, cfg), 6);
  EXPECT_EQ(head.type, &sum_type);
  EXPECT_EQ(head.task, 1);
  EXPECT_EQ(head.id, 2);
  tag_tables_reset();
  elem_types_clear();

  ByteCursor c = byte_cursor_make(cfg);
  ASSERT_TRUE(byte_cursor_skip(c, 6));
  uint8_t u8 = 0;
  uint16_t u16 = 0, text_len = 0;
  int16_t i16 = 0;
  uint32_t u32 = 0;
  float f32 = 0;
  std::span<const uint8_t> text;
  byte_cursor_u8(c, &u8);
  byte_cursor_u16le(c, &u16);
  byte_cursor_i16le(c, &i16);
  byte_cursor_u32le(c, &u32);
  byte_cursor_f32le(c, &f32);
  byte_cursor_u16le(c, &text_len);
  byte_cursor_bytes(c, text_len, &text);
  uint16_t empty_len = 99;
  byte_cursor_u16le(c, &empty_len);
  uint8_t last = 0;
  byte_cursor_u8(c, &last);
  ASSERT_TRUE(byte_cursor_ok(c));
  EXPECT_TRUE(byte_cursor_at_end(c));
  EXPECT_EQ(u8, 3);
  EXPECT_EQ(u16, 0x1234);
  EXPECT_EQ(i16, -2);
  EXPECT_EQ(u32, 0xA0B0C0D0u);
  EXPECT_EQ(f32, 1.5f);
  EXPECT_EQ(text_len, 5);  // four characters and the NUL
  EXPECT_STREQ(reinterpret_cast<const char*>(text.data()), "abcd");
  EXPECT_EQ(empty_len, 0);
  EXPECT_EQ(last, 9);

  ASSERT_EQ(recs[2].inner.size(), 1u);
  EXPECT_EQ(recs[2].inner[0].code, kSectionLink);
  ASSERT_EQ(recs[2].inner[0].payload.size(), kLinkConfigSize);
  LinkConfig l = link_config_decode(recs[2].inner[0].payload.data());
  EXPECT_EQ(l.id, 10);
  EXPECT_EQ(l.dst_id, 2);
  EXPECT_EQ(l.options, 1);
  EXPECT_EQ(l.quality_mask, 2);

  ASSERT_EQ(recs[3].inner.size(), 1u);
  EXPECT_EQ(recs[3].inner[0].code, kSectionParam);
  ParamConfig pc = param_config_decode(recs[3].inner[0].payload.data());
  EXPECT_EQ(pc.owner_id, 2);
  EXPECT_EQ(pc.value.type, kValueFloat);
  float v;
  std::memcpy(&v, pc.value.raw, 4);
  EXPECT_EQ(v, 2.5f);
  EXPECT_EQ(recs[4].code, 0x99);
}

// Each broken form is made by the composer and refused by the reader at the
// level that the fault sits at.
TEST(Composer, BrokenFormsAreRefusedByTheReader) {
  enum Expect { kSplitFails, kStreamFails, kWrongEntry };
  struct Case {
    const char* name;
    MkProject project;
    Expect expect;
  };
  std::vector<Case> cases;
  auto base = [] {
    MkProject p;
    p.stream = {mk_tag_list({mk_tag(kElemAdd, 1), mk_tag(kElemAdd, 2)}), mk_link_list({mk_link(1, 1, 1, 2, 1)})};
    return p;
  };
  {
    MkProject p = base();
    p.truncate = 20;
    cases.push_back({"truncated image", p, kSplitFails});
  }
  {
    MkProject p = base();
    p.stream_length = 0xFFFFFFF0u;
    cases.push_back({"huge stream length", p, kSplitFails});
  }
  {
    MkProject p = base();
    p.info_length = 0xFFFFFFFFu;
    cases.push_back({"info length that wraps the total", p, kSplitFails});
  }
  {
    MkProject p = base();
    p.stream.back().length = 200;
    cases.push_back({"section longer than the stream", p, kStreamFails});
  }
  {
    MkProject p = base();
    p.stream.front().tags[1].length = 0xFFFF;
    cases.push_back({"tag longer than its list", p, kStreamFails});
  }
  {
    MkProject p = base();
    p.stream.front().tags[0].code = kSectionLink;
    cases.push_back({"tag list entry of another code", p, kWrongEntry});
  }
  {
    MkProject p = base();
    p.stream.back().links[0].length = 12;
    cases.push_back({"link entry of length 12", p, kStreamFails});
  }
  {
    MkProject p = base();
    p.stream.back().links[0].code = kSectionParam;
    cases.push_back({"link list entry of another code", p, kWrongEntry});
  }
  {
    MkProject p = base();
    const size_t sound = mk_project_image(p).size();
    p.stream.push_back(mk_raw_section(0x42, {}));
    p.stream_length = static_cast<uint32_t>(sound - 12 + 2);  // the last header cut after two bytes
    cases.push_back({"stream ending inside a record header", p, kStreamFails});
  }
  for (Case& c : cases) {
    MkBytes image = mk_project_image(c.project);
    ASSERT_FALSE(image.empty()) << c.name;
    ProjectParts parts{};
    std::vector<ReadRecord> recs;
    if (c.expect == kSplitFails) {
      EXPECT_EQ(project_image_split(image, &parts), 0xFF) << c.name;
      continue;
    }
    ASSERT_EQ(project_image_split(image, &parts), 0) << c.name;
    bool ok = read_records(parts.stream, &recs);
    if (c.expect == kStreamFails) {
      EXPECT_FALSE(ok) << c.name;
      continue;
    }
    ASSERT_TRUE(ok) << c.name;
    bool wrong = false;
    for (const ReadRecord& r : recs)
      for (const ReadRecord& e : r.inner)
        wrong |= (r.code == kSectionTagList && e.code != kSectionTag) ||
                 (r.code == kSectionLinkList && e.code != kSectionLink);
    EXPECT_TRUE(wrong) << c.name;
  }
}

TEST(Composer, TextsWithoutNulAndDeclaredLengths) {
  MkBytes s;
  mk_put_text(s, "ab", false);
  // The length is two bytes, low byte first, and counts the NUL only when one is written.
  EXPECT_EQ(s, (MkBytes{2, 0, 'a', 'b'}));
  s.clear();
  // A declared length replaces just the number, here 3 by 0x7FFF. The bytes that follow stay the
  // same.
  mk_put_text(s, "ab", true, 0x7FFF);
  EXPECT_EQ(s, (MkBytes{0xFF, 0x7F, 'a', 'b', 0}));
}

TEST(Composer, RefusesPayloadsBeyondSixteenBits) {
  MkProject p;
  // A record's length has 16 bits, so 65535 is the most it can state.
  p.stream = {mk_raw_section(0x42, MkBytes(70000, 0))};
  std::string error;
  EXPECT_TRUE(mk_project_image(p, &error).empty());
  EXPECT_FALSE(error.empty());
  p.stream[0].length = 10;  // declared on purpose: a broken form, no error
  EXPECT_FALSE(mk_project_image(p, &error).empty());
  // A successful call also clears the error text left by the one before.
  EXPECT_TRUE(error.empty());
}

TEST(Composer, InfoBlockTargetLayout) {
  MkInfo info;
  info.target = true;
  info.position = 4;
  info.target_id = 0x01020304;
  info.target_name = "AB";
  MkBytes block = mk_project_info(info);
  // 35 bytes: 22 up to the end of the position field, a gap of 4, the id's 4, the name length's 2,
  // and "AB" with its NUL. The position counts from byte 22, so 4 puts the id at 26.
  ASSERT_EQ(block.size(), 28u + 4 + 3);
  EXPECT_EQ(byte_get_u16le(&block[20]), 4);
  EXPECT_EQ(byte_get_u32le(&block[26]), 0x01020304u);
  EXPECT_EQ(byte_get_u16le(&block[30]), 3);
  EXPECT_EQ(block[32], 'A');
  EXPECT_EQ(block[34], 0);
  ProjectTarget t = project_target_read(block);
  EXPECT_TRUE(t.present);
  EXPECT_STREQ(t.name, "AB");
}

class StoredFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvend_mk_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // mkdtemp has replaced the X's in place, so tmpl now holds the real name.
    dir_ = tmpl;
  }
  void TearDown() override {
    // Goes through every number the tests use, written or not, because the directory can be
    // removed only once it is empty.
    for (int n : {1012, 1014, 1017}) std::remove(mk_stored_file_name(dir_, n).c_str());
    std::remove(dir_.c_str());
  }
  // Returns an empty result when the file can't be opened, so callers compare size or content to
  // notice.
  MkBytes read(uint16_t number) {
    MkBytes out;
    std::FILE* f = std::fopen(mk_stored_file_name(dir_, number).c_str(), "rb");
    if (f == nullptr) return out;
    // An int, so that a byte of 0xFF stays distinct from EOF.
    int ch;
    while ((ch = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(ch));
    std::fclose(f);
    return out;
  }
  std::string dir_;
};

TEST_F(StoredFiles, StateAndSlots) {
  MkProject p;
  p.stream = {mk_tag_list({mk_tag(kElemTaskDef, 1, 100)})};
  MkBytes image = mk_project_image(p);
  ASSERT_TRUE(mk_write_stored(dir_, 1012, mk_flash_state(0x19)));
  ASSERT_TRUE(mk_write_stored(dir_, 1017, image));
  EXPECT_EQ(mk_stored_file_name(dir_, 1014), dir_ + "/fl1014.bin");

  MkBytes state = read(1012);
  ASSERT_EQ(state.size(), 12u);
  EXPECT_EQ(byte_get_u32le(state.data()), kFlashStateMagic);
  EXPECT_EQ(state[4], 0x19);
  for (size_t i = 5; i < 12; ++i) EXPECT_EQ(state[i], 0);

  MkBytes slot = read(1017);
  EXPECT_EQ(slot, image);
  ProjectParts parts{};
  EXPECT_EQ(project_image_split(slot, &parts), 0);
  EXPECT_FALSE(mk_write_stored(dir_ + "/missing", 1014, image));
}

}  // namespace
