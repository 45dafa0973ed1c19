// Comparator for core_start_bench: the smallest useful newline-delimited JSON-RPC server in
// Node.js. It listens on 127.0.0.1:<port> and answers every request line with a result of the
// same id. Used only by the benchmark, never by the product or the tests.
'use strict';
const net = require('net');

const port = Number(process.argv[2]);
net
  .createServer((socket) => {
    let pending = '';
    socket.on('data', (chunk) => {
      pending += chunk;
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        let id = null;
        try {
          id = JSON.parse(line).id ?? null;
        } catch (e) {}
        socket.write(JSON.stringify({ jsonrpc: '2.0', id, result: { connected: false } }) + '\n');
      }
    });
    socket.on('error', () => {});
  })
  .listen(port, '127.0.0.1');
