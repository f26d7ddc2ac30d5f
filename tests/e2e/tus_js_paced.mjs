// tus-js-client under Node through a balancer: uploads FILE in chunks of CHUNK bytes and prints one line per
// answer ("PATCH /upload/<id> 204 offset 262144"), then the upload's URL and the stored file's URL that the
// last response names. With SLOW and MARKER, the SLOW-th PATCH (counting from 1) sends its chunk slowly,
// 4 KiB every 40 ms, as over a poor network, and MARKER is made as it starts, so that a test can cut the
// connection in its middle; the client then retries as it is configured to (HEAD, then PATCH from the
// offset the HEAD gives). Exits 1 when the upload fails or takes over a minute.
// Usage: node tus_js_paced.mjs ENDPOINT FILE NAME DIR CHUNK [SLOW MARKER]
import { readFileSync, writeFileSync } from "node:fs";
import { Readable } from "node:stream";
import { setTimeout as sleep } from "node:timers/promises";
import * as tus from "tus-js-client";

const [endpoint, path, name, dir, chunk, slow, marker] = process.argv.slice(2);
const bytes = readFileSync(path);
setTimeout(() => {
  console.log("the upload took over a minute");
  process.exit(1);
}, 60000);

async function* paced(body) {
  for (let at = 0; at < body.length; at += 4096) {
    yield body.subarray(at, at + 4096);
    await sleep(40);
  }
}

// The library's own HTTP stack; only the slow PATCH's body goes out through paced().
class PacedStack {
  constructor() {
    this.inner = new tus.DefaultHttpStack();
    this.patches = 0;
  }
  createRequest(method, url) {
    const request = this.inner.createRequest(method, url);
    if (method !== "PATCH" || ++this.patches !== Number(slow)) return request;
    const send = request.send.bind(request);
    request.send = (body) => {
      writeFileSync(marker, "");
      request.setHeader("Content-Length", String(body.length));
      return send(Readable.from(paced(body)));
    };
    return request;
  }
  getName() {
    return "PacedStack";
  }
}

const upload = await new Promise((resolve, reject) => {
  const upload = new tus.Upload(bytes, {
    endpoint,
    metadata: { filename: name, dir },
    chunkSize: Number(chunk),
    retryDelays: [0, 250, 500, 1000, 2000],
    httpStack: new PacedStack(),
    onAfterResponse: (request, response) => {
      const offset = response.getHeader("Upload-Offset");
      const line = `${request.getMethod()} ${new URL(request.getURL()).pathname} ${response.getStatus()}`;
      console.log(offset === undefined ? line : `${line} offset ${offset}`);
    },
    onError: reject,
    onSuccess: (payload) => resolve({ upload, response: payload.lastResponse }),
  });
  upload.start();
});
console.log(`url ${upload.upload.url}`);
console.log(`stored ${upload.response.getHeader("X-Sitedrop-Url")}`);
process.exit(0);
