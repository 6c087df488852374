// The recovery file's two ends as a person goes through them in the room:
// made on the Backups page with a passphrase typed twice, saved by the
// browser; and taken on a fresh computer's recovery page. Shared by the
// scripts that make and take it.
'use strict';

const { fillDrawn } = require('./room.cjs');

// Makes the recovery file on the open Backups page and saves it at `saved`;
// what the page and the daemon's answer said.
async function makeRecoveryFile(page, passphrase, saved, bound) {
  await fillDrawn(page, '#recovery-pass', passphrase);
  await fillDrawn(page, '#recovery-again', passphrase);
  const answered = page.waitForResponse(r => new URL(r.url()).pathname === '/owner/api/seal', bound);
  const [download] = await Promise.all([
    page.waitForEvent('download', bound),
    page.click('#recovery-make button[type="submit"]'),
  ]);
  await download.saveAs(saved);
  const response = await answered;
  await page.waitForSelector('[data-done="seal"]', bound);
  return {
    name: download.suggestedFilename(),
    failure: await download.failure(),
    status: response.status(),
    type: response.headers()['content-type'],
    disposition: response.headers()['content-disposition'],
    said: await page.textContent('[data-done="seal"]'),
    fields: [await page.inputValue('#recovery-pass'), await page.inputValue('#recovery-again')],
  };
}

// Opens the recovery page at `url` in a new tab of `context` (or, where
// `url` is a function, the tab it answers once it reached that page), lets
// `fill` fill it, presses the button and screenshots the outcome at
// `shot`; the restore's answer and the words the page shows. `onPage`,
// when given, is handed a new tab first (to record what it asks).
async function restoreOn(context, url, fill, shot, bound, onPage) {
  let p;
  if (typeof url === 'function') {
    p = await url();
  } else {
    p = await context.newPage();
    if (onPage) onPage(p);
    await p.goto(url);
  }
  await p.waitForFunction(() => document.documentElement.dataset.ready === '1', null, bound);
  await fill(p);
  const restored = p.waitForResponse(r => new URL(r.url()).pathname === '/owner/api/restore', bound);
  await p.click('#go');
  const restore = await restored;
  await p.waitForFunction(() => !document.getElementById('go').disabled, null, bound);
  const seen = {
    status: restore.status(),
    report: await restore.json().catch(() => null),
    outcome: await p.evaluate(() => {
      const box = document.getElementById('outcome');
      return { kind: box.dataset.kind || null, lines: [...box.querySelectorAll('p')].map(n => n.textContent) };
    }),
    text: await p.evaluate(() => document.body.innerText),
  };
  await p.screenshot({ path: shot, fullPage: true });
  await p.close();
  return seen;
}

module.exports = { makeRecoveryFile, restoreOn };
