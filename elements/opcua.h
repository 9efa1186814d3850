#pragma once

// The OPC UA element family: server (140) with its variables (141 to 144),
// client (145) with its write (146) and monitor (147) items. The elements
// hold settings; the channels live in comm/opcua and are reached through
// the channel operations that the OPC UA start installs.

#include <atomic>
#include <cstdint>

#include "core/tag_model.h"

constexpr uint8_t kOpcuaServerCode = 140;
constexpr uint8_t kOpcuaVarValueCode = 141;
constexpr uint8_t kOpcuaVarTextCode = 142;
constexpr uint8_t kOpcuaVarRwValueCode = 143;
constexpr uint8_t kOpcuaVarRwTextCode = 144;
constexpr uint8_t kOpcuaClientCode = 145;
constexpr uint8_t kOpcuaWriteItemCode = 146;
constexpr uint8_t kOpcuaMonitorItemCode = 147;

// Stack type indexes the elements name.
constexpr uint8_t kOpcuaTypeBoolean = 0;
constexpr uint8_t kOpcuaTypeInt32 = 5;
constexpr uint8_t kOpcuaTypeUInt32 = 6;
constexpr uint8_t kOpcuaTypeInt64 = 7;
constexpr uint8_t kOpcuaTypeUInt64 = 8;
constexpr uint8_t kOpcuaTypeFloat = 9;
constexpr uint8_t kOpcuaTypeDouble = 10;
constexpr uint8_t kOpcuaTypeString = 11;
constexpr uint8_t kOpcuaTypeVariant = 23;

// Status codes the elements use.
constexpr uint32_t kUaGood = 0x00000000;
constexpr uint32_t kUaBadUnexpectedError = 0x80010000;
constexpr uint32_t kUaBadInternalError = 0x80020000;
constexpr uint32_t kUaBadOutOfMemory = 0x80030000;
constexpr uint32_t kUaBadCommunicationError = 0x80050000;
constexpr uint32_t kUaBadOutOfRange = 0x803C0000;
constexpr uint32_t kUaBadNotConnected = 0x808A0000;
constexpr uint32_t kUaBadSensorFailure = 0x808C0000;
constexpr uint32_t kUaGoodLocalOverride = 0x00960000;

struct OpcuaServerChannel;
struct OpcuaClientChannel;

// ---- instance records ----

struct OpcuaServerElem {
  TagHeader head;
  uint16_t port;
  uint8_t max_conn;
  uint8_t login;  // 0: anonymous access
  const char* user;
  const char* password;
  OpcuaServerChannel* channel;  // set by opcua_start
  uint8_t enable;
};

struct OpcuaServerVarElem {
  TagHeader head;
  const char* name;
  const char* display;
  const char* description;
  const char* path;
  uint8_t type_index;  // 141, 143
  const char* text;    // 142: the value text; 144: the comparison text
  uint16_t pulse_ms;   // 143, 144
  uint8_t store;       // 143, 144
};

struct OpcuaClientElem {
  TagHeader head;
  const char* address;
  uint16_t port;
  uint8_t login;  // 0: anonymous
  const char* user;
  const char* password;
  OpcuaClientChannel* channel;  // set by opcua_start
  uint8_t enable;
  // Written by this element's task, read by its monitor items on theirs.
  std::atomic<uint8_t> session_open;
  uint32_t session_count;
};

struct OpcuaItemElem {
  TagHeader head;
  const char* name;
  uint8_t type_index;
  uint16_t pulse_ms;  // 147
  uint8_t store;      // 147
  int32_t item_index;  // 147: index in the client channel, -1 until opcua_start adds it
  // 146: its source has produced a value (input 2 carried a new mark); read
  // by the client element, which may run on another task.
  std::atomic<uint8_t> has_value;
};

// What opcua_start reads from a variable element.
struct OpcuaVarDesc {
  const char* name;
  const char* display;
  const char* description;
  const char* path;
  uint16_t kind;  // low byte the stack type index, high byte the access level (1 read, 3 read/write)
};

// A String value as the channel operations pass it: the bytes are not owned.
struct OpcuaText {
  uint32_t length;
  const uint8_t* data;
};

// A String read lands in the caller's buffer as {u32 full length, then as
// many of the bytes as fit}: the text outlives the stack's value.
constexpr uint32_t kOpcuaTextHead = 4;

// The channel operations the elements call; each answers at once (-1, or 1
// for a client write) while the system stops.
struct OpcuaChannelOps {
  int32_t (*srv_read_value)(OpcuaServerChannel* server, const char* name, uint32_t* type_index,
                            void* buffer, uint32_t size, uint32_t* status);
  // value: the value's bytes, or an OpcuaText for type index 11.
  int32_t (*srv_write_value)(OpcuaServerChannel* server, const char* name, uint32_t type_index,
                             const void* value, uint32_t status);
  int32_t (*cli_read_item)(OpcuaClientChannel* channel, int32_t index, uint32_t* type_index,
                           void* buffer, uint32_t size, uint32_t* status);
  int32_t (*cli_write_item)(OpcuaClientChannel* channel, const char* name, uint32_t type_index,
                            const void* value, uint32_t status);
  uint8_t (*cli_is_open)(OpcuaClientChannel* channel, uint32_t* session_count);
};

// Installed by the OPC UA start; none leaves every exec idle.
void opcua_elem_set_channel_ops(const OpcuaChannelOps* ops);

// ---- queries ----

uint8_t opcua_elem_is_server(const TagHeader* tag);
uint8_t opcua_elem_is_client(const TagHeader* tag);
// The tag as its family record, none when it is not one of that code.
OpcuaServerElem* opcua_elem_server(TagHeader* tag);
OpcuaClientElem* opcua_elem_client(TagHeader* tag);
OpcuaItemElem* opcua_elem_item(TagHeader* tag, uint8_t code);
OpcuaVarDesc opcua_elem_var_info(const TagHeader* tag);
uint8_t elem_opcua_out_filter(TagHeader* tag, uint8_t output);

// Only types that a 32-bit value fills travel between elements and nodes.
bool opcua_type_fits_value(uint32_t type_index);
// The Value type of a stack type index, and the stack type of a Value type.
uint8_t opcua_value_type_of(uint32_t type_index);
uint32_t opcua_type_index_of(uint8_t value_type);
uint32_t opcua_status_from_quality(uint16_t quality);
uint16_t opcua_quality_from_status(uint32_t status);

// Family handlers, shared by the eight type records.
void elem_opcua_count(uint8_t code);
void elem_opcua_alloc(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params);
[[nodiscard]] TagHeader* elem_opcua_bind(TagConfig cfg);
void elem_opcua_exec(TagHeader* tag, uint32_t now);
// Registers 140 to 147 in that order.
void elem_opcua_register();
