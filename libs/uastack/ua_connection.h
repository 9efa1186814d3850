// The connection record a transport hands to the stack: the stack never opens
// a socket, it reads and writes through these operations.
#pragma once

#include "libs/uastack/ua_types.h"

enum UA_ConnectionState : UA_Int32 {
  UA_CONNECTION_CLOSED = 0,
  UA_CONNECTION_OPENING = 1,      // waiting for Hello / Acknowledge
  UA_CONNECTION_ESTABLISHED = 2,  // Hello / Acknowledge done
};

// UA TCP limits in the order Hello and Acknowledge carry them; 0 = no limit.
struct UA_ConnectionConfig {
  UA_UInt32 protocolVersion;
  UA_UInt32 sendBufferSize;
  UA_UInt32 recvBufferSize;
  UA_UInt32 maxMessageSize;
  UA_UInt32 maxChunkCount;
};

extern const UA_ConnectionConfig UA_ConnectionConfig_default;  // {0, 65535, 65535, 0, 0}

struct UA_SecureChannel;

struct UA_Connection {
  UA_ConnectionState state;
  UA_ConnectionConfig localConf;
  UA_ConnectionConfig remoteConf;
  UA_SecureChannel *channel;  // set and cleared by the stack
  int sockfd;                 // informative only
  UA_DateTime openingDate;    // UA_DateTime_nowMonotonic when opened
  void *handle;               // the transport's
  UA_ByteString incompleteMessage;  // stack-owned bytes of a partial chunk

  UA_StatusCode (*getSendBuffer)(UA_Connection *connection, size_t length, UA_ByteString *buf);
  void (*releaseSendBuffer)(UA_Connection *connection, UA_ByteString *buf);
  // Sends the whole buffer and always releases it.
  UA_StatusCode (*send)(UA_Connection *connection, UA_ByteString *buf);
  // Good with 0 bytes when nothing came within the timeout.
  UA_StatusCode (*recv)(UA_Connection *connection, UA_ByteString *response, UA_UInt32 timeout);
  void (*releaseRecvBuffer)(UA_Connection *connection, UA_ByteString *buf);
  void (*close)(UA_Connection *connection);
  void (*free)(UA_Connection *connection);  // releases the record; server connections only
};

// The session header bound to a secure channel (its first session).
struct UA_SessionHeader {
  UA_NodeId authenticationToken;
  UA_SecureChannel *channel;
};

// First session activated on the channel, or null.
UA_SessionHeader *UA_SecureChannel_firstSession(UA_SecureChannel *channel);

// Frees the incomplete-message buffer held in a connection.
void UA_Connection_deleteMembers(UA_Connection *connection);
