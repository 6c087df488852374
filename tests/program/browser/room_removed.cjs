// The room of a person removed from a space they joined, in headless
// Chromium against the real program: the space's page says so, its sync
// box and facts no longer read as in; taking the spent invitation again
// says what happened, and a link that is no link is answered in words.
// Writes a screenshot of each page, and one JSON line last.
//   node room_removed.cjs <playwright-core dir> <profile dir> <port> <code> <screenshots dir> <space address> <used link>
'use strict';
const path = require('path');
const [, , playwrightDir, profile, port, code, shots, space, usedLink] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { openRoom, fillDrawn } = require('./room.cjs');

const base = `http://127.0.0.1:${port}`;

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [] };
  try {
    const { page, api } = await openRoom(context, result, { base, code, height: 860 });
    const shot = async name => page.screenshot({ path: path.join(shots, `room-${name}.png`) });
    const errorLayer = () => page.evaluate(() => !document.getElementById('error').hidden);

    // ---- The space's page ----
    await page.click(`[data-space="${space}"]`);
    await page.waitForSelector(`[data-removed="${space}"]`);
    await page.waitForSelector('li.member');
    await page.waitForSelector('.level-head');
    result.space = await page.evaluate(() => ({
      notice: document.querySelector('[data-removed]').innerText,
      facts: [...document.querySelectorAll('ul.facts li')].map(li => li.textContent),
      sync_tone: document.querySelector('[data-sync]').dataset.sync,
      sync_text: document.querySelector('[data-sync]').innerText,
      name: document.querySelector('.space-head h1').innerText,
      people_note: document.querySelector('[data-stale="people"]')?.innerText ?? null,
      sync_now: !!document.querySelector('[data-sync] .sync-now'),
      upload: !!document.getElementById('upload-files'),
      read_only: document.querySelector('[data-read-only]')?.innerText ?? null,
    }));
    result.space.error_layer = await errorLayer();
    await shot('removed');

    // ---- The spent invitation taken again ----
    // Ends once the page shows an answer other than the one before.
    const take = async link => {
      const before = await page.evaluate(() => document.querySelector('[data-taken]')?.innerText ?? null);
      await fillDrawn(page, '#take-field', link);
      await page.click('#take-form button');
      await page.waitForFunction(was => {
        const shown = document.querySelector('[data-taken]');
        return shown && shown.innerText !== was;
      }, before);
      return page.evaluate(() => {
        const shown = document.querySelector('[data-taken]');
        return { tone: shown.dataset.taken, text: shown.innerText, opens: !!shown.querySelector('button') };
      });
    };
    await page.click('#take-link');
    await page.waitForSelector('#take-form');
    result.again = await take(usedLink);
    result.again.error_layer = await errorLayer();
    await shot('removed-take');

    // ---- A link that is no link: the refusal in words ----
    result.not_a_link_api = await api('POST', 'join', { link: 'not-a-link' });
    result.not_a_link = await take('not-a-link');
    result.not_a_link.error_layer = await errorLayer();
    await shot('removed-bad-link');
  } catch (e) {
    result.error = String(e);
  }
  console.log(JSON.stringify(result));
  await context.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
