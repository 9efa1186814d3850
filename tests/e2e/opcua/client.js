// OPC UA client peer: drives a server of ours and prints one RESULT line.
// usage: node client.js <port> <pki dir> [user password]
"use strict";
const {
  AttributeIds, DataType, TimestampsToReturn, UserTokenType, BrowseDirection, makeBrowsePath,
  DataChangeFilter, DataChangeTrigger, DeadbandType, MonitoringMode, ClientMonitoredItem,
} = require("node-opcua");
const { certificates, plainClient } = require("./peer");

const [port, pki, user, password] = process.argv.slice(2);
const guard = setTimeout(() => { console.log("RESULT " + JSON.stringify({ error: "timeout" })); process.exit(3); }, 45000);

async function main() {
  const out = {};
  const client = plainClient("interop-client", certificates(pki, "client"));
  await client.connect(`opc.tcp://127.0.0.1:${port}`);
  if (user) {
    try {
      const bad = await client.createSession({ type: UserTokenType.UserName, userName: user, password: password + "x" });
      out.wrongPassword = "accepted";
      await bad.close();
    } catch (e) {
      out.wrongPassword = "refused";
    }
  }
  const session = await client.createSession(user ? { type: UserTokenType.UserName, userName: user, password } : undefined);
  out.session = "open";

  const objects = await session.browse({ nodeId: "ns=0;i=85", browseDirection: BrowseDirection.Forward,
    referenceTypeId: "HierarchicalReferences", includeSubtypes: true, resultMask: 63 });
  out.objects = objects.references.map((r) => r.browseName.name);
  const plant = await session.browse({ nodeId: "ns=1;s=Plant", browseDirection: BrowseDirection.Forward,
    referenceTypeId: "HierarchicalReferences", includeSubtypes: true, resultMask: 63 });
  out.plant = plant.references.map((r) => r.browseName.name);

  const first = await session.read({ nodeId: "ns=1;s=level", attributeId: AttributeIds.Value });
  out.level = first.value.value;
  const text = await session.read({ nodeId: "ns=1;s=label", attributeId: AttributeIds.Value });
  out.label = text.value.value;
  const w = await session.write({ nodeId: "ns=1;s=level", attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.Int32, value: 99 } } });
  out.write = w.name;
  const wrong = await session.write({ nodeId: "ns=1;s=level", attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.Double, value: 1.5 } } });
  out.writeWrongType = wrong.name;
  const ro = await session.write({ nodeId: "ns=1;s=label", attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.String, value: "no" } } });
  out.writeReadOnly = ro.name;
  const back = await session.read({ nodeId: "ns=1;s=level", attributeId: AttributeIds.Value });
  out.levelAfter = back.value.value;

  const sub = await session.createSubscription2({ requestedPublishingInterval: 100, requestedLifetimeCount: 100,
    requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 0 });
  // The handler is in place before the item is created: a first value that
  // comes in the same read as the create answer is not missed.
  const monitor = (params, onChange) => new Promise((resolve, reject) => {
    const it = ClientMonitoredItem.create(sub, { nodeId: "ns=1;s=level", attributeId: AttributeIds.Value },
      params, TimestampsToReturn.Both);
    it.on("changed", onChange);
    it.once("initialized", () => resolve(it));
    it.once("err", (m) => reject(new Error(m)));
  });
  const seen = [];
  await new Promise((resolve, reject) => {
    monitor({ samplingInterval: 50, discardOldest: true, queueSize: 1 }, async (dv) => {
      seen.push(dv.value.value);
      if (seen.length === 1) {
        await session.write({ nodeId: "ns=1;s=level", attributeId: AttributeIds.Value,
          value: { value: { dataType: DataType.Int32, value: 123 } } });
      } else if (seen.includes(123)) {
        resolve();
      }
    }).catch(reject);
  });
  out.changes = seen.slice();

  // A path through the folder tree, and one that leads nowhere.
  const found = await session.translateBrowsePath(makeBrowsePath("RootFolder", "/Objects/1:Plant/1:pump"));
  out.translate = found.statusCode.name + " " + found.targets.map((t) => t.targetId.toString()).join(",");
  const lost = await session.translateBrowsePath(makeBrowsePath("RootFolder", "/Objects/1:Plant/1:nothing"));
  out.translateMissing = lost.statusCode.name;

  // An absolute deadband of 5: only moves of more than 5 from the last
  // reported value are reported. A percent deadband and a deadband on a
  // text are refused, never accepted and ignored.
  const create = async (nodeId, filter, handle) => {
    const res = await session.createMonitoredItems({ subscriptionId: sub.subscriptionId,
      timestampsToReturn: TimestampsToReturn.Both,
      itemsToCreate: [{ itemToMonitor: { nodeId, attributeId: AttributeIds.Value },
        monitoringMode: MonitoringMode.Reporting,
        requestedParameters: { clientHandle: handle, samplingInterval: 50, queueSize: 1, discardOldest: true,
          filter } }] });
    return res.results[0].statusCode.name;
  };
  const banded = [];
  await monitor({ samplingInterval: 50, discardOldest: true, queueSize: 1,
    filter: new DataChangeFilter({ trigger: DataChangeTrigger.StatusValue, deadbandType: DeadbandType.Absolute,
      deadbandValue: 5 }) }, (dv) => banded.push(dv.value.value));
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  await pause(400);
  for (const v of [125, 127, 129, 131, 135]) {
    await session.write({ nodeId: "ns=1;s=level", attributeId: AttributeIds.Value,
      value: { value: { dataType: DataType.Int32, value: v } } });
    await pause(250);
  }
  await pause(400);
  out.deadband = banded;
  out.percent = await create("ns=1;s=level", new DataChangeFilter({ trigger: DataChangeTrigger.StatusValue,
    deadbandType: DeadbandType.Percent, deadbandValue: 10 }), 901);
  out.textDeadband = await create("ns=1;s=label", new DataChangeFilter({ trigger: DataChangeTrigger.StatusValue,
    deadbandType: DeadbandType.Absolute, deadbandValue: 1 }), 902);
  await sub.terminate();
  await session.close();
  await client.disconnect();
  console.log("RESULT " + JSON.stringify(out));
}

main().then(() => { clearTimeout(guard); process.exit(0); })
  .catch((e) => { console.log("RESULT " + JSON.stringify({ error: String(e && e.message || e) })); process.exit(2); });
