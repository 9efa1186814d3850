// Server services, dispatched through one table by request type.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "libs/uastack/ua_internal.h"

namespace {

// Answers OPC UA requests whose structures arrive already decoded: a handler reads its request,
// fills the response and reports failure as a status code in the header or in one result.
// ua_service_find picks the handler by request type. Sessions own their subscriptions,
// continuation points and waiting publish requests, and most handlers work on that state through
// call->session. Publish requests are queued rather than answered at once. ua_server_publish_pass
// samples the monitored items and spends the queued requests on notifications or keep-alives. The
// limits below bound what one client can make the server hold or do.
constexpr size_t kMaxPublishQueue = 20;
constexpr size_t kMaxRetransmission = 100;
constexpr size_t kMaxSubscriptionsPerSession = 1000;
constexpr size_t kMaxItemsPerSubscription = 10000;
constexpr size_t kMaxOperationsPerRequest = 10000;
constexpr size_t kMaxContinuationPoints = 10;  // per session; the oldest gives way

// The cast is not checked, so T must be the C++ type that UA_TYPES[typeIndex] describes. A
// mismatch would give elements of the wrong size. Callers test for null and set the matching size
// field after that, so a size does not stand beside a null array.
template <typename T>
[[nodiscard]] T *new_array(size_t n, UA_UInt16 typeIndex) {
  return static_cast<T *>(UA_Array_new(n, &UA_TYPES[typeIndex]));
}

// NaN compares false with everything, so without its own test it would pass both bounds and come
// back unchanged. A max of 0 or less means no upper bound: with min 100 and max 0, a request of 50
// gives 100 and one of 90000 stays 90000.
double clamp_range(double v, const UA_DurationRange &r) {
  if (std::isnan(v) || v < r.min) return r.min;
  if (r.max > 0 && v > r.max) return r.max;
  return v;
}
// Counts follow the same rule as the durations: a max of 0 sets no ceiling. With min 1 and max
// 100, 0 becomes 1 and 500 becomes 100.
UA_UInt32 clamp_range(UA_UInt32 v, const UA_UInt32Range &r) {
  if (v < r.min) return r.min;
  if (r.max > 0 && v > r.max) return r.max;
  return v;
}

// ---- discovery -------------------------------------------------------------------------
[[nodiscard]] UA_StatusCode copy_endpoints(UA_Server *server, const UA_String *url, size_t *n,
                                           UA_EndpointDescription **out) {
  // The array is copied whole first and then patched, so the configuration keeps its own strings.
  // n is set as soon as the copy holds, before the loop that may fail, so that the response knows
  // how many elements it has to free.
  const UA_ServerConfig *c = server->config;
  UA_StatusCode rv = UA_Array_copy(c->endpoints, c->endpointsSize, reinterpret_cast<void **>(out),
                                   &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
  if (rv != UA_STATUSCODE_GOOD) return rv;
  *n = c->endpointsSize;
  for (size_t i = 0; i < *n; ++i) {
    // The copied URL is released before a new one is written over it, or its memory would leak.
    // The client's own URL is preferred, so that the answer names the address it used to get here;
    // the first network layer's URL stands in when the client sent none.
    UA_String_deleteMembers(&(*out)[i].endpointUrl);
    if (url && url->length)
      rv = UA_String_copy(url, &(*out)[i].endpointUrl);
    else if (c->networkLayersSize)
      rv = UA_String_copy(&c->networkLayers[0].discoveryUrl, &(*out)[i].endpointUrl);
    if (rv != UA_STATUSCODE_GOOD) return rv;  // the response that holds them frees them
  }
  return UA_STATUSCODE_GOOD;
}

// The result of the copy goes straight into the header. The client's endpointUrl is echoed in the
// returned end points; it does not filter them.
void svc_get_endpoints(UaServiceCall *call, const void *rq, void *rs) {
  auto *req = static_cast<const UA_GetEndpointsRequest *>(rq);
  auto *resp = static_cast<UA_GetEndpointsResponse *>(rs);
  resp->responseHeader.serviceResult =
      copy_endpoints(call->server, &req->endpointUrl, &resp->endpointsSize, &resp->endpoints);
}

// The server knows itself alone, so the answer is one application description. The request is not
// read, so its filters have no effect on the answer.
void svc_find_servers(UaServiceCall *call, const void *, void *rs) {
  auto *resp = static_cast<UA_FindServersResponse *>(rs);
  const UA_ServerConfig *c = call->server->config;
  resp->servers = new_array<UA_ApplicationDescription>(1, UA_TYPES_APPLICATIONDESCRIPTION);
  if (!resp->servers) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADOUTOFMEMORY;
    return;
  }
  // The size is set before the element is filled. On a later failure the response then still
  // counts the element, and what was already copied into it is freed with it.
  resp->serversSize = 1;
  UA_ApplicationDescription *d = resp->servers;
  if (UA_ApplicationDescription_copy(&c->applicationDescription, d) != UA_STATUSCODE_GOOD) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADOUTOFMEMORY;
    return;
  }
  if (c->networkLayersSize) {
    // The URLs that came with the configured description are freed and replaced by those of the
    // network layers, one for each layer. With no layers the configured list stays as it is.
    UA_Array_delete(d->discoveryUrls, d->discoveryUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
    d->discoveryUrls = new_array<UA_String>(c->networkLayersSize, UA_TYPES_STRING);
    // The size follows the pointer, so a failed allocation gives an empty list and not a count
    // over a null array. The loop below runs on this size and is then skipped.
    d->discoveryUrlsSize = d->discoveryUrls ? c->networkLayersSize : 0;
    for (size_t i = 0; i < d->discoveryUrlsSize; ++i) {
      if (UA_String_copy(&c->networkLayers[i].discoveryUrl, &d->discoveryUrls[i]) != UA_STATUSCODE_GOOD) {
        resp->responseHeader.serviceResult = UA_STATUSCODE_BADOUTOFMEMORY;
        return;
      }
    }
  }
}

// ---- sessions ------------------------------------------------------------------------------
UA_NodeId random_guid_id(UA_UInt16 ns) {
  UA_NodeId id{};
  id.namespaceIndex = ns;
  id.identifierType = UA_NODEIDTYPE_GUID;
  UA_ByteString r{};
  // The random bytes land in a buffer allocated by the call, are copied into the GUID and the
  // buffer is freed. A GUID lies inside the node id itself, so the returned id owns no heap memory
  // and can be passed by value.
  if (ua_random_bytes(&r, sizeof(UA_Guid)) == UA_STATUSCODE_GOOD) {
    std::memcpy(&id.identifier.guid, r.data, sizeof(UA_Guid));
    UA_ByteString_deleteMembers(&r);
  }
  return id;
}

void svc_create_session(UaServiceCall *call, const void *rq, void *rs) {
  auto *req = static_cast<const UA_CreateSessionRequest *>(rq);
  auto *resp = static_cast<UA_CreateSessionResponse *>(rs);
  UA_Server *server = call->server;
  const UA_ServerConfig *c = server->config;
  // A maxSessions of 0 switches the limit off. The test comes before the allocation, so a refused
  // request leaves nothing behind.
  if (c->maxSessions && server->sessionManager.sessions.size() >= c->maxSessions) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADTOOMANYSESSIONS;
    return;
  }
  auto *s = new (std::nothrow) UaSession{};
  if (!s) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADOUTOFMEMORY;
    return;
  }
  // The two ids are drawn separately. The session id names the session in answers and to the
  // access control, while the token is what ua_session_by_token looks up, so one must not be
  // derivable from the other.
  s->sessionId = random_guid_id(1);
  s->header.authenticationToken = random_guid_id(1);
  s->header.channel = call->channel;
  (void)UA_String_copy(&req->sessionName, &s->sessionName);  // a name only shown: empty without memory
  // The steps are ordered: a missing or senseless timeout first takes the configured maximum, then
  // the maximum caps it, then one second is the floor. The floor comes last and so wins: a
  // configured maximum of 500 ms still gives 1000 ms, and so does a request of 0 with no maximum
  // set.
  double timeout = req->requestedSessionTimeout;
  if (std::isnan(timeout) || timeout <= 0) timeout = c->maxSessionTimeout;
  if (c->maxSessionTimeout > 0 && timeout > c->maxSessionTimeout) timeout = c->maxSessionTimeout;
  if (timeout < 1000) timeout = 1000;
  s->timeout = timeout;
  // The deadline is kept on the monotonic clock, so setting the wall clock neither ends a session
  // early nor prolongs it. Compare validTill with UA_DateTime_nowMonotonic, not with
  // UA_DateTime_now.
  s->validTill = UA_DateTime_nowMonotonic() + static_cast<UA_DateTime>(timeout * UA_DATETIME_MSEC);
  // The session is entered in both lists before the answer is filled, because ua_session_delete
  // takes it out of both again. That one call then undoes everything when a copy fails. The
  // session is not yet activated at this point, so the access control is not told of its end.
  server->sessionManager.sessions.push_back(s);
  call->channel->sessions.push_back(s);
  // A session whose ids or end points the answer cannot carry is of no use.
  if (UA_NodeId_copy(&s->sessionId, &resp->sessionId) != UA_STATUSCODE_GOOD ||
      UA_NodeId_copy(&s->header.authenticationToken, &resp->authenticationToken) != UA_STATUSCODE_GOOD ||
      copy_endpoints(server, &req->endpointUrl, &resp->serverEndpointsSize, &resp->serverEndpoints) !=
          UA_STATUSCODE_GOOD) {
    ua_session_delete(server, s);
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADOUTOFMEMORY;
    return;
  }
  resp->revisedSessionTimeout = timeout;
  (void)ua_random_bytes(&resp->serverNonce, 32);  // SecurityPolicy#None asks for no nonce: an empty one does
  // Zero tells the client that the server states no limit on the size of a request.
  resp->maxRequestMessageSize = 0;
}

