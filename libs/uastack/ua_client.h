// OPC UA client over a connection record the transport supplies.
#pragma once

#include "libs/uastack/ua_connection.h"
#include "libs/uastack/ua_types.h"

struct UA_Client;

enum UA_ClientState : UA_Int32 {
  UA_CLIENTSTATE_DISCONNECTED = 0,
  UA_CLIENTSTATE_CONNECTED = 1,      // Hello / Acknowledge done
  UA_CLIENTSTATE_SECURECHANNEL = 2,
  UA_CLIENTSTATE_SESSION = 3,
};

// Fills the client's connection record for endpointUrl (an own transport).
// Not needed when a transport attaches the connection itself.
using UA_ConnectClientConnection = UA_StatusCode (*)(UA_Client *client, UA_Connection *connection,
                                                     const UA_ConnectionConfig *localConf,
                                                     const char *endpointUrl,
                                                     UA_UInt32 timeout);
using UA_ClientStateCallback = void (*)(UA_Client *client, UA_ClientState state);

struct UA_ClientConfig {
  UA_UInt32 timeout;                // ms, every synchronous service and the Acknowledge
  UA_UInt32 secureChannelLifeTime;  // ms
  UA_Logger logger;
  UA_ConnectionConfig localConnectionConfig;
  UA_ConnectClientConnection connectionFunc;
  UA_ClientStateCallback stateCallback;
  void *clientContext;
  UA_UInt16 outStandingPublishRequests;
  UA_UInt32 connectivityCheckInterval;  // 0 = none
};

// timeout 5000, lifetime 600000, stdout logger, {0, 65535, 65535, 0, 0},
// no connection function, 10 outstanding publish requests, no check.
extern const UA_ClientConfig UA_ClientConfig_default;

[[nodiscard]] UA_Client *UA_Client_new(UA_ClientConfig config);
void UA_Client_delete(UA_Client *client);
UA_ClientState UA_Client_getState(UA_Client *client);
const UA_ClientConfig *UA_Client_getConfig(UA_Client *client);
// The record a transport fills (state, limits, operations, handle) before connecting.
UA_Connection *UA_Client_getConnection(UA_Client *client);

// Connect sequence over the client's connection: when it is closed the
// configuration's connection function opens it; Hello (carrying endpointUrl,
// empty when null), OpenSecureChannel, optionally GetEndpoints (choosing a
// None end point with a token policy of the client's kind) and optionally
// CreateSession + ActivateSession. Any failure closes the client.
[[nodiscard]] UA_StatusCode UA_Client_connectInternal(UA_Client *client, const char *endpointUrl,
                                                      UA_Boolean endpointsHandshake, UA_Boolean createNewSession);
[[nodiscard]] UA_StatusCode UA_Client_connect(UA_Client *client, const char *endpointUrl);
[[nodiscard]] UA_StatusCode UA_Client_connect_username(UA_Client *client, const char *endpointUrl, const char *username,
                                                       const char *password);
// CloseSession and CloseSecureChannel, then UA_Client_close.
[[nodiscard]] UA_StatusCode UA_Client_disconnect(UA_Client *client);
// Closes the connection and forgets channel and session; sends nothing.
// Fails only without a client.
[[nodiscard]] UA_StatusCode UA_Client_close(UA_Client *client);

// Synchronous service: waits up to the configured timeout. A timeout closes
// the client and answers BadConnectionClosed in the response header.
void __UA_Client_Service(UA_Client *client, const void *request, const UA_DataType *requestType,
                         void *response, const UA_DataType *responseType);

// Sends the due publish requests and handles what arrives within timeout ms.
[[nodiscard]] UA_StatusCode UA_Client_runAsync(UA_Client *client, UA_UInt16 timeout);

// ---- subscriptions ------------------------------------------------------------
using UA_Client_DeleteSubscriptionCallback = void (*)(UA_Client *client, UA_UInt32 subId,
                                                      void *subContext);
