// The control room keeps its place in the address, in headless Chromium
// against the real daemon. Signed in by a code, the room walks from the
// overview into a space, two folders down, to the devices page and the
// take page; Back walks through them again, Forward returns, Reload keeps
// the place it is at. A fresh tab opened at the entrance's `at=waiting`
// lands on the devices page; one opened at a space this computer does not
// have lands on the overview. Every console line about the page's policy
// is kept. Writes a screenshot per place into <shots dir>, and one JSON
// line last.
//   node room_place.cjs <playwright-core dir> <profile dir> <daemon port> <code> <shots dir>
'use strict';
const path = require('path');
const [, , playwrightDir, profile, port, code, shots] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');

const base = `http://127.0.0.1:${port}`;

// What the room shows, as far as its place goes.
function state(page) {
  return page.evaluate(() => ({
    hash: location.hash,
    search: location.search,
    title: document.getElementById('bar-title').textContent,
    selected: document.querySelector('.tree-item.selected')?.dataset.space ?? null,
    here: document.querySelector('.crumbs .crumb.here')?.textContent ?? null,
    entries: [...document.querySelectorAll('tr[data-entry]')].map(e => e.dataset.entry),
    current: document.querySelector('#places [aria-current="page"]')?.id ?? null,
  }));
}

// Waits until the room shows `want` again, then answers what it shows.
async function until(page, want) {
  await page.waitForFunction(w => {
    const now = {
      hash: location.hash,
      search: location.search,
      title: document.getElementById('bar-title').textContent,
      selected: document.querySelector('.tree-item.selected')?.dataset.space ?? null,
      here: document.querySelector('.crumbs .crumb.here')?.textContent ?? null,
      entries: [...document.querySelectorAll('tr[data-entry]')].map(e => e.dataset.entry),
      current: document.querySelector('#places [aria-current="page"]')?.id ?? null,
    };
    return JSON.stringify(now) === JSON.stringify(w);
  }, want);
  return state(page);
}

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, policy: [], page_errors: [], hrefs: [] };
  const watch = page => {
    page.on('console', m => { if (/Content Security Policy|frame-ancestors|Refused to/.test(m.text())) result.policy.push(m.text()); });
    page.on('pageerror', e => result.page_errors.push(String(e)));
    page.on('framenavigated', f => { if (f === page.mainFrame()) result.hrefs.push(f.url()); });
  };
  try {
    const page = context.pages()[0] || await context.newPage();
    watch(page);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(`${base}/owner/#${code}`);
    await page.waitForSelector('html[data-ready="1"]');
    await page.waitForSelector('html[data-stream="live"]');
    const token = await page.evaluate(() => sessionStorage.getItem('tarnwick.owner'));
    result.token = token;
    const api = async (method, at, body) => {
      const headers = { authorization: `Bearer ${token}` };
      if (method === 'POST') headers['content-type'] = 'application/json';
      const answer = await fetch(`${base}/owner/api/${at}`, { method, headers, body });
      return { status: answer.status, body: await answer.text() };
    };
    // A space with two folders, the names needing escapes in an address.
    const made = JSON.parse((await api('POST', 'spaces', JSON.stringify({ name: 'Trip notes' }))).body);
    result.space = made.address;
    result.put = (await api('PUT', `spaces/${made.address}/files/${encodeURIComponent('Plans & ideas')}/` +
                            `${encodeURIComponent('week #1')}/note.md`, '# Pack\n')).status;
    await page.waitForSelector(`[data-space="${made.address}"]`);
    result.history_start = await page.evaluate(() => history.length);

    // Forward through the places, each one as the person moves there.
    const walk = [await state(page)];
    const shoot = async name => page.screenshot({ path: path.join(shots, `place-${name}.png`) });
    await page.click(`[data-space="${made.address}"]`);
    await page.waitForSelector('tr[data-entry="Plans & ideas"]');
    walk.push(await state(page));
    await shoot('space');
    await page.click('tr[data-entry="Plans & ideas"] button');
    await page.waitForSelector('tr[data-entry="week #1"]');
    walk.push(await state(page));
    await page.click('tr[data-entry="week #1"] button');
    await page.waitForSelector('tr[data-entry="note.md"]');
    walk.push(await state(page));
    await shoot('folder');
    await page.click('#devices-link');
    await page.waitForSelector('#devices-link[aria-current="page"]');
    walk.push(await state(page));
    await shoot('devices');
    await page.click('#take-link');
    await page.waitForSelector('#take-link[aria-current="page"]');
    walk.push(await state(page));
    await shoot('take');
    result.walk = walk;
    result.history_walked = await page.evaluate(() => history.length);

    // Back to the overview, one place at a time, and Forward again to the
    // deepest folder.
    result.back = [];
    for (let i = walk.length - 2; i >= 0; --i) {
      await page.goBack();
      result.back.push(await until(page, walk[i]));
    }
    result.forward = [];
    for (let i = 1; i <= 3; ++i) {
      await page.goForward();
      result.forward.push(await until(page, walk[i]));
    }

    // Reload there: the same place, still signed in, with Back and
    // Forward as they were.
    await page.evaluate(() => { window.before_reload = true; });
    await page.reload();
    await page.waitForSelector('html[data-ready="1"]');
    result.reloaded = await until(page, walk[3]);
    result.reloaded_fresh = await page.evaluate(() => window.before_reload !== true);
    result.reloaded_token = await page.evaluate(() => sessionStorage.getItem('tarnwick.owner'));
    result.reloaded_gone_hidden = await page.evaluate(() => document.getElementById('gone').hidden);
    await shoot('reloaded');
    await page.goBack();
    result.after_reload_back = await until(page, walk[2]);
    await page.goForward();
    result.after_reload_forward = await until(page, walk[3]);
    // The devices page after a reload reads the devices again.
    await page.click('#devices-link');
    await page.waitForSelector('#devices-link[aria-current="page"]');
    await page.reload();
    await page.waitForSelector('html[data-ready="1"]');
    result.reloaded_devices = await until(page, walk[4]);

    // A claim waiting, as the entrance passes it on: the devices page, and
    // the word is not kept for later loads.
    const waiting = await context.newPage();
    watch(waiting);
    await waiting.goto(`${base}/owner/?at=waiting`);
    await waiting.waitForSelector('html[data-ready="1"]');
    result.at_waiting = await until(waiting, { ...walk[4], hash: '#/devices', search: '' });
    await waiting.close();

    // A space this computer does not have: the overview, in place of the
    // entry that named it.
    const unknown = await context.newPage();
    watch(unknown);
    await unknown.goto(`${base}/owner/#/space/${'q'.repeat(52)}/a`);
    await unknown.waitForSelector('html[data-ready="1"]');
    result.unknown = await until(unknown, walk[0]);
    result.unknown_history = await unknown.evaluate(() => history.length);
    await unknown.close();
  } catch (e) {
    result.error = String(e);
  }
  console.log(JSON.stringify(result));
  await context.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