// Expects call->session to be set. Nothing in the session changes until the access control has
// accepted the identity, so a failed activation leaves an already active session with its old
// channel, context and publish queue.
void svc_activate_session(UaServiceCall *call, const void *rq, void *rs) {
  auto *req = static_cast<const UA_ActivateSessionRequest *>(rq);
  auto *resp = static_cast<UA_ActivateSessionResponse *>(rs);
  UaSession *s = call->session;
  UA_AccessControl *ac = const_cast<UA_AccessControl *>(&call->server->config->accessControl);
  // Without a hook there is nobody to judge an identity, so the activation is refused rather than
  // let through.
  if (!ac->activateSession) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADIDENTITYTOKENREJECTED;
    return;
  }
  // Only an activated session may move to another channel.
  if (s->header.channel != call->channel && !s->activated) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADSESSIONIDINVALID;
    return;
  }
  // The hook may leave its own data in ctx. It is stored in the session below and handed back to
  // closeSession when the session is deleted.
  void *ctx = nullptr;
  UA_StatusCode rv = ac->activateSession(call->server, ac, &s->sessionId, &req->userIdentityToken, &ctx);
  if (rv != UA_STATUSCODE_GOOD) {
    resp->responseHeader.serviceResult = rv;
    return;
  }
  if (s->header.channel != call->channel) {
    // The old channel may be null when ua_channel_detach_sessions has cut the session loose; there
    // is then no list to leave. Otherwise the session must leave the old channel's list before it
    // joins the new one, or the closing of the old channel would detach it from the new.
    UA_SecureChannel *old = s->header.channel;
    if (old) old->sessions.erase(std::remove(old->sessions.begin(), old->sessions.end(), s), old->sessions.end());
    s->header.channel = call->channel;
    call->channel->sessions.push_back(s);
    s->publishQueue.clear();  // those requests belong to the old channel
  }
  s->activated = true;
  s->accessContext = ctx;
  (void)ua_random_bytes(&resp->serverNonce, 32);  // as in CreateSession
}

// Deleting frees the session object, so the pointer in call is cleared at once and code that runs
// after this handler must not expect a session there. Publish requests still waiting are answered
// with BADSESSIONCLOSED during the delete.
void svc_close_session(UaServiceCall *call, const void *, void *) {
  ua_session_delete(call->server, call->session);
  call->session = nullptr;
}

// ---- attributes ---------------------------------------------------------------------------
void svc_read(UaServiceCall *call, const void *rq, void *rs) {
  auto *req = static_cast<const UA_ReadRequest *>(rq);
  auto *resp = static_cast<UA_ReadResponse *>(rs);
  // The checks up to the allocation concern the request as a whole and end in a service result.
  // From the loop on, a bad node affects its own entry in results and the other reads go ahead.
  if (req->nodesToReadSize == 0) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADNOTHINGTODO;
    return;
  }
  if (req->nodesToReadSize > kMaxOperationsPerRequest) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADTOOMANYOPERATIONS;
    return;
  }
  // An enumeration read from the wire can hold any integer, so the range is tested at both ends
  // before the value is passed on.
  if (req->timestampsToReturn < UA_TIMESTAMPSTORETURN_SOURCE || req->timestampsToReturn > UA_TIMESTAMPSTORETURN_NEITHER) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADTIMESTAMPSTORETURNINVALID;
    return;
  }
  resp->results = new_array<UA_DataValue>(req->nodesToReadSize, UA_TYPES_DATAVALUE);
  if (!resp->results) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADOUTOFMEMORY;
    return;
  }
  resp->resultsSize = req->nodesToReadSize;
  for (size_t i = 0; i < req->nodesToReadSize; ++i)
    ua_read_attribute(call->server, &req->nodesToRead[i], req->timestampsToReturn, &resp->results[i]);
}

// The writes are carried out in request order and each has its own status. They are not one
// transaction: when the third of five fails, the first two stay written and the last two are still
// tried.
void svc_write(UaServiceCall *call, const void *rq, void *rs) {
  auto *req = static_cast<const UA_WriteRequest *>(rq);
  auto *resp = static_cast<UA_WriteResponse *>(rs);
  if (req->nodesToWriteSize == 0) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADNOTHINGTODO;
    return;
  }
  if (req->nodesToWriteSize > kMaxOperationsPerRequest) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADTOOMANYOPERATIONS;
    return;
  }
  resp->results = new_array<UA_StatusCode>(req->nodesToWriteSize, UA_TYPES_STATUSCODE);
  if (!resp->results) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADOUTOFMEMORY;
    return;
  }
  resp->resultsSize = req->nodesToWriteSize;
  for (size_t i = 0; i < req->nodesToWriteSize; ++i)
    resp->results[i] = ua_write_attribute(call->server, &req->nodesToWrite[i], true);
}

// ---- view ------------------------------------------------------------------------------------
void free_continuation(UaContinuation &c) {
  for (UA_ReferenceDescription &r : c.rest) UA_ReferenceDescription_deleteMembers(&r);
  c.rest.clear();
}

// Hands out at most max references (0: all) of refs into r; the rest is kept
// in the session under a continuation point.
void hand_out(UaSession *s, std::vector<UA_ReferenceDescription> &refs, UA_UInt32 max, UA_BrowseResult *r) {
  // Takes over the contents of refs: after the call each description belongs to the response or
  // the session, or has been freed. The caller must not free them again. With 25 references and
  // max 10, n is 10 and 15 are kept; with max 0 or 40, n is 25.
  size_t n = max && refs.size() > max ? max : refs.size();
  r->references = new_array<UA_ReferenceDescription>(n, UA_TYPES_REFERENCEDESCRIPTION);
  if (!r->references) {
    // Nothing has been moved yet, so the whole of refs has to be freed here.
    for (UA_ReferenceDescription &d : refs) UA_ReferenceDescription_deleteMembers(&d);
    r->statusCode = UA_STATUSCODE_BADOUTOFMEMORY;
    return;
  }
  r->referencesSize = n;
  for (size_t i = 0; i < n; ++i) r->references[i] = refs[i];  // moved
  // With nothing left over, the continuation point stays empty, which tells the client that the
  // browse is complete.
  if (n == refs.size()) return;
  // Room is made before the new point is stored, so a session holds at most kMaxContinuationPoints
  // of them. An evicted id is no longer found, and a later BrowseNext with it gets
  // BADCONTINUATIONPOINTINVALID.
  if (s->continuations.size() >= kMaxContinuationPoints) {
    free_continuation(s->continuations.front());
    s->continuations.pop_front();
  }
  // Without its point the rest could never be asked for: the result says so.
  if (UA_ByteString_allocBuffer(&r->continuationPoint, 4) != UA_STATUSCODE_GOOD) {
    // The first n descriptions already belong to the response and are freed with it. Freeing
    // starts at n so that none is released twice.
    for (size_t i = n; i < refs.size(); ++i) UA_ReferenceDescription_deleteMembers(&refs[i]);
    r->statusCode = UA_STATUSCODE_BADOUTOFMEMORY;
    return;
  }
  // A new id is taken from the session's counter for each remainder, also when the remainder comes
  // from a BrowseNext. max is stored along with it, since a BrowseNext request carries no page
  // size of its own.
  UaContinuation c{++s->lastContinuation, max, {}};
  c.rest.assign(refs.begin() + static_cast<std::ptrdiff_t>(n), refs.end());
  // The point is the four bytes of the id in memory order. The client returns them untouched and
  // svc_browse_next copies them back the same way, so the byte order does not matter as long as
  // both ends stay alike.
  std::memcpy(r->continuationPoint.data, &c.id, 4);
  s->continuations.push_back(std::move(c));
}

