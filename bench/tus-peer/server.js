// The reference server of scripts/bench.sh's resumable workloads: @tus/server with its file store, as its
// README starts it, in one Node process, on 127.0.0.1 and a port the system picks.
//
//   node server.js DIRECTORY   stores the uploads in DIRECTORY (one file per upload, named by its id, and
//                              its record beside it as ID.json); prints "listening on http://127.0.0.1:PORT"
//
// The options are the package's defaults (no logging unless DEBUG names it, the store's own chunk
// handling, the in-memory locker), with the path /files.
import http from "node:http";
import { Server } from "@tus/server";
import { FileStore } from "@tus/file-store";

const directory = process.argv[2];
if (!directory) {
  process.stderr.write("usage: node server.js DIRECTORY\n");
  process.exit(2);
}
const tus = new Server({ path: "/files", datastore: new FileStore({ directory }) });
const server = http.createServer((req, res) => tus.handle(req, res));
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`listening on http://127.0.0.1:${server.address().port}\n`);
});
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => server.close(() => process.exit(0)));
