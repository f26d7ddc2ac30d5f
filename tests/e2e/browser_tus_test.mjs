// End to end in a browser: Playwright drives the system's Chromium through the example site's form on a
// site with ResumeDir, where the page sends the file with tus-js-client (site/tus.min.js), served by
// sitedrop-server hosting the real sitedrop.so. The upload is throttled (the DevTools protocol's network
// conditions) so that it can be cut off in the middle: by a kill -9 of the server, restarted on its port;
// by the pause button, then a reload of the page and the same file picked again.
// Usage: node browser_tus_test.mjs SERVER_BINARY SITEDROP_SO SITE_DIR
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { launchChromium } from './chromium.mjs';

const [serverBinary, library, siteDir] = process.argv.slice(2);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'sitedrop-browser-tus-'));
const www = path.join(work, 'www');
const uploads = path.join(www, 'uploads');
const resume = path.join(work, 'resume');
const size = 10 << 20; // three of the page's bodies
const throughput = 4 << 20; // bytes per second: about a second per body
let server;
let failures = 0;

function check(name, condition, detail = '') {
  console.log(`${condition ? 'ok  ' : 'FAIL'} ${name}${condition || !detail ? '' : ': ' + detail}`);
  if (!condition) failures++;
}

// The example site as it is in the repository, with a ResumeDir outside its served root.
function prepareSite() {
  fs.mkdirSync(path.join(uploads, 'tus'), { recursive: true });
  fs.mkdirSync(resume);
  for (const file of ['index.html', 'tus.min.js']) fs.copyFileSync(path.join(siteDir, file), path.join(www, file));
  fs.mkdirSync(path.join(work, 'ext'));
  fs.copyFileSync(library, path.join(work, 'ext', 'sitedrop.so'));
}

function writeSettings(port) {
  const section = [
    `[127.0.0.1:${port}]`,
    'Extensions=png,txt',
    `DirRoot=${uploads}/`,
    'HttpRoot=/uploads/',
    'AllowReplace=no',
    `PageOk=${path.join(siteDir, 'ok.html')}`,
    `PageError=${path.join(siteDir, 'error.html')}`,
    'Maxsize=20480',
    `ResumeDir=${resume}/`,
    '',
  ].join('\n');
  fs.writeFileSync(path.join(work, 'ext', 'sitedrop.ini'), section);
}

// Starts the server on port (0: a free one); answers the port it listens on.
function startServer(port) {
  return new Promise((resolve, reject) => {
    const child = spawn(serverBinary, ['--listen', `127.0.0.1:${port}`, '--root', www, '--mount',
      `/upload=${path.join(work, 'ext', 'sitedrop.so')}`, '--access-log', 'off'], { stdio: ['ignore', 'pipe', 'inherit'] });
    server = child;
    let out = '';
    const timer = setTimeout(() => reject(new Error('the server did not start')), 10000);
    child.stdout.on('data', (data) => {
      out += data;
      const match = out.match(/^listening on http:\/\/127\.0\.0\.1:(\d+)\n/m);
      if (match) {
        clearTimeout(timer);
        resolve(Number(match[1]));
      }
    });
    child.on('exit', (code) => reject(new Error(`the server exited with ${code}`)));
  });
}

function killServer() {
  return new Promise((resolve) => {
    const child = server;
    server = null;
    child.removeAllListeners('exit');
    child.on('exit', () => resolve());
    child.kill('SIGKILL');
  });
}

// Opens the form with the upload throttled; records the offsets that HEAD requests answered and the
// progress bar's highest value (kept across the page's replacement by the answer).
async function openForm(context, base) {
  const page = context.pages()[0] || await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions',
    { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: throughput });
  page.heads = [];
  page.on('response', (response) => {
    if (response.request().method() === 'HEAD') page.heads.push(Number(response.headers()['upload-offset']));
  });
  await page.goto(`${base}/`);
  await page.evaluate(() => {
    window.sitedropProgress = 0;
    const bar = document.getElementById('progress');
    new MutationObserver(() => { window.sitedropProgress = Math.max(window.sitedropProgress, bar.value); })
      .observe(bar, { attributes: true });
  });
  return page;
}

async function pick(page, dir, file) {
  await page.fill('#dir', dir);
  await page.setInputFiles('#file', file);
  await page.click('button[type=submit]');
}

function sourceFile(name, bytes) {
  const file = path.join(work, name);
  fs.writeFileSync(file, bytes);
  return file;
}

// What a finished upload shows and leaves: the success page linking the stored file, equal to the source,
// and nothing in ResumeDir.
async function checkStored(page, what, name, bytes) {
  await page.locator('a#target, #error').first().waitFor({ timeout: 60000 });
  const href = await page.locator('a#target').getAttribute('href').catch(() => null);
  check(`${what}: the success page links the stored file`, href === `/uploads/tus/${encodeURIComponent(name)}`,
    String(href));
  const stored = path.join(uploads, 'tus', name);
  check(`${what}: the stored file equals the source`, fs.existsSync(stored) && fs.readFileSync(stored).equals(bytes));
  check(`${what}: nothing is left in ResumeDir`, fs.readdirSync(resume).length === 0, fs.readdirSync(resume).join(' '));
  const progress = await page.evaluate(() => window.sitedropProgress).catch(() => null);
  check(`${what}: the progress bar followed the upload`, progress === 100, String(progress));
}