// Collects the matching references of one node as complete descriptions and leaves the paging to
// hand_out. Failures go into r and so touch this node's result alone.
void browse_one(UA_Server *server, UaSession *s, UA_UInt32 max, const UA_BrowseDescription *d, UA_BrowseResult *r) {
  UaNode *n = ua_node_find(server->nodes, &d->nodeId);
  if (!n) {
    r->statusCode = UA_STATUSCODE_BADNODEIDUNKNOWN;
    return;
  }
  if (d->browseDirection < UA_BROWSEDIRECTION_FORWARD || d->browseDirection > UA_BROWSEDIRECTION_BOTH) {
    r->statusCode = UA_STATUSCODE_BADBROWSEDIRECTIONINVALID;
    return;
  }
  // A null reference type means that references of any type match. includeSubtypes then has no
  // effect, as the type test below is skipped as a whole.
  bool anyRef = UA_NodeId_isNull(&d->referenceTypeId);
  UA_UInt32 refFilter = 0;
  if (!anyRef) {
    UaNode *rt = ua_node_find(server->nodes, &d->referenceTypeId);
    if (!rt || rt->nodeClass != UA_NODECLASS_REFERENCETYPE) {
      r->statusCode = UA_STATUSCODE_BADREFERENCETYPEIDINVALID;
      return;
    }
    refFilter = d->referenceTypeId.identifier.numeric;
  }
  std::vector<UA_ReferenceDescription> out;
  for (const UaReference &ref : n->refs) {
    if (d->browseDirection == UA_BROWSEDIRECTION_FORWARD && !ref.isForward) continue;
    if (d->browseDirection == UA_BROWSEDIRECTION_INVERSE && ref.isForward) continue;
    if (!anyRef && ref.referenceType != refFilter &&
        !(d->includeSubtypes && ua_is_subtype(server->nodes, ref.referenceType, refFilter)))
      continue;
    // The target may be missing from the node store. Such a reference is still listed, with its id
    // and no names, unless a class mask is set: a class that is not known cannot match the mask.
    UaNode *t = ua_node_find(server->nodes, &ref.target);
    if (d->nodeClassMask && (!t || !(d->nodeClassMask & static_cast<UA_UInt32>(t->nodeClass)))) continue;
    // rd starts zeroed, so it can be freed at any stage of the copying. The && chain stops at the
    // first copy that fails, and the one test of copied below then covers all the parts.
    UA_ReferenceDescription rd{};
    rd.referenceTypeId = UA_NODEID_NUMERIC(0, ref.referenceType);
    rd.isForward = ref.isForward;
    bool copied = UA_NodeId_copy(&ref.target, &rd.nodeId.nodeId) == UA_STATUSCODE_GOOD;
    if (t) {
      copied = copied && UA_QualifiedName_copy(&t->browseName, &rd.browseName) == UA_STATUSCODE_GOOD &&
               UA_LocalizedText_copy(&t->displayName, &rd.displayName) == UA_STATUSCODE_GOOD;
      rd.nodeClass = t->nodeClass;
      if (copied && (t->nodeClass == UA_NODECLASS_OBJECT || t->nodeClass == UA_NODECLASS_VARIABLE)) {
        // The type of an object or variable is the target of its first forward HasTypeDefinition
        // reference; the search stops there. A node without one keeps the null type definition
        // from the zeroed rd.
        for (const UaReference &tr : t->refs)
          if (tr.referenceType == UA_NS0ID_HASTYPEDEFINITION && tr.isForward) {
            copied = UA_NodeId_copy(&tr.target, &rd.typeDefinition.nodeId) == UA_STATUSCODE_GOOD;
            break;
          }
      }
    }
    if (!copied) {
      // A description short of a part would mislead: the result says so.
      UA_ReferenceDescription_deleteMembers(&rd);
      for (UA_ReferenceDescription &d2 : out) UA_ReferenceDescription_deleteMembers(&d2);
      r->statusCode = UA_STATUSCODE_BADOUTOFMEMORY;
      return;
    }
    // The push copies the bare structure, so its strings now belong to out. rd is not freed after
    // this; doing so would leave out with dangling pointers.
    out.push_back(rd);
  }
  hand_out(s, out, max, r);
}

void svc_browse(UaServiceCall *call, const void *rq, void *rs) {
  auto *req = static_cast<const UA_BrowseRequest *>(rq);
  auto *resp = static_cast<UA_BrowseResponse *>(rs);
  // No views are served, so a request that names one is refused before its nodes are looked at. A
  // null view id stands for the whole address space.
  if (!UA_NodeId_isNull(&req->view.viewId)) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADVIEWIDUNKNOWN;
    return;
  }
  if (req->nodesToBrowseSize == 0) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADNOTHINGTODO;
    return;
  }
  if (req->nodesToBrowseSize > kMaxOperationsPerRequest) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADTOOMANYOPERATIONS;
    return;
  }
  resp->results = new_array<UA_BrowseResult>(req->nodesToBrowseSize, UA_TYPES_BROWSERESULT);
  if (!resp->results) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADOUTOFMEMORY;
    return;
  }
  // Each result starts empty and is filled on its own, so one unknown node does not spoil the
  // others. The page size applies to each node separately: 3 nodes with a maximum of 10 can return
  // up to 30 references.
  resp->resultsSize = req->nodesToBrowseSize;
  for (size_t i = 0; i < req->nodesToBrowseSize; ++i)
    browse_one(call->server, call->session, req->requestedMaxReferencesPerNode, &req->nodesToBrowse[i],
               &resp->results[i]);
}

void svc_browse_next(UaServiceCall *call, const void *rq, void *rs) {
  auto *req = static_cast<const UA_BrowseNextRequest *>(rq);
  auto *resp = static_cast<UA_BrowseNextResponse *>(rs);
  UaSession *s = call->session;
  if (req->continuationPointsSize == 0) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADNOTHINGTODO;
    return;
  }
  if (req->continuationPointsSize > kMaxOperationsPerRequest) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADTOOMANYOPERATIONS;
    return;
  }
  resp->results = new_array<UA_BrowseResult>(req->continuationPointsSize, UA_TYPES_BROWSERESULT);
  if (!resp->results) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADOUTOFMEMORY;
    return;
  }
  resp->resultsSize = req->continuationPointsSize;
  for (size_t i = 0; i < resp->resultsSize; ++i) {
    const UA_ByteString &cp = req->continuationPoints[i];
    UA_UInt32 id = 0;
    // The length is tested before the copy, since the client may send a point of any size. A wrong
    // length leaves id at 0 and is refused below by its length, whatever the search finds.
    if (cp.length == 4) std::memcpy(&id, cp.data, 4);
    auto it = std::find_if(s->continuations.begin(), s->continuations.end(),
                           [&](const UaContinuation &c) { return c.id == id; });
    if (cp.length != 4 || it == s->continuations.end()) {
      resp->results[i].statusCode = UA_STATUSCODE_BADCONTINUATIONPOINTINVALID;
      continue;
    }
    // The continuation is moved out and erased before hand_out runs. hand_out may add a new one to
    // the same container, which could invalidate the iterator, and the freed place spares the
    // oldest point from being evicted. A point therefore works once; the next page comes with a
    // new id.
    UaContinuation c = std::move(*it);
    s->continuations.erase(it);
    // A release frees the remainder and leaves an empty result with its initial status. The point
    // is already out of the session here.
    if (req->releaseContinuationPoints) {
      free_continuation(c);
      continue;
    }
    hand_out(s, c.rest, c.maxReferences, &resp->results[i]);
  }
}

// TranslateBrowsePathsToNodeIds: each path is followed from its starting
// node, element by element, over the references the element names (any
// when null, its subtypes when asked, inverse when asked) to the targets
// of that browse name; an empty name is allowed on the last element only.
constexpr size_t kMaxPathTargets = 1000;

// Besides the node class this makes sure that the id is a numeric one in namespace 0.
// translate_one reads identifier.numeric after this check, and for a string or GUID id that union
// member would be meaningless.
bool path_element_valid(UaNodestore *ns, const UA_RelativePathElement &e) {
  if (UA_NodeId_isNull(&e.referenceTypeId)) return true;
  UaNode *rt = ua_node_find(ns, &e.referenceTypeId);
  return rt && rt->nodeClass == UA_NODECLASS_REFERENCETYPE && e.referenceTypeId.namespaceIndex == 0 &&
         e.referenceTypeId.identifierType == UA_NODEIDTYPE_NUMERIC;
}

// Both the namespace and the text must agree, so equal texts in namespaces 1 and 2 are different
// names. The comparison is exact, with no regard to the locale or to display names.
bool name_matches(const UA_QualifiedName &want, const UA_QualifiedName &have) {
  return want.namespaceIndex == have.namespaceIndex && UA_String_equal(&want.name, &have.name);
}

void translate_one(UA_Server *server, const UA_BrowsePath &path, UA_BrowsePathResult *r) {
  UaNodestore *ns = server->nodes;
  const size_t n = path.relativePath.elementsSize;
  if (n == 0) {
    r->statusCode = UA_STATUSCODE_BADNOTHINGTODO;
    return;
  }
  UaNode *start = ua_node_find(ns, &path.startingNode);
  if (!start) {
    r->statusCode = UA_STATUSCODE_BADNODEIDUNKNOWN;
    return;
  }
  // current holds the nodes reached so far and is replaced after each element by the nodes one
  // step further. For a path of two elements: {start}, then the children that match the first
  // name, then their children that match the second, which become the targets.
  std::vector<UaNode *> current{start};
  for (size_t i = 0; i < n; ++i) {
    const UA_RelativePathElement &e = path.relativePath.elements[i];
    const bool anyName = e.targetName.name.length == 0;
    // The name may be missing on the last element alone: for two elements, i = 0 fails since 0 + 1
    // < 2, while i = 1 passes and then accepts targets of any name.
    if (anyName && i + 1 < n) {
      r->statusCode = UA_STATUSCODE_BADBROWSENAMEINVALID;
      return;
    }
    if (!path_element_valid(ns, e)) {
      r->statusCode = UA_STATUSCODE_BADNOMATCH;
      return;
    }
    const bool anyRef = UA_NodeId_isNull(&e.referenceTypeId);
    const UA_UInt32 refType = anyRef ? 0 : e.referenceTypeId.identifier.numeric;
    std::vector<UaNode *> next;
    for (UaNode *from : current) {
      for (const UaReference &ref : from->refs) {
        // isForward and isInverse have opposite senses, so equal values mean the wrong direction.
        // An element with isInverse false skips references whose isForward is false as well.
        if (ref.isForward == e.isInverse) continue;
        if (!anyRef && ref.referenceType != refType &&
            !(e.includeSubtypes && ua_is_subtype(ns, ref.referenceType, refType)))
          continue;
        UaNode *t = ua_node_find(ns, &ref.target);
        if (!t || (!anyName && !name_matches(e.targetName, t->browseName))) continue;
        // Two nodes may refer to the same target, which is to be reported and followed once. The
        // search is linear, and the cap on next keeps its cost bounded.
        if (std::find(next.begin(), next.end(), t) != next.end()) continue;
        if (next.size() >= kMaxPathTargets) break;
        next.push_back(t);
      }
    }
    // When no node is left the path is broken at this element. Thus current is never empty at the
    // top of the loop, nor when the targets are allocated.
    if (next.empty()) {
      r->statusCode = UA_STATUSCODE_BADNOMATCH;
      return;
    }
    current.swap(next);
  }
  r->targets = new_array<UA_BrowsePathTarget>(current.size(), UA_TYPES_BROWSEPATHTARGET);
  if (!r->targets) {
    r->statusCode = UA_STATUSCODE_BADOUTOFMEMORY;
    return;
  }
  // The size is set before the ids are copied, so that a failure halfway leaves an array the
  // response can free completely.
  r->targetsSize = current.size();
  for (size_t i = 0; i < current.size(); ++i) {
    if (UA_NodeId_copy(&current[i]->nodeId, &r->targets[i].targetId.nodeId) != UA_STATUSCODE_GOOD) {
      r->statusCode = UA_STATUSCODE_BADOUTOFMEMORY;  // the targets go with the response
      return;
    }
    r->targets[i].remainingPathIndex = 0xFFFFFFFFu;  // the whole path was followed
  }
}

