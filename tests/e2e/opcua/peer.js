// What the node-opcua peers share: 127.0.0.1 only, no security, anonymous
// users, certificates accepted into folders under the pki dir.
"use strict";
const path = require("path");
const {
  OPCUAServer, OPCUAClient, MessageSecurityMode, SecurityPolicy, OPCUACertificateManager,
} = require("node-opcua");

function certificates(pki, folder) {
  return new OPCUACertificateManager({ rootFolder: path.join(pki, folder), automaticallyAcceptUnknownCertificate: true });
}

// An initialised server on port; the caller adds its nodes, then starts it.
async function openServer(port, pki) {
  const server = new OPCUAServer({
    port: Number(port),
    hostname: "127.0.0.1",
    securityModes: [MessageSecurityMode.None],
    securityPolicies: [SecurityPolicy.None],
    allowAnonymous: true,
    serverCertificateManager: certificates(pki, "server"),
    userCertificateManager: certificates(pki, "user"),
  });
  await server.initialize();
  return server;
}

// A client that tries once: a refused connection is the answer, not a retry.
function plainClient(applicationName, certs) {
  return OPCUAClient.create({
    applicationName,
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    clientCertificateManager: certs,
  });
}

module.exports = { certificates, openServer, plainClient };
