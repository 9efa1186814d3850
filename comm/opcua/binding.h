#pragma once

// The OPC UA transport binding: the stack never opens a socket. Server
// connections are the connections the server's listener accepts, read from
// their receive queues on each listen pass; a client's connection record is
// bound to a TCP client socket the socket service has already connected.

#include <cstdint>

#include "comm/socket/socket.h"
#include "libs/uastack/uastack.h"

// One accepted server connection, owned by its layer from
// opcua_net_add_socket until the stack frees it or the layer is deleted.
struct OpcuaConnEntry {
  UA_Connection conn;  // first: the stack's record is the entry
  SocketRecord* socket;
  uint32_t generation;  // the socket slot's, to know a reused slot
  OpcuaConnEntry* next;
};

struct OpcuaNetLayer {
  UA_Logger logger;
  UA_ConnectionConfig limits;
  uint16_t port;
  uint16_t address_count;  // local addresses found for the port; 0 before start and after stop
  OpcuaConnEntry* connections;  // newest first
};

constexpr uint16_t kOpcuaMaxAddresses = 1024;
// A connection that has not finished its Hello within 120 s is dropped.
constexpr UA_DateTime kOpcuaHelloLimit = 120 * UA_DATETIME_SEC;
constexpr size_t kOpcuaHelloBuffer = 8192;
// A peer that takes no byte of a send for this long is gone: the sender
// holds mutexSocket meanwhile, so it may not wait for ever.
constexpr uint32_t kOpcuaSendStallMs = 5000;
constexpr size_t kOpcuaUrlMax = 254;
// Reads of one connection in one listen pass: a peer that sends without
// pause may not hold the server thread for ever.
constexpr uint32_t kOpcuaReadRounds = 16;
// A client's wait for its server is cut into slices of this length, between
// which it looks whether the system stops.
constexpr uint32_t kOpcuaRecvSliceMs = 50;

// What opcua_server_config_new gives the server: anonymous access, or only
// the one user name and password.
struct OpcuaLogin {
  uint8_t allow_anonymous;
  UA_String user;
  UA_String password;
};

[[nodiscard]] UA_ServerConfig* opcua_server_config_new(uint16_t port, const UA_ByteString* certificate,
                                                       const OpcuaLogin* login);

UA_ServerNetworkLayer opcua_net_layer_new(UA_ConnectionConfig limits, uint16_t port, UA_Logger logger);
[[nodiscard]] UA_StatusCode opcua_net_layer_start(UA_ServerNetworkLayer* nl, const UA_String* custom_host);
[[nodiscard]] UA_StatusCode opcua_net_layer_listen(UA_ServerNetworkLayer* nl, UA_Server* server, UA_UInt16 timeout);
void opcua_net_layer_stop(UA_ServerNetworkLayer* nl, UA_Server* server);
void opcua_net_layer_delete(UA_ServerNetworkLayer* nl);
// The server's first network layer, none when it has no handle.
OpcuaNetLayer* opcua_net_layer_of(UA_Server* server);

void opcua_net_add_socket(UA_Server* server, int32_t fd, const SocketAddr* peer, SocketRecord* rec);
void opcua_net_close_socket(UA_Server* server, const SocketRecord* rec, uint32_t generation);

void opcua_client_attach_socket(UA_Client* client, int32_t fd, SocketRecord* rec);
SocketRecord* opcua_client_socket_of(UA_Client* client);
[[nodiscard]] UA_StatusCode opcua_client_connect_attached(UA_Client* client, UA_Boolean endpoints,
                                                          UA_Boolean new_session);

[[nodiscard]] UA_StatusCode opcua_server_read_value_status(UA_Server* server, const UA_NodeId* node, UA_Variant* out,
                                                           UA_StatusCode* status);
[[nodiscard]] UA_StatusCode opcua_client_write_value_status(UA_Client* client, const UA_NodeId* node,
                                                            const UA_Variant* value, UA_StatusCode status);

// Connection operations.
[[nodiscard]] UA_StatusCode opcua_conn_send(UA_Connection* conn, UA_ByteString* buf);
[[nodiscard]] UA_StatusCode opcua_conn_recv(UA_Connection* conn, UA_ByteString* out, UA_UInt32 timeout_ms);
void opcua_conn_close(UA_Connection* conn);
int32_t opcua_conn_close_status(UA_Connection* conn);
[[nodiscard]] UA_StatusCode opcua_conn_get_send_buffer(UA_Connection* conn, size_t length, UA_ByteString* buf);
void opcua_conn_release_send(UA_Connection* conn, UA_ByteString* buf);
void opcua_conn_release_recv(UA_Connection* conn, UA_ByteString* buf);
void opcua_conn_free(UA_Connection* conn);
