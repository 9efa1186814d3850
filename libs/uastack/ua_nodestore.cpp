// The node store: the namespace-0 skeleton, added nodes and attribute access.
#include <cstring>
#include <new>

#include "libs/uastack/ua_internal.h"

// The binary encoding of the id serves as the map key, so numeric, string, GUID and opaque ids
// share one map and are compared byte by byte.
std::string ua_nodeid_key(const UA_NodeId *id) {
  std::vector<uint8_t> b;
  (void)UA_encodeBinary(id, &UA_TYPES[UA_TYPES_NODEID], &b);  // a NodeId always encodes
  // The bytes may include zeros, so the string is built from the iterator range and not as a C
  // string.
  return std::string(b.begin(), b.end());
}

// The pointer returned is borrowed: the store keeps the node. A null store is answered like an
// unknown id.
UaNode *ua_node_find(UaNodestore *ns, const UA_NodeId *id) {
  if (!ns) return nullptr;
  auto it = ns->nodes.find(ua_nodeid_key(id));
  return it == ns->nodes.end() ? nullptr : it->second;
}

// Frees the node and the members it owns, including each reference's target, but not context,
// which is just a pointer handed in by whoever added the node. It does not touch the store's map
// or order list, nor references other nodes hold to this one, so a caller that goes on using the
// store must take the node out of both first.
void ua_node_delete(UaNode *n) {
  UA_NodeId_deleteMembers(&n->nodeId);
  UA_QualifiedName_deleteMembers(&n->browseName);
  UA_LocalizedText_deleteMembers(&n->displayName);
  UA_LocalizedText_deleteMembers(&n->description);
  for (UaReference &r : n->refs) UA_NodeId_deleteMembers(&r.target);
  UA_DataValue_deleteMembers(&n->value);
  UA_NodeId_deleteMembers(&n->dataType);
  delete n;
}

// Climbs from candidate along inverse HasSubtype references in namespace 0 until it meets
// ancestor. For example, HasComponent reaches References by way of Aggregates, HasChild and
// HierarchicalReferences. A type counts as its own subtype, and since ids are compared before the
// lookup, that holds even for an id the store does not have.
bool ua_is_subtype(UaNodestore *ns, UA_UInt32 candidate, UA_UInt32 ancestor) {
  UA_UInt32 cur = candidate;
  // The bound ends the walk if the references form a loop. At most 16 ids are compared, the
  // candidate included.
  for (int depth = 0; depth < 16; ++depth) {
    if (cur == ancestor) return true;
    UA_NodeId id = UA_NODEID_NUMERIC(0, cur);
    UaNode *n = ua_node_find(ns, &id);
    if (!n) return false;
    bool up = false;
    for (const UaReference &r : n->refs) {
      // The inverse reference on the child names its supertype. Only numeric namespace-0 targets
      // can be followed, because cur holds just the number.
      if (r.referenceType == UA_NS0ID_HASSUBTYPE && !r.isForward &&
          r.target.identifierType == UA_NODEIDTYPE_NUMERIC && r.target.namespaceIndex == 0) {
        cur = r.target.identifier.numeric;
        up = true;
        break;
      }
    }
    if (!up) return false;
  }
  return false;
}