using UA_Client_StatusChangeNotificationCallback = void (*)(UA_Client *client, UA_UInt32 subId,
                                                            void *subContext,
                                                            UA_StatusChangeNotification *notification);
using UA_Client_DataChangeNotificationCallback = void (*)(UA_Client *client, UA_UInt32 subId,
                                                          void *subContext, UA_UInt32 monId,
                                                          void *monContext, UA_DataValue *value);
using UA_Client_DeleteMonitoredItemCallback = void (*)(UA_Client *client, UA_UInt32 subId,
                                                       void *subContext, UA_UInt32 monId,
                                                       void *monContext);

// Interval 500 ms, lifetime count 10000, keep-alive count 10, no notification
// limit, publishing enabled, priority 0.
inline UA_CreateSubscriptionRequest UA_CreateSubscriptionRequest_default(void) {
  UA_CreateSubscriptionRequest r{};
  r.requestedPublishingInterval = 500.0;
  r.requestedLifetimeCount = 10000;
  r.requestedMaxKeepAliveCount = 10;
  r.maxNotificationsPerPublish = 0;
  r.publishingEnabled = true;
  r.priority = 0;
  return r;
}

// Value attribute, Reporting, sampling 250 ms, queue 1, discard oldest.
// The node id is borrowed, not copied.
inline UA_MonitoredItemCreateRequest UA_MonitoredItemCreateRequest_default(UA_NodeId nodeId) {
  UA_MonitoredItemCreateRequest r{};
  r.itemToMonitor.nodeId = nodeId;
  r.itemToMonitor.attributeId = UA_ATTRIBUTEID_VALUE;
  r.monitoringMode = UA_MONITORINGMODE_REPORTING;
  r.requestedParameters.samplingInterval = 250;
  r.requestedParameters.discardOldest = true;
  r.requestedParameters.queueSize = 1;
  return r;
}

[[nodiscard]] UA_CreateSubscriptionResponse UA_Client_Subscriptions_create(
    UA_Client *client, const UA_CreateSubscriptionRequest request, void *subscriptionContext,
    UA_Client_StatusChangeNotificationCallback statusChangeCallback,
    UA_Client_DeleteSubscriptionCallback deleteCallback);
[[nodiscard]] UA_StatusCode UA_Client_Subscriptions_deleteSingle(UA_Client *client, UA_UInt32 subscriptionId);

[[nodiscard]] UA_MonitoredItemCreateResult UA_Client_MonitoredItems_createDataChange(
    UA_Client *client, UA_UInt32 subscriptionId, UA_TimestampsToReturn timestampsToReturn,
    const UA_MonitoredItemCreateRequest item, void *context, UA_Client_DataChangeNotificationCallback callback,
    UA_Client_DeleteMonitoredItemCallback deleteCallback);

// ---- typed synchronous services ---------------------------------------------------
[[nodiscard]] inline UA_WriteResponse UA_Client_Service_write(UA_Client *client, const UA_WriteRequest request) {
  UA_WriteResponse response;
  __UA_Client_Service(client, &request, &UA_TYPES[UA_TYPES_WRITEREQUEST], &response,
                      &UA_TYPES[UA_TYPES_WRITERESPONSE]);
  return response;
}
[[nodiscard]] inline UA_ReadResponse UA_Client_Service_read(UA_Client *client, const UA_ReadRequest request) {
  UA_ReadResponse response;
  __UA_Client_Service(client, &request, &UA_TYPES[UA_TYPES_READREQUEST], &response,
                      &UA_TYPES[UA_TYPES_READRESPONSE]);
  return response;
}
[[nodiscard]] inline UA_BrowseResponse UA_Client_Service_browse(UA_Client *client, const UA_BrowseRequest request) {
  UA_BrowseResponse response;
  __UA_Client_Service(client, &request, &UA_TYPES[UA_TYPES_BROWSEREQUEST], &response,
                      &UA_TYPES[UA_TYPES_BROWSERESPONSE]);
  return response;
}