void svc_translate_browse_paths(UaServiceCall *call, const void *rq, void *rs) {
  auto *req = static_cast<const UA_TranslateBrowsePathsToNodeIdsRequest *>(rq);
  auto *resp = static_cast<UA_TranslateBrowsePathsToNodeIdsResponse *>(rs);
  if (req->browsePathsSize == 0) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADNOTHINGTODO;
    return;
  }
  if (req->browsePathsSize > kMaxOperationsPerRequest) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADTOOMANYOPERATIONS;
    return;
  }
  resp->results = new_array<UA_BrowsePathResult>(req->browsePathsSize, UA_TYPES_BROWSEPATHRESULT);
  if (!resp->results) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADOUTOFMEMORY;
    return;
  }
  // Each path gets its own result, and a path that leads nowhere reports BADNOMATCH there while
  // the service itself succeeds.
  resp->resultsSize = req->browsePathsSize;
  for (size_t i = 0; i < req->browsePathsSize; ++i)
    translate_one(call->server, req->browsePaths[i], &resp->results[i]);
}

// ---- subscriptions ------------------------------------------------------------------------
UaSubscription *find_sub(UaSession *s, UA_UInt32 id) {
  for (UaSubscription *sub : s->subscriptions)
    if (sub->id == id) return sub;
  return nullptr;
}

void revise_sub(const UA_ServerConfig *c, UaSubscription *sub, double interval, UA_UInt32 lifetime,
                UA_UInt32 keepAlive, UA_UInt32 maxNotif) {
  // The order matters: the lifetime is derived from the keep-alive count, so that must be revised
  // first. The results are stored in sub, and the callers report them from there, so the client
  // learns what really applies.
  sub->publishingInterval = clamp_range(interval, c->publishingIntervalLimits);
  sub->maxKeepAliveCount = clamp_range(keepAlive, c->keepAliveCountLimits);
  // The lifetime must cover three keep-alive periods.
  UA_UInt32 minLife = sub->maxKeepAliveCount * 3;
  sub->lifetimeCount = clamp_range(std::max(lifetime, minLife), c->lifeTimeCountLimits);
  // The configured ceiling may have pushed the lifetime below three keep-alives again, and the
  // keep-alive rule wins. With a keep-alive count of 10, a requested lifetime of 5 and a ceiling
  // of 20: minLife is 30, the clamp gives 20, and this line restores 30.
  if (sub->lifetimeCount < minLife) sub->lifetimeCount = minLife;
  sub->maxNotificationsPerPublish = maxNotif;
  // Zero from the client means no limit and must not slip past the server's own. With a server
  // limit of 100, requests of 0 and 500 both give 100, while 50 stays.
  if (c->maxNotificationsPerPublish && (maxNotif == 0 || maxNotif > c->maxNotificationsPerPublish))
    sub->maxNotificationsPerPublish = c->maxNotificationsPerPublish;
}

void svc_create_subscription(UaServiceCall *call, const void *rq, void *rs) {
  auto *req = static_cast<const UA_CreateSubscriptionRequest *>(rq);
  auto *resp = static_cast<UA_CreateSubscriptionResponse *>(rs);
  UaSession *s = call->session;
  if (s->subscriptions.size() >= kMaxSubscriptionsPerSession) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADTOOMANYSUBSCRIPTIONS;
    return;
  }
  auto *sub = new (std::nothrow) UaSubscription{};
  if (!sub) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADOUTOFMEMORY;
    return;
  }
  // The counter belongs to the server and not to the session, so two sessions do not share an id
  // for their subscriptions.
  sub->id = ++call->server->lastSubscriptionId;
  revise_sub(call->server->config, sub, req->requestedPublishingInterval, req->requestedLifetimeCount,
             req->requestedMaxKeepAliveCount, req->maxNotificationsPerPublish);
  sub->publishingEnabled = req->publishingEnabled;
  sub->priority = req->priority;
  // Sequence numbers start at 1; send_publish skips 0 when the counter wraps.
  sub->nextSequenceNumber = 1;
  // The first publication falls due one full interval from now. Publish requests that arrive
  // earlier wait in the session's queue until then.
  sub->nextPublish = UA_DateTime_nowMonotonic() + static_cast<UA_DateTime>(sub->publishingInterval * UA_DATETIME_MSEC);
  s->subscriptions.push_back(sub);
  resp->subscriptionId = sub->id;
  resp->revisedPublishingInterval = sub->publishingInterval;
  resp->revisedLifetimeCount = sub->lifetimeCount;
  resp->revisedMaxKeepAliveCount = sub->maxKeepAliveCount;
}

void svc_modify_subscription(UaServiceCall *call, const void *rq, void *rs) {
  auto *req = static_cast<const UA_ModifySubscriptionRequest *>(rq);
  auto *resp = static_cast<UA_ModifySubscriptionResponse *>(rs);
  // Changes parameters in place. The items, their queued values, the sequence number and the
  // messages kept for Republish survive, and nextPublish is left alone, so a new interval takes
  // effect after the publication already scheduled.
  UaSubscription *sub = find_sub(call->session, req->subscriptionId);
  if (!sub) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADSUBSCRIPTIONIDINVALID;
    return;
  }
  revise_sub(call->server->config, sub, req->requestedPublishingInterval, req->requestedLifetimeCount,
             req->requestedMaxKeepAliveCount, req->maxNotificationsPerPublish);
  sub->priority = req->priority;
  resp->revisedPublishingInterval = sub->publishingInterval;
  resp->revisedLifetimeCount = sub->lifetimeCount;
  resp->revisedMaxKeepAliveCount = sub->maxKeepAliveCount;
}

// Shared body of the services that take a list of ids and return one status for each. Req appears
// in no parameter and so has to be named at the call, while Resp and Fn are deduced. fn runs in
// list order and sees the effects of earlier ids.
template <typename Req, typename Resp, typename Fn>
void per_id(Resp *resp, size_t n, const UA_UInt32 *ids, Fn fn) {
  if (n == 0) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADNOTHINGTODO;
    return;
  }
  if (n > kMaxOperationsPerRequest) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADTOOMANYOPERATIONS;
    return;
  }
  resp->results = new_array<UA_StatusCode>(n, UA_TYPES_STATUSCODE);
  if (!resp->results) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADOUTOFMEMORY;
    return;
  }
  resp->resultsSize = n;
  for (size_t i = 0; i < n; ++i) resp->results[i] = fn(ids[i]);
}

void svc_delete_subscriptions(UaServiceCall *call, const void *rq, void *rs) {
  auto *req = static_cast<const UA_DeleteSubscriptionsRequest *>(rq);
  auto *resp = static_cast<UA_DeleteSubscriptionsResponse *>(rs);
  UaSession *s = call->session;
  per_id<UA_DeleteSubscriptionsRequest>(resp, req->subscriptionIdsSize, req->subscriptionIds, [&](UA_UInt32 id) {
    // The pointer is taken out of the session's list before the object is freed, so the list does
    // not hold a dangling entry. An id given twice, such as {7, 7}, deletes on the first pass and
    // yields BADSUBSCRIPTIONIDINVALID on the second.
    UaSubscription *sub = find_sub(s, id);
    if (!sub) return UA_STATUSCODE_BADSUBSCRIPTIONIDINVALID;
    s->subscriptions.erase(std::remove(s->subscriptions.begin(), s->subscriptions.end(), sub), s->subscriptions.end());
    ua_subscription_delete(sub);
    return UA_STATUSCODE_GOOD;
  });
  // The waiting requests belong to the session and not to one subscription. While any subscription
  // remains it can still use them, so they are kept.
  if (!s->subscriptions.empty()) return;
  // Nothing will ever answer the waiting publish requests now.
  UA_SecureChannel *ch = call->channel;
  for (const UaPendingPublish &p : s->publishQueue) {
    UA_ServiceFault f{};
    f.responseHeader.requestHandle = p.requestHandle;
    f.responseHeader.timestamp = UA_DateTime_now();
    f.responseHeader.serviceResult = UA_STATUSCODE_BADNOSUBSCRIPTION;
    // A fault always fits; a send fails only on a lost peer, whose close the transport handles.
    (void)ua_send_service(ch->connection, "MSG", ch->channelId, ch->tokenId, &ch->sendSequenceNumber, p.requestId, &f,
                          &UA_TYPES[UA_TYPES_SERVICEFAULT]);
  }
  // The faults have used up the request ids, so the entries must go; a second answer to the same
  // request would confuse the client.
  s->publishQueue.clear();
}