namespace {

// Stores one direction of a reference; callers add the opposite one to the other node themselves.
// The target is copied deeply, so the caller keeps its own id.
[[nodiscard]] bool add_ref(UaNode *n, UA_UInt32 refType, bool forward, const UA_NodeId *target) {
  UaReference r{refType, forward, {}};
  if (UA_NodeId_copy(target, &r.target) != UA_STATUSCODE_GOOD) return false;
  // The push copies the struct but not what it points to, so the target now belongs to refs and r
  // must not be freed here.
  n->refs.push_back(r);
  return true;
}

// Makes a node with its common attributes and enters it in the store. Null means either that the
// id is taken or that a copy failed; a caller that has to tell them apart looks the id up first,
// as __UA_Server_addNode does. Nothing is linked yet: references are up to the caller.
[[nodiscard]] UaNode *insert_node(UaNodestore *ns, const UA_NodeId *id, UA_NodeClass cls,
                                  const UA_QualifiedName *browse, const UA_LocalizedText *display,
                                  const UA_LocalizedText *description) {
  std::string key = ua_nodeid_key(id);
  if (ns->nodes.count(key)) return nullptr;
  // The braces zero every member, which is what lets ua_node_delete run on a node whose copies
  // stopped halfway.
  auto *n = new UaNode{};
  n->nodeClass = cls;
  // In OPC UA a rank of -2 allows a scalar or an array of any dimensions. Variables overwrite it
  // with their own rank.
  n->valueRank = -2;
  bool ok = UA_NodeId_copy(id, &n->nodeId) == UA_STATUSCODE_GOOD &&
            UA_QualifiedName_copy(browse, &n->browseName) == UA_STATUSCODE_GOOD &&
            UA_LocalizedText_copy(display, &n->displayName) == UA_STATUSCODE_GOOD &&
            (!description || UA_LocalizedText_copy(description, &n->description) == UA_STATUSCODE_GOOD);
  if (!ok) {
    ua_node_delete(n);
    return nullptr;
  }
  // Map and order list hold the same pointer, and every node must be in both: lookups use the map,
  // while deletion of the store walks the list.
  ns->nodes.emplace(std::move(key), n);
  ns->order.push_back(n);
  return n;
}

// Adds the forward reference to the parent and the inverse one to the child. A parent that is not
// in the store yet is skipped silently, so parents have to be created before their children.
void link(UaNodestore *ns, UA_UInt32 parent, UA_UInt32 refType, UaNode *child) {
  UA_NodeId pid = UA_NODEID_NUMERIC(0, parent);
  UaNode *p = ua_node_find(ns, &pid);
  if (!p || !child) return;
  (void)add_ref(p, refType, true, &child->nodeId);  // the skeleton is as whole as memory allows
  (void)add_ref(child, refType, false, &pid);
}

// Adds one namespace-0 node, with name as both browse name and display name. A parent or typeDef
// of 0 means there is none, as for Root, which has no parent, and for the type nodes, which have
// no type definition.
[[nodiscard]] UaNode *ns0_node(UaNodestore *ns, UA_UInt32 id, UA_NodeClass cls, const char *name, UA_UInt32 parent,
                               UA_UInt32 refType, UA_UInt32 typeDef) {
  UA_NodeId nid = UA_NODEID_NUMERIC(0, id);
  // These structs only borrow the literal, which is why the const is cast away; insert_node makes
  // the copies the node will own.
  UA_QualifiedName bn = UA_QUALIFIEDNAME(0, const_cast<char *>(name));
  UA_LocalizedText dn = UA_LOCALIZEDTEXT(const_cast<char *>(""), const_cast<char *>(name));
  UaNode *n = insert_node(ns, &nid, cls, &bn, &dn, nullptr);
  if (!n) return nullptr;
  if (parent) link(ns, parent, refType, n);
  if (typeDef) {
    UA_NodeId tid = UA_NODEID_NUMERIC(0, typeDef);
    (void)add_ref(n, UA_NS0ID_HASTYPEDEFINITION, true, &tid);  // as in link
  }
  return n;
}

// Builds on ns0_node and fills in what only variables have. Access is read-only, and dyn tells
// read_value whether to compute the value at each read instead of using the stored one.
[[nodiscard]] UaNode *ns0_variable(UaNodestore *ns, UA_UInt32 id, const char *name, UA_UInt32 parent, UA_UInt32 refType,
                                   UA_UInt32 typeDef, UA_UInt32 dataType, UA_Int32 valueRank, UaDynamic dyn) {
  UaNode *n = ns0_node(ns, id, UA_NODECLASS_VARIABLE, name, parent, refType, typeDef);
  if (!n) return nullptr;
  // A numeric id owns no memory, so plain assignment is enough here.
  n->dataType = UA_NODEID_NUMERIC(0, dataType);
  n->valueRank = valueRank;
  n->accessLevel = UA_ACCESSLEVELMASK_READ;
  n->dynamic = dyn;
  n->minimumSamplingInterval = 1000.0;
  return n;
}

// Installed as the store's deleteNodestore callback. It walks the order list, in which each node
// appears once.
void delete_nodestore(void *ctx) {
  auto *ns = static_cast<UaNodestore *>(ctx);
  for (UaNode *n : ns->order) ua_node_delete(n);
  delete ns;
}

// One reference type of the skeleton. A parent of 0 marks the top of the tree, which is placed
// under the ReferenceTypes folder with Organizes instead of HasSubtype.
struct RefTypeRow {
  UA_UInt32 id;
  const char *name;
  UA_UInt32 parent;
  bool isAbstract;
  bool symmetric;
};

// Supertypes stand before their subtypes, because link drops the reference when the parent does
// not exist yet. ua_is_subtype depends on these links.
constexpr RefTypeRow kRefTypes[] = {
    {UA_NS0ID_REFERENCES, "References", 0, true, true},
    {UA_NS0ID_HIERARCHICALREFERENCES, "HierarchicalReferences", UA_NS0ID_REFERENCES, true, false},
    {UA_NS0ID_NONHIERARCHICALREFERENCES, "NonHierarchicalReferences", UA_NS0ID_REFERENCES, true, false},
    {UA_NS0ID_HASCHILD, "HasChild", UA_NS0ID_HIERARCHICALREFERENCES, true, false},
    {UA_NS0ID_ORGANIZES, "Organizes", UA_NS0ID_HIERARCHICALREFERENCES, false, false},
    {UA_NS0ID_AGGREGATES, "Aggregates", UA_NS0ID_HASCHILD, true, false},
    {UA_NS0ID_HASSUBTYPE, "HasSubtype", UA_NS0ID_HASCHILD, false, false},
    {UA_NS0ID_HASPROPERTY, "HasProperty", UA_NS0ID_AGGREGATES, false, false},
    {UA_NS0ID_HASCOMPONENT, "HasComponent", UA_NS0ID_AGGREGATES, false, false},
    {UA_NS0ID_HASTYPEDEFINITION, "HasTypeDefinition", UA_NS0ID_NONHIERARCHICALREFERENCES, false, false},
};

}  // namespace

