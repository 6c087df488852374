// The room's Frames page in headless Chromium against the real program: a
// catalog's frame installed by its id, another tried with a time limit in a
// new tab (the viewer at the trial space's link), the preview listed while
// it runs (the screenshot), and ended once the person comes back to the
// room; then a file of a space's level tried on a copy, which the frame's
// page shows in its tab. Writes one JSON line last.
//   node room_frames.cjs <playwright-core dir> <profile dir> <port> <code> <screenshot>
'use strict';
const [, , playwrightDir, profile, port, code, shot] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { openRoom, fillDrawn } = require('./room.cjs');

const base = `http://127.0.0.1:${port}`;

const k_bound = 60000;  // bounds a wait for an event; nothing is timed by it

// The text the frame's page put in its #shown, once it put one, from
// whichever frame of the tab holds the page; or what the viewer said when
// the frame did not open.
async function shownInFrame(tab) {
  const until = Date.now() + k_bound;
  for (;;) {
    for (const frame of tab.frames()) {
      const text = await frame.$eval('#shown', e => e.textContent).catch(() => '');
      if (text) return text;
    }
    const failed = await tab.$eval('[data-sign="failed"]', e => e.textContent).catch(() => '');
    if (failed) return `the viewer: ${failed}`;
    if (Date.now() > until) return null;
    await tab.waitForTimeout(100);
  }
}

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [] };
  try {
    const { page, api } = await openRoom(context, result, { base, code });
    await page.click('#frames-link');
    await page.waitForSelector('[data-panel="install"]');
    result.hash = await page.evaluate(() => location.hash);

    await fillDrawn(page, '#install-id', 'sketch');
    await page.click('[data-act="install"]');
    await page.waitForSelector('[data-done="install"]');
    result.installed = await page.textContent('[data-done="install"]');

    await fillDrawn(page, '#try-id', 'pad');
    await page.selectOption('#try-minutes', '15');
    const [tab] = await Promise.all([context.waitForEvent('page'), page.click('[data-act="try"]')]);
    result.tab = tab.url();
    await page.waitForSelector('li[data-preview]');
    result.listed = await page.$$eval('li[data-preview]', list => list.length);
    result.running_before = result.listed;
    await page.screenshot({ path: shot });
    result.shot = shot;

    // Back in the room: the preview ends.
    await tab.close();
    await page.bringToFront();
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.waitForSelector('li[data-preview]', { state: 'detached' });
    result.running_after = await page.$$eval('li[data-preview]', list => list.length);

    // A level's row tried on a copy: the Frames page says so, and the
    // preview opens over the copy (left running for the test to look at).
    const made = await api('POST', 'spaces', { name: 'Notes' });
    const address = made.json && made.json.address;
    await api('PUT', `spaces/${address}/files/week.txt`, 'notes for the week\n', true);
    // The room learns of the new space through its stream; an address it
    // does not know yet opens the overview instead.
    await page.waitForSelector(`#tree [data-space="${address}"]`, { state: 'attached' });
    await page.evaluate(a => { location.hash = `#/space/${a}`; }, address);
    await page.waitForSelector('tr[data-entry="week.txt"] [data-act="try"]');
    result.level_shot = shot.replace(/\.png$/, '-level.png');
    await page.screenshot({ path: result.level_shot });
    await page.click('tr[data-entry="week.txt"] [data-act="try"]');
    await page.waitForSelector('[data-look]');
    result.look_shown = await page.textContent('[data-look]');
    // A frame that reads the space's files asks first; allowed, it opens.
    await fillDrawn(page, '#try-id', 'reader');
    await page.click('[data-act="try"]');
    await page.waitForSelector('[data-consent="try"]');
    result.consent_asked = await page.textContent('[data-consent="try"] strong');
    const [copyTab] = await Promise.all([context.waitForEvent('page'), page.click('[data-allow="try"]')]);
    result.copy_tab = copyTab.url();
    // The frame's page in that tab shows the copy, read through the viewer.
    result.frame_shown = await shownInFrame(copyTab);
    result.look_shot = shot.replace(/\.png$/, '-look.png');
    await copyTab.screenshot({ path: result.look_shot });
    // The copy as the trial space holds it, read through the owner API.
    const [, trial, session] = /\/v\/#([^:]+):.*\/frames\/(.+)$/.exec(result.copy_tab) || [];
    result.copy_text = (await api('GET', `spaces/${trial}/files/${session}/week.txt`)).text;
    result.copy_end = (await api('DELETE', `frames/preview/${session}`)).status;
    await copyTab.close();

    // The room closing ends what it started, in requests that outlive it.
    await fillDrawn(page, '#try-id', 'sketch');
    const [thirdTab] = await Promise.all([context.waitForEvent('page'), page.click('[data-act="try"]')]);
    const [, thirdSpace] = /\/v\/#([^:]+):/.exec(thirdTab.url()) || [];
    await thirdTab.close();
    await page.goto('about:blank');
    // A bound on the event, not a time it must take.
    const until = Date.now() + 90000;
    for (;;) {
      const asked = await api('GET', `spaces/${thirdSpace}`);
      if (asked.status !== 200) { result.gone_on_close = true; break; }
      if (Date.now() > until) { result.gone_on_close = false; break; }
      await new Promise(r => setTimeout(r, 50));
    }
  } catch (error) {
    result.error = String(error && error.stack || error);
  } finally {
    await context.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main();
