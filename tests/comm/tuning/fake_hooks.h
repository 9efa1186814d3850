#pragma once

// Fake hooks for the tuning protocol: they record every call as text,
// capture every sent frame, and answer what the test sets.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comm/tuning/protocol.h"

struct FakeLink {
  std::vector<std::vector<uint8_t>> sent;
  std::vector<std::string> calls;

  // Answers of the hooks.
  uint8_t code = 0;  // every u8 hook but read and write
  uint8_t trace_state = 0;
  uint32_t max_size = 16384;
  // read_file: the size query sees `file`, the read sees `file_later` when
  // set (the stored file changed in between).
  std::vector<uint8_t> file;
  std::vector<uint8_t> file_later;
  // A flag of its own, so that an empty file_later can also stand for a file that changed.
  bool changed = false;
  // 0 means the real size of `file`; a huge value claims a file that the test need not hold in
  // memory.
  uint32_t reported_size = 0;  // when set, the size query answers it instead
  uint8_t read_code = 0;
  uint32_t read_room = 0;  // *size on entry of the read with a buffer
  uint8_t write_code = 0;
  std::vector<uint8_t> written;
  int32_t info_code = 0;
  std::vector<uint8_t> info;
  bool has_info = true;

  // Joins the frames and so loses their borders; a test that cares about the borders looks at
  // `sent` itself.
  std::vector<uint8_t> sent_bytes() const {
    std::vector<uint8_t> all;
    for (const auto& f : sent) all.insert(all.end(), f.begin(), f.end());
    return all;
  }
  // The text is cut at 127 characters, and strings must come in as C strings because snprintf
  // takes them.
  void note(const char* fmt, auto... args) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, args...);
    calls.emplace_back(buf);
  }
};

inline FakeLink* fake_link = nullptr;

// The raw bytes are printed in memory order: type 1 holding 00 00 80 3F reads 1:0000803f.
inline std::string fake_value_text(const CompactValue& v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u:%02x%02x%02x%02x", v.type, v.raw[0], v.raw[1], v.raw[2],
                v.raw[3]);
  return buf;
}

inline const TuningHooks kFakeHooks = {
    .send =
        [](uint16_t length, const uint8_t* frame) -> int32_t {
          // The bytes are copied, so the capture stays valid whatever the caller does with its
          // buffer.
          fake_link->sent.emplace_back(frame, frame + length);
          return 0;
        },
    .read_file =
        [](uint16_t type, uint32_t* size, uint8_t* buffer) -> uint8_t {
          FakeLink& f = *fake_link;
          // A null buffer marks the size query, which never sees file_later.
          if (!buffer) {
            f.note("read_size(%u)", type);
            *size = f.reported_size ? f.reported_size : static_cast<uint32_t>(f.file.size());
            // The size is set even beside a failure code, so a test can pair 10 bytes with code 6.
            return f.read_code;
          }
          f.note("read(%u)", type);
          f.read_room = *size;
          const std::vector<uint8_t>& now = f.changed ? f.file_later : f.file;
          if (f.read_code != 0) return f.read_code;
          if (now.size() > *size) {  // as the store does: never past the room
            *size = 0;
            return 5;
          }
          // An empty vector may give a null pointer, which memcpy must not get even for 0 bytes.
          if (!now.empty()) std::memcpy(buffer, now.data(), now.size());
          *size = static_cast<uint32_t>(now.size());
          return 0;
        },
    .write_file =
        [](uint16_t type, uint32_t length, const uint8_t* data) -> uint8_t {
          fake_link->note("write(%u,%u)", type, length);
          // Kept even when write_code reports a failure.
          fake_link->written.assign(data, data + length);
          return fake_link->write_code;
        },
    .max_file_size = []() -> uint32_t { return fake_link->max_size; },
    .restart =
        []() -> uint8_t {
          fake_link->calls.emplace_back("restart()");
          return fake_link->code;
        },
    .set_trace_mode =
        [](uint8_t seq, uint8_t request, uint32_t arg) -> uint8_t {
          fake_link->note("trace(%u,%u,%u)", seq, request, arg);
          return fake_link->code;
        },
    .prep_con =
        [](uint8_t seq, uint16_t link, uint8_t set, uint8_t options, uint16_t mask) -> uint8_t {
          fake_link->note("prep(%u,%u,%u,%u,%u)", seq, link, set, options, mask);
          return fake_link->code;
        },
    .forced_con =
        [](uint8_t seq, uint16_t link, uint8_t mode, CompactValue v) -> uint8_t {
          fake_link->note("force(%u,%u,%u,%s)", seq, link, mode, fake_value_text(v).c_str());
          return fake_link->code;
        },
    .tag_param =
        [](uint8_t seq, uint16_t tag, uint8_t index, uint8_t write, CompactValue v) -> uint8_t {
          fake_link->note("param(%u,%u,%u,%u,%s)", seq, tag, index, write,
                          fake_value_text(v).c_str());
          return fake_link->code;
        },
    .get_trace_mode =
        []() -> uint8_t {
          fake_link->calls.emplace_back("get_trace()");
          return fake_link->trace_state;
        },
    .config_ctrl =
        [](uint8_t command) -> uint8_t {
          fake_link->note("config(%u)", command);
          return fake_link->code;
        },
    .project_info =
        [](uint32_t* size, const uint8_t** info) -> int32_t {
          fake_link->calls.emplace_back("info()");
          // Without info both outputs stay untouched while the code may still be 0, so the caller
          // has to preset them.
          if (fake_link->has_info) {
            *size = static_cast<uint32_t>(fake_link->info.size());
            *info = fake_link->info.empty() ? nullptr : fake_link->info.data();
          }
          return fake_link->info_code;
        },
    .close_client =
        []() -> int32_t {
          fake_link->calls.emplace_back("close()");
          return 0;
        },
};

// A request frame {0x33, L, command, sequence, body}.
inline std::vector<uint8_t> tuning_frame(uint8_t command, uint8_t sequence,
                                         std::vector<uint8_t> body = {}) {
  const uint8_t head[] = {kTuningStart, static_cast<uint8_t>(body.size() + 2), command, sequence};
  body.insert(body.begin(), std::begin(head), std::end(head));
  return body;
}

// 0x1234 is appended as 34 12.
inline void put_le16(std::vector<uint8_t>& b, uint16_t x) {
  b.push_back(static_cast<uint8_t>(x));
  b.push_back(static_cast<uint8_t>(x >> 8));
}
inline void put_le32(std::vector<uint8_t>& b, uint32_t x) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