async function main() {
  prepareSite();
  let port = await startServer(0);
  writeSettings(port);
  const base = `http://127.0.0.1:${port}`;

  const context = await launchChromium(work, true);
  try {
    // A lost connection: the server killed while a body is under way, and started again on its port. The
    // page tries again, asks the offset, and goes on from the bodies stored before the kill.
    {
      const bytes = randomBytes(size);
      const page = await openForm(context, base);
      const stored = page.waitForResponse((r) => r.request().method() === 'PATCH' && r.status() === 204,
        { timeout: 20000 });
      await pick(page, 'tus', sourceFile('video.png', bytes));
      await stored;
      await killServer();
      port = await startServer(port);
      await checkStored(page, 'after a kill -9', 'video.png', bytes);
      const offset = page.heads.find((value) => value > 0);
      check('after a kill -9: the upload went on from an offset within the file', offset > 0 && offset < size,
        page.heads.join(' '));
      const left = await page.evaluate(() => Object.keys(localStorage).filter((key) => key.startsWith('tus::')));
      check('after a kill -9: the finished upload is no longer kept for resuming', left.length === 0, left.join(' '));
      // The stored file's link opens it.
      const response = await Promise.all([page.waitForNavigation(), page.click('a#target')]).then(([r]) => r);
      check('the link opens the stored file', response && response.status() === 200 && (await response.body()).equals(bytes));
    }

    // The pause button stops the upload and goes on; paused again, the page reloaded and the same file
    // picked again, the upload goes on from where it was. A name beyond Latin-1 travels as UTF-8.
    {
      const name = '\u65e5\u672c\u8a9e.png';
      const bytes = randomBytes(size);
      const file = sourceFile(name, bytes);
      let page = await openForm(context, base);
      await pick(page, 'tus', file);
      await page.waitForFunction(() => document.getElementById('progress').value >= 10, null, { timeout: 20000 });
      await page.click('#pause');
      check('the pause button then offers to resume', (await page.textContent('#pause')) === 'Reprendre');
      const paused = await page.evaluate(() => document.getElementById('progress').value);
      await page.waitForTimeout(1000);
      check('... and the upload stands still', await page.evaluate(() => document.getElementById('progress').value) === paused);
      const stored = page.waitForResponse((r) => r.request().method() === 'PATCH' && r.status() === 204,
        { timeout: 20000 });
      await page.click('#pause');
      check('... and resumed, it offers to pause again', (await page.textContent('#pause')) === 'Pause');
      await stored;
      await page.click('#pause');
      page = await openForm(context, base); // the same page, loaded anew
      await pick(page, 'tus', file);
      await checkStored(page, 'after a pause and a reload', name, bytes);
      const offset = page.heads.find((value) => value > 0);
      check('after a pause and a reload: the upload went on from an offset within the file', offset > 0 && offset < size,
        page.heads.join(' '));
    }

    // A refusal at the creation shows the site's error page, its Latin-1 message read as such.
    const refusals = [
      { name: 'tool.exe', size: 100, status: 403, message: 'Type de fichier non autoris\u00e9 ! (exe)' },
      { name: 'huge.png', size: 21 << 20, status: 413, message: 'Taille de fichier (21504 kb) sup\u00e9rieure \u00e0 20480 kb !' },
    ];
    for (const refusal of refusals) {
      const page = await openForm(context, base);
      const creation = page.waitForResponse((r) => r.request().method() === 'POST', { timeout: 20000 });
      await pick(page, 'tus', sourceFile(refusal.name, Buffer.alloc(refusal.size)));
      const status = (await creation).status();
      await page.locator('#error').waitFor({ timeout: 20000 });
      const error = await page.textContent('#error');
      check(`a refusal (${status}) shows the site's error page`, status === refusal.status && error === refusal.message,
        error);
      check(`... and leaves nothing (${refusal.name})`, !fs.existsSync(path.join(uploads, 'tus', refusal.name)) &&
        fs.readdirSync(resume).length === 0);
    }
  } finally {
    await context.close();
  }

  // Without script the page is the plain form, on this site too.
  const plain = await launchChromium(work, false);
  try {
    const page = plain.pages()[0] || await plain.newPage();
    await page.goto(`${base}/`);
    const bytes = randomBytes(4096);
    await pick(page, 'tus', sourceFile('plain.txt', bytes));
    await page.locator('a#target, #error').first().waitFor({ timeout: 20000 });
    check('without script the form stores the file', fs.existsSync(path.join(uploads, 'tus', 'plain.txt')) &&
      fs.readFileSync(path.join(uploads, 'tus', 'plain.txt')).equals(bytes) &&
      (await page.locator('a#target').getAttribute('href')) === '/uploads/tus/plain.txt');
  } finally {
    await plain.close();
  }
}

const deadline = setTimeout(() => {
  console.log('FAIL the browser test took longer than 150 s');
  if (server) server.kill('SIGTERM');
  process.exit(1);
}, 150000);
main().catch((e) => {
  console.log(`FAIL ${e.stack || e}`);
  failures++;
}).finally(() => {
  clearTimeout(deadline);
  if (server) {
    server.removeAllListeners('exit');
    server.kill('SIGTERM');
  }
  fs.rmSync(work, { recursive: true, force: true });
  console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
  process.exitCode = failures ? 1 : 0;
});
