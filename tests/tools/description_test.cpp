#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/project_image.h"
#include "elements/elem_code.h"
#include "tools/composer.h"
#include "tools/description.h"
#include "tools/mk_json.h"

namespace {

TEST(MkJson, ParsesValuesAndEscapes) {
  MkJson doc;
  std::string error;
  ASSERT_TRUE(mk_json_parse(R"( {"a": [1, -2.5e3, true, false, null], "s": "q\"\\\/\n\u0041\u00e9", "o": {}} )",
                            &doc, &error))
      << error;
  const MkJson* a = doc.get("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->items.size(), 5u);
  // Numbers keep their spelling as text. The description reader depends on this to tell an integer
  // from a fraction and to do its own range checks.
  EXPECT_EQ(a->items[1].text, "-2.5e3");
  EXPECT_TRUE(a->items[2].boolean);
  EXPECT_EQ(a->items[4].kind, MkJson::kNull);
  // The escape for 0041 becomes the single byte A, while 00e9 lies above ASCII and becomes the two
  // UTF-8 bytes C3 A9.
  EXPECT_EQ(doc.get("s")->text, "q\"\\/\nA\xC3\xA9");
  EXPECT_EQ(doc.get("o")->kind, MkJson::kObject);
  EXPECT_EQ(doc.get("missing"), nullptr);
}

TEST(MkJson, RefusesBrokenText) {
  const char* cases[] = {
      "",         "{",        "[1,]",        "{\"a\" 1}",          "\"open",      "\"bad \\x\"",
      "[1] [2]",  "{1: 2}",   "\"\\u12\"",   "\"tab\there\"",      "-",
  };
  for (const char* text : cases) {
    MkJson doc;
    std::string error;
    EXPECT_FALSE(mk_json_parse(text, &doc, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  // The 200 brackets are not closed, so this text is both deeply nested and incomplete.
  std::string deep(200, '[');
  MkJson doc;
  std::string error;
  EXPECT_FALSE(mk_json_parse(deep, &doc, &error));
}

// Both steps share one error string, so the caller gets the message of whichever step refused.
bool describe(const std::string& json, MkDescription* desc, std::string* error) {
  MkJson doc;
  if (!mk_json_parse(json, &doc, error)) return false;
  return mk_description_read(doc, desc, error);
}

// The same project through the description and through the library.
TEST(Description, MatchesTheLibrary) {
  const char* json = R"({
    "image": "p.bin",
    "info": {"size": 48, "target": {"id": 65538, "name": "KESTRELBASE", "position": 2}},
    "stream": [
      {"macros": [{"id": 7, "body": [{"tags": [{"type": 101, "id": 1}]}]}]},
      {"tags": [
        {"type": 111, "task": 0, "id": 1, "period": 100, "settings": [{"u8": 2}]},
        {"type": 5, "task": 1, "id": 2, "settings": [
          {"u8": 1}, {"u16": "0xBEEF"}, {"i16": -3}, {"u32": 4000000000}, {"i32": -5}, {"f32": 0.5},
          {"text": "name"}, {"text": ""}, {"text": "raw", "nul": false, "length": 9}, {"bytes": [1, 2]}]},
        {"type": 103, "id": 3, "settings": [{"u8": 7}], "code": "0xF2", "length": 4, "cut": 5}
      ]},
      {"links": [{"id": 1, "src": 1, "out": 1, "dst": 2, "in": 2, "options": 1, "mask": 6, "length": 12}]},
      {"constants": [
        {"id": 1, "tag": 2, "number": 1, "type": "float", "value": 2.5},
        {"id": 2, "tag": 2, "number": 2, "type": "int", "value": -7},
        {"id": 3, "tag": 2, "number": 3, "type": 3, "bits": "0xFFFFFFFF"},
        {"id": 4, "tag": 2, "number": 4, "type": "bool", "value": true}
      ]},
      {"code": 66, "bytes": [9], "length": 3}
    ],
    "header": {"stream_length": 1000},
    "truncate": 400
  })";
  MkDescription desc;
  std::string error;
  ASSERT_TRUE(describe(json, &desc, &error)) << error;
  EXPECT_EQ(desc.image_path, "p.bin");
  EXPECT_FALSE(desc.stored);

  MkProject p;
  p.info.size = 48;
  p.info.target = true;
  p.info.target_id = 65538;
  p.info.target_name = "KESTRELBASE";
  p.info.position = 2;
  MkMacro m;
  m.id = 7;
  MkTag in;
  in.type = kElemMacroInput;
  in.id = 1;
  m.body = {mk_tag_list({in})};
  MkTag td;
  td.type = kElemTaskDef;
  td.id = 1;
  td.period = 100;
  mk_put_u8(td.settings, 2);
  MkTag sum;
  sum.type = kElemAdd;
  sum.task = 1;
  sum.id = 2;
  mk_put_u8(sum.settings, 1);
  mk_put_u16(sum.settings, 0xBEEF);
  mk_put_i16(sum.settings, -3);
  mk_put_u32(sum.settings, 4000000000u);
  mk_put_i32(sum.settings, -5);
  mk_put_f32(sum.settings, 0.5f);
  mk_put_text(sum.settings, "name");
  mk_put_text(sum.settings, "");
  mk_put_text(sum.settings, "raw", false, 9);
  mk_put_bytes(sum.settings, MkBytes{1, 2});
  MkTag inst;
  inst.type = kElemMacroInstance;
  inst.id = 3;
  mk_put_u8(inst.settings, 7);
  inst.code = 0xF2;
  inst.length = 4;
  inst.cut = 5;
  MkLink link = mk_link(1, 1, 1, 2, 2, 1, 6);
  link.length = 12;
  MkSection raw = mk_raw_section(66, {9});
  raw.length = 3;
  p.stream = {mk_macro_lib({m}), mk_tag_list({td, sum, inst}), mk_link_list({link}),
              mk_param_list({mk_param_f32(1, 2, 1, 2.5f), mk_param(2, 2, 2, kValueInt, static_cast<uint32_t>(-7)),
                             mk_param(3, 2, 3, kValueUint, 0xFFFFFFFFu), mk_param(4, 2, 4, kValueBool, 1)}),
              raw};
  p.stream_length = 1000;
  p.truncate = 400;
  EXPECT_EQ(desc.image, mk_project_image(p));
}

TEST(Description, StoredFilesAndSlots) {
  const char* json = R"({
    "stream": [{"tags": [{"type": 111, "id": 1, "period": 100}]}],
    "stored": {"dir": "flash", "state": 9, "slots": [1014, {"slot": 1017, "project": {
      "stream": [{"tags": [{"type": 111, "id": 2}]}]}}, {"slot": 1020, "bytes": [1, 2, 3]}]}
  })";
  MkDescription desc;
  std::string error;
  ASSERT_TRUE(describe(json, &desc, &error)) << error;
  EXPECT_TRUE(desc.stored);
  EXPECT_EQ(desc.stored_dir, "flash");
  EXPECT_TRUE(desc.write_state);
  EXPECT_EQ(desc.state, mk_flash_state(9));
  ASSERT_EQ(desc.slots.size(), 3u);
  EXPECT_EQ(desc.slots[0].number, 1014);
  // A slot given as a bare number receives the bytes of the main image.
  EXPECT_EQ(desc.slots[0].bytes, desc.image);
  EXPECT_EQ(desc.slots[1].number, 1017);
  EXPECT_NE(desc.slots[1].bytes, desc.image);
  ProjectParts parts{};
  EXPECT_EQ(project_image_split(desc.slots[1].bytes, &parts), 0);
  EXPECT_EQ(desc.slots[2].bytes, (MkBytes{1, 2, 3}));

  // Reuses the filled desc, which works because the reader resets its output first. Explicit
  // state_bytes are taken as they stand, so state_magic has no effect here.
  ASSERT_TRUE(describe(R"({"stored": {"state_bytes": [1, 2], "state_magic": 5}})", &desc, &error)) << error;
  EXPECT_EQ(desc.state, (MkBytes{1, 2}));
}

