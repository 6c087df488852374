// The room's waiting list, storage share and desktop shows in headless
// Chromium against the real program: the badge counts what the owner API
// calls unseen; the list opened from it says each item as a sentence and
// marks them seen (the badge then empty, the API's `unseen` 0); the
// storage share on the You page with the copies waiting for room, a share
// changed there; "Show in Files" on a space and "Show the log" asking the
// daemon to show them. Writes a screenshot of the open list, and one JSON
// line last.
//   node room_waiting.cjs <playwright-core dir> <profile dir> <port> <code> <screenshot> <space address>
'use strict';
const [, , playwrightDir, profile, port, code, shot, garden] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { openRoom, fillDrawn } = require('./room.cjs');

const base = `http://127.0.0.1:${port}`;

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [] };
  try {
    const { page, api } = await openRoom(context, result, { base, code, height: 900 });

    // The badge counts the unseen items.
    const before = (await api('GET', 'waiting')).json;
    result.before = { unseen: before.unseen, kinds: before.items.map(i => i.kind) };
    await page.waitForSelector('#waiting-badge:not([hidden])');
    result.badge = await page.textContent('#waiting-badge');

    // Opened: each item said as a sentence, the list marked seen.
    await page.click('#waiting-button');
    await page.waitForSelector('#waiting-panel [data-waiting] li');
    result.drawn = await page.evaluate(() => [...document.querySelectorAll('#waiting-panel li')].map(li => ({
      kind: li.dataset.kind, said: li.querySelector('.waiting-said').textContent, unseen: li.classList.contains('unseen'),
    })));
    await page.waitForSelector('#waiting-badge[hidden]', { state: 'attached' });
    await page.screenshot({ path: shot });
    result.shot = shot;
    const after = (await api('GET', 'waiting')).json;
    result.after = { unseen: after.unseen, seen_moved: after.seen > before.seen };
    await page.click('#waiting-button');
    result.closed = await page.isHidden('#waiting-panel');

    // The storage share, on the You page.
    await page.click('#you-link');
    await page.waitForSelector('[data-storage-used]');
    result.storage = {
      used: await page.textContent('[data-storage-used]'),
      copies: await page.evaluate(() => [...document.querySelectorAll('[data-waiting-copy]')].map(li => li.dataset.waitingCopy)),
      pct: await page.inputValue('#storage-pct'),
    };
    await fillDrawn(page, '#storage-pct', '12');
    await page.click('.storage-share button[type="submit"]');
    await page.waitForFunction(() => !document.querySelector('.storage-share button[type="submit"]').disabled);
    result.storage.set = (await api('GET', 'storage')).json.pct;
    await fillDrawn(page, '#storage-pct', '95');
    await page.click('.storage-share button[type="submit"]');
    await page.waitForSelector('[data-said="storage"]');
    result.storage.refused = await page.textContent('[data-said="storage"]');
    await page.screenshot({ path: shot.replace(/\.png$/, '-storage.png'), fullPage: true });

    // Shown on the desktop: a space's folder, then the log.
    await page.goto(`${base}/owner/#/space/${garden}`);
    await page.waitForSelector(`[data-reveal="${garden}"]`);
    await page.click(`[data-reveal="${garden}"]`);
    await page.goto(`${base}/owner/`);
    await page.waitForSelector('[data-show-log]');
    await page.click('[data-show-log]');
    await page.waitForTimeout(0);
  } catch (error) {
    result.error = String(error && error.stack || error);
  } finally {
    await context.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main();
