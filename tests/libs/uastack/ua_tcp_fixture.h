// Plain-socket transport for the stack on 127.0.0.1, for interoperability
// tests against other OPC UA implementations.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "libs/uastack/uastack.h"

// A network layer listening on 127.0.0.1 (port 0: any free port).
UA_ServerNetworkLayer ua_tcp_layer(UA_UInt16 port);
UA_UInt16 ua_tcp_layer_port(const UA_ServerNetworkLayer *nl);

// A server on its own thread, iterating every few ms until stopped.
struct UaTcpServer {
  UA_ServerConfig *config = nullptr;
  UA_Server *server = nullptr;
  UA_UInt16 port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
};
// The caller adds nodes between create and run.
bool ua_tcp_server_create(UaTcpServer *s, bool anonymous, const char *user, const char *password);
void ua_tcp_server_run(UaTcpServer *s);
void ua_tcp_server_destroy(UaTcpServer *s);

// Connects the client's connection record to 127.0.0.1:port.
bool ua_tcp_client_attach(UA_Client *client, UA_UInt16 port);

// A child process with its stdout captured; bounded waits, stopped by pid.
struct UaChild {
  int pid = -1;
  int out_fd = -1;
  std::string out;
  int status = -1;  // exit status, once reaped by a wait
  int signal = 0;   // the signal that ended it, if one did
};
bool ua_child_start(UaChild *c, const std::vector<std::string> &argv);
// Reads output until `marker` appears or the time runs out.
bool ua_child_wait_for(UaChild *c, const std::string &marker, int timeout_ms);
// Waits for the exit up to timeout_ms, then kills; answers the exit status or -1.
int ua_child_finish(UaChild *c, int timeout_ms);
