// OPC UA client peer that reconnects at once: ROUNDS times connect, open a
// session, read NODE, close the session and disconnect, the next round
// starting the moment the last one ended. Prints "ROUNDS <good> <total>".
// usage: node reconnect.js <port> <pki dir> <node> <rounds>
"use strict";
const { AttributeIds } = require("node-opcua");
const { certificates, plainClient } = require("./peer");

const [port, pki, node, rounds] = process.argv.slice(2);
const guard = setTimeout(() => { console.log("timeout"); process.exit(3); }, 60000);

async function main() {
  const certs = certificates(pki, "client");
  let good = 0;
  for (let i = 0; i < Number(rounds); ++i) {
    const client = plainClient("reconnect-client", certs);
    try {
      await client.connect(`opc.tcp://127.0.0.1:${port}`);
      const session = await client.createSession();
      const dv = await session.read({ nodeId: `ns=1;s=${node}`, attributeId: AttributeIds.Value });
      if (dv.statusCode.name === "Good") good += 1;
      await session.close();
    } catch (e) {
      console.log("round " + i + " " + String(e && e.message || e).split("\n")[0]);
    }
    await client.disconnect();
  }
  console.log("ROUNDS " + good + " " + rounds);
}

main().then(() => { clearTimeout(guard); process.exit(0); })
  .catch((e) => { console.log("error " + String(e && e.message || e)); process.exit(2); });
