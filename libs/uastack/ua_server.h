// OPC UA server: configuration records, the address space and the binary
// message entry point a transport feeds.
#pragma once

#include "libs/uastack/ua_connection.h"
#include "libs/uastack/ua_types.h"

struct UA_Server;
struct UA_SessionManager;

// ---- network layer: the transport's record ------------------------------------
struct UA_ServerNetworkLayer {
  void *handle;
  UA_String discoveryUrl;  // owned by the layer
  UA_ConnectionConfig localConnectionConfig;
  UA_StatusCode (*start)(UA_ServerNetworkLayer *nl, const UA_String *customHostname);
  // Called once per UA_Server_run_iterate; reads the connections and calls
  // UA_Server_processBinaryMessage with what came.
  UA_StatusCode (*listen)(UA_ServerNetworkLayer *nl, UA_Server *server, UA_UInt16 timeout);
  void (*stop)(UA_ServerNetworkLayer *nl, UA_Server *server);
  void (*deleteMembers)(UA_ServerNetworkLayer *nl);  // from UA_ServerConfig_delete
};

// ---- security (only SecurityPolicy#None) ------------------------------------
struct UA_CertificateVerification {
  void *context;
  UA_StatusCode (*verifyCertificate)(void *context, const UA_ByteString *certificate);
  void (*deleteMembers)(UA_CertificateVerification *cv);
};
void UA_CertificateVerification_AcceptAll(UA_CertificateVerification *cv);

struct UA_SecurityPolicy {
  UA_ByteString policyUri;
  UA_ByteString localCertificate;
  UA_CertificateVerification *certificateVerification;
  UA_Logger logger;
  void (*deleteMembers)(UA_SecurityPolicy *policy);
};

constexpr const char *UA_SECURITY_POLICY_NONE_URI = "http://opcfoundation.org/UA/SecurityPolicy#None";
constexpr const char *UA_TRANSPORT_PROFILE_UATCP =
    "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

[[nodiscard]] UA_StatusCode UA_SecurityPolicy_None(UA_SecurityPolicy *policy,
                                                   UA_CertificateVerification *certificateVerification,
                                                   const UA_ByteString localCertificate, UA_Logger logger);

// ---- access control ---------------------------------------------------------
struct UA_UsernamePasswordLogin {
  UA_String username;
  UA_String password;
};

struct UA_AccessControl {
  void *context;
  size_t userTokenPoliciesSize;
  UA_UserTokenPolicy *userTokenPolicies;  // what the end points offer
  // Good admits the session; the token is an ExtensionObject of an identity token.
  UA_StatusCode (*activateSession)(UA_Server *server, UA_AccessControl *ac,
                                   const UA_NodeId *sessionId,
                                   const UA_ExtensionObject *userIdentityToken,
                                   void **sessionContext);
  void (*closeSession)(UA_Server *server, UA_AccessControl *ac, const UA_NodeId *sessionId,
                       void *sessionContext);
  void (*deleteMembers)(UA_AccessControl *ac);
};

// Anonymous access as asked plus the given user name/password logins (copied).
[[nodiscard]] UA_StatusCode UA_AccessControl_default(UA_AccessControl *ac, UA_Boolean allowAnonymous,
                                                     size_t usernamePasswordLoginSize,
                                                     const UA_UsernamePasswordLogin *usernamePasswordLogin);

// ---- node store ---------------------------------------------------------------
struct UA_Nodestore {
  void *context;
  void (*deleteNodestore)(void *context);
};
// A node store holding the namespace-0 skeleton (Root, Objects, Types, Views,
// Server with its namespace array and status, the reference and type nodes).
[[nodiscard]] UA_StatusCode UA_Nodestore_default_new(UA_Nodestore *ns);

// ---- configuration ----------------------------------------------------------
struct UA_DurationRange {
  UA_Duration min;
  UA_Duration max;
};
struct UA_UInt32Range {
  UA_UInt32 min;
  UA_UInt32 max;
};

struct UA_ServerConfig {
  UA_UInt16 nThreads;
  UA_Logger logger;
  UA_BuildInfo buildInfo;
  UA_ApplicationDescription applicationDescription;
  UA_ByteString serverCertificate;
  UA_String customHostname;
  UA_Nodestore nodestore;

  size_t networkLayersSize;
  UA_ServerNetworkLayer *networkLayers;
  size_t securityPoliciesSize;
  UA_SecurityPolicy *securityPolicies;
  size_t endpointsSize;
  UA_EndpointDescription *endpoints;
  UA_CertificateVerification certificateVerification;
  UA_AccessControl accessControl;

