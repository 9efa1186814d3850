// OPC UA server peer for the benchmark: COUNT Int32 variables ns=1;s=v0..,
// readable and writable, in the Objects folder. Prints "READY <port>".
// usage: node bench_server.js <port> <pki dir> <count>
"use strict";
const { Variant, DataType } = require("node-opcua");
const { openServer } = require("./peer");

const [port, pki, count] = process.argv.slice(2);
setTimeout(() => process.exit(3), 300000);  // never outlive the benchmark

async function main() {
  const server = await openServer(port, pki);
  const ns = server.engine.addressSpace.getOwnNamespace();
  const objects = server.engine.addressSpace.rootFolder.objects;
  for (let i = 0; i < Number(count); ++i) {
    ns.addVariable({ organizedBy: objects, browseName: "v" + i, nodeId: "s=v" + i, dataType: "Int32",
      minimumSamplingInterval: 50,
      accessLevel: "CurrentRead | CurrentWrite", userAccessLevel: "CurrentRead | CurrentWrite",
      value: new Variant({ dataType: DataType.Int32, value: i }) });
  }
  await server.start();
  console.log("READY " + port);
}

main().catch((e) => { console.log("FAILED " + e.message); process.exit(2); });