// Builds the standard nodes every server starts with and hands the store over through nsr. The
// order of the calls matters: folders come first, then types, then the Server object and its
// variables, since each node is linked to a parent that must already exist. If the store itself
// cannot be allocated, nsr is left unchanged.
UA_StatusCode UA_Nodestore_default_new(UA_Nodestore *nsr) {
  auto *ns = new (std::nothrow) UaNodestore{};
  if (!ns) return UA_STATUSCODE_BADOUTOFMEMORY;
  constexpr UA_UInt32 kObjectTypes = 88, kVariableTypes = 89, kDataTypes = 90, kReferenceTypes = 91;
  constexpr UA_UInt32 kBaseDataType = 24;
  // A row the store holds already (Variant's i=24 is BaseDataType) is
  // skipped, as is one that cannot be made: the skeleton is as whole as
  // memory allows.
  (void)ns0_node(ns, UA_NS0ID_ROOTFOLDER, UA_NODECLASS_OBJECT, "Root", 0, 0, UA_NS0ID_FOLDERTYPE);
  (void)ns0_node(ns, UA_NS0ID_OBJECTSFOLDER, UA_NODECLASS_OBJECT, "Objects", UA_NS0ID_ROOTFOLDER, UA_NS0ID_ORGANIZES,
                 UA_NS0ID_FOLDERTYPE);
  (void)ns0_node(ns, UA_NS0ID_TYPESFOLDER, UA_NODECLASS_OBJECT, "Types", UA_NS0ID_ROOTFOLDER, UA_NS0ID_ORGANIZES,
                 UA_NS0ID_FOLDERTYPE);
  (void)ns0_node(ns, UA_NS0ID_VIEWSFOLDER, UA_NODECLASS_OBJECT, "Views", UA_NS0ID_ROOTFOLDER, UA_NS0ID_ORGANIZES,
                 UA_NS0ID_FOLDERTYPE);
  (void)ns0_node(ns, kObjectTypes, UA_NODECLASS_OBJECT, "ObjectTypes", UA_NS0ID_TYPESFOLDER, UA_NS0ID_ORGANIZES,
                 UA_NS0ID_FOLDERTYPE);
  (void)ns0_node(ns, kVariableTypes, UA_NODECLASS_OBJECT, "VariableTypes", UA_NS0ID_TYPESFOLDER, UA_NS0ID_ORGANIZES,
                 UA_NS0ID_FOLDERTYPE);
  (void)ns0_node(ns, kDataTypes, UA_NODECLASS_OBJECT, "DataTypes", UA_NS0ID_TYPESFOLDER, UA_NS0ID_ORGANIZES,
                 UA_NS0ID_FOLDERTYPE);
  (void)ns0_node(ns, kReferenceTypes, UA_NODECLASS_OBJECT, "ReferenceTypes", UA_NS0ID_TYPESFOLDER, UA_NS0ID_ORGANIZES,
                 UA_NS0ID_FOLDERTYPE);
  for (const RefTypeRow &r : kRefTypes) {
    UaNode *n = ns0_node(ns, r.id, UA_NODECLASS_REFERENCETYPE, r.name, r.parent ? r.parent : kReferenceTypes,
                         r.parent ? UA_NS0ID_HASSUBTYPE : UA_NS0ID_ORGANIZES, 0);
    if (n) {
      n->isAbstract = r.isAbstract;
      n->symmetric = r.symmetric;
    }
  }
  (void)ns0_node(ns, UA_NS0ID_BASEOBJECTTYPE, UA_NODECLASS_OBJECTTYPE, "BaseObjectType", kObjectTypes,
                 UA_NS0ID_ORGANIZES, 0);
  (void)ns0_node(ns, UA_NS0ID_FOLDERTYPE, UA_NODECLASS_OBJECTTYPE, "FolderType", UA_NS0ID_BASEOBJECTTYPE,
                 UA_NS0ID_HASSUBTYPE, 0);
  (void)ns0_node(ns, UA_NS0ID_SERVERTYPE, UA_NODECLASS_OBJECTTYPE, "ServerType", UA_NS0ID_BASEOBJECTTYPE,
                 UA_NS0ID_HASSUBTYPE, 0);
  UaNode *bvt = ns0_node(ns, UA_NS0ID_BASEVARIABLETYPE, UA_NODECLASS_VARIABLETYPE, "BaseVariableType",
                         kVariableTypes, UA_NS0ID_ORGANIZES, 0);
  if (bvt) bvt->isAbstract = true;
  (void)ns0_node(ns, UA_NS0ID_BASEDATAVARIABLETYPE, UA_NODECLASS_VARIABLETYPE, "BaseDataVariableType",
                 UA_NS0ID_BASEVARIABLETYPE, UA_NS0ID_HASSUBTYPE, 0);
  (void)ns0_node(ns, UA_NS0ID_PROPERTYTYPE, UA_NODECLASS_VARIABLETYPE, "PropertyType", UA_NS0ID_BASEVARIABLETYPE,
                 UA_NS0ID_HASSUBTYPE, 0);
  (void)ns0_node(ns, UA_NS0ID_SERVERSTATUSTYPE, UA_NODECLASS_VARIABLETYPE, "ServerStatusType",
                 UA_NS0ID_BASEDATAVARIABLETYPE, UA_NS0ID_HASSUBTYPE, 0);
  // This has to run before the loop below, so that id 24 is taken by the node named BaseDataType
  // and the Variant row is the one skipped.
  UaNode *bdt = ns0_node(ns, kBaseDataType, UA_NODECLASS_DATATYPE, "BaseDataType", kDataTypes,
                         UA_NS0ID_ORGANIZES, 0);
  if (bdt) bdt->isAbstract = true;
  // Covers the table from its first row up to and including DiagnosticInfo, and puts each type
  // directly under BaseDataType.
  for (UA_UInt16 i = 0; i <= UA_TYPES_DIAGNOSTICINFO; ++i)
    (void)ns0_node(ns, UA_TYPES[i].typeId.identifier.numeric, UA_NODECLASS_DATATYPE, UA_TYPES[i].typeName,
                   kBaseDataType, UA_NS0ID_HASSUBTYPE, 0);
  (void)ns0_node(ns, UA_NS0ID_SERVER, UA_NODECLASS_OBJECT, "Server", UA_NS0ID_OBJECTSFOLDER, UA_NS0ID_ORGANIZES,
                 UA_NS0ID_SERVERTYPE);
  (void)ns0_variable(ns, UA_NS0ID_SERVER_SERVERARRAY, "ServerArray", UA_NS0ID_SERVER, UA_NS0ID_HASPROPERTY,
                     UA_NS0ID_PROPERTYTYPE, 12, 1, kUaDynNone);
  (void)ns0_variable(ns, UA_NS0ID_SERVER_NAMESPACEARRAY, "NamespaceArray", UA_NS0ID_SERVER, UA_NS0ID_HASPROPERTY,
                     UA_NS0ID_PROPERTYTYPE, 12, 1, kUaDynNone);
  (void)ns0_variable(ns, UA_NS0ID_SERVER_SERVERSTATUS, "ServerStatus", UA_NS0ID_SERVER, UA_NS0ID_HASCOMPONENT,
                     UA_NS0ID_SERVERSTATUSTYPE, 862, -1, kUaDynServerStatus);
  (void)ns0_variable(ns, UA_NS0ID_SERVER_SERVERSTATUS_STARTTIME, "StartTime", UA_NS0ID_SERVER_SERVERSTATUS,
                     UA_NS0ID_HASCOMPONENT, UA_NS0ID_BASEDATAVARIABLETYPE, 13, -1, kUaDynStartTime);
  (void)ns0_variable(ns, UA_NS0ID_SERVER_SERVERSTATUS_CURRENTTIME, "CurrentTime", UA_NS0ID_SERVER_SERVERSTATUS,
                     UA_NS0ID_HASCOMPONENT, UA_NS0ID_BASEDATAVARIABLETYPE, 13, -1, kUaDynCurrentTime);
  (void)ns0_variable(ns, UA_NS0ID_SERVER_SERVERSTATUS_STATE, "State", UA_NS0ID_SERVER_SERVERSTATUS,
                     UA_NS0ID_HASCOMPONENT, UA_NS0ID_BASEDATAVARIABLETYPE, 852, -1, kUaDynState);
  // From here on the store belongs to nsr and is released through deleteNodestore.
  nsr->context = ns;
  nsr->deleteNodestore = delete_nodestore;
  return UA_STATUSCODE_GOOD;
}