void svc_set_publishing_mode(UaServiceCall *call, const void *rq, void *rs) {
  auto *req = static_cast<const UA_SetPublishingModeRequest *>(rq);
  auto *resp = static_cast<UA_SetPublishingModeResponse *>(rs);
  UaSession *s = call->session;
  per_id<UA_SetPublishingModeRequest>(resp, req->subscriptionIdsSize, req->subscriptionIds, [&](UA_UInt32 id) {
    UaSubscription *sub = find_sub(s, id);
    if (!sub) return UA_STATUSCODE_BADSUBSCRIPTIONIDINVALID;
    // Turning publishing off does not stop the sampling. Values go on filling the item queues, and
    // keep-alives are still sent, since publish_session looks at this flag just before it takes
    // notifications.
    sub->publishingEnabled = req->publishingEnabled;
    return UA_STATUSCODE_GOOD;
  });
}

// Frees what the item owns, but does not unlink it from its subscription. The caller must erase
// the pointer or, as ua_subscription_delete does, drop the whole list.
void item_delete(UaMonitoredItem *m) {
  UA_NodeId_deleteMembers(&m->nodeId);
  for (UA_DataValue &v : m->queue) UA_DataValue_deleteMembers(&v);
  delete m;
}

// Relies on the numeric types lying in one unbroken run of the type table from SByte to Double. A
// null type is not numeric, which lets callers pass a type that they could not determine.
bool is_numeric_type(const UA_DataType *t) {
  return t != nullptr && t->typeIndex >= UA_TYPES_SBYTE && t->typeIndex <= UA_TYPES_DOUBLE;
}

// A scalar number as a double; false for anything else.
bool number_of(const UA_DataValue &dv, double *out) {
  const UA_Variant &v = dv.value;
  // The checks come before the switch because a variant may be empty or hold an array. An array of
  // numbers is refused here, and sample_item then compares its encoded bytes instead.
  if (!dv.hasValue || !is_numeric_type(v.type) || !UA_Variant_isScalar(&v) || !v.data) return false;
  switch (v.type->typeIndex) {
    case UA_TYPES_SBYTE: *out = *static_cast<const UA_SByte *>(v.data); return true;
    case UA_TYPES_BYTE: *out = *static_cast<const UA_Byte *>(v.data); return true;
    case UA_TYPES_INT16: *out = *static_cast<const UA_Int16 *>(v.data); return true;
    case UA_TYPES_UINT16: *out = *static_cast<const UA_UInt16 *>(v.data); return true;
    case UA_TYPES_INT32: *out = *static_cast<const UA_Int32 *>(v.data); return true;
    case UA_TYPES_UINT32: *out = *static_cast<const UA_UInt32 *>(v.data); return true;
    case UA_TYPES_INT64: *out = static_cast<double>(*static_cast<const UA_Int64 *>(v.data)); return true;
    case UA_TYPES_UINT64: *out = static_cast<double>(*static_cast<const UA_UInt64 *>(v.data)); return true;
    case UA_TYPES_FLOAT: *out = *static_cast<const UA_Float *>(v.data); return true;
    case UA_TYPES_DOUBLE: *out = *static_cast<const UA_Double *>(v.data); return true;
    default: return false;
  }
}

// The defaults are what applies to an item without a filter: report a change of status or value,
// with no deadband. parse_filter leaves them untouched when the request carries no filter body.
struct ItemFilter {
  UA_DataChangeTrigger trigger = UA_DATACHANGETRIGGER_STATUSVALUE;
  UA_UInt32 deadbandType = UA_DEADBANDTYPE_NONE;
  UA_Double deadband = 0;
};

// The item's filter: none, or a DataChangeFilter whose deadband is applied.
// A percent deadband needs an engineering range, which no variable here
// has; other filters are not supported. Neither is accepted and ignored.
[[nodiscard]] UA_StatusCode parse_filter(const UaNode *n, const UA_ExtensionObject &f, ItemFilter *out) {
  if (f.encoding == UA_EXTENSIONOBJECT_ENCODED_NOBODY) return UA_STATUSCODE_GOOD;
  const bool decoded = f.encoding == UA_EXTENSIONOBJECT_DECODED || f.encoding == UA_EXTENSIONOBJECT_DECODED_NODELETE;
  // The type is compared by its address in UA_TYPES, which works since each type has one entry in
  // that table. A body still in its encoded form also ends here, as there is no structure to read.
  if (!decoded || f.content.decoded.type != &UA_TYPES[UA_TYPES_DATACHANGEFILTER] || !f.content.decoded.data)
    return UA_STATUSCODE_BADMONITOREDITEMFILTERUNSUPPORTED;
  const auto *dcf = static_cast<const UA_DataChangeFilter *>(f.content.decoded.data);
  if (dcf->trigger < UA_DATACHANGETRIGGER_STATUS || dcf->trigger > UA_DATACHANGETRIGGER_STATUSVALUETIMESTAMP)
    return UA_STATUSCODE_BADMONITOREDITEMFILTERINVALID;
  out->trigger = dcf->trigger;
  switch (dcf->deadbandType) {
    case UA_DEADBANDTYPE_NONE:
      return UA_STATUSCODE_GOOD;
    case UA_DEADBANDTYPE_ABSOLUTE: {
      // The value must be a number of at least 0. NaN needs a test of its own because the
      // comparison with 0 is false for it.
      if (std::isnan(dcf->deadbandValue) || dcf->deadbandValue < 0) return UA_STATUSCODE_BADDEADBANDFILTERINVALID;
      // The type of the current value decides. A variable without a value falls back on its
      // declared data type: ids 2 to 11 of namespace 0 are the numeric built-in types SByte to
      // Double, and the type table starts one lower, so Double with id 11 is entry 10.
      const UA_DataType *t = n->value.hasValue ? n->value.value.type : nullptr;
      if (!t && n->dataType.namespaceIndex == 0 && n->dataType.identifierType == UA_NODEIDTYPE_NUMERIC &&
          n->dataType.identifier.numeric >= 2 && n->dataType.identifier.numeric <= 11)
        t = &UA_TYPES[n->dataType.identifier.numeric - 1];
      // A deadband means nothing for a text or a Boolean.
      if (!is_numeric_type(t)) return UA_STATUSCODE_BADFILTERNOTALLOWED;
      out->deadbandType = UA_DEADBANDTYPE_ABSOLUTE;
      out->deadband = dcf->deadbandValue;
      return UA_STATUSCODE_GOOD;
    }
    case UA_DEADBANDTYPE_PERCENT:
      return UA_STATUSCODE_BADMONITOREDITEMFILTERUNSUPPORTED;
    default:
      return UA_STATUSCODE_BADDEADBANDFILTERINVALID;
  }
}

