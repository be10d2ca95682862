// Starts an in-memory server speaking the MongoDB wire protocol on 127.0.0.1,
// for tests and local runs.
//
//   node server.mjs PORT [--stop-on-stdin-eof]
//
// PORT 0 picks any free port.  Once listening, the chosen port is printed on
// standard output as one line.  The server runs until SIGTERM/SIGINT, or,
// with --stop-on-stdin-eof, until its standard input is closed (so it cannot
// outlive the process that started it).
import { CongoServer } from '@push.rocks/smartmongo/dist_ts/congodb/index.js';

function usage(message) {
  process.stderr.write(`server.mjs: ${message}\nusage: node server.mjs PORT [--stop-on-stdin-eof]\n`);
  process.exit(2);
}

const args = process.argv.slice(2);
const stopOnEof = args.includes('--stop-on-stdin-eof');
const positional = args.filter((a) => a !== '--stop-on-stdin-eof');
if (positional.length !== 1) usage('expected exactly one PORT argument');
if (!/^\d{1,5}$/.test(positional[0]) || Number(positional[0]) > 65535) {
  usage(`bad port '${positional[0]}'`);
}

const server = new CongoServer({ host: '127.0.0.1', port: Number(positional[0]) });
try {
  await server.start();
} catch (err) {
  process.stderr.write(`server.mjs: cannot listen: ${err.message}\n`);
  process.exit(1);
}
// The library reports the requested port; with port 0 the real one comes from
// the listening socket.
process.stdout.write(`${server.server.address().port}\n`);

let stopping = false;
async function shutdown() {
  if (stopping) return;
  stopping = true;
  try {
    await server.stop();
  } finally {
    process.exit(0);
  }
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
if (stopOnEof) {
  process.stdin.on('end', shutdown);
  process.stdin.on('error', shutdown);
  process.stdin.resume();
}
