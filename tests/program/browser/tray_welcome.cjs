// The control room's link that the desktop tray handed its opener, loaded
// as the browser gets it: the entrance signs in with the code and lands in
// the room, on the welcome of a new person. A screenshot of what it shows.
// Prints one JSON line with where it landed.
//   node tray_welcome.cjs <playwright-core dir> <profile dir> <url> <screenshot path>
'use strict';
const [, , playwrightDir, profile, url, shot] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { readyWatch } = require('./room.cjs');

// Bounds a wait for an event, nothing is timed by it.
const k_bound = { timeout: 180000 };

(async () => {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true };
  try {
    const page = await context.newPage();
    const ready = readyWatch(page);
    await page.goto(url);
    await page.waitForURL(u => new URL(u).pathname === '/owner/', k_bound);
    await ready(k_bound);
    result.search = new URL(page.url()).search;
    result.signed_in = await page.evaluate(() => !!sessionStorage.getItem('tarnwick.owner'));
    result.text = await page.evaluate(() => document.body.innerText.slice(0, 400));
    await page.screenshot({ path: shot });
  } catch (e) {
    result.error = String(e && e.stack || e);
  }
  await context.close();
  console.log(JSON.stringify(result));
})();
