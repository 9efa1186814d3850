// OPC UA client peer that runs steps against a run-time's server, one output
// line per step, then "done".
// usage: node steps.js <port> <pki dir> STEP...
//   b,NODE            browse names below ns=1;s=NODE, sorted and joined by "|"
//   r,NODE,WANT       read until the value's text is WANT (3 s); "ok" or what it read
//   w,NODE,TYPE,VALUE write VALUE as DataType TYPE; the status name
"use strict";
const { AttributeIds, DataType, BrowseDirection } = require("node-opcua");
const { certificates, plainClient } = require("./peer");

const [port, pki, ...steps] = process.argv.slice(2);
const guard = setTimeout(() => { console.log("timeout"); process.exit(3); }, 20000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const client = plainClient("e2e-client", certificates(pki, "client"));
  await client.connect(`opc.tcp://127.0.0.1:${port}`);
  const session = await client.createSession();
  for (const step of steps) {
    const [kind, node, a, b] = step.split(",");
    const nodeId = `ns=1;s=${node}`;
    if (kind === "b") {
      const res = await session.browse({ nodeId, browseDirection: BrowseDirection.Forward,
        referenceTypeId: "HierarchicalReferences", includeSubtypes: true, resultMask: 63 });
      console.log(step, res.references.map((r) => r.browseName.name).sort().join("|"));
    } else if (kind === "r") {
      let got;
      const end = Date.now() + 3000;
      do {
        const dv = await session.read({ nodeId, attributeId: AttributeIds.Value });
        got = String(dv.value.value);
        if (got !== a) await sleep(50);
      } while (got !== a && Date.now() < end);
      console.log(step, got === a ? "ok" : "got " + got);
    } else {
      const value = DataType[a] === DataType.String ? b : Number(b);
      const st = await session.write({ nodeId, attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType[a], value } } });
      console.log(step, st.name);
    }
  }
  await session.close();
  await client.disconnect();
  console.log("done");
}

main().then(() => { clearTimeout(guard); process.exit(0); })
  .catch((e) => { console.log("error " + String(e && e.message || e)); process.exit(2); });
