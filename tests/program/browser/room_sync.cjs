// The rooms of two real programs keeping one space, in headless Chromium:
// the overview's count beside the spaces the tree and the cards list, and
// the space's sync box once its words say what the test waits for; and the
// words for what other devices keep, over a table. Writes a
// screenshot of each overview and each sync box, and one JSON line last.
//   node room_sync.cjs <playwright-core dir> <profile dir> <screenshots dir> <space address>
//        <name> <port> <code> <words wanted, a pattern> [<name> <port> <code> <words wanted> ...]
'use strict';
const path = require('path');
const [, , playwrightDir, profile, shots, space, ...rooms] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');

const ready = 'html[data-ready="1"]';
// The sync box follows the daemon's own loop; this only bounds the wait.
const k_wait = { timeout: 120000 };

async function room(context, name, port, code, wanted) {
  const base = `http://127.0.0.1:${port}`;
  const page = await context.newPage();
  const out = { page_errors: [] };
  page.on('pageerror', e => out.page_errors.push(String(e)));
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(`${base}/owner/#${code}`);
  await page.waitForSelector(ready);
  await page.waitForSelector('.space-head p');
  out.count = await page.textContent('.space-head p');
  out.tree = await page.$$eval('#tree [data-space]', l => l.map(e => e.dataset.space));
  out.cards = await page.$$eval('[data-card]', l => l.map(e => e.dataset.card));
  await page.screenshot({ path: path.join(shots, `sync-${name}-overview.png`) });
  await page.click(`#tree [data-space="${space}"]`);
  // The box's headline and its line, one per line: read from the elements,
  // not from the layout, which a page still taking its styles lays out inline.
  await page.waitForFunction(want => {
    const parts = [...document.querySelectorAll('[data-sync] .sync-words > *')];
    return parts.length > 0 && new RegExp(want).test(parts.map(e => e.textContent).join('\n'));
  }, wanted, k_wait).catch(() => {});
  out.sync = await page.$eval('[data-sync]', s => ({
    tone: s.dataset.sync, words: [...s.querySelectorAll('.sync-words > *')].map(e => e.textContent).join('\n'),
  }));
  // The words for what other devices keep, over a table of counts.
  out.kept_words = await page.evaluate(async () => {
    const { keptWords } = await import('/owner/ui.js');
    return [undefined, { full: 0, on_demand: 0 }, { full: 1, on_demand: 0 }, { full: 3, on_demand: 1 },
      { full: 0, on_demand: 2 }].map(keptWords);
  });
  await page.screenshot({ path: path.join(shots, `sync-${name}-space.png`) });
  await page.close();
  return out;
}

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, rooms: {} };
  try {
    for (let i = 0; i + 3 < rooms.length; i += 4) {
      const [name, port, code, wanted] = rooms.slice(i, i + 4);
      result.rooms[name] = await room(context, name, port, code, wanted);
    }
  } catch (error) {
    result.error = String(error && error.stack || error);
  } finally {
    await context.close();
  }
  console.log(JSON.stringify(result));
}

main();
