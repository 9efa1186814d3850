/*
 * Runs an OPC UA client and server against each other through a UaPipe, and checks both what the
 * client sees and what the server holds in memory. Session tests open the pipe, add variables on
 * the server, connect the client and then go through client services, so configuration that
 * affects the connection has to be set before the connect. Wire tests leave the client out: they
 * feed hand-built frames to the server and look at the bytes gathered in to_client and at the
 * state of the server's connection. Subscription tests have to run the client repeatedly, because
 * notifications reach their callbacks only while it runs. Most library structures here borrow
 * pointers to test locals, while decoded responses own memory and are released with the matching
 * deleteMembers call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "libs/uastack/ua_encoding.h"
#include "libs/uastack/ua_internal.h"
#include "libs/uastack/ua_pipe_fixture.h"

namespace {

// Fixture for tests that need a connected client. It does not open the pipe in SetUp, because
// tests choose the login and timeout themselves or change the configuration between open and
// connect.
class UaSession : public ::testing::Test {
 protected:
  // Only builds the pipe; the test still has to connect the client. The timeout is raised or
  // lowered per test, for example to 50 when a silent server is expected.
  void open(const UaLoginSpec &login = {}, UA_UInt32 timeout = 2000) { ua_pipe_open(&pipe_, login, timeout); }
  void TearDown() override {
    // The check lets a test end without an open pipe, for instance one that closed it itself.
    if (pipe_.server) ua_pipe_close(&pipe_);
  }
  // Writes the value attribute of one string node in namespace 1 through the client. A failure of
  // the whole service call is returned first; only when the call succeeded does the result of the
  // single node count. Both kinds of error therefore arrive as one status code, and the session is
  // left as the service left it.
  UA_StatusCode write_value(const char *name, const void *value, const UA_DataType *type, UA_StatusCode status = 0) {
    UA_WriteValue wv{};
    wv.nodeId = UA_NODEID_STRING(1, const_cast<char *>(name));
    wv.attributeId = UA_ATTRIBUTEID_VALUE;
    wv.value.hasValue = true;
    // The variant only borrows the caller's value, so it must stay alive until the service call
    // returns, and the request must not be released with deleteMembers.
    UA_Variant_setScalar(&wv.value.value, const_cast<void *>(value), type);
    // A status of zero is left out of the request altogether, so an ordinary write sends just the
    // value.
    wv.value.hasStatus = status != 0;
    wv.value.status = status;
    UA_WriteRequest req{};
    req.nodesToWrite = &wv;
    req.nodesToWriteSize = 1;
    UA_WriteResponse resp;
    __UA_Client_Service(pipe_.client, &req, &UA_TYPES[UA_TYPES_WRITEREQUEST], &resp, &UA_TYPES[UA_TYPES_WRITERESPONSE]);
    UA_StatusCode rv = resp.responseHeader.serviceResult;
    // One node was written, so any other number of results is an error in itself, and results[0]
    // must not be touched then.
    if (rv == UA_STATUSCODE_GOOD) rv = resp.resultsSize == 1 ? resp.results[0] : UA_STATUSCODE_BADUNEXPECTEDERROR;
    UA_WriteResponse_deleteMembers(&resp);
    return rv;
  }
  // Reads the value attribute of one node and hands ownership to the caller, who must call
  // UA_DataValue_deleteMembers. Check hasValue before using the data: for an unknown node or a
  // lost session only the status is filled.
  UA_DataValue read_value(const char *name) {
    UA_ReadValueId id{};
    id.nodeId = UA_NODEID_STRING(1, const_cast<char *>(name));
    id.attributeId = UA_ATTRIBUTEID_VALUE;
    UA_ReadRequest req{};
    req.nodesToRead = &id;
    req.nodesToReadSize = 1;
    req.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
    UA_ReadResponse resp = UA_Client_Service_read(pipe_.client, req);
    UA_DataValue dv{};
    if (resp.resultsSize == 1) {
      // The result is moved out with a shallow copy. Blanking the original keeps the deleteMembers
      // call below from freeing the memory that dv now points to.
      dv = resp.results[0];
      resp.results[0] = UA_DataValue{};
    } else {
      // Without a single result there is nothing to move, so the service result takes the place of
      // the node status. Tests can then compare dv.status for session errors and node errors
      // alike.
      dv.hasStatus = true;
      dv.status = resp.responseHeader.serviceResult;
    }
    UA_ReadResponse_deleteMembers(&resp);
    return dv;
  }
  UaPipe pipe_;
};

// Takes one value both ways: the start value set on the server is read by the client, then a
// client write is checked by reading on the server directly, so a fault in the client's read path
// cannot hide one in the write.
TEST_F(UaSession, ReadWriteRoundTripWithStatus) {
  open();
  UA_Int32 start = 7;
  ASSERT_EQ(ua_add_variable(pipe_.server, "level", &start, &UA_TYPES[UA_TYPES_INT32], 3), UA_STATUSCODE_GOOD);
  ASSERT_EQ(UA_Client_connect(pipe_.client, nullptr), UA_STATUSCODE_GOOD);
  EXPECT_EQ(UA_Client_getState(pipe_.client), UA_CLIENTSTATE_SESSION);

  UA_DataValue dv = read_value("level");
  ASSERT_TRUE(dv.hasValue);
  EXPECT_EQ(*static_cast<UA_Int32 *>(dv.value.data), 7);
  EXPECT_TRUE(dv.hasServerTimestamp);
  UA_DataValue_deleteMembers(&dv);

  UA_Int32 next = -42;
  // The non-zero status makes write_value send a status next to the value, and the server has to
  // store both.
  EXPECT_EQ(write_value("level", &next, &UA_TYPES[UA_TYPES_INT32], 0x40000000), UA_STATUSCODE_GOOD);
  UA_ReadValueId id{};
  id.nodeId = UA_NODEID_STRING(1, const_cast<char *>("level"));
  id.attributeId = UA_ATTRIBUTEID_VALUE;
  // Read in process, without the client. Asking for no timestamps is what makes the
  // hasSourceTimestamp check below meaningful.
  UA_DataValue local = UA_Server_read(pipe_.server, &id, UA_TIMESTAMPSTORETURN_NEITHER);
  ASSERT_TRUE(local.hasValue);
  EXPECT_EQ(*static_cast<UA_Int32 *>(local.value.data), -42);
  EXPECT_TRUE(local.hasStatus);
  EXPECT_EQ(local.status, 0x40000000u);
  EXPECT_FALSE(local.hasSourceTimestamp);
  UA_DataValue_deleteMembers(&local);
}

// A refused write is a result for that node, not a failure of the connection. The cases run over
// one session, and the state check at the end shows that none of the refusals ended it.
TEST_F(UaSession, WriteErrorsKeepTheSession) {
  open();
  UA_Float f = 1.5f;
  // The two variables differ only in the last argument: with 3 the client may write, with 1 the
  // write is refused as not writable.
  ua_add_variable(pipe_.server, "rw", &f, &UA_TYPES[UA_TYPES_FLOAT], 3);
  ua_add_variable(pipe_.server, "ro", &f, &UA_TYPES[UA_TYPES_FLOAT], 1);
  ASSERT_EQ(UA_Client_connect(pipe_.client, nullptr), UA_STATUSCODE_GOOD);
  UA_Int32 wrong = 1;
  struct Case {
    const char *node;
    const void *value;
    // Index into UA_TYPES rather than a pointer, turned into the type entry when the case is run.
    UA_UInt16 type;
    UA_StatusCode expect;
  } cases[] = {
      {"rw", &f, UA_TYPES_FLOAT, UA_STATUSCODE_GOOD},
      {"rw", &wrong, UA_TYPES_INT32, UA_STATUSCODE_BADTYPEMISMATCH},
      {"ro", &f, UA_TYPES_FLOAT, UA_STATUSCODE_BADNOTWRITABLE},
      {"missing", &f, UA_TYPES_FLOAT, UA_STATUSCODE_BADNODEIDUNKNOWN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.node);
    EXPECT_EQ(write_value(c.node, c.value, &UA_TYPES[c.type]), c.expect);
  }
  EXPECT_EQ(UA_Client_getState(pipe_.client), UA_CLIENTSTATE_SESSION);
}

// Separates two kinds of failure. When the server is not set up for the kind of login the client
// tries, the connect ends in BADINTERNALERROR; when the kind fits but the name or password is
// wrong, it ends in BADUSERACCESSDENIED. An unknown user gets the same code as a wrong password.
TEST(UaLogin, AccessControlAdmitsOnlyTheConfiguredLogin) {
  struct Case {
    const char *name;
    UaLoginSpec server;
    const char *user;  // null: anonymous
    const char *password;
    UA_StatusCode expect;
  } cases[] = {
      {"anonymous allowed", {true, "", ""}, nullptr, nullptr, UA_STATUSCODE_GOOD},
      {"anonymous refused", {false, "op", "secret"}, nullptr, nullptr, UA_STATUSCODE_BADINTERNALERROR},
      {"right password", {false, "op", "secret"}, "op", "secret", UA_STATUSCODE_GOOD},
      {"wrong password", {false, "op", "secret"}, "op", "guess", UA_STATUSCODE_BADUSERACCESSDENIED},
      {"unknown user", {false, "op", "secret"}, "root", "secret", UA_STATUSCODE_BADUSERACCESSDENIED},
      {"user name with anonymous-only server", {true, "", ""}, "op", "secret", UA_STATUSCODE_BADINTERNALERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own pipe, since the login is fixed when the pipe is opened. No fixture
    // cleans it up, so the checks below are EXPECT and not ASSERT: an early return would skip
    // ua_pipe_close.
    UaPipe p;
    ua_pipe_open(&p, c.server);
    UA_StatusCode rv = c.user ? UA_Client_connect_username(p.client, nullptr, c.user, c.password)
                              : UA_Client_connect(p.client, nullptr);
    EXPECT_EQ(rv, c.expect);
    // A refused login must leave no half-open client behind, so the expected state follows from
    // the result.
    EXPECT_EQ(UA_Client_getState(p.client), rv == UA_STATUSCODE_GOOD ? UA_CLIENTSTATE_SESSION
                                                                     : UA_CLIENTSTATE_DISCONNECTED);
    ua_pipe_close(&p);
  }
}

// Builds a folder with a variable on the server, then checks that the client finds both by
// browsing. The refused additions in between must leave no trace: neither a second Plant nor the
// orphan may show up in the lists at the end.
TEST_F(UaSession, FoldersAreBrowsableFromObjects) {
  open();
  UA_ObjectAttributes oa = UA_ObjectAttributes_default;
  oa.displayName = UA_LOCALIZEDTEXT(const_cast<char *>("en-US"), const_cast<char *>("Plant"));
  UA_NodeId folder = UA_NODEID_STRING(1, const_cast<char *>("Plant"));
  ASSERT_EQ(UA_Server_addObjectNode(pipe_.server, folder, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                    UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                    UA_QUALIFIEDNAME(1, const_cast<char *>("Plant")),
                                    UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE), oa, nullptr, nullptr),
            UA_STATUSCODE_GOOD);
  // The same id again is refused, a missing parent too.
  EXPECT_EQ(UA_Server_addObjectNode(pipe_.server, folder, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                    UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                    UA_QUALIFIEDNAME(1, const_cast<char *>("Plant")),
                                    UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE), oa, nullptr, nullptr),
            UA_STATUSCODE_BADNODEIDEXISTS);
  UA_NodeId nowhere = UA_NODEID_STRING(1, const_cast<char *>("nowhere"));
  UA_Boolean b = false;
  // The last argument names the parent node. Without it the variable goes below the Objects
  // folder, as the paging test further down relies on.
  EXPECT_EQ(ua_add_variable(pipe_.server, "orphan", &b, &UA_TYPES[UA_TYPES_BOOLEAN], 1, &nowhere),
            UA_STATUSCODE_BADPARENTNODEIDINVALID);
  ASSERT_EQ(ua_add_variable(pipe_.server, "pump", &b, &UA_TYPES[UA_TYPES_BOOLEAN], 1, &folder), UA_STATUSCODE_GOOD);

  UA_NodeClass cls = UA_NODECLASS_UNSPECIFIED;
  EXPECT_EQ(UA_Server_readNodeClass(pipe_.server, folder, &cls), UA_STATUSCODE_GOOD);
  EXPECT_EQ(cls, UA_NODECLASS_OBJECT);
  EXPECT_EQ(UA_Server_readNodeClass(pipe_.server, nowhere, &cls), UA_STATUSCODE_BADNODEIDUNKNOWN);

  ASSERT_EQ(UA_Client_connect(pipe_.client, nullptr), UA_STATUSCODE_GOOD);
  // Returns the browse names of a node's forward children in the order the server lists them. The
  // names are copied into strings because the response that owns them is released before the
  // return.
  auto browse = [&](UA_NodeId node) {
    UA_BrowseDescription d{};
    d.nodeId = node;
    d.browseDirection = UA_BROWSEDIRECTION_FORWARD;
    d.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HIERARCHICALREFERENCES);
    // Needed for a match here: the folder hangs on an Organizes reference, which is a subtype of
    // HierarchicalReferences and not that type itself.
    d.includeSubtypes = true;
    d.resultMask = 0x3F;
    UA_BrowseRequest req{};
    req.nodesToBrowse = &d;
    req.nodesToBrowseSize = 1;
    UA_BrowseResponse resp = UA_Client_Service_browse(pipe_.client, req);
    std::vector<std::string> names;
    // If the service fails the list stays empty, and the comparison in the test reports it.
    if (resp.resultsSize == 1)
      for (size_t i = 0; i < resp.results[0].referencesSize; ++i) {
        const UA_String &n = resp.results[0].references[i].browseName.name;
        names.emplace_back(reinterpret_cast<const char *>(n.data), n.length);
      }
    UA_BrowseResponse_deleteMembers(&resp);
    return names;
  };
  // The order is part of the check: the server's own node comes first, then what the test added.
  EXPECT_EQ(browse(UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER)), (std::vector<std::string>{"Server", "Plant"}));
  EXPECT_EQ(browse(folder), std::vector<std::string>{"pump"});
}

// Objects holds six children here, Server and a to e. With at most two per answer they arrive as
// Server and a, then b and c, then d and e: one Browse followed by two BrowseNext calls.
TEST_F(UaSession, BrowseHandsOutLargeResultsInPieces) {
  open();
  const char *names[] = {"a", "b", "c", "d", "e"};
  UA_Boolean b = false;
  for (const char *n : names) ua_add_variable(pipe_.server, n, &b, &UA_TYPES[UA_TYPES_BOOLEAN], 1);
  ASSERT_EQ(UA_Client_connect(pipe_.client, nullptr), UA_STATUSCODE_GOOD);
  UA_BrowseDescription d{};
  d.nodeId = UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER);
  d.browseDirection = UA_BROWSEDIRECTION_FORWARD;
  // Subtypes are not included, so this finds the variables only because ua_add_variable attaches
  // them with plain Organizes references.
  d.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES);
  UA_BrowseRequest req{};
  req.requestedMaxReferencesPerNode = 2;
  req.nodesToBrowse = &d;
  req.nodesToBrowseSize = 1;
  UA_BrowseResponse resp = UA_Client_Service_browse(pipe_.client, req);
  ASSERT_EQ(resp.resultsSize, 1u);
  std::string got;
  // Appends the names of one answer and closes it with a bar, so the final string shows both the
  // order and where the pieces were cut.
  auto take = [&](const UA_BrowseResult &r) {
    for (size_t i = 0; i < r.referencesSize; ++i)
      got.append(reinterpret_cast<const char *>(r.references[i].browseName.name.data),
                 r.references[i].browseName.name.length);
    got += '|';
  };
  take(resp.results[0]);
  // The continuation point belongs to the response, so it is copied before the response is
  // released.
  UA_ByteString cp;
  ASSERT_EQ(UA_ByteString_copy(&resp.results[0].continuationPoint, &cp), UA_STATUSCODE_GOOD);
  UA_BrowseResponse_deleteMembers(&resp);
  // An empty continuation point means that nothing is left. The loop therefore ends after the
  // piece that holds d and e.
  while (cp.length > 0) {
    UA_BrowseNextRequest next{};
    // Points at cp itself, so the repeated request below sends the same point again. That has to
    // happen before cp is freed and replaced.
    next.continuationPoints = &cp;
    next.continuationPointsSize = 1;
    UA_BrowseNextResponse nr;
    __UA_Client_Service(pipe_.client, &next, &UA_TYPES[UA_TYPES_BROWSENEXTREQUEST], &nr,
                        &UA_TYPES[UA_TYPES_BROWSENEXTRESPONSE]);
    ASSERT_EQ(nr.resultsSize, 1u);
    ASSERT_EQ(nr.results[0].statusCode, UA_STATUSCODE_GOOD);
    take(nr.results[0]);
    // A used continuation point is spent.
    UA_BrowseNextResponse again;
    __UA_Client_Service(pipe_.client, &next, &UA_TYPES[UA_TYPES_BROWSENEXTREQUEST], &again,
                        &UA_TYPES[UA_TYPES_BROWSENEXTRESPONSE]);
    ASSERT_EQ(again.resultsSize, 1u);
    EXPECT_EQ(again.results[0].statusCode, UA_STATUSCODE_BADCONTINUATIONPOINTINVALID);
    UA_BrowseNextResponse_deleteMembers(&again);
    UA_ByteString_deleteMembers(&cp);
    // Copied while nr is still alive; only after this may nr be released.
    ASSERT_EQ(UA_ByteString_copy(&nr.results[0].continuationPoint, &cp), UA_STATUSCODE_GOOD);
    UA_BrowseNextResponse_deleteMembers(&nr);
  }
  EXPECT_EQ(got, "Servera|bc|de|");
}

// Data change callback that records INT32 values in the vector given as context. A notification
// without a value or with another type is dropped, so it shows up as a missing entry. The context
// may be null only for items that never deliver.
void on_change(UA_Client *, UA_UInt32, void *, UA_UInt32, void *ctx, UA_DataValue *value) {
  auto *seen = static_cast<std::vector<UA_Int32> *>(ctx);
  if (value->hasValue && value->value.type == &UA_TYPES[UA_TYPES_INT32])
    seen->push_back(*static_cast<UA_Int32 *>(value->value.data));
}

// Follows one item from creation to a change: the first notification brings the value the variable
// already had, the second the value written on the server afterwards.
TEST_F(UaSession, SubscriptionDeliversDataChanges) {
  open();
  UA_Int32 v = 1;
  ua_add_variable(pipe_.server, "count", &v, &UA_TYPES[UA_TYPES_INT32], 3);
  ASSERT_EQ(UA_Client_connect(pipe_.client, nullptr), UA_STATUSCODE_GOOD);
  UA_CreateSubscriptionRequest sreq = UA_CreateSubscriptionRequest_default();
  sreq.requestedPublishingInterval = 0;  // revised up to the server's minimum
  UA_CreateSubscriptionResponse sresp = UA_Client_Subscriptions_create(pipe_.client, sreq, nullptr, nullptr, nullptr);
  ASSERT_EQ(sresp.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
  EXPECT_EQ(sresp.revisedPublishingInterval, 100.0);
  // Kept apart because the response is released below, while the id is used once more at the end.
  const UA_UInt32 sub_id = sresp.subscriptionId;
  std::vector<UA_Int32> seen;
  UA_MonitoredItemCreateResult mr = UA_Client_MonitoredItems_createDataChange(
      pipe_.client, sresp.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH,
      UA_MonitoredItemCreateRequest_default(UA_NODEID_STRING(1, const_cast<char *>("count"))), &seen, on_change,
      nullptr);
  ASSERT_EQ(mr.statusCode, UA_STATUSCODE_GOOD);
  UA_MonitoredItemCreateResult_deleteMembers(&mr);
  UA_CreateSubscriptionResponse_deleteMembers(&sresp);

  // Runs the client until n values have arrived, with a limit of 300 rounds so that a missing
  // notification fails the test instead of hanging it. An ASSERT in here leaves only the lambda,
  // which is why the caller checks the vector afterwards.
  auto run_until = [&](size_t n) {
    for (int i = 0; i < 300 && seen.size() < n; ++i)
      ASSERT_EQ(UA_Client_runAsync(pipe_.client, 10), UA_STATUSCODE_GOOD);
  };
  run_until(1);
  // The start value must be in before the write below; otherwise the item might see only 2 and the
  // list would lack the 1.
  ASSERT_EQ(seen, std::vector<UA_Int32>{1});
  UA_Int32 two = 2;
  // Written directly on the server, so the notification cannot be a side effect of a client write.
  // The variant borrows the local variable two, which outlives the call.
  EXPECT_EQ(UA_Server_writeValue(pipe_.server, UA_NODEID_STRING(1, const_cast<char *>("count")),
                                 [&] {
                                   UA_Variant x;
                                   UA_Variant_setScalar(&x, &two, &UA_TYPES[UA_TYPES_INT32]);
                                   return x;
                                 }()),
            UA_STATUSCODE_GOOD);
  run_until(2);
  EXPECT_EQ(seen, (std::vector<UA_Int32>{1, 2}));
  // A monitored item on a missing node is refused per item.
  UA_MonitoredItemCreateResult bad = UA_Client_MonitoredItems_createDataChange(
      pipe_.client, sub_id, UA_TIMESTAMPSTORETURN_BOTH,
      UA_MonitoredItemCreateRequest_default(UA_NODEID_STRING(1, const_cast<char *>("nope"))), nullptr, on_change,
      nullptr);
  EXPECT_EQ(bad.statusCode, UA_STATUSCODE_BADNODEIDUNKNOWN);
}

// A DataChangeFilter is applied or refused, never accepted and ignored: an
// absolute deadband reports moves of more than the band from the last
// reported value; trigger Status reports status changes only.
TEST_F(UaSession, DataChangeFilterIsAppliedOrRefused) {
  open();
  UA_Int32 v = 0;
  UA_Boolean flag = false;
  ua_add_variable(pipe_.server, "level", &v, &UA_TYPES[UA_TYPES_INT32], 3);
  ua_add_variable(pipe_.server, "flag", &flag, &UA_TYPES[UA_TYPES_BOOLEAN], 3);
  ASSERT_EQ(UA_Client_connect(pipe_.client, nullptr), UA_STATUSCODE_GOOD);
  UA_CreateSubscriptionResponse sresp =
      UA_Client_Subscriptions_create(pipe_.client, UA_CreateSubscriptionRequest_default(), nullptr, nullptr, nullptr);
  ASSERT_EQ(sresp.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
  const UA_UInt32 sub = sresp.subscriptionId;
  UA_CreateSubscriptionResponse_deleteMembers(&sresp);
  // Creates an item with the given filter and returns only its status. The vector must stay alive
  // as long as the item can report.
  auto create = [&](const char *node, UA_DataChangeTrigger trigger, UA_UInt32 band_type, double band,
                    std::vector<UA_Int32> *seen) {
    UA_DataChangeFilter f{trigger, band_type, band};
    UA_MonitoredItemCreateRequest req = UA_MonitoredItemCreateRequest_default(UA_NODEID_STRING(1, const_cast<char *>(node)));
    req.requestedParameters.samplingInterval = 50;
    // The filter is a local variable, so the request is marked as not owning it. It only has to
    // live until the create call returns.
    req.requestedParameters.filter.encoding = UA_EXTENSIONOBJECT_DECODED_NODELETE;
    req.requestedParameters.filter.content.decoded.type = &UA_TYPES[UA_TYPES_DATACHANGEFILTER];
    req.requestedParameters.filter.content.decoded.data = &f;
    UA_MonitoredItemCreateResult r = UA_Client_MonitoredItems_createDataChange(
        pipe_.client, sub, UA_TIMESTAMPSTORETURN_BOTH, req, seen, on_change, nullptr);
    const UA_StatusCode rc = r.statusCode;
    UA_MonitoredItemCreateResult_deleteMembers(&r);
    return rc;
  };
  // Filters that must be refused, each with its own reason: a percent band is not supported, a
  // negative band and an unknown band type are invalid, and a Boolean has no distance to measure a
  // band by.
  struct Refused {
    const char *node;
    UA_UInt32 band_type;
    double band;
    UA_StatusCode want;
  } refused[] = {
      {"level", UA_DEADBANDTYPE_PERCENT, 10, UA_STATUSCODE_BADMONITOREDITEMFILTERUNSUPPORTED},
      {"level", UA_DEADBANDTYPE_ABSOLUTE, -1, UA_STATUSCODE_BADDEADBANDFILTERINVALID},
      {"level", 7, 1, UA_STATUSCODE_BADDEADBANDFILTERINVALID},
      {"flag", UA_DEADBANDTYPE_ABSOLUTE, 1, UA_STATUSCODE_BADFILTERNOTALLOWED},
  };
  // No vector is passed, since a refused item never calls on_change. All cases use the same
  // subscription, which must go on working for the items created below.
  for (const Refused &r : refused)
    EXPECT_EQ(create(r.node, UA_DATACHANGETRIGGER_STATUSVALUE, r.band_type, r.band, nullptr), r.want)
        << r.node << " " << r.band_type << " " << r.band;

  // Three items watch the same variable. The plain one reports each write and so serves as the
  // clock for the other two.
  std::vector<UA_Int32> banded, status_only, plain;
  ASSERT_EQ(create("level", UA_DATACHANGETRIGGER_STATUSVALUE, UA_DEADBANDTYPE_ABSOLUTE, 5, &banded),
            UA_STATUSCODE_GOOD);
  ASSERT_EQ(create("level", UA_DATACHANGETRIGGER_STATUS, UA_DEADBANDTYPE_NONE, 0, &status_only), UA_STATUSCODE_GOOD);
  ASSERT_EQ(create("level", UA_DATACHANGETRIGGER_STATUSVALUE, UA_DEADBANDTYPE_NONE, 0, &plain), UA_STATUSCODE_GOOD);
  // Waits until the plain item has reported, then runs ten more rounds so that a report the other
  // items should not have made has time to arrive. It must follow each write: items sample at
  // intervals, and two quick writes could merge into one report. A write that repeats the old
  // value would use up all 300 rounds.
  auto settle = [&] {
    const size_t before = plain.size();
    for (int i = 0; i < 300 && plain.size() == before; ++i)
      ASSERT_EQ(UA_Client_runAsync(pipe_.client, 10), UA_STATUSCODE_GOOD);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(UA_Client_runAsync(pipe_.client, 10), UA_STATUSCODE_GOOD);
  };
  // Lets the start value 0 be reported first, as it is the base the band is measured from.
  settle();
  for (UA_Int32 next : {3, 6, 8, 12, -2}) {
    EXPECT_EQ(write_value("level", &next, &UA_TYPES[UA_TYPES_INT32]), UA_STATUSCODE_GOOD);
    settle();
  }
  EXPECT_EQ(plain, (std::vector<UA_Int32>{0, 3, 6, 8, 12, -2}));
  // With a band of 5, 3 is only 3 away from 0 and is held back. 6 is reported and becomes the new
  // base, 8 is 2 away from it and is held back, 12 is 6 away and -2 is 14 away from 12. Measured
  // from the previous value instead, 6 would have been dropped.
  EXPECT_EQ(banded, (std::vector<UA_Int32>{0, 6, 12, -2}));
  // The writes carry no status, so after the first report there is nothing for this item to tell.
  EXPECT_EQ(status_only, std::vector<UA_Int32>{0});
}

// TranslateBrowsePathsToNodeIds follows a path through the folder tree.
TEST_F(UaSession, TranslateBrowsePathsFollowsTheFolderTree) {
  open();
  UA_ObjectAttributes oa = UA_ObjectAttributes_default;
  const UA_NodeId plant = UA_NODEID_STRING(1, const_cast<char *>("Plant"));
  ASSERT_EQ(UA_Server_addObjectNode(pipe_.server, plant, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                    UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                    UA_QUALIFIEDNAME(1, const_cast<char *>("Plant")),
                                    UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE), oa, nullptr, nullptr),
            UA_STATUSCODE_GOOD);
  UA_Boolean b = false;
  ASSERT_EQ(ua_add_variable(pipe_.server, "pump", &b, &UA_TYPES[UA_TYPES_BOOLEAN], 1, &plant), UA_STATUSCODE_GOOD);
  ASSERT_EQ(ua_add_variable(pipe_.server, "fan", &b, &UA_TYPES[UA_TYPES_BOOLEAN], 1, &plant), UA_STATUSCODE_GOOD);
  ASSERT_EQ(UA_Client_connect(pipe_.client, nullptr), UA_STATUSCODE_GOOD);

  // One element of a path in short form; the loop below turns it into a UA_RelativePathElement.
  struct Step {
    UA_UInt16 ns;
    const char *name;
    UA_UInt32 ref;  // 0: any
    bool inverse;
  };
  // A path with its expected result. An empty name as the last step matches each child the
  // reference type allows, so both pump and fan come back; an empty name earlier in the path is an
  // error.
  struct Case {
    const char *what;
    UA_NodeId start;
    std::vector<Step> steps;
    UA_StatusCode want;
    std::vector<std::string> targets;
  };
  const UA_NodeId objects = UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER);
  const UA_NodeId pump = UA_NODEID_STRING(1, const_cast<char *>("pump"));
  const Case cases[] = {
      {"folder and variable", objects, {{1, "Plant", UA_NS0ID_ORGANIZES, false}, {1, "pump", 0, false}},
       UA_STATUSCODE_GOOD, {"pump"}},
      {"through hierarchical subtypes", objects,
       {{1, "Plant", UA_NS0ID_HIERARCHICALREFERENCES, false}, {1, "fan", UA_NS0ID_HIERARCHICALREFERENCES, false}},
       UA_STATUSCODE_GOOD, {"fan"}},
      {"every child of the last", objects, {{1, "Plant", 0, false}, {0, "", UA_NS0ID_HIERARCHICALREFERENCES, false}}, UA_STATUSCODE_GOOD,
       {std::string("pump"), std::string("fan")}},
      {"back up", pump, {{1, "Plant", UA_NS0ID_ORGANIZES, true}}, UA_STATUSCODE_GOOD, {"Plant"}},
      {"wrong namespace", objects, {{0, "Plant", 0, false}}, UA_STATUSCODE_BADNOMATCH, {}},
      {"missing", objects, {{1, "Plant", 0, false}, {1, "valve", 0, false}}, UA_STATUSCODE_BADNOMATCH, {}},
      {"other reference", objects, {{1, "Plant", UA_NS0ID_HASCOMPONENT, false}}, UA_STATUSCODE_BADNOMATCH, {}},
      {"empty name before the end", objects, {{0, "", 0, false}, {1, "pump", 0, false}},
       UA_STATUSCODE_BADBROWSENAMEINVALID, {}},
      {"no elements", objects, {}, UA_STATUSCODE_BADNOTHINGTODO, {}},
      {"unknown start", UA_NODEID_STRING(1, const_cast<char *>("nowhere")), {{1, "pump", 0, false}},
       UA_STATUSCODE_BADNODEIDUNKNOWN, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<UA_RelativePathElement> elems;
    for (const Step &st : c.steps) {
      UA_RelativePathElement e{};
      // With ref 0 the type stays a null node id, which places no limit on the reference.
      if (st.ref != 0) e.referenceTypeId = UA_NODEID_NUMERIC(0, st.ref);
      // Set for each step, so HierarchicalReferences also finds Organizes. The HasComponent case
      // still has no match, because Organizes is not one of its subtypes.
      e.includeSubtypes = true;
      e.isInverse = st.inverse;
      // Borrows the name from the case table, which outlives the request. The elements are
      // therefore never released.
      e.targetName = UA_QUALIFIEDNAME(st.ns, const_cast<char *>(st.name));
      elems.push_back(e);
    }
    UA_BrowsePath path{};
    path.startingNode = c.start;
    path.relativePath.elements = elems.empty() ? nullptr : elems.data();
    path.relativePath.elementsSize = elems.size();
    UA_TranslateBrowsePathsToNodeIdsRequest req{};
    req.browsePaths = &path;
    req.browsePathsSize = 1;
    UA_TranslateBrowsePathsToNodeIdsResponse resp;
    __UA_Client_Service(pipe_.client, &req, &UA_TYPES[UA_TYPES_TRANSLATEBROWSEPATHSTONODEIDSREQUEST], &resp,
                        &UA_TYPES[UA_TYPES_TRANSLATEBROWSEPATHSTONODEIDSRESPONSE]);
    // Even a path that cannot be resolved leaves the service itself good; the error stands in the
    // result for that path.
    ASSERT_EQ(resp.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    ASSERT_EQ(resp.resultsSize, 1u);
    EXPECT_EQ(resp.results[0].statusCode, c.want);
    std::vector<std::string> got;
    for (size_t i = 0; i < resp.results[0].targetsSize; ++i) {
      const UA_BrowsePathTarget &t = resp.results[0].targets[i];
      // The highest UInt32 value says that the whole path was resolved on this server and no
      // element is left over.
      EXPECT_EQ(t.remainingPathIndex, 0xFFFFFFFFu);
      const UA_NodeId &id = t.targetId.nodeId;
      // Numeric ids are written as text too, so an unexpected target shows up readably in the
      // failure message instead of being lost.
      if (id.identifierType == UA_NODEIDTYPE_STRING)
        got.emplace_back(reinterpret_cast<const char *>(id.identifier.string.data), id.identifier.string.length);
      else
        got.push_back("i=" + std::to_string(id.identifier.numeric));
    }
    EXPECT_EQ(got, c.targets);
    UA_TranslateBrowsePathsToNodeIdsResponse_deleteMembers(&resp);
  }
}

// A client that never acknowledges must not grow the server's memory: the
// retransmission queue keeps only the newest messages, "no limit" included.
TEST_F(UaSession, UnacknowledgedMessagesAreKeptBounded) {
  struct Case {
    UA_UInt32 configured;
    size_t kept;
  } cases[] = {{3, 3}, {0, 100}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.configured);
    // The limits belong to one server, so the second case starts on a new pipe. On the first pass
    // nothing is open yet.
    if (pipe_.server) ua_pipe_close(&pipe_);
    open();
    // Set after opening and before the subscription is created, so the subscription is made under
    // these limits.
    pipe_.config->maxRetransmissionQueueSize = c.configured;
    pipe_.config->publishingIntervalLimits.min = 0;  // publish on every pass
    pipe_.config->samplingIntervalLimits.min = 0;
    UA_Int32 v = 0;
    ua_add_variable(pipe_.server, "n", &v, &UA_TYPES[UA_TYPES_INT32], 3);
    ASSERT_EQ(UA_Client_connect(pipe_.client, nullptr), UA_STATUSCODE_GOOD);
    UA_CreateSubscriptionRequest req = UA_CreateSubscriptionRequest_default();
    req.requestedPublishingInterval = 0;
    UA_CreateSubscriptionResponse sr = UA_Client_Subscriptions_create(pipe_.client, req, nullptr, nullptr, nullptr);
    UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(UA_NODEID_STRING(1, const_cast<char *>("n")));
    item.requestedParameters.samplingInterval = 0;
    // No callback is needed: the test never runs the client's own publishing but sends the
    // requests by hand and reads the answers itself.
    UA_MonitoredItemCreateResult mr = UA_Client_MonitoredItems_createDataChange(
        pipe_.client, sr.subscriptionId, UA_TIMESTAMPSTORETURN_NEITHER, item, nullptr, nullptr, nullptr);
    ASSERT_EQ(mr.statusCode, UA_STATUSCODE_GOOD);
    size_t last_available = 0;
    UA_UInt32 last_seq = 0;
    // The first answer carries the start value 0. Each round then writes a new value, so the next
    // request has something to report: request 2 brings the 1, request 120 the 119.
    for (UA_Int32 i = 1; i <= 120; ++i) {
      UA_PublishRequest pub{};  // never acknowledges
      UA_PublishResponse resp;
      __UA_Client_Service(pipe_.client, &pub, &UA_TYPES[UA_TYPES_PUBLISHREQUEST], &resp,
                          &UA_TYPES[UA_TYPES_PUBLISHRESPONSE]);
      ASSERT_EQ(resp.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
      last_available = resp.availableSequenceNumbersSize;
      last_seq = resp.notificationMessage.sequenceNumber;
      UA_PublishResponse_deleteMembers(&resp);
      UA_Variant nv;
      UA_Variant_setScalar(&nv, &i, &UA_TYPES[UA_TYPES_INT32]);
      EXPECT_EQ(UA_Server_writeValue(pipe_.server, UA_NODEID_STRING(1, const_cast<char *>("n")), nv),
                UA_STATUSCODE_GOOD);
    }
    // One message per request, numbered from 1 without a gap. If a round had produced none, the
    // counts below would prove nothing.
    EXPECT_EQ(last_seq, 120u);
    EXPECT_EQ(last_available, c.kept);
    // The newest is still there to republish, the oldest is gone.
    UA_RepublishRequest rq{};
    rq.subscriptionId = sr.subscriptionId;
    rq.retransmitSequenceNumber = 120;
    UA_RepublishResponse rr;
    __UA_Client_Service(pipe_.client, &rq, &UA_TYPES[UA_TYPES_REPUBLISHREQUEST], &rr, &UA_TYPES[UA_TYPES_REPUBLISHRESPONSE]);
    EXPECT_EQ(rr.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    EXPECT_EQ(rr.notificationMessage.sequenceNumber, 120u);
    UA_RepublishResponse_deleteMembers(&rr);
    rq.retransmitSequenceNumber = 1;
    __UA_Client_Service(pipe_.client, &rq, &UA_TYPES[UA_TYPES_REPUBLISHREQUEST], &rr, &UA_TYPES[UA_TYPES_REPUBLISHRESPONSE]);
    EXPECT_EQ(rr.responseHeader.serviceResult, UA_STATUSCODE_BADMESSAGENOTAVAILABLE);
    UA_RepublishResponse_deleteMembers(&rr);
  }
}

// Publish requests waiting when the last subscription goes are answered at
// once; left queued they would only end in the client's timeout.
TEST_F(UaSession, DeletingTheLastSubscriptionAnswersWaitingPublishes) {
  open();
  ASSERT_EQ(UA_Client_connect(pipe_.client, nullptr), UA_STATUSCODE_GOOD);
  UA_CreateSubscriptionRequest req = UA_CreateSubscriptionRequest_default();
  req.requestedPublishingInterval = 60000;  // nothing is due while the test runs
  UA_CreateSubscriptionResponse sr = UA_Client_Subscriptions_create(pipe_.client, req, nullptr, nullptr, nullptr);
  ASSERT_EQ(sr.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
  // Running the client is what sends the publish requests; the long interval keeps them queued on
  // the server.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(UA_Client_runAsync(pipe_.client, 10), UA_STATUSCODE_GOOD);
  // The next line needs the leading colons: inside this fixture the plain name UaSession means the
  // test class, not the library's session type.
  ASSERT_EQ(pipe_.server->sessionManager.sessions.size(), 1u);
  ::UaSession *s = pipe_.server->sessionManager.sessions.front();
  // Makes sure something is waiting; otherwise the zero after the delete would hold without any
  // request having been answered.
  ASSERT_GT(s->publishQueue.size(), 0u);
  ASSERT_EQ(UA_Client_Subscriptions_deleteSingle(pipe_.client, sr.subscriptionId), UA_STATUSCODE_GOOD);
  // The pointer is still good here, because deleting a subscription does not end the session.
  EXPECT_EQ(s->publishQueue.size(), 0u);
}

// A server closes a channel whose token ran out: the client renews it in time
// and keeps its session and subscriptions on the same channel.
TEST_F(UaSession, ClientRenewsItsTokenBeforeItRunsOut) {
  open();
  // Changed before the connect, as the lifetime is requested when the channel is opened. The cast
  // is needed because the config is handed out as const.
  const_cast<UA_ClientConfig *>(UA_Client_getConfig(pipe_.client))->secureChannelLifeTime = 40;
  ASSERT_EQ(UA_Client_connect(pipe_.client, nullptr), UA_STATUSCODE_GOOD);
  ASSERT_EQ(pipe_.server->channels.size(), 1u);
  UA_SecureChannel *ch = pipe_.server->channels.front();
  const UA_UInt32 channel = ch->channelId, first = ch->tokenId;
  // Up to 100 short rounds give the client far more time than the lifetime of 40, yet the waits
  // are short enough for it to renew before the token runs out.
  for (int i = 0; i < 100 && ch->tokenId == first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(UA_Client_runAsync(pipe_.client, 1), UA_STATUSCODE_GOOD);
  }
  EXPECT_NE(ch->tokenId, first);
  EXPECT_EQ(ch->channelId, channel);
  UA_DataValue dv = read_value("nope");  // still served on the renewed token
  EXPECT_EQ(dv.status, UA_STATUSCODE_BADNODEIDUNKNOWN);
  UA_DataValue_deleteMembers(&dv);
  EXPECT_EQ(pipe_.sconn.state, UA_CONNECTION_ESTABLISHED);
}

// Removes the session on the server's side and checks that no reference to it survives: not on the
// channel, not in the session manager, and not for the client, whose next call is refused.
// Removing the connection afterwards must release it exactly once.
TEST_F(UaSession, RemovingTheConnectionsSessionEndsIt) {
  open();
  ASSERT_EQ(UA_Client_connect(pipe_.client, nullptr), UA_STATUSCODE_GOOD);
  ASSERT_NE(pipe_.sconn.channel, nullptr);
  UA_SessionHeader *h = UA_SecureChannel_firstSession(pipe_.sconn.channel);
  ASSERT_NE(h, nullptr);
  // Copied because the header h goes away with the session, while the token is needed for the
  // second removal.
  UA_NodeId token;
  ASSERT_EQ(UA_NodeId_copy(&h->authenticationToken, &token), UA_STATUSCODE_GOOD);
  EXPECT_EQ(UA_SessionManager_removeSession(UA_Server_getSessionManager(pipe_.server), &token), UA_STATUSCODE_GOOD);
  EXPECT_EQ(UA_SecureChannel_firstSession(pipe_.sconn.channel), nullptr);
  EXPECT_EQ(UA_SessionManager_removeSession(UA_Server_getSessionManager(pipe_.server), &token),
            UA_STATUSCODE_BADSESSIONIDINVALID);
  UA_NodeId_deleteMembers(&token);
  // The client's next call finds its session gone.
  UA_DataValue dv = read_value("anything");
  EXPECT_EQ(dv.status, UA_STATUSCODE_BADSESSIONIDINVALID);
  UA_DataValue_deleteMembers(&dv);

  UA_Server_removeConnection(pipe_.server, &pipe_.sconn);
  // Tells the pipe that the connection is already off the server, before TearDown closes the rest.
  pipe_.server_removed = true;
  EXPECT_EQ(pipe_.sconn_freed, 1);
  EXPECT_EQ(pipe_.sconn.channel, nullptr);
}

// Counts notifications without looking at the value. The context is an int that must outlive the
// item.
void count_change(UA_Client *, UA_UInt32, void *, UA_UInt32, void *ctx, UA_DataValue *) { ++*static_cast<int *>(ctx); }

// A session the server ends (its timeout, its connection lost) ends the
// client's too, so that a new one is made, instead of publishing into nothing.
TEST_F(UaSession, SessionEndedByTheServerClosesTheClient) {
  open();
  UA_Int32 v = 1;
  ua_add_variable(pipe_.server, "x", &v, &UA_TYPES[UA_TYPES_INT32], 1);
  ASSERT_EQ(UA_Client_connect(pipe_.client, nullptr), UA_STATUSCODE_GOOD);
  UA_CreateSubscriptionRequest req = UA_CreateSubscriptionRequest_default();
  req.requestedPublishingInterval = 100;
  UA_CreateSubscriptionResponse sr = UA_Client_Subscriptions_create(pipe_.client, req, nullptr, nullptr, nullptr);
  int changes = 0;
  UA_MonitoredItemCreateResult mr = UA_Client_MonitoredItems_createDataChange(
      pipe_.client, sr.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH,
      UA_MonitoredItemCreateRequest_default(UA_NODEID_STRING(1, const_cast<char *>("x"))), &changes, count_change,
      nullptr);
  ASSERT_EQ(mr.statusCode, UA_STATUSCODE_GOOD);
  // Waits for the first report, so that the subscription is known to work before its session is
  // taken away.
  for (int i = 0; i < 100 && changes == 0; ++i) ASSERT_EQ(UA_Client_runAsync(pipe_.client, 10), UA_STATUSCODE_GOOD);
  ASSERT_EQ(changes, 1);

  UA_SessionHeader *h = UA_SecureChannel_firstSession(pipe_.sconn.channel);
  ASSERT_NE(h, nullptr);
  UA_NodeId token;
  ASSERT_EQ(UA_NodeId_copy(&h->authenticationToken, &token), UA_STATUSCODE_GOOD);
  EXPECT_EQ(UA_SessionManager_removeSession(UA_Server_getSessionManager(pipe_.server), &token), UA_STATUSCODE_GOOD);
  UA_NodeId_deleteMembers(&token);
  // The client learns of the loss only from an answer, so it may need several rounds; the limit of
  // 20 keeps the test finite.
  for (int i = 0; i < 20 && UA_Client_getState(pipe_.client) == UA_CLIENTSTATE_SESSION; ++i)
    (void)UA_Client_runAsync(pipe_.client, 10);  // fails once the loss is seen, which is the point
  EXPECT_EQ(UA_Client_getState(pipe_.client), UA_CLIENTSTATE_DISCONNECTED);
}

// Uses a short timeout of 50 so that the wait ends quickly. A call that gets no answer must close
// the connection and not just fail, so both the client state and the connection state are checked.
TEST_F(UaSession, SilentServerTimesOutAndClosesTheClient) {
  open({}, 50);
  ASSERT_EQ(UA_Client_connect(pipe_.client, nullptr), UA_STATUSCODE_GOOD);
  // Silenced only after the connect, which needs the server's answers. No variable x was added,
  // but that does not matter: a server that answered would report an unknown node, not a closed
  // connection.
  pipe_.server_mute = true;
  UA_Int32 v = 1;
  EXPECT_EQ(write_value("x", &v, &UA_TYPES[UA_TYPES_INT32]), UA_STATUSCODE_BADCONNECTIONCLOSED);
  EXPECT_EQ(UA_Client_getState(pipe_.client), UA_CLIENTSTATE_DISCONNECTED);
  EXPECT_EQ(UA_Client_getConnection(pipe_.client)->state, UA_CONNECTION_CLOSED);
}

TEST_F(UaSession, LargeValuesTravelInChunks) {
  open();
  // Both sides ask for the smallest buffers, so a 100 kB text needs many chunks.
  UA_Client_getConnection(pipe_.client)->localConf = {0, 8192, 8192, 0, 0};
  UA_ClientConfig *cc = const_cast<UA_ClientConfig *>(UA_Client_getConfig(pipe_.client));
  cc->localConnectionConfig = {0, 8192, 8192, 0, 0};
  UA_String empty = UA_STRING(const_cast<char *>(""));
  ua_add_variable(pipe_.server, "text", &empty, &UA_TYPES[UA_TYPES_STRING], 3);
  ASSERT_EQ(UA_Client_connect(pipe_.client, nullptr), UA_STATUSCODE_GOOD);
  std::string big(100000, 'q');
  // A different last byte shows that the final chunk arrived and landed in its place; the length
  // alone would not.
  big[99999] = 'z';
  // Borrows the buffer of big, which therefore must not change until the write is done.
  UA_String s = UA_STRING(const_cast<char *>(big.c_str()));
  ASSERT_EQ(write_value("text", &s, &UA_TYPES[UA_TYPES_STRING]), UA_STATUSCODE_GOOD);
  UA_DataValue dv = read_value("text");
  ASSERT_TRUE(dv.hasValue);
  auto *got = static_cast<UA_String *>(dv.value.data);
  ASSERT_EQ(got->length, big.size());
  EXPECT_EQ(got->data[99999], 'z');
  UA_DataValue_deleteMembers(&dv);
}

// The server side alone, fed raw bytes as a peer could send them.
class UaWire : public ::testing::Test {
 protected:
  void SetUp() override { ua_pipe_open(&pipe_, {}); }
  void TearDown() override { ua_pipe_close(&pipe_); }
  // Hands the bytes to the server as if one read had returned them. They may be part of a message
  // or a whole one; the server has to put the pieces together.
  void feed(const std::vector<uint8_t> &bytes) {
    UA_ByteString b{bytes.size(), const_cast<uint8_t *>(bytes.data())};
    UA_Server_processBinaryMessage(pipe_.server, &pipe_.sconn, &b);
  }
  // Builds a hello of 32 bytes: an 8-byte header and six 4-byte fields, with the buffer sizes at
  // offsets 12 and 16 and the URL length at 28. Another size_field changes only what the header
  // claims, not the number of bytes sent.
  static std::vector<uint8_t> hello(uint32_t size_field = 32) {
    std::vector<uint8_t> m = {'H', 'E', 'L', 'F'};
    ua_put_u32(&m, size_field);
    ua_put_u32(&m, 0);
    ua_put_u32(&m, 65535);
    ua_put_u32(&m, 65535);
    ua_put_u32(&m, 0);
    ua_put_u32(&m, 0);
    ua_put_u32(&m, 0);  // empty endpoint URL
    return m;
  }
  // Gives the first three letters of what the server has sent so far, or an empty string if there
  // is less. It looks at the start of the buffer, so clear to_client before an exchange to see the
  // newest reply.
  std::string reply_type() const {
    return pipe_.to_client.size() >= 3 ? std::string(pipe_.to_client.begin(), pipe_.to_client.begin() + 3) : "";
  }
  UaPipe pipe_;
};

TEST_F(UaWire, HelloSplitAcrossReadsIsAcknowledged) {
  std::vector<uint8_t> h = hello();
  // 32 calls of one byte each, so even the header arrives in pieces and the server has to keep its
  // state between reads.
  for (uint8_t byte : h) feed({byte});
  EXPECT_EQ(reply_type(), "ACK");
  EXPECT_EQ(pipe_.sconn.state, UA_CONNECTION_ESTABLISHED);
  // An acknowledge has an 8-byte header and five 4-byte fields. The exact size also shows that it
  // was sent only once.
  EXPECT_EQ(pipe_.to_client.size(), 28u);
}

// Each case must be answered with an error and a closed connection at once. The server must not
// wait for the rest of a message whose header already makes no sense.
TEST_F(UaWire, BadFramesCloseTheConnectionWithAnError) {
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> msg_first = {'M', 'S', 'G', 'F', 24, 0, 0, 0};
  // Padded to the 24 bytes its header announces, so its only fault is coming before the hello.
  msg_first.resize(24, 0);
  // Claims about 2 GB. Were the claim believed, the server would keep collecting bytes for it.
  std::vector<uint8_t> lying = hello(0x7FFFFFFF);
  std::vector<uint8_t> tiny = hello(4);
  std::vector<uint8_t> url = hello();
  url[28] = 0xFF;
  url[29] = 0xFF;
  url[30] = 0x00;  // endpoint URL of 65535 bytes in a 32-byte message
  std::vector<uint8_t> small_buffers = hello();
  small_buffers[12] = 0x10;  // receive buffer 0x10010 ok, then send buffer tiny
  // These bytes turn the send buffer into 0x100, that is 256 bytes, while the message itself stays
  // well formed.
  small_buffers[16] = 0x00;
  small_buffers[17] = 0x01;
  small_buffers[18] = 0x00;
  const Case cases[] = {
      {"message before hello", msg_first},
      {"size beyond the receive buffer", lying},
      {"size smaller than a header", tiny},
      {"endpoint URL longer than the message", url},
      {"peer buffers below the minimum", small_buffers},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A refused frame closes the connection, so each case needs a new pipe in place of the one
    // from SetUp or from the case before.
    ua_pipe_close(&pipe_);
    ua_pipe_open(&pipe_, {});
    feed(c.bytes);
    EXPECT_EQ(reply_type(), "ERR");
    EXPECT_EQ(pipe_.sconn.state, UA_CONNECTION_CLOSED);
    // Nothing of the refused frame may stay buffered.
    EXPECT_EQ(pipe_.sconn.incompleteMessage.length, 0u);
  }
}

TEST_F(UaWire, MessageOnAnUnknownChannelIsRefused) {
  feed(hello());
  // Drops the acknowledge, as reply_type would otherwise still report ACK.
  pipe_.to_client.clear();
  // 24 is the true length: 8 bytes of header and the four numbers added below. The frame is thus
  // refused for its channel and not for its size.
  std::vector<uint8_t> m = {'M', 'S', 'G', 'F', 24, 0, 0, 0};
  ua_put_u32(&m, 99);  // no channel was opened
  ua_put_u32(&m, 1);
  ua_put_u32(&m, 1);
  ua_put_u32(&m, 1);
  feed(m);
  EXPECT_EQ(reply_type(), "ERR");
  EXPECT_EQ(pipe_.sconn.state, UA_CONNECTION_CLOSED);
}

// After a renew the client may still have requests in flight under the old
// token; they must be answered, not end the channel.
TEST_F(UaWire, OldTokenStaysValidUntilTheNewOneIsUsed) {
  feed(hello());
  // Sends a request to open or renew a channel and returns the token from the reply. Channel 0
  // asks for a new one, the id of an existing channel renews it. The checks in here are EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  auto open_channel = [&](uint32_t channel, UA_SecurityTokenRequestType type) {
    pipe_.to_client.clear();
    // The size stays zero for now; it is filled in at offset 4 once the whole message has been
    // built.
    std::vector<uint8_t> m = {'O', 'P', 'N', 'F', 0, 0, 0, 0};
    ua_put_u32(&m, channel);
    UA_String uri = UA_STRING(const_cast<char *>(UA_SECURITY_POLICY_NONE_URI));
    EXPECT_EQ(UA_encodeBinary(&uri, &UA_TYPES[UA_TYPES_STRING], &m), UA_STATUSCODE_GOOD);
    // Two null byte strings, written as length -1: there is no certificate and no thumbprint
    // without security.
    ua_put_u32(&m, 0xFFFFFFFFu);
    ua_put_u32(&m, 0xFFFFFFFFu);
    ua_put_u32(&m, 1);
    ua_put_u32(&m, 1);
    UA_NodeId id = UA_NODEID_NUMERIC(0, UA_TYPES[UA_TYPES_OPENSECURECHANNELREQUEST].binaryEncodingId);
    EXPECT_EQ(UA_encodeBinary(&id, &UA_TYPES[UA_TYPES_NODEID], &m), UA_STATUSCODE_GOOD);
    UA_OpenSecureChannelRequest req{};
    req.requestType = type;
    req.securityMode = UA_MESSAGESECURITYMODE_NONE;
    req.requestedLifetime = 60000;
    EXPECT_EQ(UA_encodeBinary(&req, &UA_TYPES[UA_TYPES_OPENSECURECHANNELREQUEST], &m), UA_STATUSCODE_GOOD);
    ua_set_u32(&m, 4, static_cast<uint32_t>(m.size()));
    feed(m);
    EXPECT_EQ(reply_type(), "OPN");
    // reply: header | channel | policy uri | -1 | -1 | sequence | request id | type | response
    ByteCursor c = byte_cursor_make(pipe_.to_client.data(), pipe_.to_client.size());
    // Jumps over the 8-byte header and the channel id. The policy URI has a variable length and
    // must be decoded, then the next 16 bytes are the two null strings, the sequence number and
    // the request id.
    byte_cursor_skip(c, 12);
    UA_String u{};
    EXPECT_EQ(UA_decodeBinary(c, &u, &UA_TYPES[UA_TYPES_STRING]), UA_STATUSCODE_GOOD);
    UA_String_deleteMembers(&u);
    byte_cursor_skip(c, 16);
    UA_NodeId t{};
    EXPECT_EQ(UA_decodeBinary(c, &t, &UA_TYPES[UA_TYPES_NODEID]), UA_STATUSCODE_GOOD);
    UA_OpenSecureChannelResponse resp{};
    EXPECT_EQ(UA_decodeBinary(c, &resp, &UA_TYPES[UA_TYPES_OPENSECURECHANNELRESPONSE]), UA_STATUSCODE_GOOD);
    // The token holds only plain numbers and times, so this copy stays good after the response is
    // released.
    UA_ChannelSecurityToken tok = resp.securityToken;
    UA_deleteMembers(&resp, &UA_TYPES[UA_TYPES_OPENSECURECHANNELRESPONSE]);
    return tok;
  };
  // Sends GetEndpoints under the given token and returns the type of the reply. This service needs
  // no session, so the answer depends on the channel and token alone: MSG when they are accepted,
  // ERR when the channel is ended.
  auto endpoints = [&](uint32_t channel, uint32_t token, uint32_t seq) {
    pipe_.to_client.clear();
    std::vector<uint8_t> m = {'M', 'S', 'G', 'F', 0, 0, 0, 0};
    ua_put_u32(&m, channel);
    ua_put_u32(&m, token);
    ua_put_u32(&m, seq);
    ua_put_u32(&m, seq);
    UA_NodeId id = UA_NODEID_NUMERIC(0, UA_TYPES[UA_TYPES_GETENDPOINTSREQUEST].binaryEncodingId);
    EXPECT_EQ(UA_encodeBinary(&id, &UA_TYPES[UA_TYPES_NODEID], &m), UA_STATUSCODE_GOOD);
    UA_GetEndpointsRequest req{};
    EXPECT_EQ(UA_encodeBinary(&req, &UA_TYPES[UA_TYPES_GETENDPOINTSREQUEST], &m), UA_STATUSCODE_GOOD);
    ua_set_u32(&m, 4, static_cast<uint32_t>(m.size()));
    feed(m);
    return reply_type();
  };
  UA_ChannelSecurityToken first = open_channel(0, UA_SECURITYTOKENREQUESTTYPE_ISSUE);
  UA_ChannelSecurityToken renewed = open_channel(first.channelId, UA_SECURITYTOKENREQUESTTYPE_RENEW);
  ASSERT_EQ(renewed.channelId, first.channelId);
  ASSERT_NE(renewed.tokenId, first.tokenId);
  // The order matters. The old token must work while the new one is still unused, and the next
  // call is the first use of the new one, which retires the old.
  EXPECT_EQ(endpoints(first.channelId, first.tokenId, 3), "MSG");
  EXPECT_EQ(endpoints(first.channelId, renewed.tokenId, 4), "MSG");
  // Once the new token was used the old one is gone.
  EXPECT_EQ(endpoints(first.channelId, first.tokenId, 5), "ERR");
  EXPECT_EQ(pipe_.sconn.state, UA_CONNECTION_CLOSED);
}

}  // namespace
