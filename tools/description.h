#pragma once

// A project description in JSON, as tarvend-mkproject reads it:
//
// {
//   "image": "project.bin",                        where the image goes (paths are
//                                                  taken from the working directory)
//   "info": {"size": 64, "target": {"id": 65538, "name": "KESTRELBASE",
//            "position": 0, "name_length": 12, "nul": true}}
//           or {"bytes": [...]} for the block as given
//   "stream": [section, ...],
//   "header": {"magic": n, "info_length": n, "stream_length": n},  broken forms
//   "truncate": n,                                  image cut to n bytes
//   "stored": {"dir": "flash", "state": 1, "state_magic": n, "state_bytes": [...],
//              "slots": [1014, {"slot": 1017, "project": {...}}, {"slot": 1017, "bytes": [...]}]}
// }
// section:  {"tags": [tag, ...]} | {"links": [link, ...]} | {"constants": [constant, ...]}
//           | {"macros": [{"id": 1, "body": [section, ...]}]} | {"code": n, "bytes": [...]}
//           each may carry "length" (declared in place of the real one) and
//           "bytes" (raw payload after the entries)
// tag:      {"type": 5, "task": 0, "id": 1, "period": 100, "settings": [field, ...],
//            "code": n, "length": n, "cut": n}
// field:    {"u8": n} {"u16": n} {"i16": n} {"u32": n} {"i32": n} {"f32": x}
//           {"text": "abc", "nul": false, "length": n} {"bytes": [...]}
// link:     {"id": 1, "src": 1, "out": 1, "dst": 2, "in": 1, "options": 0, "mask": 0,
//            "code": n, "length": n}
// constant: {"id": 1, "tag": 2, "number": 1, "type": "float", "value": 2.5}
//           type bool, float, int, uint, any or a number; "bits" gives the raw word
// Integers may also be written as strings such as "0xF3".

#include <string>
#include <vector>

#include "tools/composer.h"
#include "tools/mk_json.h"

struct MkStoredSlot {
  uint16_t number;
  MkBytes bytes;
};

struct MkDescription {
  std::string image_path;
  MkBytes image;
  bool stored = false;
  std::string stored_dir;
  bool write_state = false;
  MkBytes state;
  std::vector<MkStoredSlot> slots;
};

[[nodiscard]] bool mk_description_read(const MkJson& doc, MkDescription* out, std::string* error);
// Writes the image (when it has a path) and the stored files.
[[nodiscard]] bool mk_description_write(const MkDescription& desc, std::string* error);
// Reads the file, parses and writes; image_path and stored_dir, when not
// empty, replace the description's.
[[nodiscard]] bool mk_description_run(const std::string& json_path, const std::string& image_path,
                                      const std::string& stored_dir, std::string* error);
