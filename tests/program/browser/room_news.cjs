// The room's What's new page in headless Chromium against the real
// program, whose library holds three frames of a folder catalog that now
// offers newer copies: one to take, one that needs a newer Tarnwick (drawn
// with its reason, its button off) and one that asks for more than was
// allowed (refused with what it asks, then allowed from the page). Writes
// two screenshots (the offers, the consent asked) and one JSON line last.
//   node room_news.cjs <playwright-core dir> <profile dir> <port> <code> <offers.png> <consent.png>
'use strict';
const [, , playwrightDir, profile, port, code, shot, consentShot] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { openRoom } = require('./room.cjs');

const base = `http://127.0.0.1:${port}`;

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [] };
  try {
    const { page, api } = await openRoom(context, result, { base, code, height: 800 });
    const rows = () => page.evaluate(() => [...document.querySelectorAll('[data-update]')].map(li => ({
      id: li.dataset.update,
      name: li.querySelector('strong').textContent,
      versions: li.querySelector('[data-versions]').textContent,
      blocked: li.querySelector('[data-blocked]')?.textContent ?? null,
      disabled: li.querySelector('[data-apply]').disabled,
    })));

    await page.click('#news-link');
    await page.waitForSelector('[data-update="notes"]');
    result.title = await page.textContent('#bar-title');
    result.hash = await page.evaluate(() => location.hash);
    result.section = await page.getAttribute('[data-panel="updates"]', 'aria-label');
    result.offers = await rows();
    await page.screenshot({ path: shot });

    // Taken from the page: the row goes once the list is read again.
    await page.click('[data-apply="notes"]');
    await page.waitForSelector('[data-update="notes"]', { state: 'detached' });
    result.done = await page.textContent('[data-done="updates"]');
    result.after_notes = ((await api('GET', 'updates')).json || []).map(u => u.id);

    // Asking more than was allowed: the refusal with what the frame asks,
    // and the same update again with that as the consent.
    await page.click('[data-apply="board"]');
    await page.waitForSelector('[data-consent="board"]');
    result.consent = await page.evaluate(() => {
      const block = document.querySelector('[data-consent="board"]');
      return { said: block.querySelector('strong').textContent, asks: [...block.querySelectorAll('li')].map(li => li.textContent) };
    });
    await page.screenshot({ path: consentShot });
    await page.click('[data-allow="board"]');
    await page.waitForSelector('[data-update="board"]', { state: 'detached' });
    result.left = await rows();
    result.after_board = ((await api('GET', 'updates')).json || []).map(u => u.id);

    await page.reload();
    await page.waitForSelector('[data-update="clock"]');
    result.reloaded = await page.textContent('#bar-title');
  } catch (error) {
    result.error = String(error && error.stack || error);
  } finally {
    await context.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main();
