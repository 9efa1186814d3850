// Project texts into an OPC UA server's address space: arbitrary variable
// names and folder paths (cut at backslashes and slashes), then text and
// value writes read back through buffers of arbitrary size.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "comm/opcua/opcua.h"

namespace {

OpcuaServerChannel* server() {
  static OpcuaServerChannel* s = [] {
    opcua_srv_list_new();
    OpcuaServerChannel* made = opcua_srv_create(48400, 0, 1, nullptr, nullptr);
    if (made == nullptr) __builtin_trap();
    return made;
  }();
  return s;
}

// Input: u8 type index, u8 read buffer size, then name, path and value
// text separated by NUL bytes.
std::vector<std::string> fields(const uint8_t* data, size_t size) {
  std::vector<std::string> out(3);
  size_t f = 0;
  for (size_t i = 0; i < size && f < out.size(); ++i) {
    if (data[i] == 0)
      ++f;
    else
      out[f].push_back(static_cast<char>(data[i]));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  OpcuaServerChannel* s = server();
  const uint8_t type_index = data[0] % 12;
  const uint32_t read_size = data[1];
  const std::vector<std::string> f = fields(data + 2, size - 2);
  const std::string& name = f[0];
  // Any answer will do: the fuzz looks for faults, not results.
  (void)opcua_srv_add_elem_variable(s, name.c_str(), f[1].c_str(), name.c_str(), "", type_index, 3, nullptr, 0);
  const OpcuaText text{static_cast<uint32_t>(f[2].size()), reinterpret_cast<const uint8_t*>(f[2].data())};
  uint32_t word = 0;
  std::memcpy(&word, f[2].data(), f[2].size() < 4 ? f[2].size() : 4);
  (void)opcua_srv_write_value(s, name.c_str(), type_index, type_index == 11 ? static_cast<const void*>(&text) : &word,
                              0);
  std::vector<uint8_t> buf(read_size);
  uint32_t type = 0;
  uint32_t status = 0;
  (void)opcua_srv_read_value(s, name.c_str(), &type, buf.data(), read_size, &status);
  return 0;
}
