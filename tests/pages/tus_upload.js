// Uploads one file with tus-js-client (a real tus client) through a proxy that cuts every
// connection when the bytes it has carried pass given marks, and says how it went.
//
// Usage: node tus_upload.js PLAN-JSON, where the plan is
//   {file, endpoint: "http://127.0.0.1:3334/A/", auth: "Basic ...", name, cutsAt: [bytes...],
//    parallel: 1, chunkSize: bytes, timeoutMs}
// Prints one JSON line: {ok, url, error, cuts, retries, bytesSent, carried (bytes the client sent
// through the proxy)}. The proxy listens on a free
// loopback port of the namespace the script runs in (the server's own).
'use strict';

const fs = require('fs');
const net = require('net');
const tus = require('tus-js-client');

const plan = JSON.parse(process.argv[2]);
const target = new URL(plan.endpoint);
const marks = (plan.cutsAt || []).slice().sort((a, b) => a - b);
const open = new Set();
let carried = 0;
let cuts = 0;
let retries = 0;

// Every byte from the client counts; when a mark is passed, every open connection is reset.
const proxy = net.createServer((client) => {
  const server = net.connect(Number(target.port), target.hostname);
  open.add(client);
  const forget = () => {
    open.delete(client);
    client.destroy();
    server.destroy();
  };
  client.on('data', (data) => {
    carried += data.length;
    server.write(data);
    if (marks.length > 0 && carried >= marks[0]) {
      marks.shift();
      cuts += 1;
      for (const socket of open)
        socket.resetAndDestroy();
    }
  });
  server.on('data', (data) => client.write(data));
  client.on('close', forget);
  server.on('close', forget);
  client.on('error', forget);
  server.on('error', forget);
});

proxy.listen(0, '127.0.0.1', () => {
  const port = proxy.address().port;
  const endpoint = `http://127.0.0.1:${port}${target.pathname}`;
  const data = fs.readFileSync(plan.file);
  let bytesSent = 0;
  const timer = setTimeout(() => finish({ ok: false, error: 'timed out' }), plan.timeoutMs || 120000);
  function finish(result) {
    clearTimeout(timer);
    result.cuts = cuts;
    result.bytesSent = bytesSent;
    result.carried = carried;
    result.retries = retries;
    process.stdout.write(JSON.stringify(result) + '\n');
    proxy.close();
    for (const socket of open)
      socket.destroy();
    process.exit(0);
  }
  const options = {
    endpoint,
    metadata: { filename: plan.name },
    headers: { Authorization: plan.auth },
    retryDelays: [100, 200, 400, 800, 1000, 1000, 1000, 1000],
    chunkSize: plan.chunkSize || Infinity,
    parallelUploads: plan.parallel || 1,
    removeFingerprintOnSuccess: true,
    onProgress: (sent) => {
      bytesSent = sent;
    },
    // Counted, then the client's own rule: a status below 500 other than 409 and 423 is final.
    onShouldRetry: (error) => {
      retries += 1;
      const status = error.originalResponse ? error.originalResponse.getStatus() : 0;
      return !(status >= 400 && status < 500 && status !== 409 && status !== 423);
    },
    onError: (error) => finish({ ok: false, error: String(error) }),
  };
  const upload = new tus.Upload(data, options);
  options.onSuccess = () => finish({ ok: true, url: upload.url });
  upload.options.onSuccess = options.onSuccess;
  upload.start();
});
