// The room's Frames page making frames its own, in headless Chromium
// against the real program: a frame made through the owner API shows its
// icon, its source is opened with "Edit source", changed and saved; a
// linked frame's source is refused in the daemon's words; and a stored zip
// that asks for the network is imported through the file field, the
// consent shown and allowed. One screenshot per panel. Writes one JSON
// line last.
//   node room_making.cjs <playwright-core dir> <profile dir> <port> <code> <zip file> <linked folder> <shot prefix>
'use strict';
const [, , playwrightDir, profile, port, code, zipFile, linked, shots] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { openRoom, dropBuiltin, elementShot, fillDrawn } = require('./room.cjs');

const base = `http://127.0.0.1:${port}`;

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [] };
  try {
    const { page, api } = await openRoom(context, result, { base, code });
    await dropBuiltin(api);
    const made = await api('POST', 'frames/make', {
      name: 'Tide Pad',
      files: { 'public/index.html': '<p>one</p>', 'frameicon.svg': '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><circle cx="5" cy="5" r="4" fill="teal"/></svg>' },
    });
    result.made = { status: made.status, id: made.json && made.json.id };
    const adopted = await api('POST', 'frames/adopt', { path: linked });
    result.linked = adopted.status;
    await page.click('#frames-link');
    await page.waitForSelector('li[data-frame="tide_pad"] img[data-icon="tide_pad"]');
    result.icon_loaded = await page.waitForFunction(() => {
      const img = document.querySelector('img[data-icon="tide_pad"]');
      return img && img.complete && img.naturalWidth > 0;
    }, null, { timeout: 10000 }).then(() => true, () => false);
    // The page redraws as the change feed brings news: a panel replaced
    // while it is shot is found again.
    const shot = async (panel, name = panel) =>
      elementShot(page.locator(`[data-panel="${panel}"]`), { path: `${shots}-${name}.png` });

    // The source read, one file changed and written back.
    await page.click('[data-edit="tide_pad"]');
    await page.waitForSelector('[data-editor="tide_pad"]');
    result.paths = await page.$$eval('[data-edit-path="tide_pad"] option', list => list.map(o => o.value));
    await page.selectOption('[data-edit-path="tide_pad"]', 'public/index.html');
    result.shown = await page.inputValue('[data-edit-text="tide_pad"]');
    await fillDrawn(page, '[data-edit-text="tide_pad"]', '<p>two</p>');
    await shot('library');
    await page.click('[data-save="tide_pad"]');
    await page.waitForSelector('[data-done="edit"]');
    result.saved = await page.textContent('[data-done="edit"]');
    const files = await api('GET', 'frames/tide_pad/files');
    result.written = files.json && files.json.files && files.json.files['public/index.html'];
    await page.click('[data-close-editor="tide_pad"]');

    // A frame kept outside the profile: refused in the daemon's words.
    await page.click(`[data-edit="${result.linked === 200 ? 'linked_pad' : 'none'}"]`);
    await page.waitForSelector('[data-said="library"]');
    result.refused = await page.textContent('[data-said="library"]');

    // A zip through the file field: it asks for the network, the person
    // allows it, the same file goes again with the consent.
    await page.setInputFiles('#zip-file', zipFile);
    await page.click('[data-act="import-zip"]');
    await page.waitForSelector('[data-consent="zip"]');
    result.asks = await page.textContent('[data-consent="zip"] strong');
    await shot('zip');
    await page.click('[data-allow="zip"]');
    await page.waitForSelector('[data-done="zip"]');
    result.imported = await page.textContent('[data-done="zip"]');
    await page.waitForSelector('li[data-frame="tide_chart"]');
    await shot('library', 'after');
    result.not_yet = await page.$$eval('[data-not-yet]', list => list.length);
  } catch (error) {
    result.error = String(error && error.stack || error);
  } finally {
    await context.close();
  }
  console.log(JSON.stringify(result));
}

main();
