// The room's People page in headless Chromium against the real program:
// the book renamed and a contact taken out behind a confirm, someone named
// and so followed, a name refused in the daemon's words; a followed person
// read now (refused: no relay has them) and one unfollowed; followers paged;
// a knock dismissed, knocks refused in the daemon's words, a knocker
// blocked behind a confirm; someone unblocked; someone set aside and back.
// Writes a screenshot of each panel before and after, and one JSON line last.
//   node room_people_page.cjs <playwright-core dir> <profile dir> <port> <code> <screenshots dir> <people JSON>
// <people JSON>: {bo, cy, dee, eve, fay, gus, hal, newcomer, stranger}, identities.
'use strict';
const path = require('path');
const [, , playwrightDir, profile, port, code, shots, peopleJson] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { elementShot, fillDrawn } = require('./room.cjs');

const who = JSON.parse(peopleJson);
const base = `http://127.0.0.1:${port}`;
const k_panels = ['book', 'following', 'followers', 'visitors', 'knocks', 'blocked', 'aside'];

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [], said: {}, shots: [] };
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('console', m => { if (/^Refused to/.test(m.text())) result.csp.push(m.text()); });
    page.on('pageerror', e => result.page_errors.push(String(e)));
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(`${base}/owner/#${code}`);
    await page.waitForSelector('html[data-ready="1"]');
    await page.waitForSelector('html[data-stream="live"]');
    const token = await page.evaluate(() => sessionStorage.getItem('tarnwick.owner'));
    const api = async at => {
      const answer = await fetch(`${base}/owner/api/${at}`, { headers: { authorization: `Bearer ${token}` } });
      return answer.json();
    };
    // A viewport tall enough for the longest panel, a page of followers.
    const shotPanels = async when => {
      await page.setViewportSize({ width: 1280, height: 1800 });
      for (const key of k_panels) {
        const file = path.join(shots, `people-${key}-${when}.png`);
        await elementShot(page.locator(`[data-panel="${key}"]`), { path: file });
        result.shots.push(file);
      }
      await page.setViewportSize({ width: 1280, height: 900 });
    };
    const k_row = { book: 'contact', following: 'following', followers: 'follower', knocks: 'knock', blocked: 'blocked' };
    const row = (list, did) => `[data-panel="${list}"] [data-${k_row[list]}="${did}"]`;
    const confirmed = async () => {
      await page.waitForSelector('dialog.tw-dialog[open]');
      const title = await page.textContent('dialog.tw-dialog .tw-dialog-title');
      await page.click('dialog.tw-dialog .tw-dialog-ok');
      return title;
    };
    const saidIn = async key => {
      await page.waitForSelector(`[data-said="${key}"]`);
      return page.textContent(`[data-said="${key}"]`);
    };

    // Opened from the sidebar, its place in the address.
    await page.click('#people-link');
    await page.waitForSelector(row('book', who.bo));
    await page.waitForSelector('[data-panel="followers"] [data-follower]');
    await page.waitForSelector(row('knocks', who.fay));
    await page.waitForSelector(row('blocked', who.hal));
    await page.waitForSelector('[data-panel="visitors"] .empty-list, [data-panel="visitors"] [data-visit]');
    result.hash = await page.evaluate(() => location.hash);
    result.link_current = await page.getAttribute('#people-link', 'aria-current');
    result.counts = await page.textContent('[data-counts]');
    result.following_names = await page.$$eval('[data-panel="following"] [data-following]',
      rows => rows.map(r => [r.dataset.following, r.querySelector('.person-name').innerText]));
    await page.screenshot({ path: path.join(shots, 'people-page.png'), fullPage: true });
    await shotPanels('first');

    // ---- the book ----
    await page.click(`${row('book', who.bo)} [data-act="rename"]`);
    await fillDrawn(page, `[data-rename="${who.bo}"] input`, '  Bo Renamed ');
    await page.click(`[data-rename="${who.bo}"] button[type="submit"]`);
    await page.waitForFunction(([sel]) => document.querySelector(sel)?.innerText.includes('Bo Renamed'), [row('book', who.bo)]);
    await page.click(`${row('book', who.cy)} [data-act="remove"]`);
    result.remove_asked = await confirmed();
    await page.waitForSelector(row('book', who.cy), { state: 'detached' });
    await fillDrawn(page, '#name-did', who.newcomer);
    await fillDrawn(page, '#name-name', 'Newcomer');
    await page.click('#name-form button[type="submit"]');
    await page.waitForSelector(row('following', who.newcomer));
    result.newcomer_shown = await page.textContent(`${row('following', who.newcomer)} .person-name`);
    await fillDrawn(page, '#name-did', who.stranger);
    await fillDrawn(page, '#name-name', 'n'.repeat(81));
    await page.click('#name-form button[type="submit"]');
    result.said.book = await saidIn('book');
    result.name_kept = await page.inputValue('#name-name');

    // ---- following ----
    await page.click(`${row('following', who.eve)} [data-act="read"]`);
    result.said.following = await saidIn('following');
    await page.click(`${row('following', who.dee)} [data-act="unfollow"]`);
    await page.waitForSelector(row('following', who.dee), { state: 'detached' });

    // ---- followers, paged ----
    result.followers_first = await page.$$eval('[data-panel="followers"] [data-follower]', rows => rows.length);
    await page.click('[data-panel="followers"] [data-act="older"]');
    await page.waitForFunction(() => document.querySelector('[data-paging]')?.innerText.includes('21–25 of 25'));
    result.followers_older = await page.$$eval('[data-panel="followers"] [data-follower]', rows => rows.length);
    result.paging = await page.textContent('[data-paging]');

    // ---- knocks ----
    await page.click(`${row('knocks', who.gus)} [data-act="dismiss"]`);
    await page.waitForSelector(row('knocks', who.gus), { state: 'detached' });
    await fillDrawn(page, '#knock-to', who.stranger);
    await fillDrawn(page, '#knock-text', 'hello there');
    await page.click('#knock-form button[type="submit"]');
    result.said.knock_nobody = await saidIn('knock');
    await fillDrawn(page, '#knock-to', who.stranger);
    await fillDrawn(page, '#knock-text', 'k'.repeat(141));
    await page.click('#knock-form button[type="submit"]');
    await page.waitForFunction(() => document.querySelector('[data-said="knock"]')?.innerText.includes('140'));
    result.said.knock_long = await page.textContent('[data-said="knock"]');
    await page.screenshot({ path: path.join(shots, 'people-refusals.png'), fullPage: true });
    await page.click(`${row('knocks', who.fay)} [data-act="block"]`);
    result.block_asked = await confirmed();
    await page.waitForSelector(row('blocked', who.fay));
    await page.waitForSelector(row('knocks', who.fay), { state: 'detached' });

    // ---- blocked and set aside ----
    await page.click(`${row('blocked', who.hal)} [data-act="unblock"]`);
    await page.waitForSelector(row('blocked', who.hal), { state: 'detached' });
    await fillDrawn(page, '#block-did', ` ${who.stranger} x`);
    await page.click('#block-form button[type="submit"]');
    result.block_form_asked = await confirmed();
    result.said.blocked = await saidIn('blocked');
    await fillDrawn(page, '#aside-did', 'someone set aside');
    await page.click('#aside-form button[type="submit"]');
    await page.waitForSelector('[data-aside="someone set aside"]');
    await shotPanels('after');
    await page.click('[data-aside="someone set aside"] [data-act="back"]');
    await page.waitForSelector('[data-aside="someone set aside"]', { state: 'detached' });

    result.error_layer = await page.evaluate(() => !document.getElementById('error').hidden);
    result.api = {
      book: await api('book'), following: await api('following'), knocks: await api('knocks'), blocked: await api('blocked'),
    };
    // A reload opens the same page.
    await page.reload();
    await page.waitForSelector(row('book', who.bo));
    result.reloaded_hash = await page.evaluate(() => location.hash);
  } catch (e) {
    result.error = String(e);
  }
  console.log(JSON.stringify(result));
  await context.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