  UA_UInt16 maxSecureChannels;
  UA_UInt32 maxSecurityTokenLifetime;  // ms
  UA_UInt16 maxSessions;
  UA_Double maxSessionTimeout;  // ms
  UA_DurationRange publishingIntervalLimits;
  UA_UInt32Range lifeTimeCountLimits;
  UA_UInt32Range keepAliveCountLimits;
  UA_UInt32 maxNotificationsPerPublish;
  UA_UInt32 maxRetransmissionQueueSize;  // 0 = no limit
  UA_DurationRange samplingIntervalLimits;
  UA_UInt32Range queueSizeLimits;
  UA_UInt32 discoveryCleanupTimeout;  // s
};

// A zeroed configuration with the stack's logger, build information and
// application description; the caller adds layers, policies and end points.
[[nodiscard]] UA_ServerConfig *UA_ServerConfig_new_empty(void);
// Deletes the layers (their deleteMembers), policies, end points, access
// control, node store and the record itself (allocated by UA_malloc/calloc).
void UA_ServerConfig_delete(UA_ServerConfig *config);

// ---- server lifecycle ---------------------------------------------------------
[[nodiscard]] UA_Server *UA_Server_new(const UA_ServerConfig *config);  // the config must outlive the server
void UA_Server_delete(UA_Server *server);
[[nodiscard]] UA_StatusCode UA_Server_run_startup(UA_Server *server);
// One pass: the network layers' listen, then timed work (publishing). Answers
// the ms until the next timed work.
UA_UInt16 UA_Server_run_iterate(UA_Server *server, UA_Boolean waitInternal);
[[nodiscard]] UA_StatusCode UA_Server_run_shutdown(UA_Server *server);
const UA_ServerConfig *UA_Server_getConfig(UA_Server *server);

// ---- transport entry ----------------------------------------------------------
// Bytes received on a connection (any split); answers on the connection.
void UA_Server_processBinaryMessage(UA_Server *server, UA_Connection *connection,
                                    const UA_ByteString *message);
// Detaches the secure channel and releases the connection (its free operation).
void UA_Server_removeConnection(UA_Server *server, UA_Connection *connection);

UA_SessionManager *UA_Server_getSessionManager(UA_Server *server);
[[nodiscard]] UA_StatusCode UA_SessionManager_removeSession(UA_SessionManager *sm, const UA_NodeId *token);

// ---- address space ------------------------------------------------------------
constexpr UA_UInt32 UA_NS0ID_REFERENCES = 31;
constexpr UA_UInt32 UA_NS0ID_NONHIERARCHICALREFERENCES = 32;
constexpr UA_UInt32 UA_NS0ID_HIERARCHICALREFERENCES = 33;
constexpr UA_UInt32 UA_NS0ID_HASCHILD = 34;
constexpr UA_UInt32 UA_NS0ID_ORGANIZES = 35;
constexpr UA_UInt32 UA_NS0ID_HASTYPEDEFINITION = 40;
constexpr UA_UInt32 UA_NS0ID_AGGREGATES = 44;
constexpr UA_UInt32 UA_NS0ID_HASSUBTYPE = 45;
constexpr UA_UInt32 UA_NS0ID_HASPROPERTY = 46;
constexpr UA_UInt32 UA_NS0ID_HASCOMPONENT = 47;
constexpr UA_UInt32 UA_NS0ID_BASEOBJECTTYPE = 58;
constexpr UA_UInt32 UA_NS0ID_FOLDERTYPE = 61;
constexpr UA_UInt32 UA_NS0ID_BASEVARIABLETYPE = 62;
constexpr UA_UInt32 UA_NS0ID_BASEDATAVARIABLETYPE = 63;
constexpr UA_UInt32 UA_NS0ID_PROPERTYTYPE = 68;
constexpr UA_UInt32 UA_NS0ID_ROOTFOLDER = 84;
constexpr UA_UInt32 UA_NS0ID_OBJECTSFOLDER = 85;
constexpr UA_UInt32 UA_NS0ID_TYPESFOLDER = 86;
constexpr UA_UInt32 UA_NS0ID_VIEWSFOLDER = 87;
constexpr UA_UInt32 UA_NS0ID_SERVER = 2253;
constexpr UA_UInt32 UA_NS0ID_SERVER_SERVERARRAY = 2254;
constexpr UA_UInt32 UA_NS0ID_SERVER_NAMESPACEARRAY = 2255;
constexpr UA_UInt32 UA_NS0ID_SERVER_SERVERSTATUS = 2256;
constexpr UA_UInt32 UA_NS0ID_SERVER_SERVERSTATUS_STARTTIME = 2257;
constexpr UA_UInt32 UA_NS0ID_SERVER_SERVERSTATUS_CURRENTTIME = 2258;
constexpr UA_UInt32 UA_NS0ID_SERVER_SERVERSTATUS_STATE = 2259;
constexpr UA_UInt32 UA_NS0ID_SERVERTYPE = 2004;
constexpr UA_UInt32 UA_NS0ID_SERVERSTATUSTYPE = 2138;

