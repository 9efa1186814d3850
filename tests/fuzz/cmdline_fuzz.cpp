// Command-line text read back from service files, the manager and the
// state file: splitting never misbehaves, the shell form gives back every
// argument, and a rebuilt service command holds only checked values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/system/cmdline.h"
#include "core/system/services.h"
#include "core/system/sys_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)cmd_split(text);

  // Bytes 0x01 separate the arguments of a vector to round-trip.
  std::vector<std::string> args(1);
  for (char c : text) {
    if (c == '\x01') {
      args.emplace_back();
    } else {
      args.back() += c;
    }
  }
  if (cmd_split(cmd_render(args, CmdQuote::kShell)) != args) __builtin_trap();
  (void)cmd_render(args, CmdQuote::kSystemd);

  saved_args = {"/opt/tv/tarvend"};
  std::vector<std::string> rebuilt;
  if (svc_rebuild_args("tarvend_a", text, "-i", &rebuilt)) {
    if (rebuilt.size() != 9 || rebuilt[0] != "/opt/tv/tarvend" || rebuilt[3] != "a") {
      __builtin_trap();
    }
    const std::string& dir = rebuilt[5];
    if (dir.empty() || dir[0] == '-') __builtin_trap();
    for (unsigned char c : dir) {
      if (c < 0x20 || c == 0x7F) __builtin_trap();
    }
    for (char c : rebuilt[7]) {
      if (c < '0' || c > '9') __builtin_trap();
    }
  }
  return 0;
}