void svc_create_monitored_items(UaServiceCall *call, const void *rq, void *rs) {
  auto *req = static_cast<const UA_CreateMonitoredItemsRequest *>(rq);
  auto *resp = static_cast<UA_CreateMonitoredItemsResponse *>(rs);
  // The subscription, the timestamps and the list size are settled first, as they concern the
  // whole request. After that each item succeeds or fails by itself, with its reason in its own
  // result.
  UaSubscription *sub = find_sub(call->session, req->subscriptionId);
  if (!sub) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADSUBSCRIPTIONIDINVALID;
    return;
  }
  if (req->timestampsToReturn < UA_TIMESTAMPSTORETURN_SOURCE || req->timestampsToReturn > UA_TIMESTAMPSTORETURN_NEITHER) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADTIMESTAMPSTORETURNINVALID;
    return;
  }
  if (req->itemsToCreateSize == 0) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADNOTHINGTODO;
    return;
  }
  if (req->itemsToCreateSize > kMaxOperationsPerRequest) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADTOOMANYOPERATIONS;
    return;
  }
  resp->results = new_array<UA_MonitoredItemCreateResult>(req->itemsToCreateSize, UA_TYPES_MONITOREDITEMCREATERESULT);
  if (!resp->results) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADOUTOFMEMORY;
    return;
  }
  resp->resultsSize = req->itemsToCreateSize;
  const UA_ServerConfig *c = call->server->config;
  for (size_t i = 0; i < req->itemsToCreateSize; ++i) {
    const UA_MonitoredItemCreateRequest &it = req->itemsToCreate[i];
    UA_MonitoredItemCreateResult &r = resp->results[i];
    UaNode *n = ua_node_find(call->server->nodes, &it.itemToMonitor.nodeId);
    if (!n) { r.statusCode = UA_STATUSCODE_BADNODEIDUNKNOWN; continue; }
    // Monitoring covers the Value attribute of variables. Everything after this line, the deadband
    // in particular, may rely on n being a variable.
    if (it.itemToMonitor.attributeId != UA_ATTRIBUTEID_VALUE || n->nodeClass != UA_NODECLASS_VARIABLE) {
      r.statusCode = UA_STATUSCODE_BADATTRIBUTEIDINVALID;
      continue;
    }
    if (it.monitoringMode < UA_MONITORINGMODE_DISABLED || it.monitoringMode > UA_MONITORINGMODE_REPORTING) {
      r.statusCode = UA_STATUSCODE_BADMONITORINGMODEINVALID;
      continue;
    }
    // Tested inside the loop because the items created by this same request count too. With 9999
    // items present and two requested, the first is created and the second refused.
    if (sub->items.size() >= kMaxItemsPerSubscription) { r.statusCode = UA_STATUSCODE_BADTOOMANYOPERATIONS; continue; }
    ItemFilter filter{};
    r.statusCode = parse_filter(n, it.requestedParameters.filter, &filter);
    if (r.statusCode != UA_STATUSCODE_GOOD) continue;
    auto *m = new (std::nothrow) UaMonitoredItem{};
    // A failed copy and a failed allocation share one branch; delete on a null pointer does
    // nothing. The item is not yet in the subscription, so no list needs mending.
    if (!m || UA_NodeId_copy(&it.itemToMonitor.nodeId, &m->nodeId) != UA_STATUSCODE_GOOD) {
      delete m;
      r.statusCode = UA_STATUSCODE_BADOUTOFMEMORY;
      continue;
    }
    // Item ids count up within their subscription, so the same id may occur in another one. That
    // is why the delete service needs the subscription id as well.
    m->id = ++sub->nextItemId;
    m->clientHandle = it.requestedParameters.clientHandle;
    m->attributeId = it.itemToMonitor.attributeId;
    m->mode = it.monitoringMode;
    m->timestamps = req->timestampsToReturn;
    double si = it.requestedParameters.samplingInterval;
    // A negative interval, or NaN, stands for the publishing interval in force now. The number is
    // stored, so a later change of the publishing interval does not carry over to this item.
    if (si < 0 || std::isnan(si)) si = sub->publishingInterval;  // -1: the publishing interval
    m->samplingInterval = clamp_range(si, c->samplingIntervalLimits);
    // The queue holds at least one value: a requested 0 becomes 1, and the ceiling is applied only
    // when it is above 0. sample_item depends on this, since a full queue must have a front and a
    // back to drop.
    m->queueSize = clamp_range(std::max<UA_UInt32>(it.requestedParameters.queueSize, 1), c->queueSizeLimits);
    m->discardOldest = it.requestedParameters.discardOldest;
    m->trigger = filter.trigger;
    m->deadbandType = filter.deadbandType;
    m->deadband = filter.deadband;
    m->nextSample = 0;  // sample at the next pass
    sub->items.push_back(m);
    r.statusCode = UA_STATUSCODE_GOOD;
    // The revised values are reported from the item itself, as the limits may have changed what
    // the client asked for.
    r.monitoredItemId = m->id;
    r.revisedSamplingInterval = m->samplingInterval;
    r.revisedQueueSize = m->queueSize;
  }
}

void svc_delete_monitored_items(UaServiceCall *call, const void *rq, void *rs) {
  auto *req = static_cast<const UA_DeleteMonitoredItemsRequest *>(rq);
  auto *resp = static_cast<UA_DeleteMonitoredItemsResponse *>(rs);
  UaSubscription *sub = find_sub(call->session, req->subscriptionId);
  if (!sub) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADSUBSCRIPTIONIDINVALID;
    return;
  }
  per_id<UA_DeleteMonitoredItemsRequest>(resp, req->monitoredItemIdsSize, req->monitoredItemIds, [&](UA_UInt32 id) {
    // The loop returns right after the erase, so the invalidated iterator is not used again.
    // Values still queued in the item are freed with it and will not be published.
    for (auto it = sub->items.begin(); it != sub->items.end(); ++it)
      if ((*it)->id == id) {
        item_delete(*it);
        sub->items.erase(it);
        return UA_STATUSCODE_GOOD;
      }
    return UA_STATUSCODE_BADMONITOREDITEMIDINVALID;
  });
}

// Declared ahead because the table below needs svc_publish, while the body belongs with the
// publishing code further down.
void answer_publish(UaServiceCall *call, UA_PublishResponse *resp, const UA_PublishRequest *req);

void svc_publish(UaServiceCall *call, const void *rq, void *rs) {
  auto *req = static_cast<const UA_PublishRequest *>(rq);
  auto *resp = static_cast<UA_PublishResponse *>(rs);
  answer_publish(call, resp, req);
}

void svc_republish(UaServiceCall *call, const void *rq, void *rs) {
  auto *req = static_cast<const UA_RepublishRequest *>(rq);
  auto *resp = static_cast<UA_RepublishResponse *>(rs);
  UaSubscription *sub = find_sub(call->session, req->subscriptionId);
  if (!sub) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADSUBSCRIPTIONIDINVALID;
    return;
  }
  // Kept messages are found by sequence number and copied, so the original stays available for
  // another Republish until it is acknowledged or pushed out by newer ones. A request for a
  // message already gone gets BADMESSAGENOTAVAILABLE.
  for (const UaSentMessage &m : sub->retransmission)
    if (m.sequenceNumber == req->retransmitSequenceNumber) {
      resp->responseHeader.serviceResult = UA_copy(&m.message, &resp->notificationMessage,
                                                   &UA_TYPES[UA_TYPES_NOTIFICATIONMESSAGE]);
      return;
    }
  resp->responseHeader.serviceResult = UA_STATUSCODE_BADMESSAGENOTAVAILABLE;
}

// Each row ties a request type to its response type and handler. The handlers cast their void
// pointers without a check, so both types must be the ones the handler expects. The final flag is
// false for the discovery and session services and true for the others. ActivateSession and
// CloseSession still use call->session, which must therefore be set before they run.
constexpr UaService kServices[] = {
    {UA_TYPES_GETENDPOINTSREQUEST, UA_TYPES_GETENDPOINTSRESPONSE, svc_get_endpoints, false},
    {UA_TYPES_FINDSERVERSREQUEST, UA_TYPES_FINDSERVERSRESPONSE, svc_find_servers, false},
    {UA_TYPES_CREATESESSIONREQUEST, UA_TYPES_CREATESESSIONRESPONSE, svc_create_session, false},
    {UA_TYPES_ACTIVATESESSIONREQUEST, UA_TYPES_ACTIVATESESSIONRESPONSE, svc_activate_session, false},
    {UA_TYPES_CLOSESESSIONREQUEST, UA_TYPES_CLOSESESSIONRESPONSE, svc_close_session, false},
    {UA_TYPES_READREQUEST, UA_TYPES_READRESPONSE, svc_read, true},
    {UA_TYPES_WRITEREQUEST, UA_TYPES_WRITERESPONSE, svc_write, true},
    {UA_TYPES_BROWSEREQUEST, UA_TYPES_BROWSERESPONSE, svc_browse, true},
    {UA_TYPES_BROWSENEXTREQUEST, UA_TYPES_BROWSENEXTRESPONSE, svc_browse_next, true},
    {UA_TYPES_TRANSLATEBROWSEPATHSTONODEIDSREQUEST, UA_TYPES_TRANSLATEBROWSEPATHSTONODEIDSRESPONSE,
     svc_translate_browse_paths, true},
    {UA_TYPES_CREATESUBSCRIPTIONREQUEST, UA_TYPES_CREATESUBSCRIPTIONRESPONSE, svc_create_subscription, true},
    {UA_TYPES_MODIFYSUBSCRIPTIONREQUEST, UA_TYPES_MODIFYSUBSCRIPTIONRESPONSE, svc_modify_subscription, true},
    {UA_TYPES_DELETESUBSCRIPTIONSREQUEST, UA_TYPES_DELETESUBSCRIPTIONSRESPONSE, svc_delete_subscriptions, true},
    {UA_TYPES_SETPUBLISHINGMODEREQUEST, UA_TYPES_SETPUBLISHINGMODERESPONSE, svc_set_publishing_mode, true},
    {UA_TYPES_CREATEMONITOREDITEMSREQUEST, UA_TYPES_CREATEMONITOREDITEMSRESPONSE, svc_create_monitored_items, true},
    {UA_TYPES_DELETEMONITOREDITEMSREQUEST, UA_TYPES_DELETEMONITOREDITEMSRESPONSE, svc_delete_monitored_items, true},
    {UA_TYPES_PUBLISHREQUEST, UA_TYPES_PUBLISHRESPONSE, svc_publish, true},
    {UA_TYPES_REPUBLISHREQUEST, UA_TYPES_REPUBLISHRESPONSE, svc_republish, true},
};

