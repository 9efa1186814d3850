// An in-memory connection between one stack client and one stack server,
// driven on the test's thread: the client's receive runs the server.
#pragma once

#include <string>
#include <vector>

#include "libs/uastack/uastack.h"

struct UaLoginSpec {
  bool anonymous = true;
  std::string user;
  std::string password;
};

// A configuration as the transport binding builds it, without a network layer.
UA_ServerConfig *ua_test_config(const UaLoginSpec &login);

struct UaPipe {
  UA_ServerConfig *config = nullptr;
  UA_Server *server = nullptr;
  UA_Connection sconn{};  // the server's side
  UA_Client *client = nullptr;
  std::vector<uint8_t> to_server;
  std::vector<uint8_t> to_client;
  bool server_mute = false;      // the server gets nothing (a silent peer)
  bool server_removed = false;
  int sconn_freed = 0;
};

void ua_pipe_open(UaPipe *p, const UaLoginSpec &login, UA_UInt32 client_timeout_ms = 2000);
void ua_pipe_close(UaPipe *p);
// Hands the bytes the client sent to the server once and runs one iteration.
void ua_pipe_pump(UaPipe *p);
// Adds a variable ns=1;s=name under the Objects folder.
UA_StatusCode ua_add_variable(UA_Server *server, const char *name, const void *value, const UA_DataType *type,
                              UA_Byte access, const UA_NodeId *parent = nullptr);
