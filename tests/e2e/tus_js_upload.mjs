// tus-js-client under Node against a tus endpoint: uploads FILE in 1 MiB chunks, aborts after the first
// one, then resumes from the upload's URL in a new Upload (which asks the offset with HEAD). Prints the
// stored file's URL that the last response names. Usage: node tus_js_upload.mjs ENDPOINT FILE NAME DIR
import { readFileSync } from "node:fs";
import * as tus from "tus-js-client";

const [endpoint, path, name, dir] = process.argv.slice(2);
const bytes = readFileSync(path);
const common = { chunkSize: 1 << 20, retryDelays: [] };

function run(options) {
  return new Promise((resolve, reject) => {
    const upload = new tus.Upload(bytes, {
      ...common,
      ...options,
      onError: reject,
      onSuccess: (payload) => resolve({ upload, response: payload && payload.lastResponse }),
      onChunkComplete: (size, sent) => {
        if (options.abortAfter && sent >= options.abortAfter) {
          upload.abort().then(() => resolve({ upload, aborted: sent }));
        }
      },
    });
    upload.start();
  });
}

const first = await run({ endpoint, metadata: { filename: name, dir }, abortAfter: 1 << 20 });
if (!first.aborted || !first.upload.url) throw new Error("the first upload was not cut off after a chunk");
const second = await run({ uploadUrl: first.upload.url });
console.log(`resumed after ${first.aborted} bytes`);
console.log(`url ${second.response ? second.response.getHeader("X-Sitedrop-Url") : ""}`);
