// The Frames page on a program with no tray: the chooser's refusal said in
// the adopt panel, then a typed folder measured and adopted. Writes one
// JSON line last.
//   node room_library_typed.cjs <playwright-core dir> <profile dir> <port> <code> <frame folder> <screenshot>
'use strict';
const [, , playwrightDir, profile, port, code, folder, shot] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { openRoom, dropBuiltin, fillDrawn } = require('./room.cjs');

const base = `http://127.0.0.1:${port}`;

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [] };
  try {
    const { page, api } = await openRoom(context, result, { base, code });
    // Nothing of this test reaches past this machine: the built-in source,
    // as the program names it, goes.
    await dropBuiltin(api);
    await page.click('#frames-link');
    await page.waitForSelector('[data-panel="adopt"]');
    await page.click('[data-act="pick-folder"]');
    await page.waitForSelector('[data-said="adopt"]');
    result.no_chooser = await page.textContent('[data-said="adopt"]');
    await page.locator('[data-panel="adopt"]').screenshot({ path: shot });
    await fillDrawn(page, '#adopt-path', folder);
    await page.click('[data-act="adopt"]');
    await page.waitForSelector('[data-done="adopt"]');
    result.adopted = await page.textContent('[data-done="adopt"]');
    result.source = await page.getAttribute('li[data-frame="typed_here"]', 'data-source');
  } catch (error) {
    result.error = String(error && error.stack || error);
  } finally {
    await context.close();
  }
  console.log(JSON.stringify(result));
}

main();
