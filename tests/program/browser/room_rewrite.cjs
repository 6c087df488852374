// The room's Frames page rewriting one file of a library frame whose
// session runs, in headless Chromium against the real program: "Edit
// source" opens the frame, the chosen file is changed and saved, and the
// page says what the daemon did. One screenshot of the editor. Writes one
// JSON line last.
//   node room_rewrite.cjs <playwright-core dir> <profile dir> <port> <code> <frame> <file> <text> <shot>
'use strict';
const [, , playwrightDir, profile, port, code, frame, file, text, shotFile] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { openRoom, dropBuiltin, fillDrawn } = require('./room.cjs');

const base = `http://127.0.0.1:${port}`;

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [] };
  try {
    const { page, api } = await openRoom(context, result, { base, code });
    await dropBuiltin(api);
    await page.click('#frames-link');
    await page.click(`[data-edit="${frame}"]`);
    await page.waitForSelector(`[data-editor="${frame}"]`);
    result.paths = await page.$$eval(`[data-edit-path="${frame}"] option`, list => list.map(o => o.value));
    await page.selectOption(`[data-edit-path="${frame}"]`, file);
    result.shown = await page.inputValue(`[data-edit-text="${frame}"]`);
    await fillDrawn(page, `[data-edit-text="${frame}"]`, text);
    await page.click(`[data-save="${frame}"]`);
    await page.waitForSelector('[data-done="edit"]');
    result.saved = await page.textContent('[data-done="edit"]');
    // The page, not the panel: the frames notice of the save redraws the
    // panel under a locator.
    await page.screenshot({ path: shotFile });
  } catch (error) {
    result.error = String(error && error.stack || error);
  } finally {
    await context.close();
  }
  console.log(JSON.stringify(result));
}

main();
