// The control-room link the tray builds, opened in headless Chromium as
// the tray's opener would: the entrance takes the code from the fragment
// and lands in the room signed in. Prints one JSON line with where it
// landed, whether the room came up and whether the tab holds a session.
//   node tray_entry.cjs <playwright-core dir> <profile dir> <link> <screenshot file>
'use strict';
const [, , playwrightDir, profile, link, shot] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { readyWatch } = require('./room.cjs');

const k_bound = { timeout: 180000 };

(async () => {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = {};
  try {
    const page = await context.newPage();
    const ready = readyWatch(page);
    await page.goto(link);
    await page.waitForURL(u => new URL(u).pathname === '/owner/', k_bound);
    await ready(k_bound);
    result.path = new URL(page.url()).pathname;
    result.hash = new URL(page.url()).hash;
    result.ready = await page.evaluate(() => document.documentElement.dataset.ready || null);
    result.signed_in = await page.evaluate(() => !!sessionStorage.getItem('tarnwick.owner'));
    await page.screenshot({ path: shot });
  } catch (e) {
    result.error = String(e.message || e);
  }
  await context.close();
  console.log(JSON.stringify(result));
})();