// ---- publishing --------------------------------------------------------------------------
void apply_acks(UaSession *s, const UA_PublishRequest *req, UA_PublishResponse *resp) {
  size_t n = req->subscriptionAcknowledgementsSize;
  if (n == 0) return;
  resp->results = new_array<UA_StatusCode>(n, UA_TYPES_STATUSCODE);
  if (resp->results) resp->resultsSize = n;
  // The loop also runs when the result array could not be allocated: the acknowledged messages are
  // still released, and writing the results is skipped.
  for (size_t i = 0; i < n; ++i) {
    const UA_SubscriptionAcknowledgement &a = req->subscriptionAcknowledgements[i];
    UA_StatusCode rv = UA_STATUSCODE_BADSUBSCRIPTIONIDINVALID;
    if (UaSubscription *sub = find_sub(s, a.subscriptionId)) {
      // The code is narrowed step by step: unknown subscription, then known subscription but
      // unknown number, then good. Acknowledging the same number twice gives
      // BADSEQUENCENUMBERUNKNOWN the second time.
      rv = UA_STATUSCODE_BADSEQUENCENUMBERUNKNOWN;
      for (auto it = sub->retransmission.begin(); it != sub->retransmission.end(); ++it)
        if (it->sequenceNumber == a.sequenceNumber) {
          UA_deleteMembers(&it->message, &UA_TYPES[UA_TYPES_NOTIFICATIONMESSAGE]);
          sub->retransmission.erase(it);
          rv = UA_STATUSCODE_GOOD;
          break;
        }
    }
    if (resp->results) resp->results[i] = rv;
  }
}

void answer_publish(UaServiceCall *call, UA_PublishResponse *resp, const UA_PublishRequest *req) {
  UaSession *s = call->session;
  // With no subscription nothing could ever use the request, so it is answered at once instead of
  // being queued.
  if (s->subscriptions.empty()) {
    resp->responseHeader.serviceResult = UA_STATUSCODE_BADNOSUBSCRIPTION;
    return;
  }
  // Acknowledgements are applied now; the response carries their results.
  UA_PublishResponse acks{};
  apply_acks(s, req, &acks);
  // The oldest request is answered with a fault before the new one is queued, so the queue stays
  // within kMaxPublishQueue. call->channel is the right one for it, because the queue is emptied
  // whenever the session changes or loses its channel.
  if (s->publishQueue.size() >= kMaxPublishQueue) {
    // The oldest waiting request gives way.
    UaPendingPublish old = s->publishQueue.front();
    s->publishQueue.pop_front();
    UA_PublishResponse r{};
    r.responseHeader.requestHandle = old.requestHandle;
    r.responseHeader.timestamp = UA_DateTime_now();
    r.responseHeader.serviceResult = UA_STATUSCODE_BADTOOMANYPUBLISHREQUESTS;
    UA_ServiceFault f{};
    f.responseHeader = r.responseHeader;
    UA_SecureChannel *ch = call->channel;
    // As every fault: only a lost peer fails it, and the transport handles that.
    (void)ua_send_service(ch->connection, "MSG", ch->channelId, ch->tokenId, &ch->sendSequenceNumber, old.requestId, &f,
                          &UA_TYPES[UA_TYPES_SERVICEFAULT]);
  }
  s->publishQueue.push_back(UaPendingPublish{call->requestId, req->requestHeader.requestHandle, UA_DateTime_now()});
  UA_deleteMembers(&acks, &UA_TYPES[UA_TYPES_PUBLISHRESPONSE]);
  // resp is left unfilled on this path. The request stays open under its saved request id and is
  // answered by send_publish, or by a fault when it is evicted or its session ends.
  call->deferred = true;
  // A publication that is already due can go out at once with the new request. It may thus be
  // answered before this function returns, which is why the request must be queued first.
  ua_server_publish_pass(call->server);
}

bool sample_item(UA_Server *server, UaMonitoredItem *m) {
  // rv borrows the item's node id without copying it, so rv must not be freed.
  UA_ReadValueId rv{};
  rv.nodeId = m->nodeId;
  rv.attributeId = m->attributeId;
  UA_DataValue dv;
  ua_read_attribute(server, &rv, m->timestamps, &dv);
  // What the trigger looks at: the status, the value (by the deadband when
  // there is one: then only its type is compared here) and, for
  // StatusValueTimestamp, the source time stamp.
  double number = 0;
  const bool banded = m->deadbandType == UA_DEADBANDTYPE_ABSOLUTE && number_of(dv, &number);
  // cmp likewise borrows the value from dv and is not freed. It holds just the parts the trigger
  // watches, so a change in anything else leaves the encoded bytes equal.
  UA_DataValue cmp{};
  cmp.hasStatus = dv.hasStatus;
  cmp.status = dv.status;
  if (m->trigger != UA_DATACHANGETRIGGER_STATUS && !banded) {
    cmp.hasValue = dv.hasValue;
    cmp.value = dv.value;
  }
  if (m->trigger == UA_DATACHANGETRIGGER_STATUSVALUETIMESTAMP) {
    cmp.hasSourceTimestamp = dv.hasSourceTimestamp;
    cmp.sourceTimestamp = dv.sourceTimestamp;
  }
  std::vector<uint8_t> enc;
  (void)UA_encodeBinary(&cmp, &UA_TYPES[UA_TYPES_DATAVALUE], &enc);  // the bytes serve only this comparison
  // With a deadband the value is missing from cmp, so its type is added to the bytes. A change
  // from Int32 to Double then counts as a change even when the number is the same.
  if (banded) ua_put_u32(&enc, 0x10000u | dv.value.type->typeIndex);
  // The first sample counts as changed, so a new item reports its starting value.
  bool changed = !m->sampled || enc != m->lastEncoded;
  if (!changed && banded && m->trigger != UA_DATACHANGETRIGGER_STATUS)
    changed = std::fabs(number - m->lastNumber) > m->deadband;
  if (!changed) {
    UA_DataValue_deleteMembers(&dv);
    return false;
  }
  m->sampled = true;
  m->lastEncoded.swap(enc);
  // The reference number moves only when a change is accepted, so slow drift adds up. With a
  // deadband of 1 and a last number of 10.0, a sample of 10.6 is dropped and 10.0 stays; a
  // following 11.2 differs by 1.2 and is reported.
  if (banded) m->lastNumber = number;
  if (m->mode != UA_MONITORINGMODE_REPORTING) {
    UA_DataValue_deleteMembers(&dv);
    return false;
  }
  // One queued value makes way for the new one, which is stored in either case. With a size of 3
  // and 1, 2, 3 queued, a new 4 gives 2, 3, 4 when the oldest is discarded and 1, 2, 4 otherwise.
  if (m->queue.size() >= m->queueSize) {
    if (m->discardOldest) {
      UA_DataValue_deleteMembers(&m->queue.front());
      m->queue.pop_front();
    } else {
      UA_DataValue_deleteMembers(&m->queue.back());
      m->queue.pop_back();
    }
  }
  // The queue takes over the contents of dv, so dv is not freed on this path as it is on the
  // others.
  m->queue.push_back(dv);
  return true;
}

// Builds the notification message of a subscription from its queued values.
bool take_notifications(UaSubscription *sub, UA_NotificationMessage *msg, bool *more) {
  // Counting first gives the exact array size and sets more when the limit cuts the message short.
  // With 3 and 4 values queued and a limit of 5, take is 5 and more is true.
  size_t total = 0;
  for (UaMonitoredItem *m : sub->items) total += m->queue.size();
  if (total == 0) return false;
  size_t take = total;
  if (sub->maxNotificationsPerPublish && take > sub->maxNotificationsPerPublish) take = sub->maxNotificationsPerPublish;
  *more = take < total;
  auto *dcn = static_cast<UA_DataChangeNotification *>(UA_new(&UA_TYPES[UA_TYPES_DATACHANGENOTIFICATION]));
  if (!dcn) return false;
  dcn->monitoredItems = new_array<UA_MonitoredItemNotification>(take, UA_TYPES_MONITOREDITEMNOTIFICATION);
  if (!dcn->monitoredItems) {
    UA_free(dcn);
    return false;
  }
  dcn->monitoredItemsSize = take;
  size_t at = 0;
  // Items are drained one after another in list order. In the case of 3 and 4 queued values and a
  // limit of 5, the first gives its 3 and the second 2; the other 2 stay queued for a later
  // publication.
  for (UaMonitoredItem *m : sub->items) {
    while (at < take && !m->queue.empty()) {
      dcn->monitoredItems[at].clientHandle = m->clientHandle;
      dcn->monitoredItems[at].value = m->queue.front();  // moved
      m->queue.pop_front();
      ++at;
    }
  }
  msg->notificationData = new_array<UA_ExtensionObject>(1, UA_TYPES_EXTENSIONOBJECT);
  if (!msg->notificationData) {
    UA_delete(dcn, &UA_TYPES[UA_TYPES_DATACHANGENOTIFICATION]);
    return false;
  }
  msg->notificationDataSize = 1;
  // Marked as decoded, the body belongs to the message: freeing the message frees dcn with its
  // values. After this, dcn must not be freed separately.
  msg->notificationData[0].encoding = UA_EXTENSIONOBJECT_DECODED;
  msg->notificationData[0].content.decoded.type = &UA_TYPES[UA_TYPES_DATACHANGENOTIFICATION];
  msg->notificationData[0].content.decoded.data = dcn;
  return true;
}