// ---- adding nodes ---------------------------------------------------------------
UA_StatusCode __UA_Server_addNode(UA_Server *server, const UA_NodeClass nodeClass,
                                  const UA_NodeId *requestedNewNodeId, const UA_NodeId *parentNodeId,
                                  const UA_NodeId *referenceTypeId, const UA_QualifiedName browseName,
                                  const UA_NodeId *typeDefinition, const void *attr,
                                  const UA_DataType *attributeType, void *nodeContext,
                                  UA_NodeId *outNewNodeId) {
  if (!server || !requestedNewNodeId || !parentNodeId || !referenceTypeId || !attr)
    return UA_STATUSCODE_BADINVALIDARGUMENT;
  UaNodestore *ns = server->nodes;
  // attr is an untyped pointer that is cast according to nodeClass further down, so attributeType
  // must match the class before anything is read through it.
  if (nodeClass == UA_NODECLASS_OBJECT && attributeType != &UA_TYPES[UA_TYPES_OBJECTATTRIBUTES])
    return UA_STATUSCODE_BADNODECLASSINVALID;
  if (nodeClass == UA_NODECLASS_VARIABLE && attributeType != &UA_TYPES[UA_TYPES_VARIABLEATTRIBUTES])
    return UA_STATUSCODE_BADNODECLASSINVALID;
  if (nodeClass != UA_NODECLASS_OBJECT && nodeClass != UA_NODECLASS_VARIABLE)
    return UA_STATUSCODE_BADNODECLASSINVALID;
  if (UA_NodeId_isNull(requestedNewNodeId)) return UA_STATUSCODE_BADNODEIDINVALID;
  if (browseName.name.length == 0) return UA_STATUSCODE_BADBROWSENAMEINVALID;
  // Checking for a duplicate here gives it a status of its own and leaves lack of memory as the
  // only reason for insert_node to answer null below.
  if (ua_node_find(ns, requestedNewNodeId)) return UA_STATUSCODE_BADNODEIDEXISTS;
  UaNode *parent = ua_node_find(ns, parentNodeId);
  if (!parent) return UA_STATUSCODE_BADPARENTNODEIDINVALID;
  UaNode *refType = ua_node_find(ns, referenceTypeId);
  // The reference type must be a node of that class. UaReference keeps the type as a bare number,
  // so string, GUID and opaque ids cannot be used.
  if (!refType || refType->nodeClass != UA_NODECLASS_REFERENCETYPE ||
      referenceTypeId->identifierType != UA_NODEIDTYPE_NUMERIC)
    return UA_STATUSCODE_BADREFERENCETYPEIDINVALID;
  // Without a type definition, objects become BaseObjectType and variables BaseDataVariableType.
  // This is a shallow copy that may borrow the caller's memory, so it is never freed; add_ref
  // makes the node's own copy.
  UA_NodeId typeDef = typeDefinition && !UA_NodeId_isNull(typeDefinition)
                          ? *typeDefinition
                          : UA_NODEID_NUMERIC(0, nodeClass == UA_NODECLASS_OBJECT ? UA_NS0ID_BASEOBJECTTYPE
                                                                                  : UA_NS0ID_BASEDATAVARIABLETYPE);
  UaNode *td = ua_node_find(ns, &typeDef);
  UA_NodeClass wantClass = nodeClass == UA_NODECLASS_OBJECT ? UA_NODECLASS_OBJECTTYPE : UA_NODECLASS_VARIABLETYPE;
  if (!td || td->nodeClass != wantClass) return UA_STATUSCODE_BADTYPEDEFINITIONINVALID;

  const UA_LocalizedText *display;
  const UA_LocalizedText *description;
  if (nodeClass == UA_NODECLASS_OBJECT) {
    auto *a = static_cast<const UA_ObjectAttributes *>(attr);
    display = &a->displayName;
    description = &a->description;
  } else {
    auto *a = static_cast<const UA_VariableAttributes *>(attr);
    display = &a->displayName;
    description = &a->description;
  }
  // The parent pointer found above stays valid across this insert, because the store holds
  // pointers to nodes and does not move the nodes themselves.
  UaNode *n = insert_node(ns, requestedNewNodeId, nodeClass, &browseName, display, description);
  if (!n) return UA_STATUSCODE_BADOUTOFMEMORY;
  n->context = nodeContext;
  // Turns false at the first copy that fails. The later steps are then skipped and everything is
  // undone in one place at the end.
  bool made = true;
  if (nodeClass == UA_NODECLASS_OBJECT) {
    n->eventNotifier = static_cast<const UA_ObjectAttributes *>(attr)->eventNotifier;
  } else {
    auto *a = static_cast<const UA_VariableAttributes *>(attr);
    n->valueRank = a->valueRank;
    n->accessLevel = a->accessLevel;
    n->minimumSamplingInterval = a->minimumSamplingInterval;
    // The data type comes from the attributes if given, else from the initial value, else it is
    // BaseDataType (24), which accepts any type. For example, an Int32 value with a null dataType
    // makes an Int32 node, and ua_write_attribute will then refuse a Double.
    if (!UA_NodeId_isNull(&a->dataType))
      made = UA_NodeId_copy(&a->dataType, &n->dataType) == UA_STATUSCODE_GOOD;
    else if (a->value.type)
      made = UA_NodeId_copy(&a->value.type->typeId, &n->dataType) == UA_STATUSCODE_GOOD;
    else
      n->dataType = UA_NODEID_NUMERIC(0, 24);
    if (made && a->value.type) {
      made = UA_Variant_copy(&a->value, &n->value.value) == UA_STATUSCODE_GOOD;
      // The flag follows the result of the copy, so a value that could not be copied is never
      // announced as present.
      n->value.hasValue = made;
    }
    // The timestamp is set even if no initial value was given; hasValue stays false in that case.
    n->value.hasSourceTimestamp = true;
    n->value.sourceTimestamp = UA_DateTime_now();
  }
  // The parent's reference comes last: until it stands, a node short of a
  // part is taken out again and the store is as it was.
  made = made && add_ref(n, referenceTypeId->identifier.numeric, false, &parent->nodeId) &&
         add_ref(n, UA_NS0ID_HASTYPEDEFINITION, true, &typeDef) &&
         (!outNewNodeId || UA_NodeId_copy(&n->nodeId, outNewNodeId) == UA_STATUSCODE_GOOD);
  // The caller's id was already filled by the step before, so it has to be released when this last
  // reference fails.
  if (made && !add_ref(parent, referenceTypeId->identifier.numeric, true, &n->nodeId)) {
    if (outNewNodeId) UA_NodeId_deleteMembers(outNewNodeId);
    made = false;
  }
  if (!made) {
    // The key is computed from the node's own id, so the map entry must go before the node is
    // deleted.
    ns->nodes.erase(ua_nodeid_key(&n->nodeId));
    ns->order.pop_back();  // insert_node put it last
    ua_node_delete(n);
    return UA_STATUSCODE_BADOUTOFMEMORY;
  }
  return UA_STATUSCODE_GOOD;
}

