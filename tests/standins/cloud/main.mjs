// Runs the cloud-service stand-in until interrupted and prints where it listens, the
// CA file to trust and chromium's switches to reach it under the service's names.
//   node tests/standins/cloud/main.mjs [port]
import { startCloudStandin } from './standin.mjs';

const s = await startCloudStandin({ port: Number(process.argv[2] ?? 0) });
console.log(JSON.stringify({ origin: s.origin, ca: s.certs.caFile, chromium: s.chromiumArgs() }, null, 2));
process.on('SIGINT', () => void s.close().then(() => process.exit(0)));
setInterval(() => {
  for (const r of s.requests.splice(0)) console.log(`${r.method} ${r.path} ${JSON.stringify(r.query)} ${r.body.slice(0, 200)}`);
}, 500);
