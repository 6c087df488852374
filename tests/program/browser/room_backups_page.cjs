// The room's Backups page in headless Chromium against the real program:
// opened from the sidebar, the settings and the space used drawn from the
// daemon's page; a snapshot taken with a label typed on the page, another
// taken through the API and drawn on the change notice alone; one opened
// to its files; one kept when the confirm is answered no and deleted when
// it is answered yes; the days changed, and a days out of range refused in
// the daemon's words. Each step is read back from the owner API. Writes a
// screenshot with two snapshots, and one JSON line last.
//   node room_backups_page.cjs <playwright-core dir> <profile dir> <port> <code> <screenshot>
'use strict';
const [, , playwrightDir, profile, port, code, shot] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { openRoom, fillDrawn } = require('./room.cjs');

const base = `http://127.0.0.1:${port}`;

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [] };
  try {
    const { page, api } = await openRoom(context, result, { base, code, height: 1000 });
    const rows = () => page.evaluate(() => [...document.querySelectorAll('[data-snapshot]')].map(li => ({
      id: li.dataset.snapshot, label: li.querySelector('[data-label]').textContent,
    })));
    const ids = info => (info.snapshots || []).map(s => s.id);
    // The room's own words for a size, asked of the page's module.
    const sizes = list => page.evaluate(async ns => {
      const { bytes } = await import('/owner/ui.js');
      return ns.map(n => bytes(n));
    }, list);

    // Opened from the sidebar: the settings and figures as the daemon has them.
    await page.click('#backups-link');
    await page.waitForSelector('[data-used]');
    const first = await api('GET', 'backups');
    result.first_status = first.status;
    const info = first.json;
    result.hash = await page.evaluate(() => location.hash);
    result.title = await page.textContent('#bar-title');
    result.current = await page.getAttribute('#backups-link', 'aria-current');
    result.settings = {
      drawn: await page.evaluate(() => ({
        on: document.getElementById('backup-on').checked,
        days: Number(document.getElementById('backup-days').value),
        cap_pct: Number(document.getElementById('backup-cap').value),
      })),
      api: { on: info.on, days: info.days, cap_pct: info.cap_pct },
    };
    const u = info.used;
    const all = u.profile + u.frame + u.space;
    const [p, fr, sp, total, cap] = await sizes([u.profile, u.frame, u.space, all, info.cap ?? 0]);
    result.used = {
      drawn: await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('[data-used-of]')].map(d => [d.dataset.usedOf, d.textContent]))),
      expected: { profile: p, frame: fr, space: sp, all: info.cap === null ? total : `${total} of ${cap}` },
    };
    const before = ids(info);
    result.before = before.length;

    // Taken with a label typed on the page.
    await fillDrawn(page, '#backup-label', 'Before the move');
    await page.click('#backup-take button[type="submit"]');
    await page.waitForFunction(n => document.querySelectorAll('[data-snapshot]').length === n, before.length + 1);
    await page.waitForSelector('[data-done="take"]');
    result.take_said = await page.textContent('[data-done="take"]');
    result.label_field = await page.inputValue('#backup-label');
    const afterTake = (await api('GET', 'backups')).json;
    const taken = afterTake.snapshots[0];
    result.taken = { label: taken.label, kind: taken.kind };
    result.take_rows = { drawn: await rows(), api: afterTake.snapshots.map(s => ({ id: s.id, label: s.label })) };

    // Taken elsewhere: drawn on the change notice, newest first.
    const second = await api('POST', 'backups/take', { kind: 'profile', label: 'Second' });
    result.second_status = second.status;
    await page.waitForFunction(n => document.querySelectorAll('[data-snapshot]').length === n, before.length + 2);
    const afterSecond = (await api('GET', 'backups')).json;
    result.second_rows = { drawn: (await rows()).map(r => r.id), api: ids(afterSecond), second: second.json && second.json.id };

    // Opened: its files as the daemon lists them.
    await page.click(`[data-snapshot="${taken.id}"] [data-act="open"]`);
    await page.waitForSelector(`[data-files="${taken.id}"]`);
    const opened = await api('GET', `backups/${encodeURIComponent(taken.id)}`);
    const items = (opened.json.items || []).slice(0, 200);
    result.files = {
      drawn: await page.evaluate(id => [...document.querySelectorAll(`[data-files="${id}"] [data-file]`)].map(li => [
        li.dataset.file, li.lastElementChild.textContent]), taken.id),
      api: items.map(i => [i.p, null]),
      count: (opened.json.items || []).length,
      header_id: opened.json.snapshot && opened.json.snapshot.id,
    };
    const itemSizes = await sizes(items.map(i => i.n));
    items.forEach((i, k) => { result.files.api[k][1] = typeof i.l === 'string' ? `→ ${i.l}` : itemSizes[k]; });
    result.expanded = await page.getAttribute(`[data-snapshot="${taken.id}"] [data-act="open"]`, 'aria-expanded');
    await page.screenshot({ path: shot, fullPage: true });
    result.shot = shot;

    // Deleted only once the confirm says yes.
    const doomed = second.json.id;
    await page.click(`[data-snapshot="${doomed}"] [data-act="delete"]`);
    await page.waitForSelector('dialog.tw-dialog[open]');
    result.confirm_title = await page.textContent('dialog.tw-dialog .tw-dialog-title');
    await page.click('dialog.tw-dialog .tw-dialog-cancel');
    await page.waitForSelector('dialog.tw-dialog[open]', { state: 'detached' });
    result.kept_after_no = ids((await api('GET', 'backups')).json).includes(doomed);
    await page.click(`[data-snapshot="${doomed}"] [data-act="delete"]`);
    await page.waitForSelector('dialog.tw-dialog[open]');
    await page.click('dialog.tw-dialog .tw-dialog-ok');
    await page.waitForSelector(`[data-snapshot="${doomed}"]`, { state: 'detached' });
    const afterDrop = (await api('GET', 'backups')).json;
    result.dropped = { api: ids(afterDrop), drawn: (await rows()).map(r => r.id), doomed };
    result.still_open = await page.$(`[data-files="${taken.id}"]`) !== null;

    // The days changed; then a days out of range refused in the daemon's words.
    await fillDrawn(page, '#backup-days', '45');
    await page.click('#backup-settings button[type="submit"]');
    // The button is held from the click until the daemon answered.
    await page.waitForFunction(() => !document.querySelector('#backup-settings button[type="submit"]').disabled);
    const afterDays = (await api('GET', 'backups')).json;
    result.days = { api: afterDays.days, cap_pct: afterDays.cap_pct, on: afterDays.on, drawn: Number(await page.inputValue('#backup-days')) };
    await fillDrawn(page, '#backup-days', '0');
    await page.click('#backup-settings button[type="submit"]');
    await page.waitForSelector('[data-said="settings"]');
    result.refused = {
      said: await page.textContent('[data-said="settings"]'),
      api_days: (await api('GET', 'backups')).json.days,
      field: await page.inputValue('#backup-days'),
    };

    // A reload opens the page again from its place in the address.
    await page.reload();
    await page.waitForSelector('[data-snapshot]');
    result.reloaded = { hash: await page.evaluate(() => location.hash), title: await page.textContent('#bar-title'), rows: (await rows()).length };
  } catch (error) {
    result.error = String(error && error.stack || error);
  } finally {
    await context.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main();