// ---- attribute access -------------------------------------------------------------
namespace {

// Puts a deep copy of p into out, so the source may be a local or a member of a node. p must point
// to exactly the type that typeIndex names, and hasValue is set only if the copy succeeded.
[[nodiscard]] UA_StatusCode set_scalar(UA_DataValue *out, const void *p, UA_UInt16 typeIndex) {
  UA_StatusCode rv = UA_Variant_setScalarCopy(&out->value, p, &UA_TYPES[typeIndex]);
  if (rv == UA_STATUSCODE_GOOD) out->hasValue = true;
  return rv;
}

// Finds the value in three steps: computed variables by their dynamic kind, then the two
// namespace-0 arrays built from the configuration, then the value stored in the node. In each case
// out receives a copy that its holder must free.
[[nodiscard]] UA_StatusCode read_value(UA_Server *server, UaNode *n, UA_DataValue *out) {
  switch (n->dynamic) {
    case kUaDynNone:
      break;
    case kUaDynCurrentTime: {
      UA_DateTime now = UA_DateTime_now();
      return set_scalar(out, &now, UA_TYPES_DATETIME);
    }
    case kUaDynStartTime:
      return set_scalar(out, &server->startTime, UA_TYPES_DATETIME);
    case kUaDynState: {
      UA_ServerState st = UA_SERVERSTATE_RUNNING;
      return set_scalar(out, &st, UA_TYPES_SERVERSTATE);
    }
    case kUaDynServerStatus: {
      UA_ServerStatusDataType s{};
      s.startTime = server->startTime;
      s.currentTime = UA_DateTime_now();
      s.state = UA_SERVERSTATE_RUNNING;
      // Because the strings still belong to the configuration, s must not have its members deleted
      // after the copy.
      s.buildInfo = server->config->buildInfo;  // borrowed for the copy
      return set_scalar(out, &s, UA_TYPES_SERVERSTATUSDATATYPE);
    }
  }
  // ServerArray and NamespaceArray are created without a value and without a dynamic kind, so they
  // are recognised by id and rebuilt at each read.
  if (n->nodeId.namespaceIndex == 0 && n->nodeId.identifierType == UA_NODEIDTYPE_NUMERIC) {
    if (n->nodeId.identifier.numeric == UA_NS0ID_SERVER_NAMESPACEARRAY) {
      // The position in this array is the namespace index: 0 is the OPC UA namespace and 1 is the
      // application's URI. Both strings are only borrowed for the array copy.
      UA_String uris[2] = {UA_STRING(const_cast<char *>("http://opcfoundation.org/UA/")),
                           server->config->applicationDescription.applicationUri};
      UA_StatusCode rv = UA_Variant_setArrayCopy(&out->value, uris, 2, &UA_TYPES[UA_TYPES_STRING]);
      out->hasValue = rv == UA_STATUSCODE_GOOD;
      return rv;
    }
    if (n->nodeId.identifier.numeric == UA_NS0ID_SERVER_SERVERARRAY) {
      UA_String uri = server->config->applicationDescription.applicationUri;
      UA_StatusCode rv = UA_Variant_setArrayCopy(&out->value, &uri, 1, &UA_TYPES[UA_TYPES_STRING]);
      out->hasValue = rv == UA_STATUSCODE_GOOD;
      return rv;
    }
  }
  // Copies the whole record, so a status or source timestamp stored by an earlier write is
  // returned too.
  UA_StatusCode rv = UA_DataValue_copy(&n->value, out);
  return rv;
}

// Takes v by value so that constants and plain members can be passed without a named variable.
// Callers spell out T because its size must match the type row: a bare 0 would be deduced as int,
// not as UA_UInt32 or UA_Byte.
template <typename T>
[[nodiscard]] UA_StatusCode scalar(UA_DataValue *out, T v, UA_UInt16 idx) {
  return set_scalar(out, &v, idx);
}

}  // namespace

