// OPC UA server peer for the benchmark: COUNT Int32 variables ns=1;s=v0..,
// readable and writable, in the Objects folder. Prints "READY <port>".
// usage: node bench_server.js <port> <pki dir> <count>
"use strict";
const path = require("path");
const {
  OPCUAServer, Variant, DataType, MessageSecurityMode, SecurityPolicy, OPCUACertificateManager,
} = require("node-opcua");

const [port, pki, count] = process.argv.slice(2);
setTimeout(() => process.exit(3), 300000);  // never outlive the benchmark

async function main() {
  const server = new OPCUAServer({
    port: Number(port),
    hostname: "127.0.0.1",
    securityModes: [MessageSecurityMode.None],
    securityPolicies: [SecurityPolicy.None],
    allowAnonymous: true,
    serverCertificateManager: new OPCUACertificateManager({ rootFolder: path.join(pki, "server"), automaticallyAcceptUnknownCertificate: true }),
    userCertificateManager: new OPCUACertificateManager({ rootFolder: path.join(pki, "user"), automaticallyAcceptUnknownCertificate: true }),
  });
  await server.initialize();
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
