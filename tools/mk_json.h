#pragma once

// A small JSON reader for project descriptions: the whole text into a tree.
// Numbers keep their text so that integers up to 64 bits read exactly.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct MkJsonMember;

struct MkJson {
  enum Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  bool boolean = false;
  std::string text;  // a string's decoded bytes, or a number as written
  std::vector<MkJson> items;
  std::vector<MkJsonMember> members;

  // The member of that name, none when absent or not an object.
  const MkJson* get(std::string_view key) const;
};

struct MkJsonMember {
  std::string name;
  MkJson value;
};

// Parses the whole text; false with a message naming the offset otherwise.
[[nodiscard]] bool mk_json_parse(std::string_view text, MkJson* out, std::string* error);