// Reads one attribute into out. Failures are not returned but reported as a status inside out, so
// callers must look at hasStatus. The old content of out is overwritten without being freed, and
// the caller has to free the new content.
void ua_read_attribute(UA_Server *server, const UA_ReadValueId *item, UA_TimestampsToReturn ts,
                       UA_DataValue *out) {
  *out = UA_DataValue{};
  // Drops whatever a partly finished read left behind, so that a failed answer carries a status
  // and no value.
  auto fail = [&](UA_StatusCode code) {
    UA_DataValue_deleteMembers(out);
    out->hasStatus = true;
    out->status = code;
  };
  UaNode *n = ua_node_find(server->nodes, &item->nodeId);
  if (!n) return fail(UA_STATUSCODE_BADNODEIDUNKNOWN);
  // Applies to every attribute, not just Value, since it comes before the switch.
  if (item->dataEncoding.name.length > 0) return fail(UA_STATUSCODE_BADDATAENCODINGINVALID);
  bool isVar = n->nodeClass == UA_NODECLASS_VARIABLE;
  bool isType = n->nodeClass == UA_NODECLASS_OBJECTTYPE || n->nodeClass == UA_NODECLASS_VARIABLETYPE ||
                n->nodeClass == UA_NODECLASS_REFERENCETYPE || n->nodeClass == UA_NODECLASS_DATATYPE;
  UA_StatusCode rv = UA_STATUSCODE_GOOD;
  switch (item->attributeId) {
    case UA_ATTRIBUTEID_NODEID: rv = set_scalar(out, &n->nodeId, UA_TYPES_NODEID); break;
    case UA_ATTRIBUTEID_NODECLASS: rv = set_scalar(out, &n->nodeClass, UA_TYPES_NODECLASS); break;
    case UA_ATTRIBUTEID_BROWSENAME: rv = set_scalar(out, &n->browseName, UA_TYPES_QUALIFIEDNAME); break;
    case UA_ATTRIBUTEID_DISPLAYNAME: rv = set_scalar(out, &n->displayName, UA_TYPES_LOCALIZEDTEXT); break;
    case UA_ATTRIBUTEID_DESCRIPTION: rv = set_scalar(out, &n->description, UA_TYPES_LOCALIZEDTEXT); break;
    case UA_ATTRIBUTEID_WRITEMASK:
    // A mask of 0 says that no attribute can be written, which agrees with ua_write_attribute
    // answering BadNotWritable for everything but Value.
    case UA_ATTRIBUTEID_USERWRITEMASK: rv = scalar<UA_UInt32>(out, 0, UA_TYPES_UINT32); break;
    case UA_ATTRIBUTEID_ISABSTRACT:
      // BadAttributeIdInvalid is the answer, here and below, when the attribute exists in OPC UA
      // but not for this node's class.
      if (!isType) return fail(UA_STATUSCODE_BADATTRIBUTEIDINVALID);
      rv = scalar<UA_Boolean>(out, n->isAbstract, UA_TYPES_BOOLEAN);
      break;
    case UA_ATTRIBUTEID_SYMMETRIC:
      if (n->nodeClass != UA_NODECLASS_REFERENCETYPE) return fail(UA_STATUSCODE_BADATTRIBUTEIDINVALID);
      rv = scalar<UA_Boolean>(out, n->symmetric, UA_TYPES_BOOLEAN);
      break;
    case UA_ATTRIBUTEID_EVENTNOTIFIER:
      if (n->nodeClass != UA_NODECLASS_OBJECT) return fail(UA_STATUSCODE_BADATTRIBUTEIDINVALID);
      rv = scalar<UA_Byte>(out, n->eventNotifier, UA_TYPES_BYTE);
      break;
    case UA_ATTRIBUTEID_VALUE: {
      if (!isVar) return fail(UA_STATUSCODE_BADATTRIBUTEIDINVALID);
      // This check has no exemption for the server's own reads: __UA_Server_read and
      // UA_Server_read come through here as well. Writes differ, as they have a checkAccess
      // switch.
      if (!(n->accessLevel & UA_ACCESSLEVELMASK_READ)) return fail(UA_STATUSCODE_BADNOTREADABLE);
      // Ranges are refused rather than ignored, so a client never takes a whole array for the part
      // it asked for.
      if (item->indexRange.length > 0) return fail(UA_STATUSCODE_BADINDEXRANGEINVALID);
      rv = read_value(server, n, out);
      // Leaves the switch, not the function, so that the check at the end turns rv into a status.
      if (rv != UA_STATUSCODE_GOOD) break;
      // The stored source timestamp is kept for SOURCE and BOTH and removed otherwise. The server
      // timestamp is set to the moment of this read for SERVER and BOTH. NEITHER therefore ends up
      // with no timestamps at all.
      if (ts == UA_TIMESTAMPSTORETURN_SERVER || ts == UA_TIMESTAMPSTORETURN_NEITHER) {
        out->hasSourceTimestamp = false;
        out->hasSourcePicoseconds = false;
      }
      if (ts == UA_TIMESTAMPSTORETURN_SERVER || ts == UA_TIMESTAMPSTORETURN_BOTH) {
        out->hasServerTimestamp = true;
        out->serverTimestamp = UA_DateTime_now();
      } else {
        out->hasServerTimestamp = false;
        out->hasServerPicoseconds = false;
      }
      return;
    }
    case UA_ATTRIBUTEID_DATATYPE:
      if (!isVar && n->nodeClass != UA_NODECLASS_VARIABLETYPE) return fail(UA_STATUSCODE_BADATTRIBUTEIDINVALID);
      rv = set_scalar(out, &n->dataType, UA_TYPES_NODEID);
      break;
    case UA_ATTRIBUTEID_VALUERANK:
      if (!isVar && n->nodeClass != UA_NODECLASS_VARIABLETYPE) return fail(UA_STATUSCODE_BADATTRIBUTEIDINVALID);
      rv = scalar<UA_Int32>(out, n->valueRank, UA_TYPES_INT32);
      break;
    case UA_ATTRIBUTEID_ARRAYDIMENSIONS:
      if (!isVar) return fail(UA_STATUSCODE_BADATTRIBUTEIDINVALID);
      // The sentinel marks an array that is present but has length 0, as opposed to no array. It
      // is not allocated memory, so nothing is copied here.
      UA_Variant_setArray(&out->value, UA_EMPTY_ARRAY_SENTINEL, 0, &UA_TYPES[UA_TYPES_UINT32]);
      out->hasValue = true;
      break;
    case UA_ATTRIBUTEID_ACCESSLEVEL:
    case UA_ATTRIBUTEID_USERACCESSLEVEL:
      if (!isVar) return fail(UA_STATUSCODE_BADATTRIBUTEIDINVALID);
      // Both attributes return the same byte: access levels are kept per node, not per user.
      rv = scalar<UA_Byte>(out, n->accessLevel, UA_TYPES_BYTE);
      break;
    case UA_ATTRIBUTEID_MINIMUMSAMPLINGINTERVAL:
      if (!isVar) return fail(UA_STATUSCODE_BADATTRIBUTEIDINVALID);
      rv = scalar<UA_Double>(out, n->minimumSamplingInterval, UA_TYPES_DOUBLE);
      break;
    case UA_ATTRIBUTEID_HISTORIZING:
      if (!isVar) return fail(UA_STATUSCODE_BADATTRIBUTEIDINVALID);
      rv = scalar<UA_Boolean>(out, false, UA_TYPES_BOOLEAN);
      break;
    default:
      return fail(UA_STATUSCODE_BADATTRIBUTEIDINVALID);
  }
  if (rv != UA_STATUSCODE_GOOD) fail(rv);
}

