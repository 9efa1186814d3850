// OPC UA server peer for our client: Counter (Int32, counts up every 100 ms),
// Setpoint (Float, writable) and Locked (UInt32, no user may write it) in
// namespace 1. Prints "READY <port>", then
// one "WRITE <value>" line per write to Setpoint.
// usage: node server.js <port> <pki dir>
"use strict";
const { Variant, DataType, StatusCodes } = require("node-opcua");
const { openServer } = require("./peer");

const [port, pki] = process.argv.slice(2);
setTimeout(() => process.exit(3), 60000);  // never outlive the test

async function main() {
  const server = await openServer(port, pki);
  const ns = server.engine.addressSpace.getOwnNamespace();
  const objects = server.engine.addressSpace.rootFolder.objects;
  let counter = 0;
  setInterval(() => { counter += 1; }, 100);
  ns.addVariable({ organizedBy: objects, browseName: "Counter", nodeId: "s=Counter", dataType: "Int32",
    minimumSamplingInterval: 50,
    value: { get: () => new Variant({ dataType: DataType.Int32, value: counter }) } });
  let setpoint = 0;
  ns.addVariable({ organizedBy: objects, browseName: "Setpoint", nodeId: "s=Setpoint", dataType: "Float",
    accessLevel: "CurrentRead | CurrentWrite", userAccessLevel: "CurrentRead | CurrentWrite",
    value: {
      get: () => new Variant({ dataType: DataType.Float, value: setpoint }),
      set: (v) => { setpoint = v.value; console.log("WRITE " + v.value); return StatusCodes.Good; },
    } });
  // Readable by anyone, writable by no user: a write answers BadUserAccessDenied.
  ns.addVariable({ organizedBy: objects, browseName: "Locked", nodeId: "s=Locked", dataType: "UInt32",
    accessLevel: "CurrentRead | CurrentWrite", userAccessLevel: "CurrentRead",
    value: { get: () => new Variant({ dataType: DataType.UInt32, value: 0 }),
      set: () => { console.log("WRITE LOCKED"); return StatusCodes.Good; } } });
  await server.start();
  console.log("READY " + port);
}

main().catch((e) => { console.log("FAILED " + e.message); process.exit(2); });
