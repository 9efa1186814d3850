#pragma once

// The OPC UA glue: one stack server per server element and one client
// channel per client element, every byte carried by the socket service.
// mutex_opcua guards both lists, every client channel and every call into a
// stack client; each server has a lock of its own for its stack server, so
// a client waiting up to its timeout for an answer never holds up a server
// of this process (it may be the one that has to answer). Lock order:
// mutexCallCB, mutex_opcua, a server's lock, mutexSocket.

#include <atomic>
#include <cstdint>

#include "comm/opcua/binding.h"
#include "comm/socket/socket.h"
#include "elements/opcua.h"
#include "platform/os_buffer.h"
#include "platform/os_thread.h"
#include "platform/os_time.h"


struct OpcuaServerChannel {
  OsMutex lock;  // the stack server, its connections and the fields below
  uint16_t port;
  uint16_t max_conn;  // 0: no limit
  UA_ServerConfig* config;
  UA_Server* server;
  SocketRecord* listener;
  OsThread thread;
  OsEvent wake;  // set when data arrived on a connection
  OsEvent run;   // set once the stack started; reset to end the thread
  uint8_t stopping;  // set by the release: a thread not yet started up never starts
  OsBuffer path;     // the folder path being cut
  OsBuffer segment;  // the node id of the folder made last
};

struct OpcuaClientItem {
  const char* name;  // the monitor element's text, not copied
  uint32_t type_index;
  uint32_t interval_ms;
  uint32_t subscription_id;
  OsBuffer value;  // the last value's bytes, empty until one came
  uint32_t status;
};

struct OpcuaClientChannel {
  uint16_t port;
  const char* address;
  const char* user;  // none: anonymous
  const char* password;
  OsList* items;
  SocketRecord* socket;
  UA_Client* client;  // while a session is open
  OsThread thread;
  OsEvent run;   // set; reset to end the thread
  OsEvent wake;  // set when data arrived on the socket
  OsCountdown retry;  // the next subscription pass, remaining 0 for none
  uint32_t sessions;
  // What the socket callback saw (kOpcuaNotice* bits), taken by the client
  // thread: the callback runs on the event thread and may not wait for a peer.
  std::atomic<uint32_t> notices;
  std::atomic<SocketRecord*> connected;  // the record of the last connect event
};

constexpr uint32_t kOpcuaNoticeConnected = 1;
constexpr uint32_t kOpcuaNoticeClosed = 2;

constexpr uint32_t kOpcuaItemCapacity = 25;
constexpr uint32_t kOpcuaRetryMs = 5000;
constexpr uint32_t kOpcuaFirstPassMs = 500;
constexpr uint32_t kOpcuaThreadStack = 1024;

// ---- start and stop of every OPC UA channel (system start and stop) ----

void opcua_start();
void opcua_stop();

// ---- server ----

void opcua_srv_list_new();
[[nodiscard]] OpcuaServerChannel* opcua_srv_create(uint16_t port, uint16_t max_conn, uint8_t anonymous,
                                                   const char* user, const char* password);
void opcua_srv_start(OpcuaServerChannel* server);
void opcua_srv_thread(OpcuaServerChannel* server);
void opcua_srv_on_accept(SocketRecord* listener, SocketEventInfo* info);
void opcua_srv_on_socket_event(SocketRecord* rec, SocketEventInfo* info);
[[nodiscard]] uint32_t opcua_srv_add_elem_variable(OpcuaServerChannel* server, const char* name, const char* path,
                                                   const char* display, const char* description, uint8_t type_index,
                                                   uint8_t access, const void* value, uint32_t status);
[[nodiscard]] uint32_t opcua_srv_add_variable(OpcuaServerChannel* server, const char* name, const char* path,
                                              const char* display, const char* description, uint8_t access,
                                              const UA_Variant* value, uint32_t status);
[[nodiscard]] uint32_t opcua_srv_write_node(UA_Server* server, const char* name, const UA_Variant* value,
                                            uint32_t status);
// A String lands in the buffer as {u32 length, the bytes that fit}.
[[nodiscard]] int32_t opcua_srv_read_value(OpcuaServerChannel* server, const char* name, uint32_t* type_index,
                                           void* buffer, uint32_t size, uint32_t* status);
// value: the value's bytes, or an OpcuaText for type index 11.
[[nodiscard]] int32_t opcua_srv_write_value(OpcuaServerChannel* server, const char* name, uint32_t type_index,
                                            const void* value, uint32_t status);
void opcua_srv_free(OpcuaServerChannel* server);
void opcua_srv_free_all();
// The number of servers in the list (tests).
uint32_t opcua_srv_count();

// ---- client ----

void opcua_cli_list_new();
[[nodiscard]] OpcuaClientChannel* opcua_cli_create(uint16_t port, const char* address, uint8_t anonymous,
                                                   const char* user, const char* password);
[[nodiscard]] int32_t opcua_cli_add_item(OpcuaClientChannel* channel, const char* name, uint32_t type_index,
                                         uint32_t interval_ms);
[[nodiscard]] OsThread opcua_cli_start(OpcuaClientChannel* channel);
void opcua_cli_thread(OpcuaClientChannel* channel);
void opcua_cli_on_socket_event(SocketRecord* rec, SocketEventInfo* info);
void opcua_cli_subscribe_items(OpcuaClientChannel* channel);
void opcua_cli_on_data_change(UA_Client* client, uint32_t sub_id, void* sub_context, uint32_t mon_id,
                              void* mon_context, UA_DataValue* value);
void opcua_cli_close_session(OpcuaClientChannel* channel);
[[nodiscard]] int32_t opcua_cli_read_item(OpcuaClientChannel* channel, int32_t index, uint32_t* type_index,
                                          void* buffer, uint32_t size, uint32_t* status);
[[nodiscard]] int32_t opcua_cli_write_item(OpcuaClientChannel* channel, const char* name, uint32_t type_index,
                                           const void* value, uint32_t status);
uint8_t opcua_cli_is_open(OpcuaClientChannel* channel, uint32_t* sessions);
void opcua_cli_free(OpcuaClientChannel* channel);
void opcua_cli_free_all();
// The item at index, none past the end (tests and the data-change path).
OpcuaClientItem* opcua_cli_item(OpcuaClientChannel* channel, int32_t index);