// Replaces a variable's value after checking node, attribute, access and type, in that order.
// Every failure leaves the old value in place, because the new one is fully prepared before the
// old one is freed.
UA_StatusCode ua_write_attribute(UA_Server *server, const UA_WriteValue *wv, bool checkAccess) {
  UaNode *n = ua_node_find(server->nodes, &wv->nodeId);
  if (!n) return UA_STATUSCODE_BADNODEIDUNKNOWN;
  if (wv->attributeId != UA_ATTRIBUTEID_VALUE) {
    // An id outside the standard attribute range is invalid, while a known attribute other than
    // Value merely cannot be written.
    if (wv->attributeId < UA_ATTRIBUTEID_NODEID || wv->attributeId > UA_ATTRIBUTEID_USEREXECUTABLE)
      return UA_STATUSCODE_BADATTRIBUTEIDINVALID;
    return UA_STATUSCODE_BADNOTWRITABLE;
  }
  if (n->nodeClass != UA_NODECLASS_VARIABLE) return UA_STATUSCODE_BADATTRIBUTEIDINVALID;
  // This holds even with checkAccess false: computed values would never show what was written, and
  // the namespace-0 nodes belong to the stack.
  if (n->dynamic != kUaDynNone || n->nodeId.namespaceIndex == 0) return UA_STATUSCODE_BADNOTWRITABLE;
  if (checkAccess && !(n->accessLevel & UA_ACCESSLEVELMASK_WRITE)) return UA_STATUSCODE_BADNOTWRITABLE;
  if (wv->indexRange.length > 0) return UA_STATUSCODE_BADINDEXRANGEINVALID;
  const UA_DataValue &dv = wv->value;
  if (dv.hasValue && dv.value.type) {
    // The value must be of the node's data type and scalar for a scalar node.
    if (!UA_NodeId_equal(&dv.value.type->typeId, &n->dataType) &&
        !(n->dataType.namespaceIndex == 0 && n->dataType.identifierType == UA_NODEIDTYPE_NUMERIC &&
          n->dataType.identifier.numeric == 24))
      return UA_STATUSCODE_BADTYPEMISMATCH;
    // A rank of -1 takes only scalars and a rank of 1 or more only arrays. Other ranks, such as
    // -2, pass both tests and take either.
    if (n->valueRank == -1 && !UA_Variant_isScalar(&dv.value)) return UA_STATUSCODE_BADTYPEMISMATCH;
    if (n->valueRank >= 1 && UA_Variant_isScalar(&dv.value)) return UA_STATUSCODE_BADTYPEMISMATCH;
  } else if (!dv.hasStatus) {
    // A write must carry a typed value or a status; with neither there is nothing to store.
    return UA_STATUSCODE_BADTYPEMISMATCH;
  }
  UA_DataValue copy{};
  UA_StatusCode rv = UA_DataValue_copy(&dv, &copy);
  if (rv != UA_STATUSCODE_GOOD) return rv;
  // For example, writing only a bad status to a node holding 5 leaves a node that still holds 5,
  // now with that status.
  if (!copy.hasValue) {
    // A status alone keeps the last value.
    rv = UA_Variant_copy(&n->value.value, &copy.value);
    if (rv != UA_STATUSCODE_GOOD) {
      UA_DataValue_deleteMembers(&copy);
      return rv;
    }
    // A node that never had a value still has none after a write of status alone.
    copy.hasValue = n->value.hasValue;
  }
  // A source timestamp sent by the writer is kept; otherwise the time of the write is used.
  if (!copy.hasSourceTimestamp) {
    copy.hasSourceTimestamp = true;
    copy.sourceTimestamp = UA_DateTime_now();
  }
  // The server timestamp is not stored, since ua_read_attribute produces it at each read.
  copy.hasServerTimestamp = false;
  UA_DataValue_deleteMembers(&n->value);
  // Plain assignment moves ownership into the node, so copy must not be freed afterwards. The old
  // value has to be freed first or its memory would be lost.
  n->value = copy;
  return UA_STATUSCODE_GOOD;
}

