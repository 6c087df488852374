// The room's Frames page keeping the person's library, in headless Chromium
// against the real program: a loopback catalog added through the page and
// its offer listed, a shipped frame copied, a folder picked through the
// desktop's chooser (this script plays the tray: it takes the pick and
// answers it with the folder), adopted and made a tool, a typed folder
// adopted after it is measured, a frame held in a space kept, the picked
// frame removed, and the catalog removed again. One screenshot per panel.
// Writes one JSON line last.
//   node room_library.cjs <playwright-core dir> <profile dir> <port> <code> <catalog url> <own folder> <shot prefix>
'use strict';
const [, , playwrightDir, profile, port, code, catalogUrl, own, shots] = process.argv;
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
    await page.waitForSelector('li[data-frame="journal"]');
    result.journal_about = await page.textContent('[data-about="journal"]');
    // A redraw of the page may take the panel away while it is shot: the
    // locator finds the one drawn in its place on the next try.
    const shot = async panel => {
      for (let tries = 1; ; ++tries) {
        try {
          return await page.locator(`[data-panel="${panel}"]`).screenshot({ path: `${shots}-${panel}.png` });
        } catch (error) {
          if (tries === 3 || !/not attached/.test(String(error))) throw error;
        }
      }
    };

    // A catalog added through the page: its row, then its offer.
    await fillDrawn(page, '#catalog-url', catalogUrl);
    await page.click('[data-act="add-catalog"]');
    await page.waitForSelector('li[data-offer="sketch"]');
    result.offers = await page.$$eval('li[data-offer]', list => list.map(li => li.dataset.offer));
    result.catalog_row = await page.textContent(`li[data-catalog-row="${catalogUrl}"] strong`);
    await shot('offers');
    await shot('catalogs');

    // The shipped frame copied.
    await page.click('[data-copy="journal"]');
    await page.waitForSelector('li[data-frame="journal_2"]');
    result.copied = await page.getAttribute('li[data-frame="journal_2"]', 'data-source');

    // A folder chosen in the desktop's chooser: the tray's take and answer.
    await page.click('[data-act="pick-folder"]');
    let took = null;
    for (const until = Date.now() + 10000; !took && Date.now() < until;) {
      const got = await api('GET', 'pick');
      if (got.json) took = got.json;
      else await new Promise(r => setTimeout(r, 50));
    }
    result.took = took;
    await api('POST', 'pick', { id: took.id, paths: [`${own}/picked_pad`] });
    await page.waitForSelector('[data-done="adopt"]');
    result.picked_field = await page.inputValue('#adopt-path');
    await page.click('[data-act="adopt"]');
    await page.waitForSelector('li[data-frame="picked_pad"]');
    result.picked_source = await page.getAttribute('li[data-frame="picked_pad"]', 'data-source');
    await page.click('[data-tool="picked_pad"]');
    await page.waitForSelector('[data-is-tool="picked_pad"]');
    result.tool_badge = await page.textContent('[data-is-tool="picked_pad"]');

    // Typed: a file is named as one, the folder is adopted.
    await fillDrawn(page, '#adopt-path', `${own}/typed_one/frame.json`);
    await page.click('[data-act="adopt"]');
    await page.waitForSelector('[data-said="adopt"]');
    result.typed_file_said = await page.textContent('[data-said="adopt"]');
    await fillDrawn(page, '#adopt-path', `${own}/typed_one`);
    await page.click('[data-act="adopt"]');
    await page.waitForSelector('li[data-frame="typed_one"]');
    result.typed_source = await page.getAttribute('li[data-frame="typed_one"]', 'data-source');
    await shot('adopt');

    // A frame held in a space, kept as a frame of the library.
    const made = await api('POST', 'spaces', { name: 'Counts' });
    const address = made.json && made.json.address;
    await api('PUT', `spaces/${address}/files/_frames/t/frame.json`, '{"name":"Held Tally"}', true);
    await api('PUT', `spaces/${address}/files/_frames/t/public/index.html`, '<p>tally</p>', true);
    const held = await api('POST', 'frames/adopt', { path: '_frames/t', space: address });
    result.held = { status: held.status, id: held.json && held.json.id, text: held.status === 200 ? '' : held.text };
    await page.waitForSelector('li[data-frame="held_tally"]');
    result.held_listed = true;
    await shot('library');

    // The picked frame removed behind its confirm; its folder stays.
    await page.click('[data-remove="picked_pad"]');
    await page.waitForSelector('dialog.tw-dialog[open]');
    await page.click('dialog.tw-dialog .tw-dialog-ok');
    await page.waitForSelector('li[data-frame="picked_pad"]', { state: 'detached' });
    result.removed_gone = true;

    // The catalog read again, then removed: its offers go with it.
    // The add's message stays shown until the refresh is answered: wait for
    // it to change.
    const before = await page.evaluate(() => document.querySelector('[data-done="catalogs"]')?.textContent ?? null);
    await page.click('[data-act="refresh-catalogs"]');
    await page.waitForFunction(was => {
      const done = document.querySelector('[data-done="catalogs"]');
      return done && done.textContent !== was;
    }, before);
    result.refreshed = await page.textContent('[data-done="catalogs"]');
    await page.click(`[data-drop-catalog="${catalogUrl}"]`);
    await page.waitForSelector('li[data-offer]', { state: 'detached' });
    result.offers_after_drop = await page.$$eval('li[data-offer]', list => list.length);
    result.not_yet = await page.$$eval('[data-not-yet]', list => list.length);
    result.reference = await page.getAttribute('[data-reference]', 'href');
  } catch (error) {
    result.error = String(error && error.stack || error);
  } finally {
    await context.close();
  }
  console.log(JSON.stringify(result));
}

main();
