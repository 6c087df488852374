// The room's What's new page on a managed program, in headless Chromium:
// the running version and the release log drawn, Check now bringing the
// offer from the update server, the switch for checks turned off and on
// (tray.json read back each time), then Install and restart behind its
// confirm. Once the page shows the restart it prints "restarting"; the
// test starts the program again through its link and writes a fresh code
// into <code file>; the room is opened with it and What's new drawn again.
// Writes screenshots into <shots dir> and one JSON line last.
//   node room_updates.cjs <playwright-core dir> <profile dir> <port> <code> <tray.json> <code file> <shots dir>
'use strict';
const fs = require('fs');
const path = require('path');
const [, , playwrightDir, profile, port, code, trayFile, codeFile, shots] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { openRoom } = require('./room.cjs');

const base = `http://127.0.0.1:${port}`;
// Bounds a wait for an event; nothing is timed by it.
const k_bound = { timeout: 180000 };

function lineIn(file) {
  return new Promise((resolve, reject) => {
    const guard = setTimeout(() => { clearInterval(look); reject(new Error('no code came')); }, 180000);
    const look = setInterval(() => {
      const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
      if (!text.endsWith('\n')) return;
      clearInterval(look);
      clearTimeout(guard);
      resolve(text.trim());
    }, 50);
  });
}

const checkKept = () => JSON.parse(fs.readFileSync(trayFile, 'utf8')).check;

const drawn = page => page.evaluate(() => ({
  running: document.querySelector('[data-running]')?.textContent ?? null,
  offer: document.querySelector('[data-offer]')?.dataset.offer ?? null,
  offer_text: document.querySelector('[data-offer] strong')?.textContent ?? null,
  releases: [...document.querySelectorAll('[data-release]')].map(li => ({
    release: li.dataset.release,
    title: li.querySelector('h3').textContent,
    bullets: li.querySelectorAll('li').length,
    bold: li.querySelectorAll('li strong').length,
    stars: li.textContent.includes('**'),
  })),
  switch_on: document.getElementById('update-checks')?.checked ?? null,
}));

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [] };
  try {
    let { page } = await openRoom(context, result, { base, code, height: 1000, bound: k_bound });
    await page.click('#news-link');
    await page.waitForSelector('[data-release]', k_bound);
    await page.waitForSelector('[data-no-offer]', k_bound);
    result.title = await page.textContent('#bar-title');
    result.before = await drawn(page);

    await page.click('[data-check-now]');
    await page.waitForSelector('[data-done="release"]', k_bound);
    result.checked = await page.textContent('[data-done="release"]');
    await page.waitForSelector('[data-offer]', k_bound);
    result.offered = await drawn(page);
    await page.screenshot({ path: path.join(shots, 'room-whats-new.png'), fullPage: true });

    await page.click('#update-checks');
    await page.waitForFunction(() => document.querySelector('[data-done="release"]')?.textContent.includes('no longer'), null, k_bound);
    result.switched_off = { said: await page.textContent('[data-done="release"]'), kept: checkKept(), drawn: (await drawn(page)).switch_on };
    await page.click('#update-checks');
    await page.waitForFunction(() => document.querySelector('[data-done="release"]')?.textContent.includes('every day'), null, k_bound);
    result.switched_on = { said: await page.textContent('[data-done="release"]'), kept: checkKept(), drawn: (await drawn(page)).switch_on };

    await page.click('[data-install]');
    await page.waitForSelector('dialog.tw-dialog[open]', k_bound);
    result.confirm_title = await page.textContent('dialog.tw-dialog .tw-dialog-title');
    await page.click('dialog.tw-dialog .tw-dialog-ok');
    await page.waitForFunction(() => document.querySelector('[data-done="release"]')?.textContent.includes('restarting onto the new version'), null, k_bound);
    result.restarting = await page.textContent('[data-done="release"]');
    await page.screenshot({ path: path.join(shots, 'room-whats-new-restarting.png'), fullPage: true });
    process.stdout.write('restarting\n');

    // The fresh code in a page of its own, as a person opens the link.
    const fresh = await lineIn(codeFile);
    await page.close();
    ({ page } = await openRoom(context, result, { base, code: fresh, height: 1000, bound: k_bound }));
    await page.click('#news-link');
    await page.waitForSelector('[data-release]', k_bound);
    await page.waitForSelector('[data-running]:not([data-running=""])', k_bound);
    result.after = await drawn(page);
  } catch (error) {
    result.error = String(error && error.stack || error);
  } finally {
    await context.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main();
