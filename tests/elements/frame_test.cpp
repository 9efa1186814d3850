/*
 * Tests what elements share: reading settings, binding instances from a pool, measuring elapsed
 * time and reading inputs. The settings tests work on bare bytes; the others build small networks
 * through the bench, mostly around a test-only type that is limited to one instance and keeps a
 * text and a byte from its settings. Each test gets a new bench, which empties the registry, and
 * then adds that type before it builds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "elements/elem_bench_fixture.h"
#include "elements/elem_code.h"
#include "elements/frame.h"
#include "platform/os_time.h"

namespace {

// ---- settings reader ----

struct Fields {
  uint8_t a;
  std::string text;
  // Tells the shared zero area from an empty text elsewhere, which comparing the strings could not
  // do.
  bool text_is_zero_area;
  uint16_t b;
  uint32_t c;
  float d;
};

// The order of the reads is the record layout, since each one moves the cursor on; record() must
// write the fields in the same order.
Fields read_fields(const MkBytes& bytes) {
  ElemSettings s{byte_cursor_make(bytes.data(), bytes.size())};
  Fields f{};
  f.a = elem_cfg_u8(s);
  const char* text = elem_cfg_text(s);
  f.text = text;
  f.text_is_zero_area = text == reinterpret_cast<const char*>(os_zero_area());
  f.b = elem_cfg_u16(s);
  f.c = elem_cfg_u32(s);
  f.d = elem_cfg_f32(s);
  return f;
}

MkBytes record(uint8_t a, const MkBytes& text, uint16_t b, uint32_t c, float d) {
  MkBytes r;
  mk_put_u8(r, a);
  mk_put_bytes(r, text);
  mk_put_u16(r, b);
  mk_put_u32(r, c);
  mk_put_f32(r, d);
  return r;
}

// The defaults make a well-formed text. Without nul the terminator is left out, and declared
// replaces the true length, so ("ab", true, 40) claims far more bytes than follow.
MkBytes text_of(std::string_view t, bool nul = true, std::optional<uint16_t> declared = std::nullopt) {
  MkBytes out;
  mk_put_text(out, t, nul, declared);
  return out;
}

TEST(Settings, FieldsAndTexts) {
  struct Case {
    const char* name;
    MkBytes bytes;
    Fields want;
  };
  // A text without its NUL is still stepped over, so b reads 3. A length past the end uses up the
  // rest, so the later fields read 0 although their bytes are there. In the short record two bytes
  // remain for c, and it reads 0, not 0x5678.
  const Case cases[] = {
      {"all present", record(7, text_of("abcd"), 0xBEEF, 0x12345678u, 2.5f), {7, "abcd", false, 0xBEEF, 0x12345678u, 2.5f}},
      // Length 5 holds four characters and the NUL: b starts 7 bytes after the length.
      {"empty text is the zero area", record(7, text_of(""), 3, 4, 5.0f), {7, "", true, 3, 4, 5.0f}},
      {"text without its NUL reads empty", record(7, text_of("abcd", false), 3, 4, 5.0f), {7, "", true, 3, 4, 5.0f}},
      {"text past the end reads empty, then zeros", record(7, text_of("ab", true, 40), 3, 4, 5.0f),
       {7, "", true, 0, 0, 0.0f}},
      {"fields past the end read 0", MkBytes{9, 0, 0, 0x34, 0x12, 0x78, 0x56}, {9, "", true, 0x1234, 0, 0.0f}},
      {"nothing at all", MkBytes{}, {0, "", true, 0, 0, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fields got = read_fields(c.bytes);
    EXPECT_EQ(got.a, c.want.a);
    EXPECT_EQ(got.text, c.want.text);
    EXPECT_EQ(got.text_is_zero_area, c.want.text_is_zero_area);
    EXPECT_EQ(got.b, c.want.b);
    EXPECT_EQ(got.c, c.want.c);
    EXPECT_EQ(got.d, c.want.d);
  }
}

TEST(Settings, TextStaysInPlaceAndSigned) {
  MkBytes bytes = text_of("xyz");
  mk_put_i16(bytes, -2);
  ElemSettings s{byte_cursor_make(bytes.data(), bytes.size())};
  // The text begins after its two length bytes and is not copied, so the settings must outlive
  // whoever keeps the pointer.
  EXPECT_EQ(elem_cfg_text(s), reinterpret_cast<const char*>(bytes.data() + 2));
  EXPECT_EQ(elem_cfg_i16(s), -2);
}

// ---- pools and binds ----

// A type with a limit of one instance, as the system element has, whose
// bind reads a text setting.
struct TextElem {
  // Has to stay the first member: the tests cast a TagHeader pointer straight to TextElem.
  TagHeader head;
  const char* text;
  uint8_t after;
};
constexpr uint8_t kSingle = 249;
// Three slots and two parameters for each instance, then the limit of one instance.
ElemPool g_single = elem_pool_make(kSingle, sizeof(TextElem), 3, 2, 1);

TagHeader* single_bind(TagConfig cfg) {
  ElemSettings s;
  // Null when the pool refuses the record; it is handed on before any field is touched.
  TextElem* tag = elem_bind_as<TextElem>(&g_single, cfg, &s);
  if (tag == nullptr) return nullptr;
  tag->text = elem_cfg_text(s);
  tag->after = elem_cfg_u8(s);
  return &tag->head;
}
// Output 1: the elapsed time.
void single_exec(TagHeader* tag, uint32_t now) { elem_write_u32(tag, 1, elem_elapsed(tag, now), 0); }
constexpr ElemType kSingleType{.code = kSingle,
                               .exec = single_exec,
                               .bind = single_bind,
                               .count = pool_count<&g_single>,
                               .alloc = pool_alloc<&g_single>};

class Frame : public ::testing::Test {
 protected:
  // Runs after bench_ is constructed. Registering any earlier would be undone, as the bench's
  // constructor clears the registry.
  void SetUp() override { elem_pool_register(&g_single, &kSingleType); }
  ElemBench bench_;
};

TEST_F(Frame, PoolAnswersCountsAndReservesSlots) {
  MkBytes settings = text_of("abc");
  settings.push_back(42);
  ASSERT_EQ(bench_.build({mk_tag_list({mk_tag(kSingle, 5, 100, 0, settings)})}), 0);
  TagHeader* tag = ElemBench::top(5);
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->slot_count, 3);
  EXPECT_EQ(tag_tables().param_size, 2);
  const TextElem* elem = reinterpret_cast<const TextElem*>(tag);
  EXPECT_STREQ(elem->text, "abc");
  EXPECT_EQ(elem->after, 42);
  EXPECT_EQ(elem_pool_at(&g_single, 0), tag);
  EXPECT_EQ(elem_pool_at(&g_single, 1), nullptr);
}

// A second record of a one-instance type is refused, not bound past the array.
TEST_F(Frame, BindBeyondThePoolIsRefused) {
  // The settings {0, 0, 1} are an empty text of length 0 and then the byte 1. The refused record
  // does not fail the build, and tag 7 behind it still binds.
  ASSERT_EQ(bench_.build({mk_tag_list({mk_tag(kSingle, 5, 100, 0, {0, 0, 1}), mk_tag(kSingle, 6, 100, 0, {0, 0, 2}),
                                       mk_tag(kElemNoop, 7, 100)})}),
            0);
  EXPECT_NE(ElemBench::top(5), nullptr);
  EXPECT_EQ(ElemBench::top(6), nullptr);
  EXPECT_NE(ElemBench::top(7), nullptr);
  // Still 1, so the second record's 2 was not written over the only instance.
  EXPECT_EQ(reinterpret_cast<TextElem*>(ElemBench::top(5))->after, 1);
}

// A broken text never makes the bind write into the image.
TEST_F(Frame, BrokenTextsReadEmptyAndLeaveTheImage) {
  // The byte 42 directly follows the "d", so a terminator put behind the text would destroy it and
  // change the image.
  MkBytes settings = text_of("abcd", false);
  settings.push_back(42);
  const MkProject project{MkInfo{}, {mk_tag_list({mk_tag(kSingle, 5, 100, 0, settings)})}};
  const MkBytes before = mk_project_image(project);
  ASSERT_EQ(bench_.build(project), 0);
  EXPECT_EQ(bench_.image(), before);
  const TextElem* elem = reinterpret_cast<const TextElem*>(ElemBench::top(5));
  ASSERT_NE(elem, nullptr);
  EXPECT_STREQ(elem->text, "");
  EXPECT_EQ(elem->after, 42);
}

void* no_memory(size_t, size_t) { return nullptr; }

TEST_F(Frame, FailedInstanceAllocationFailsTheBuild) {
  // Set after the bench exists and before the build that needs memory. The same project then
  // builds with the normal allocator, which shows that the failed attempt leaves nothing in the
  // way.
  elem_pool_set_alloc(no_memory);
  EXPECT_NE(bench_.build({mk_tag_list({mk_tag(kElemAdd, 1, 100, 0, {2})})}), 0);
  elem_pool_set_alloc(nullptr);
  EXPECT_EQ(bench_.build({mk_tag_list({mk_tag(kElemAdd, 1, 100, 0, {2})})}), 0);
  EXPECT_NE(ElemBench::top(1), nullptr);
}

// Elapsed time: the top-level period on the first run, then the tick
// difference across its wrap.
TEST_F(Frame, ElapsedTime) {
  // The period of 300 is what the first run has to report, as it has no earlier tick to measure
  // from.
  ASSERT_EQ(bench_.build({mk_tag_list({mk_tag(kSingle, 5, 300), mk_tag(kBenchSink, 6)}),
                          mk_link_list({mk_link(1, 5, 1, 6, 1)})}),
            0);
  TagHeader* tag = ElemBench::top(5);
  TagHeader* sink = ElemBench::top(6);
  const struct {
    uint32_t now, elapsed;
  } runs[] = {{0xFFFFFF00u, 300}, {0xFFFFFFFEu, 0xFE}, {5, 6}, {5, 0}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.now);
    ElemBench::arm(sink);
    ElemBench::run(tag, r.now);
    EXPECT_TRUE(same_value(ElemBench::written(sink, 1).value_or(Value{}), vu(r.elapsed)));
  }
}

// ---- readers ----

TEST_F(Frame, ReadersConsumeMarksAndPreferTheLink) {
  ASSERT_EQ(bench_.build({mk_tag_list({mk_tag(kBenchSource, 1), mk_tag(kSingle, 5, 100)}),
                          mk_link_list({mk_link(1, 1, 1, 5, 1)}),
                          mk_param_list({mk_const(1, 5, 1, cf(9.0f)), mk_const(2, 5, 2, ci(-3))})}),
            0);
  TagHeader* source = ElemBench::top(1);
  TagHeader* tag = ElemBench::top(5);
  // The quality travels with the value: 2.5f read as kValueInt gives 2, still with kQualityComm.
  ElemBench::deliver(source, 1, vf(2.5f, kQualityComm));
  bool fresh = false;
  Value v;
  // Input 1 is connected: its constant 1 is ignored.
  ASSERT_TRUE(elem_read(tag, 1, 1, kValueInt, &v, &fresh));
  EXPECT_TRUE(same_value(v, vi(2, kQualityComm)));
  EXPECT_TRUE(fresh);
  // Cleared by hand, so the next check holds even if elem_read only sets the flag and never clears
  // it. The repeated read still succeeds with the value, but its mark is used up.
  fresh = false;
  ASSERT_TRUE(elem_read(tag, 1, 1, kValueInt, &v, &fresh));
  EXPECT_FALSE(fresh);
  // Input 2 reads constant 2; a write marks it once.
  ElemBench::write_const(tag, 2, ci(7));
  // The constant is stored as an integer 7 and converted on reading; it comes back with quality 0.
  ASSERT_TRUE(elem_read(tag, 2, 2, kValueFloat, &v, &fresh));
  EXPECT_TRUE(same_value(v, vf(7.0f)));
  EXPECT_TRUE(fresh);
  fresh = false;
  ASSERT_TRUE(elem_read(tag, 2, 2, kValueFloat, &v, &fresh));
  EXPECT_FALSE(fresh);
  // Neither link nor constant: a zero of the type.
  EXPECT_FALSE(elem_read(tag, 3, 3, kValueFloat, &v, &fresh));
  // v still held 7.0f from the read before, so the zero shows that elem_read fills it even when it
  // returns false.
  EXPECT_TRUE(same_value(v, vf(0.0f)));
}

}  // namespace