// Unpacks one attribute into v, which must point to the attribute's own C type, or to a UA_Variant
// for Value. On success the caller owns what v received; on failure v is not written.
UA_StatusCode __UA_Server_read(UA_Server *server, const UA_NodeId *nodeId, const UA_AttributeId attributeId,
                               void *v) {
  UA_ReadValueId item{};
  // The id is borrowed from the caller, so item is never freed.
  item.nodeId = *nodeId;
  item.attributeId = static_cast<UA_UInt32>(attributeId);
  UA_DataValue dv;
  ua_read_attribute(server, &item, UA_TIMESTAMPSTORETURN_NEITHER, &dv);
  // A stored status counts as well: if the last write left a bad status on the variable, that code
  // is returned and the value is dropped.
  if (dv.hasStatus && dv.status != UA_STATUSCODE_GOOD) {
    UA_StatusCode rv = dv.status;
    UA_DataValue_deleteMembers(&dv);
    return rv;
  }
  // Reached, for example, by a variable that was added without an initial value and has not been
  // written since.
  if (!dv.hasValue) {
    UA_DataValue_deleteMembers(&dv);
    return UA_STATUSCODE_BADUNEXPECTEDERROR;
  }
  if (attributeId == UA_ATTRIBUTEID_VALUE) {
    *static_cast<UA_Variant *>(v) = dv.value;  // hand the variant over
    // Emptying the variant keeps the final cleanup from freeing memory the caller now owns.
    dv.value = UA_Variant{};
  } else if (UA_Variant_isScalar(&dv.value)) {
    std::memcpy(v, dv.value.data, dv.value.type->memSize);  // move the scalar's members
    // Only the outer block is freed. Pointers inside it, such as the text of a display name, were
    // moved to v by the memcpy and stay alive.
    UA_free(dv.value.data);
    dv.value = UA_Variant{};
  }
  UA_DataValue_deleteMembers(&dv);
  return UA_STATUSCODE_GOOD;
}

// The result is returned by value and owned by the caller, who must check its status and free its
// members.
UA_DataValue UA_Server_read(UA_Server *server, const UA_ReadValueId *item, UA_TimestampsToReturn timestamps) {
  UA_DataValue dv;
  ua_read_attribute(server, item, timestamps, &dv);
  return dv;
}

// Passing false lifts only the access level check, so the application can update a variable that
// clients may only read. The type, rank and namespace-0 rules still apply.
UA_StatusCode UA_Server_write(UA_Server *server, const UA_WriteValue *value) {
  return ua_write_attribute(server, value, false);
}
