// Putting snapshots back from the room's Backups page in headless Chromium
// against the real program. A space "Notes" holds top.txt and docs/ (a.txt,
// b.txt); a snapshot of the space and one of everything are taken; then
// top.txt and docs/a.txt change, docs/b.txt goes and docs/new.txt comes.
// On the page the person opens the space snapshot, ticks docs (its files
// ticked with it) and puts it back after the confirm; then puts back the
// snapshot of everything after its confirm. Each outcome is read back from
// the owner API: the files, the counts the route answered beside the words
// drawn, the safety snapshots listed. Last, a restore of everything that
// stops past its safety snapshot is stood in (the route's answer only), and
// the page tells the person to restart and names that snapshot. Writes a
// screenshot of each confirm and of the outcomes, and one JSON line last.
//   node room_backups_restore.cjs <playwright-core dir> <profile dir> <port> <code> <screenshot dir>
'use strict';
const path = require('path');
const [, , playwrightDir, profile, port, code, shots] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { openRoom, scrollShown } = require('./room.cjs');

const base = `http://127.0.0.1:${port}`;
const k_bound = { timeout: 120000 };  // bounds a wait for an event; nothing is timed by it

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [] };
  try {
    const { page, api } = await openRoom(context, result, { base, code, height: 1000, bound: k_bound });
    const restores = [];
    page.on('request', r => {
      const p = new URL(r.url()).pathname;
      if (/\/restore(_profile)?$/.test(p)) {
        restores.push({ path: p, type: r.headers()['content-type'] || null, body: r.postData() || null });
      }
    });
    const must = async (what, answer) => {
      const got = await answer;
      if (got.status < 200 || got.status > 299) throw new Error(`${what}: ${got.status} ${got.text}`);
      return got;
    };

    // The space and its files, both snapshots, then the changes.
    const made = await must('space', api('POST', 'spaces', { name: 'Notes' }));
    const address = made.json.address;
    const file = p => `spaces/${address}/files/${p.split('/').map(encodeURIComponent).join('/')}`;
    const first = { 'top.txt': 'top as it was\n', 'docs/a.txt': 'a as it was\n', 'docs/b.txt': 'b as it was\n' };
    for (const [p, text] of Object.entries(first)) await must(p, api('PUT', file(p), text, true));
    const spaceShot = (await must('space snapshot', api('POST', 'backups/take', { kind: 'space', of: address, label: 'Notes as it was' }))).json;
    const profileShot = (await must('profile snapshot', api('POST', 'backups/take', { kind: 'profile', label: 'Everything as it was' }))).json;
    await must('top', api('PUT', file('top.txt'), 'top changed\n', true));
    await must('a', api('PUT', file('docs/a.txt'), 'a changed\n', true));
    await must('new', api('PUT', file('docs/new.txt'), 'added since\n', true));
    await must('b', api('DELETE', file('docs/b.txt')));
    const files = async () => {
      const out = {};
      for (const p of ['top.txt', 'docs/a.txt', 'docs/b.txt', 'docs/new.txt']) {
        const got = await api('GET', file(p));
        out[p] = got.status === 200 ? got.text : null;
      }
      return out;
    };
    result.changed = await files();
    result.ids = { space: spaceShot.id, profile: profileShot.id };
    result.address = address;
    const listed = async () => ((await api('GET', 'backups')).json.snapshots || []).map(s => ({ id: s.id, label: s.label, kind: s.kind, auto: s.auto }));
    // What the page said of a restore, in the snapshot's row.
    const outcome = async id => {
      const said = await page.waitForSelector(['done', 'said', 'not-yet'].map(k => `[data-snapshot="${id}"] [data-${k}="restore"]`).join(', '), k_bound);
      return said.textContent();
    };
    const confirmShown = async name => {
      await page.waitForSelector('dialog.tw-dialog[open]', k_bound);
      const asked = {
        title: await page.textContent('dialog.tw-dialog .tw-dialog-title'),
        message: await page.textContent('dialog.tw-dialog .tw-dialog-message').catch(() => null),
        ok: await page.textContent('dialog.tw-dialog .tw-dialog-ok'),
      };
      await page.screenshot({ path: path.join(shots, name), fullPage: false });
      return asked;
    };

    // The space snapshot opened; docs ticked, its files ticked with it.
    await page.click('#backups-link');
    await page.waitForSelector(`[data-snapshot="${spaceShot.id}"]`, k_bound);
    await page.click(`[data-snapshot="${spaceShot.id}"] [data-act="open"]`);
    await page.waitForSelector(`[data-files="${spaceShot.id}"] [data-folder="docs"]`, k_bound);
    result.ticked_before = await page.getAttribute(`[data-snapshot="${spaceShot.id}"] [data-act="restore-ticked"]`, 'disabled');
    await page.check(`[data-files="${spaceShot.id}"] input[data-tick="docs"]`);
    result.ticks = await page.evaluate(id => [...document.querySelectorAll(`[data-files="${id}"] input[data-tick]`)]
      .filter(b => b.checked).map(b => ({ path: b.dataset.tick, held: b.disabled })), spaceShot.id);
    result.ticked_said = await page.textContent(`[data-files="${spaceShot.id}"] [data-ticked] > span`);

    // Put back after the confirm; once the answer is "not now", nothing is asked.
    await page.click(`[data-snapshot="${spaceShot.id}"] [data-act="restore-ticked"]`);
    await confirmShown('room-restore-ticked-confirm.png');
    await page.click('dialog.tw-dialog .tw-dialog-cancel');
    await page.waitForSelector('dialog.tw-dialog[open]', { state: 'detached', ...k_bound });
    result.asked_after_no = restores.length;
    await page.click(`[data-snapshot="${spaceShot.id}"] [data-act="restore-ticked"]`);
    result.ticked_confirm = await confirmShown('room-restore-ticked-confirm.png');
    const spaceAnswer = page.waitForResponse(r => new URL(r.url()).pathname.endsWith(`/backups/${spaceShot.id}/restore`), k_bound);
    await page.click('dialog.tw-dialog .tw-dialog-ok');
    const spaceDone = await spaceAnswer;
    result.space = { status: spaceDone.status(), answer: await spaceDone.text() };
    result.space.said = await outcome(spaceShot.id);
    result.space.files = await files();
    result.space.listed = await listed();
    result.space.ticks_left = await page.evaluate(() => [...document.querySelectorAll('input[data-tick]')].filter(b => b.checked).length);
    await page.screenshot({ path: path.join(shots, 'room-restore-ticked-done.png'), fullPage: true });

    // The snapshot of everything, after its confirm.
    await page.click(`[data-snapshot="${profileShot.id}"] [data-act="restore"]`);
    result.profile_confirm = await confirmShown('room-restore-profile-confirm.png');
    const profileAnswer = page.waitForResponse(r => new URL(r.url()).pathname.endsWith(`/backups/${profileShot.id}/restore_profile`), k_bound);
    await page.click('dialog.tw-dialog .tw-dialog-ok');
    const profileDone = await profileAnswer;
    result.profile = { status: profileDone.status(), answer: await profileDone.text() };
    result.profile.said = await outcome(profileShot.id);
    result.profile.files = await files();
    result.profile.listed = await listed();
    result.profile.spaces = ((await api('GET', 'spaces')).json || []).map(s => s.address);
    result.profile.broken = await page.$('[data-restart]') !== null;
    await page.screenshot({ path: path.join(shots, 'room-restore-profile-done.png'), fullPage: true });
    result.restores = restores.slice();

    // Stood in: a restore of everything that fails past its safety
    // snapshot, which is taken for real under the label the daemon gives it.
    const failing = 'this backup is damaged: the bytes of top.txt do not match';
    await page.route(url => url.pathname.endsWith(`/backups/${profileShot.id}/restore_profile`), async route => {
      await api('POST', 'backups/take', { kind: 'profile', label: `before putting back ${profileShot.id}` });
      await route.fulfill({ status: 400, contentType: 'text/plain; charset=utf-8', body: failing });
    });
    await page.click(`[data-snapshot="${profileShot.id}"] [data-act="restore"]`);
    await page.waitForSelector('dialog.tw-dialog[open]', k_bound);
    await page.click('dialog.tw-dialog .tw-dialog-ok');
    await page.waitForSelector('[data-restart]', k_bound);
    const safety = (await listed()).find(s => s.label === `before putting back ${profileShot.id}` && !result.profile.listed.some(x => x.id === s.id));
    result.broken = {
      lines: await page.evaluate(() => [...document.querySelectorAll('[data-restart] div > *')].map(n => n.textContent)),
      named: await page.getAttribute('[data-restart]', 'data-restart'),
      safety: safety ? safety.id : null,
    };
    result.broken.in_row = await page.$(`[data-snapshot="${profileShot.id}"] [data-restart]`) !== null;
    await scrollShown(page, '[data-restart]');
    await page.screenshot({ path: path.join(shots, 'room-restore-profile-stopped.png'), fullPage: false });
  } catch (error) {
    result.error = String(error && error.stack || error);
  } finally {
    await context.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main();