// attr is a UA_ObjectAttributes (Object) or UA_VariableAttributes (Variable),
// attributeType its row. The new node's id goes to outNewNodeId when given.
[[nodiscard]] UA_StatusCode __UA_Server_addNode(UA_Server *server, const UA_NodeClass nodeClass,
                                                const UA_NodeId *requestedNewNodeId, const UA_NodeId *parentNodeId,
                                                const UA_NodeId *referenceTypeId, const UA_QualifiedName browseName,
                                                const UA_NodeId *typeDefinition, const void *attr,
                                                const UA_DataType *attributeType, void *nodeContext,
                                                UA_NodeId *outNewNodeId);

[[nodiscard]] inline UA_StatusCode UA_Server_addVariableNode(
    UA_Server *server, const UA_NodeId requestedNewNodeId, const UA_NodeId parentNodeId,
    const UA_NodeId referenceTypeId, const UA_QualifiedName browseName, const UA_NodeId typeDefinition,
    const UA_VariableAttributes attr, void *nodeContext, UA_NodeId *outNewNodeId) {
  return __UA_Server_addNode(server, UA_NODECLASS_VARIABLE, &requestedNewNodeId, &parentNodeId,
                             &referenceTypeId, browseName, &typeDefinition, &attr,
                             &UA_TYPES[UA_TYPES_VARIABLEATTRIBUTES], nodeContext, outNewNodeId);
}
[[nodiscard]] inline UA_StatusCode UA_Server_addObjectNode(
    UA_Server *server, const UA_NodeId requestedNewNodeId, const UA_NodeId parentNodeId,
    const UA_NodeId referenceTypeId, const UA_QualifiedName browseName, const UA_NodeId typeDefinition,
    const UA_ObjectAttributes attr, void *nodeContext, UA_NodeId *outNewNodeId) {
  return __UA_Server_addNode(server, UA_NODECLASS_OBJECT, &requestedNewNodeId, &parentNodeId,
                             &referenceTypeId, browseName, &typeDefinition, &attr,
                             &UA_TYPES[UA_TYPES_OBJECTATTRIBUTES], nodeContext, outNewNodeId);
}

// Reads one attribute into v, whose type is the attribute's (NodeClass:
// UA_NodeClass, Value: UA_Variant, BrowseName: UA_QualifiedName, ...).
[[nodiscard]] UA_StatusCode __UA_Server_read(UA_Server *server, const UA_NodeId *nodeId,
                                             const UA_AttributeId attributeId, void *v);
[[nodiscard]] inline UA_StatusCode UA_Server_readNodeClass(UA_Server *server, const UA_NodeId nodeId,
                                                           UA_NodeClass *outNodeClass) {
  return __UA_Server_read(server, &nodeId, UA_ATTRIBUTEID_NODECLASS, outNodeClass);
}
[[nodiscard]] inline UA_StatusCode UA_Server_readValue(UA_Server *server, const UA_NodeId nodeId,
                                                       UA_Variant *outValue) {
  return __UA_Server_read(server, &nodeId, UA_ATTRIBUTEID_VALUE, outValue);
}

// A read as the Read service does it: the data value carries the status.
[[nodiscard]] UA_DataValue UA_Server_read(UA_Server *server, const UA_ReadValueId *item,
                                          UA_TimestampsToReturn timestamps);
// A write as the Write service does it (no access-level check: the server's own).
[[nodiscard]] UA_StatusCode UA_Server_write(UA_Server *server, const UA_WriteValue *value);
[[nodiscard]] inline UA_StatusCode UA_Server_writeValue(UA_Server *server, const UA_NodeId nodeId,
                                                        const UA_Variant value) {
  UA_WriteValue wv{};
  wv.nodeId = nodeId;
  wv.attributeId = UA_ATTRIBUTEID_VALUE;
  wv.value.value = value;
  wv.value.hasValue = true;
  return UA_Server_write(server, &wv);
}
