/*
 * Builds project images with the composer and checks how they are taken apart into a 12-byte
 * header, an info block that may hold a target record, and a stream of records. project_image_set
 * installs one shared running project that keeps pointing into the caller's bytes, so a test must
 * clear it with a null set before its ExactImage is freed. The RunningProject fixture does this in
 * TearDown, while CheckAndSplit does it by hand in its loop. The target and system info calls take
 * no image: they read that shared project, so load has to come first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/project_image.h"
#include "elements/elem_code.h"
#include "tools/composer.h"

namespace {

// The image in a heap block of exactly its size, so ASan reports any read
// past its end.
struct ExactImage {
  std::unique_ptr<uint8_t[]> data;
  uint32_t size = 0;
  // An empty image still gets a one-byte block, so data is never null while size stays 0.
  explicit ExactImage(const MkBytes& bytes) : data(new uint8_t[bytes.size() ? bytes.size() : 1]), size(bytes.size()) {
    // memcpy must not be given a null pointer even for zero bytes, and an empty vector may return
    // one from data().
    if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
  }
  std::span<uint8_t> span() { return {data.get(), size}; }
};

MkProject one_tag_project() {
  MkProject p;
  MkTag t;
  t.type = kElemTaskDef;
  t.id = 1;
  t.period = 100;
  p.stream.push_back(mk_tag_list({t}));
  return p;
}

MkProject targeted(uint32_t id, std::string name) {
  MkProject p = one_tag_project();
  p.info.target = true;
  p.info.size = 40;
  p.info.target_id = id;
  p.info.target_name = std::move(name);
  return p;
}

// TearDown runs before the fixture's members are destroyed, so the running project is cleared
// while image_ still holds the bytes it points to.
class RunningProject : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(project_image_set(nullptr, 0), 0); }
  void load(const MkProject& p) {
    // This assignment frees the previous image while the running project may still point to it, so
    // nothing may query the project until the set below has replaced it.
    image_ = std::make_unique<ExactImage>(mk_project_image(p));
    // A failed ASSERT here returns from load only; the calling test goes on.
    ASSERT_EQ(project_image_set(image_->data.get(), image_->size), 0);
  }
  std::unique_ptr<ExactImage> image_;
};

TEST(ProjectHeader, CheckAndSplit) {
  struct Case {
    const char* name;
    MkProject project;
    uint8_t check;  // project_image_check on the header alone
    uint8_t split;  // the whole image against its bytes
  };
  MkProject good = one_tag_project();
  MkProject magic = good;
  magic.magic = 0x00FF55A4;
  MkProject empty_stream;
  MkProject short_header = good;
  short_header.truncate = 11;
  MkProject truncated = good;
  truncated.truncate = 12 + 3;  // one byte of the tag list's payload missing
  MkProject wraps = good;       // 12 + 0xFFFFFFF8 + 9 wraps to 13 in 32 bits
  // A 32-bit total of 13 would be no larger than the block and would pass, so this case fails
  // unless the sum is made wider.
  wraps.info_length = 0xFFFFFFF8u;
  MkProject huge_stream = good;
  huge_stream.stream_length = 0x7FFFFFFFu;
  MkProject longer_than_needed = good;
  longer_than_needed.stream.push_back(mk_raw_section(0x10, {}));
  // The explicit length covers just the first record: the total is 12 + 0 + 9 = 21, and a block
  // larger than that is accepted.
  longer_than_needed.stream_length = 9;  // trailing bytes beyond the stream are not read
  const Case cases[] = {
      {"good", good, 0, 0},
      {"wrong magic", magic, 0xFF, 0xFF},
      {"stream length 0", empty_stream, 0xFF, 0xFF},
      {"header of 11 bytes", short_header, 0xFF, 0xFF},
      {"body cut short", truncated, 0, 0xFF},
      {"lengths that wrap", wraps, 0, 0xFF},
      {"stream longer than the data", huge_stream, 0, 0xFF},
      {"data longer than the total", longer_than_needed, 0, 0},
  };
  // The check sees at most 12 bytes, so it can judge the magic and a zero stream length but not
  // whether the body is there; that is why "body cut short" passes it and fails the split.
  // project_image_set must give the same verdict as the split.
  for (const Case& c : cases) {
    ExactImage img(mk_project_image(c.project));
    EXPECT_EQ(project_image_check(std::span<const uint8_t>(img.data.get(), std::min<uint32_t>(img.size, 12))), c.check)
        << c.name;
    ProjectParts parts{};
    EXPECT_EQ(project_image_split(img.span(), &parts), c.split) << c.name;
    EXPECT_EQ(project_image_set(img.data.get(), img.size), c.split) << c.name;
    // img dies at the end of this pass, so the project is cleared first.
    EXPECT_EQ(project_image_set(nullptr, 0), 0);
  }
  EXPECT_EQ(project_image_check({}), 0xFF);
}

// The 12 header bytes count too: 12 + 0xFFFFFFF0 + 3 is exactly 0xFFFFFFFF, the largest total
// accepted, while 0x10 in place of 3 goes past 32 bits.
TEST(ProjectHeader, TotalIsAddedIn64Bits) {
  uint32_t total = 0;
  EXPECT_EQ(project_image_size(ProjectHeader{kProjectMagic, 0xFFFFFFF0u, 0x10}, &total), 0xFF);
  EXPECT_EQ(project_image_size(ProjectHeader{kProjectMagic, 0xFFFFFFF0u, 3}, &total), 0);
  EXPECT_EQ(total, 0xFFFFFFFFu);
}

TEST(SectionStream, RecordsMustLieInsideTheStream) {
  MkProject p = one_tag_project();
  p.stream.push_back(mk_raw_section(0x42, {1, 2, 3}));
  MkBytes bytes = mk_project_image(p);
  ExactImage img(bytes);
  ProjectParts parts{};
  ASSERT_EQ(project_image_split(img.span(), &parts), 0);

  ByteCursor c = byte_cursor_make(parts.stream);
  ImageRecord rec{};
  ASSERT_TRUE(image_record_next(c, &rec));
  EXPECT_EQ(rec.code, kSectionTagList);
  EXPECT_EQ(rec.offset, 0u);
  ASSERT_TRUE(image_record_next(c, &rec));
  EXPECT_EQ(rec.code, 0x42);
  EXPECT_EQ(rec.length, 3);
  EXPECT_EQ(rec.payload[2], 3);
  EXPECT_TRUE(byte_cursor_at_end(c));

  // Every cut of the stream ends in a record that does not fit.
  const size_t between = rec.offset;
  // The loop reuses rec, so the second record's offset was saved beforehand.
  for (size_t cut = 1; cut < parts.stream.size(); ++cut) {
    if (cut == between) continue;  // a cut between records is a shorter sound stream
    ByteCursor d = byte_cursor_make(parts.stream.first(cut));
    // The read stands before "&& all" so that it still runs after a failure; the other way round,
    // the cursor would stop moving and the loop would never end.
    bool all = true;
    while (!byte_cursor_at_end(d)) all = image_record_next(d, &rec) && all;
    EXPECT_FALSE(all) << cut;
  }
}

TEST(FixedRecords, LinkAndParamRoundTrip) {
  LinkConfig l{0x1234, 7, 2, 0x0908, 3, 1, 0x0206};
  uint8_t lb[kLinkConfigSize];
  link_config_encode(l, lb);
  // Two-byte fields are stored low byte first: 0x1234 becomes 34 12, and 7 takes two bytes as 07
  // 00. The record comes to 11 bytes.
  const uint8_t want[] = {0x34, 0x12, 7, 0, 2, 0x08, 0x09, 3, 1, 0x06, 0x02};
  EXPECT_EQ(0, std::memcmp(lb, want, sizeof want));
  LinkConfig back = link_config_decode(lb);
  EXPECT_EQ(back.dst_id, 0x0908);
  EXPECT_EQ(back.quality_mask, 0x0206);

  MkParam p = mk_param_f32(9, 4, 2, 1.5f);
  uint8_t pb[kParamConfigSize];
  param_config_encode(p.cfg, pb);
  ParamConfig pc = param_config_decode(pb);
  EXPECT_EQ(pc.owner_id, 4);
  EXPECT_EQ(pc.number, 2);
  EXPECT_EQ(pc.value.type, kValueFloat);
  // The value is kept as its IEEE 754 bit pattern, not converted to an integer: 1.5f is
  // 0x3FC00000.
  EXPECT_EQ(compact_u32(pc.value), 0x3FC00000u);
}

TEST_F(RunningProject, TargetRecords) {
  struct Case {
    const char* name;
    MkProject project;
    uint8_t present;
    uint8_t check;  // project_target_check
  };
  MkProject no_info = one_tag_project();
  MkProject name_len0 = targeted(12345, "OTHER");
  name_len0.info.name_length = 0;
  MkProject at_end = one_tag_project();  // a + 28 equal to the info length
  at_end.info.bytes = MkBytes(40, 0);
  // The word at byte 20 is the record's position a. The id lies at a + 22, the name length at a +
  // 26 and the name at a + 28. With a = 12 the name would start at byte 40, just past the 40-byte
  // block, so no record is present.
  byte_put_u16le(&(*at_end.info.bytes)[20], 12);
  byte_put_u32le(&(*at_end.info.bytes)[34], 1);
  MkProject just_inside = at_end;
  // With a = 11 the id moves to 33, the name length to 37 and the name to 39, the last byte of the
  // block.
  byte_put_u16le(&(*just_inside.info.bytes)[20], 11);
  byte_put_u32le(&(*just_inside.info.bytes)[33], 1);
  byte_put_u16le(&(*just_inside.info.bytes)[37], 1);  // name "" of declared length 1, ended by the block's last byte
  MkProject short_block = one_tag_project();  // the position word itself is not held
  short_block.info.bytes = MkBytes(21, 0);
  MkProject no_nul = targeted(65538, "KESTRELBASE");
  no_nul.info.size = 0;
  no_nul.info.name_nul = false;  // the name runs to the end of the block
  MkProject far = targeted(65538, "KESTRELBASE");
  far.info.position = 300;
  // A project passes the target check when it has no record, or when the record's id or name
  // length is 0, whatever the other field says. Otherwise both id and name must equal the
  // platform's, and the name must match in full: one extra letter fails.
  const Case cases[] = {
      {"info length 0", no_info, 0, 0},
      {"name length 0", name_len0, 1, 0},
      {"a + 28 equal to the info length", at_end, 0, 0},
      {"a + 28 one below the info length", just_inside, 1, 0xFF},
      {"info block of 21 bytes", short_block, 0, 0},
      {"matching target", targeted(65538, "KESTRELBASE"), 1, 0},
      {"id 65537", targeted(65537, "KESTRELBASE"), 1, 0xFF},
      {"other name", targeted(65538, "KESTRELBASEX"), 1, 0xFF},
      {"id 0", targeted(0, "OTHER"), 1, 0},
      {"name without NUL", no_nul, 1, 0xFF},
      {"record far into the block", far, 1, 0},
  };
  for (const Case& c : cases) {
    load(c.project);
    ProjectParts parts{};
    ASSERT_EQ(project_image_split(image_->span(), &parts), 0) << c.name;
    EXPECT_EQ(project_target_read(parts.info).present, c.present) << c.name;
    EXPECT_EQ(project_target_check(), c.check) << c.name;
  }
}

TEST_F(RunningProject, TargetInfo) {
  // Both start out set, so the test can tell clearing from leaving alone.
  const char* name = "x";
  uint32_t id = 7;
  project_target_info(&name, &id);  // no project: both cleared
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(id, 0u);

  load(targeted(65538, "KESTRELBASE"));
  project_target_info(&name, &id);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "KESTRELBASE");
  EXPECT_EQ(id, 65538u);

  MkProject no_nul = targeted(65538, "KESTREL");
  no_nul.info.size = 0;
  no_nul.info.name_nul = false;
  load(no_nul);
  project_target_info(&name, &id);
  // A name without its NUL cannot be handed out as a C string, so it comes back null while the id
  // is still reported.
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(id, 65538u);
}

TEST_F(RunningProject, SystemProjectInfo) {
  // Unlike project_target_info, this call leaves its outputs alone when no project is loaded. It
  // returns 0 in that case too, so a caller has to preset them to notice.
  uint32_t size = 99;
  const uint8_t* ptr = reinterpret_cast<const uint8_t*>(&size);
  EXPECT_EQ(system_project_info(&size, &ptr), 0);  // no project: untouched
  EXPECT_EQ(size, 99u);
  EXPECT_EQ(ptr, reinterpret_cast<const uint8_t*>(&size));

  load(one_tag_project());
  EXPECT_EQ(system_project_info(&size, &ptr), 0);
  EXPECT_EQ(size, 0u);
  // An empty info block gives a null pointer, not the address after the header.
  EXPECT_EQ(ptr, nullptr);

  load(targeted(65538, "KESTRELBASE"));
  EXPECT_EQ(system_project_info(&size, &ptr), 0);
  EXPECT_EQ(size, 40u);
  // The pointer leads into the loaded image itself, right after the header, so it is good only as
  // long as that block lives.
  EXPECT_EQ(ptr, image_->data.get() + 12);
}

// The matching cases in TargetRecords spell out this same name and id, so a change to the identity
// has to be made there as well.
TEST(PlatformId, Identity) {
  const char* name = nullptr;
  uint32_t id = 0;
  uint16_t number = 0;
  platform_id_get(&name, &id, &number);
  EXPECT_STREQ(name, "KESTRELBASE");
  EXPECT_EQ(id, 65538u);
  EXPECT_EQ(number, 1);
}

}  // namespace