void send_publish(UA_Server *server, UaSession *s, UaSubscription *sub, UA_NotificationMessage *msg, bool more,
                  bool keepAlive) {
  // "No limit" would let a client that never acknowledges grow the queue for ever.
  size_t keep = server->config->maxRetransmissionQueueSize ? server->config->maxRetransmissionQueueSize
                                                           : kMaxRetransmission;
  // Needs a waiting request: front on an empty queue is undefined. publish_session calls this only
  // when canSend is true. Each call uses up one request, the oldest first.
  UaPendingPublish p = s->publishQueue.front();
  s->publishQueue.pop_front();
  UA_PublishResponse r{};
  r.responseHeader.requestHandle = p.requestHandle;
  r.responseHeader.timestamp = UA_DateTime_now();
  r.subscriptionId = sub->id;
  r.moreNotifications = more;
  // The contents of msg move into r and are freed at the end of this function. msg is then reset,
  // so the caller is not left with pointers to freed memory.
  r.notificationMessage = *msg;
  r.notificationMessage.publishTime = UA_DateTime_now();
  if (keepAlive) {
    // A keep-alive announces the number of the next real message. After message 5 the keep-alives
    // carry 6, and so does the next notification; a client that sees 7 there knows that it missed
    // one.
    r.notificationMessage.sequenceNumber = sub->nextSequenceNumber;  // not consumed
  } else {
    r.notificationMessage.sequenceNumber = sub->nextSequenceNumber++;
    // Zero is not a valid sequence number, so after 4294967295 the count goes on with 1.
    if (sub->nextSequenceNumber == 0) sub->nextSequenceNumber = 1;
    // The kept message is a deep copy because r's own is freed below, while this one must last
    // until it is acknowledged, pushed out or deleted with its subscription.
    UaSentMessage kept{r.notificationMessage.sequenceNumber, {}};
    if (UA_copy(&r.notificationMessage, &kept.message, &UA_TYPES[UA_TYPES_NOTIFICATIONMESSAGE]) == UA_STATUSCODE_GOOD) {
      sub->retransmission.push_back(kept);
      if (sub->retransmission.size() > keep) {
        UA_deleteMembers(&sub->retransmission.front().message, &UA_TYPES[UA_TYPES_NOTIFICATIONMESSAGE]);
        sub->retransmission.pop_front();
      }
    }
  }
  // Built after the new message was stored, so the list includes the one being sent. The client
  // learns from it what it can still acknowledge or ask for again.
  std::vector<UA_UInt32> avail;
  for (const UaSentMessage &m : sub->retransmission) avail.push_back(m.sequenceNumber);
  r.availableSequenceNumbers = avail.empty() ? nullptr : avail.data();
  r.availableSequenceNumbersSize = avail.size();
  UA_SecureChannel *ch = s->header.channel;
  // A message that did not go out stays in the retransmission queue for
  // Republish; a lost peer is the transport's to close.
  if (ch && ch->connection)
    (void)ua_send_service(ch->connection, "MSG", ch->channelId, ch->tokenId, &ch->sendSequenceNumber, p.requestId, &r,
                          &UA_TYPES[UA_TYPES_PUBLISHRESPONSE]);
  // The array belongs to avail, so r lets go of it and does not keep a pointer into the vector.
  r.availableSequenceNumbers = nullptr;
  r.availableSequenceNumbersSize = 0;
  UA_deleteMembers(&r.notificationMessage, &UA_TYPES[UA_TYPES_NOTIFICATIONMESSAGE]);
  *msg = UA_NotificationMessage{};
}

void publish_session(UA_Server *server, UaSession *s, UA_DateTime now) {
  // The index moves on by hand: an expired subscription is erased at i and the next one slides
  // into its place, so that path continues without an increment.
  for (size_t i = 0; i < s->subscriptions.size();) {
    UaSubscription *sub = s->subscriptions[i];
    // Sampling comes before the publishing test, so a value read in this pass can go out in this
    // pass. It also runs when no publication is due or possible, and the item queues then hold the
    // values.
    for (UaMonitoredItem *m : sub->items) {
      if (m->nextSample > now) continue;
      sample_item(server, m);
      // Counted from now and not from the time that was due, so after a long pause an item is
      // sampled once instead of catching up on the missed samples. nextPublish below works the
      // same way.
      m->nextSample = now + static_cast<UA_DateTime>(m->samplingInterval * UA_DATETIME_MSEC);
    }
    if (sub->nextPublish > now) {
      ++i;
      continue;
    }
    sub->nextPublish = now + static_cast<UA_DateTime>(sub->publishingInterval * UA_DATETIME_MSEC);
    bool canSend = !s->publishQueue.empty() && s->header.channel;
    if (!canSend) {
      // Counts due publications in a row that had no request to answer. With a lifetimeCount of
      // 30, the thirty-first deletes the subscription with its items; one publication that finds a
      // request sets the count back to 0.
      if (++sub->lifetimeCounter > sub->lifetimeCount) {
        s->subscriptions.erase(s->subscriptions.begin() + static_cast<std::ptrdiff_t>(i));
        ua_subscription_delete(sub);
        continue;
      }
    } else {
      sub->lifetimeCounter = 0;
    }
    UA_NotificationMessage msg{};
    bool more = false;
    // take_notifications must stand last: it removes values from the item queues, and && keeps it
    // from running when publishing is off or no request waits. Otherwise those values would be
    // lost.
    bool have = sub->publishingEnabled && canSend && take_notifications(sub, &msg, &more);
    if (have) {
      send_publish(server, s, sub, &msg, more, false);
      sub->keepAliveCounter = 0;
      sub->sentFirst = true;
    } else if (canSend && (!sub->sentFirst || ++sub->keepAliveCounter >= sub->maxKeepAliveCount)) {
      send_publish(server, s, sub, &msg, false, true);
      sub->keepAliveCounter = 0;
      sub->sentFirst = true;
    }
    ++i;
  }
}

}  // namespace

// Returns a pointer into the static table, so it stays valid for the whole run and is not freed.
// Null means that no handler exists for the type.
const UaService *ua_service_find(UA_UInt16 requestType) {
  for (const UaService &s : kServices)
    if (s.requestType == requestType) return &s;
  return nullptr;
}

// One reading of the clock serves the whole pass, so the sessions are judged against the same
// time. Nothing called from here may add or delete a session, as that would invalidate the loop;
// publish_session deletes subscriptions only. Sessions not yet activated are left out.
void ua_server_publish_pass(UA_Server *server) {
  UA_DateTime now = UA_DateTime_nowMonotonic();
  for (UaSession *s : server->sessionManager.sessions)
    if (s->activated) publish_session(server, s, now);
}

// Finds a session by its token alone. Whether it is activated, has run out or belongs to the
// calling channel is not looked at here.
UaSession *ua_session_by_token(UA_Server *server, const UA_NodeId *token) {
  for (UaSession *s : server->sessionManager.sessions)
    if (UA_NodeId_equal(&s->header.authenticationToken, token)) return s;
  return nullptr;
}

// Frees the subscription with its items and the messages kept for Republish. The owning session's
// list is not touched, so callers that keep the session must erase the pointer first.
void ua_subscription_delete(UaSubscription *sub) {
  for (UaMonitoredItem *m : sub->items) item_delete(m);
  for (UaSentMessage &m : sub->retransmission) UA_deleteMembers(&m.message, &UA_TYPES[UA_TYPES_NOTIFICATIONMESSAGE]);
  delete sub;
}

void ua_session_delete(UA_Server *server, UaSession *s) {
  // Waiting publish requests learn that their session is gone.
  if (UA_SecureChannel *ch = s->header.channel) {
    for (const UaPendingPublish &p : s->publishQueue) {
      UA_ServiceFault f{};
      f.responseHeader.requestHandle = p.requestHandle;
      f.responseHeader.timestamp = UA_DateTime_now();
      f.responseHeader.serviceResult = UA_STATUSCODE_BADSESSIONCLOSED;
      // Best effort: the session goes whether or not its peer hears of it.
      if (ch->connection && ch->connection->state != UA_CONNECTION_CLOSED)
        (void)ua_send_service(ch->connection, "MSG", ch->channelId, ch->tokenId, &ch->sendSequenceNumber, p.requestId,
                              &f, &UA_TYPES[UA_TYPES_SERVICEFAULT]);
    }
  }
  s->publishQueue.clear();
  // The session leaves the server's list and its channel's list before it is freed. A caller that
  // walks one of those lists must not keep its iterator across this call.
  auto &all = server->sessionManager.sessions;
  all.erase(std::remove(all.begin(), all.end(), s), all.end());
  if (UA_SecureChannel *ch = s->header.channel)
    ch->sessions.erase(std::remove(ch->sessions.begin(), ch->sessions.end(), s), ch->sessions.end());
  const UA_AccessControl &ac = server->config->accessControl;
  // closeSession is paired with a successful activateSession, so a session that was never
  // activated is not reported. The hook must run before the session id is freed below, since it
  // receives a pointer to it.
  if (ac.closeSession && s->activated)
    ac.closeSession(server, const_cast<UA_AccessControl *>(&ac), &s->sessionId, s->accessContext);
  for (UaSubscription *sub : s->subscriptions) ua_subscription_delete(sub);
  for (UaContinuation &c : s->continuations) free_continuation(c);
  UA_NodeId_deleteMembers(&s->sessionId);
  UA_NodeId_deleteMembers(&s->header.authenticationToken);
  UA_String_deleteMembers(&s->sessionName);
  delete s;
}

// The sessions outlive their channel, and the client can take an activated one over on a new
// channel with ActivateSession. Their subscriptions stay, but with no channel canSend is false, so
// their lifetime counters run until then. The pointers are cleared so that no session refers to a
// channel that is gone.
void ua_channel_detach_sessions(UA_SecureChannel *ch) {
  for (UaSession *s : ch->sessions) {
    s->header.channel = nullptr;
    s->publishQueue.clear();  // their answers had nowhere to go
  }
  ch->sessions.clear();
}