TEST(Description, RefusesBadFields) {
  // The rows cover values too wide for their field, such as type 300 in eight bits, missing
  // required keys, an unknown setting type, negative and fractional ids, and a stream that is not
  // an array.
  const char* cases[] = {
      R"({"stream": [{"tags": [{"type": 300, "id": 1}]}]})",
      R"({"stream": [{"tags": [{"type": 5}]}]})",
      R"({"stream": [{"tags": [{"type": 5, "id": 1, "settings": [{"u12": 1}]}]}]})",
      R"({"stream": [{"tags": [{"type": 5, "id": 1, "settings": [{"i16": 40000}]}]}]})",
      R"({"stream": [{"tags": [{"type": 5, "id": -1}]}]})",
      R"({"stream": [{"tags": [{"type": 5, "id": 1.5}]}]})",
      R"({"stream": [{"links": [{"id": 1, "src": 1, "out": 1, "dst": 2}]}]})",
      R"({"stream": [{"constants": [{"tag": 1, "number": 1}]}]})",
      R"({"stream": [{"constants": [{"tag": 1, "number": 1, "type": "int", "value": 3000000000}]}]})",
      R"({"stream": [{"bytes": [1]}]})",
      R"({"stream": [{"code": 66, "bytes": [256]}]})",
      R"({"stream": {"tags": []}})",
      R"({"stream": [{"code": 66, "bytes": []}], "stored": {"state": 256}})",
  };
  for (const char* json : cases) {
    MkDescription desc;
    std::string error;
    EXPECT_FALSE(describe(json, &desc, &error)) << json;
    EXPECT_FALSE(error.empty()) << json;
  }
  // With no image path and no stored part the writer returns before it opens a file.
  MkDescription none;
  std::string error;
  EXPECT_FALSE(mk_description_write(none, &error));
}

}  // namespace
