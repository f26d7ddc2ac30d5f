// End to end in a browser: Playwright drives the system's Chromium through the example site's form,
// served by sitedrop-server hosting the real sitedrop.so, with script (upload progress) and without, on a
// site without ResumeDir (browser_tus_test.mjs has the site with it).
// Usage: node browser_test.mjs SERVER_BINARY SITEDROP_SO SITE_DIR
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { launchChromium } from './chromium.mjs';

const [serverBinary, library, siteDir] = process.argv.slice(2);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'sitedrop-browser-'));
let server;
const maxBody = 8 << 20;
let failures = 0;

function check(name, condition, detail = '') {
  console.log(`${condition ? 'ok  ' : 'FAIL'} ${name}${condition || !detail ? '' : ': ' + detail}`);
  if (!condition) failures++;
}

// The example site as it is in the repository, with its own storage folder and the library beside its
// settings file.
function prepareSite() {
  const www = path.join(work, 'www');
  fs.mkdirSync(path.join(www, 'uploads'), { recursive: true });
  // With the page's tus-js-client: the site has no ResumeDir, so the page must find it takes the form.
  for (const file of ['index.html', 'tus.min.js']) fs.copyFileSync(path.join(siteDir, file), path.join(www, file));
  fs.mkdirSync(path.join(work, 'ext'));
  fs.copyFileSync(library, path.join(work, 'ext', 'sitedrop.so'));
  return www;
}

function writeSettings(port, www) {
  const section = [
    `[127.0.0.1:${port}]`,
    'Extensions=jpg,png,txt',
    `DirRoot=${www}/uploads/`,
    'HttpRoot=/uploads/',
    'AllowReplace=no',
    `PageOk=${path.join(siteDir, 'ok.html')}`,
    `PageError=${path.join(siteDir, 'error.html')}`,
    'Maxsize=20480',
    '',
  ].join('\n');
  fs.writeFileSync(path.join(work, 'ext', 'sitedrop.ini'), section);
}

function startServer(www) {
  return new Promise((resolve, reject) => {
    server = spawn(serverBinary, ['--listen', '127.0.0.1:0', '--root', www, '--mount',
      `/upload=${path.join(work, 'ext', 'sitedrop.so')}`, '--access-log', 'off', '--max-body', String(maxBody)], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    server.stdout.on('data', (data) => {
      out += data;
      const match = out.match(/^listening on http:\/\/127\.0\.0\.1:(\d+)\n/m);
      if (match) resolve(Number(match[1]));
    });
    server.on('exit', (code) => reject(new Error(`the server exited with ${code}`)));
    setTimeout(() => reject(new Error('the server did not start')), 10000);
  });
}

// Picks a file and submits the form; answers the success page's link and the bytes sent.
async function upload(context, base, dir, name, size) {
  const page = context.pages()[0] || await context.newPage();
  await page.goto(`${base}/`);
  const bytes = randomBytes(size);
  const file = path.join(work, name);
  fs.writeFileSync(file, bytes);
  await page.fill('#dir', dir);
  await page.setInputFiles('#file', file);
  // The progress bar's highest value, kept across the page's replacement by the answer.
  await page.evaluate(() => {
    window.sitedropProgress = 0;
    const bar = document.getElementById('progress');
    if (bar) new MutationObserver(() => { window.sitedropProgress = Math.max(window.sitedropProgress, bar.value); })
      .observe(bar, { attributes: true });
  }).catch(() => {});
  await page.click('button[type=submit]');
  // The answer: the success page with its link, or the error page.
  await page.locator('a#target, #error').first().waitFor({ timeout: 20000 });
  return { page, link: page.locator('a#target'), bytes };
}

async function main() {
  const www = prepareSite();
  const port = await startServer(www);
  writeSettings(port, www);
  const base = `http://127.0.0.1:${port}`;

  for (const script of [true, false]) {
    const mode = script ? 'with script' : 'as a plain form';
    const context = await launchChromium(work, script);
    try {
      const dir = script ? 'browser' : 'plain';
      const { page, link, bytes } = await upload(context, base, dir, 'photo.png', script ? 3 << 20 : 4096);
      check(`${mode}: the success page names the stored file`,
        (await page.textContent('h1')).includes('Fichier envoy'), await page.content());
      const href = await link.getAttribute('href');
      check(`${mode}: the link is the file's URL`, href === `/uploads/${dir}/photo.png`, href);
      const stored = fs.readFileSync(path.join(www, 'uploads', dir, 'photo.png'));
      check(`${mode}: the stored bytes are the picked file's`, stored.equals(bytes));
      if (script) {
        const progress = await page.evaluate(() => window.sitedropProgress);
        check(`${mode}: the progress bar followed the upload`, progress === 100, String(progress));
      }
      const response = await Promise.all([page.waitForNavigation(), link.click()]).then(([r]) => r);
      check(`${mode}: the link opens the stored file`, response && response.status() === 200 &&
        (await response.body()).equals(bytes));
      // The same upload again is refused with the error page, its Latin-1 message read as such.
      await upload(context, base, dir, 'photo.png', 10);
      const error = (await page.textContent('#error').catch(() => '')) || '';
      check(`${mode}: a second upload of the name is refused`, error.includes('Ce fichier existe d\u00e9j\u00e0 !'), error);
      // A name beyond Latin-1 is sent as UTF-8 either way, so it is stored under its own characters.
      const japanese = '\u65e5\u672c\u8a9e.txt';
      const named = await upload(context, base, dir, japanese, 100);
      const namedHref = await named.link.getAttribute('href').catch(() => null);
      check(`${mode}: a non-Latin name is stored under its UTF-8 name`,
        fs.existsSync(path.join(www, 'uploads', dir, japanese)) &&
        namedHref === `/uploads/${dir}/${encodeURIComponent(japanese)}`, String(namedHref));
      if (!script) {
        // A body over the server's limit: the browser shows the server's page, not a reset connection.
        await page.goto(`${base}/`);
        const big = path.join(work, 'big.png');
        fs.writeFileSync(big, Buffer.alloc(maxBody + 1024));
        await page.setInputFiles('#file', big);
        const [answer] = await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
        check(`${mode}: a body over --max-body shows the 413 page`, answer && answer.status() === 413 &&
          (await page.textContent('h1')).includes('413'), answer ? String(answer.status()) : 'no answer');
      }
    } finally {
      await context.close();
    }
  }
}

const deadline = setTimeout(() => {
  console.log('FAIL the browser test took longer than 120 s');
  process.exit(1);
}, 120000);
main().catch((e) => {
  console.log(`FAIL ${e.stack || e}`);
  failures++;
}).finally(() => {
  clearTimeout(deadline);
  if (server) server.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
  console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
  process.exitCode = failures ? 1 : 0;
});
