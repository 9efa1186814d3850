// Feeds arbitrary bytes to the tuning dispatcher the way the port does:
// dispatch, drop what was consumed, repeat. The first byte picks the fake
// hooks' answers. Every frame sent back must be well formed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "comm/tuning/protocol.h"
#include "core/log.h"

namespace {

// What the fake hooks answer. It is replaced at the start of every input, so reads counts from
// zero again.
struct FuzzState {
  uint8_t code = 0;
  uint32_t file_size = 0;
  uint32_t file_size_later = 0;
  int reads = 0;
  uint8_t info[300] = {};
  uint32_t info_size = 0;
};
FuzzState st;

int32_t fuzz_send(uint16_t length, const uint8_t* frame) {
  // The second byte counts what follows the first two: a count of 2 makes a frame of 4 bytes, the
  // shortest one let through.
  if (length < 4 || length > kTuningMaxFrame || frame[0] != kTuningStart ||
      frame[1] + 2u != length)
    std::abort();
  return 0;
}

uint8_t fuzz_read(uint16_t, uint32_t* size, uint8_t* buffer) {
  // A size query counts as a read too. A query that comes first sees file_size and the read after
  // it file_size_later, so a file can grow in between: 600 bytes announced, 601 found, refused
  // with 5.
  uint32_t now = st.reads++ == 0 ? st.file_size : st.file_size_later;
  if (!buffer) {
    *size = now;
    return 0;
  }
  if (now > *size) return 5;
  std::memset(buffer, 0xA5, now);
  *size = now;
  return 0;
}

uint8_t fuzz_write(uint16_t, uint32_t length, const uint8_t* data) {
  // The volatile sum forces a real read of every byte, so a length that runs past the data shows
  // up under a sanitizer.
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return st.code;
}

uint8_t fuzz_code() { return st.code; }
uint8_t fuzz_trace(uint8_t, uint8_t, uint32_t) { return st.code; }
uint8_t fuzz_prep(uint8_t, uint16_t, uint8_t, uint8_t, uint16_t) { return st.code; }
uint8_t fuzz_force(uint8_t, uint16_t, uint8_t, CompactValue) { return st.code; }
uint8_t fuzz_param(uint8_t, uint16_t, uint8_t, uint8_t, CompactValue) { return st.code; }
uint8_t fuzz_config(uint8_t) { return st.code; }
int32_t fuzz_info(uint32_t* size, const uint8_t** info) {
  *size = st.info_size;
  *info = st.info;
  return 0;
}
int32_t fuzz_close() { return 0; }

const TuningHooks kHooks = {
    .send = fuzz_send,
    .read_file = fuzz_read,
    .write_file = fuzz_write,
    .max_file_size = [] { return 16384u; },
    .restart = fuzz_code,
    .set_trace_mode = fuzz_trace,
    .prep_con = fuzz_prep,
    .forced_con = fuzz_force,
    .tag_param = fuzz_param,
    .get_trace_mode = fuzz_code,
    .config_ctrl = fuzz_config,
    .project_info = fuzz_info,
    .close_client = fuzz_close,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (dbg_set_console(0), true);  // critical errors log every run
  (void)quiet;
  if (size < 1) return 0;
  uint8_t cfg = data[0];
  st = FuzzState{};
  // Hook codes: ok, a plain error, or -3.
  static constexpr uint8_t kCodes[] = {0, 0, 24, 253};
  st.code = kCodes[cfg & 3];
  // Bits 2 and 3 give a file of 0, 600, 1200 or 1800 bytes.
  st.file_size = (cfg & 0x0C) == 0 ? 0 : 600u * ((cfg >> 2) & 3);
  st.file_size_later = (cfg & 0x10) ? st.file_size + 1 : st.file_size;
  st.info_size = (cfg & 0x20) ? 250 : 249;
  tuning_set_hooks(kHooks);
  tuning_session.active.store(1);
  tuning_xfer_reset();

  std::vector<uint8_t> rest(data + 1, data + size);
  size_t pos = 0;
  // The limit on rounds ends the loop even if dispatches keep consuming nothing without asking to
  // stop.
  for (int round = 0; round < 1000 && pos < rest.size(); ++round) {
    // The dispatcher takes a 16-bit length: without the cap, 65536 bytes left would be passed as
    // 0.
    size_t n = std::min<size_t>(rest.size() - pos, 0xFFFF);
    uint16_t consumed = 0;
    uint8_t r = tuning_dispatch(static_cast<uint16_t>(n), rest.data() + pos, consumed);
    if (consumed > n) std::abort();
    pos += consumed;
    // No further bytes will come, so an incomplete frame ends the input, as does any result with a
    // critical bit set.
    if (r == kTuningIncomplete || r & kTuningCritical) break;
  }
  tuning_xfer_reset();
  return 0;
}
