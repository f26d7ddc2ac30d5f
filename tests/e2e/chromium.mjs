// The system's Chromium as the browser tests start it.
import * as fs from 'node:fs';
import * as path from 'node:path';
import { chromium } from 'playwright-core';

// A browser with a new empty profile in a folder below work, with script or without; the sandbox needs a
// user other than root.
export function launchChromium(work, javaScriptEnabled) {
  const profile = fs.mkdtempSync(path.join(work, 'profile-'));
  return chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: process.getuid() !== 0,
    javaScriptEnabled,
    timeout: 30000,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}
