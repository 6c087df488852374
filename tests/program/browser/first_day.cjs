// A person's first day in the control room, one stage per run, as a person
// clicks it: each room is opened by the link `tarnwick code --url` printed
// for its computer. Every answer of a daemon a page asked for is kept, with
// the page's text at each screenshot, for the test to look at.
//   home    — the fresh room: what the tree lists.
//   holiday — a space made through the form, files uploaded through the
//             page's picker, listed with their sizes, and the sync state.
//   pair    — "Add a computer": prints "PAIR <link>", waits for the claim
//             and answers it ("mine" or "shared"); for a shared one it then
//             prints "RESTART" and answers the tap of that computer's start.
//   second  — the second computer's room lists the space and its files; one
//             more file uploaded on the first is timed until the second
//             lists it.
//   big     — once the other person joined: the first, second and other
//             person's rooms open (the last in that person's own browser
//             profile), one more file uploaded on the first is timed until
//             each of the other two lists it.
//   invite  — on the first computer, the space's people: an invitation
//             link made for a role.
//   take    — another person's room: the link pasted into "Take a link"
//             and taken; the space opened with its files; one file
//             uploaded through the page.
//   remove  — on the first computer: the other person listed with their
//             role, then removed through the page.
//   removed — in the removed person's room, their next change already in
//             their folder: "Sync now" pressed while it is offered, and
//             the removal said on the page.
//   again   — after a restart: each room named still lists it all, and,
//             when asked, the devices page lists the computers.
// A stage's words may name the screenshots' `prefix` (first-day).
//   node first_day.cjs <playwright-core dir> <profile dir> <stage> <screenshots dir> <JSON of the stage's words>
'use strict';
const path = require('path');
const [, , playwrightDir, profile, stage, shots, wordsText] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { personRoom } = require('./person_room.cjs');
const { fillDrawn } = require('./room.cjs');

const words = JSON.parse(wordsText);
// Screenshots are named after the test that runs the stage.
const named = `${words.prefix || 'first-day'}-`;
// A computer that starts, pairs or syncs 50 MiB takes a while on a busy
// machine: every wait below ends on its event, this only bounds it.
const k_wait = { timeout: 180000 };

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, stage, answers: [], page_errors: [], csp: [], texts: {} };

  const { open, shot, tree, rows, openSpace, listed, person, syncShown, failed } = personRoom(context, result, { shots, named, bound: k_wait });

  try {
    if (stage === 'home') {
      const page = await open(words.link, 'A');
      console.log('DRAWN');
      result.tree = await tree(page);
      result.canvas = await page.$eval('#canvas', c => c.innerText);
      // What the daemon keeps, beside what the room drew.
      result.spaces_api = await page.evaluate(async () => (await fetch('/owner/api/spaces', {
        headers: { authorization: `Bearer ${sessionStorage.getItem('tarnwick.owner')}` } })).json())
        .then(list => list.map(s => ({ address: s.address, home: s.home, name: s.name })));
      await shot(page, '1-room');
    } else if (stage === 'holiday') {
      const page = await open(words.link, 'A');
      await fillDrawn(page, '#new-space-name', 'Holiday');
      await page.click('#new-space button[type="submit"]');
      await openSpace(page, 'Holiday');
      result.tree = await tree(page);
      await page.waitForSelector('#upload-files', { state: 'attached' });
      await page.setInputFiles('#upload-files', words.files);
      await page.waitForSelector('[data-uploading]', { timeout: 5000 }).then(async () => shot(page, '2-uploading'), () => {});
      await listed(page, words.files.map(f => path.basename(f)));
      result.rows = await rows(page);
      result.sync = await syncShown(page);
      await shot(page, '2-holiday');
      // A name the space keeps for itself, where the words name one: the
      // daemon's refusal, in its words.
      if (words.refused) {
        await page.setInputFiles('#upload-files', [words.refused]);
        await page.waitForSelector('#error:not([hidden])', k_wait);
        await page.waitForSelector('#upload-files', { state: 'attached' });
        result.refused = await page.$eval('#error-text', e => e.textContent);
        result.rows_after_refusal = await rows(page);
        await shot(page, '2-refused');
        await page.click('#error-close');
      }
    } else if (stage === 'pair') {
      const page = await open(words.link, 'A');
      await page.click('#devices-link');
      await page.waitForSelector('li.device');
      const before = await page.$$eval('li.device', l => l.length);
      await page.click('#pair-new');
      await page.waitForSelector('.offer[data-offer="live"] img.qr');
      result.link = await page.$eval('#pair-link', e => e.value);
      result.command = await page.$eval('#pair-command', e => e.value);
      await shot(page, `${words.name}-offer`);
      console.log(`PAIR ${result.link}`);
      await page.waitForSelector('.claim [data-mark]', k_wait);
      result.mark = await page.textContent('.claim [data-mark]');
      await shot(page, `${words.name}-claim`);
      await page.click(`.claim button[data-answer="${words.answer}"]`);
      await page.waitForSelector('.claim', { state: 'detached', ...k_wait });
      await page.waitForFunction(n => document.querySelectorAll('li.device').length === n, before + 1, k_wait);
      result.devices = await page.$$eval('li.device', l => l.map(d => ({ id: d.dataset.device, name: d.querySelector('.device-title strong').textContent })));
      await shot(page, `${words.name}-devices`);
      if (words.answer === 'shared') {
        console.log('RESTART');
        await page.waitForSelector('.claim button[data-answer="yes"]', k_wait);
        result.tap = await page.evaluate(() => ({
          title: document.querySelector('.claim strong').textContent,
          answers: [...document.querySelectorAll('.claim button')].map(b => b.dataset.answer),
        }));
        await shot(page, `${words.name}-tap`);
        await page.click('.claim button[data-answer="yes"]');
        await page.waitForSelector('.claim', { state: 'detached', ...k_wait });
      }
    } else if (stage === 'second') {
      // Both links opened at once: each works for two minutes, and the
      // second computer's copy may take longer than that to fill.
      const second = await open(words.second, 'A2');
      const first = await open(words.link, 'A');
      await openSpace(second, 'Holiday');
      await listed(second, words.names);
      result.tree = await tree(second);
      result.rows = await rows(second);
      await second.waitForSelector('[data-sync="good"]', k_wait);
      result.second_sync = await syncShown(second);
      result.second_members = await second.$$eval('li.member .member-name', l => l.map(m => m.textContent));
      await shot(second, '3-second-computer');
      await openSpace(first, 'Holiday');
      // The second computer counts as keeping it whole once its door row
      // is here, and the first reads synced once it has exchanged here.
      result.sync = await syncShown(first, 'Synced[^]*Kept in full on another device');
      await shot(first, '3-synced');
      // One more 50 MiB file, timed from the press to the other room listing it.
      const pressed = Date.now();
      await first.setInputFiles('#upload-files', [words.more]);
      await listed(second, [path.basename(words.more)]);
      result.more_ms = Date.now() - pressed;
      result.rows_after = await rows(second);
    } else if (stage === 'big') {
      // The other person's room, in their own browser.
      const other = await launch(playwrightDir, words.q_profile);
      if (!other) throw new Error('the other person\'s browser did not start');
      try {
        const rooms = { A2: await open(words.second, 'A2'), B: await open(words.q, 'B', other) };
        const first = await open(words.link, 'A');
        for (const page of [first, ...Object.values(rooms)]) {
          await openSpace(page, 'Holiday');
          await listed(page, words.names);
        }
        const name = path.basename(words.file);
        const pressed = Date.now();
        await first.setInputFiles('#upload-files', [words.file]);
        const timed = await Promise.all(Object.entries(rooms).map(async ([room, page]) => {
          await listed(page, [name]);
          return [room, Date.now() - pressed];
        }));
        result.listed_ms = Object.fromEntries(timed);
        result.rows = {};
        for (const [room, page] of Object.entries(rooms)) result.rows[room] = await rows(page);
        await shot(rooms.B, '4-B-big');
      } finally {
        await other.close();
      }
    } else if (stage === 'invite') {
      const page = await open(words.link, 'A');
      await openSpace(page, 'Holiday');
      await page.waitForSelector('li.member');
      await page.selectOption('#invite-role', words.role);
      await page.click('form.invite button[type="submit"]');
      await page.waitForSelector('.offer[data-invite] #invite-link');
      result.link = await page.$eval('#invite-link', e => e.value);
      result.role = await page.$eval('.offer[data-invite]', e => e.dataset.invite);
      result.person = await person(page);
      await page.waitForSelector('.offer[data-invite] img.qr', k_wait).catch(() => {});
      await shot(page, '4-invite');
    } else if (stage === 'take') {
      const page = await open(words.link, 'B');
      result.person = await person(page);
      await page.click('#take-link');
      await page.waitForSelector('#take-field');
      await fillDrawn(page, '#take-field', words.invitation);
      await shot(page, '4-take');
      await page.click('#take-form button[type="submit"]');
      await page.waitForSelector('[data-taken]', k_wait);
      result.taken = await page.$eval('[data-taken]', e => ({ tone: e.dataset.taken, words: e.innerText }));
      await shot(page, '4-taken');
      await openSpace(page, 'Holiday');
      await listed(page, words.names);
      result.tree = await tree(page);
      result.rows = await rows(page);
      await shot(page, '4-B-holiday');
      await page.setInputFiles('#upload-files', [words.file]);
      await listed(page, [...words.names, path.basename(words.file)]);
      result.rows_after = await rows(page);
      await shot(page, '4-B-uploaded');
    } else if (stage === 'remove') {
      const page = await open(words.link, 'A');
      await openSpace(page, 'Holiday');
      await page.waitForFunction(n => document.querySelectorAll('li.member').length === n, 2, k_wait);
      const members = () => page.$$eval('li.member', l => l.map(m => ({
        did: m.dataset.member, name: m.querySelector('.member-name').textContent, role: m.querySelector('.role').textContent,
        removable: !!m.querySelector('[data-remove]'),
      })));
      result.members = await members();
      await shot(page, '4-members');
      await page.click(`li.member[data-member="${words.did}"] [data-remove]`);
      await page.waitForSelector('dialog.tw-dialog[open]');
      result.asked = await page.$eval('dialog.tw-dialog[open]', d => d.innerText);
      await shot(page, '4-remove-asked');
      await page.click('dialog.tw-dialog[open] .tw-dialog-ok');
      await page.waitForFunction(n => document.querySelectorAll('li.member').length === n, 1, k_wait);
      result.members_after = await members();
      await shot(page, '4-removed');
    } else if (stage === 'removed') {
      // The other person's next change is already in their folder. Their
      // copy finds the removal at its next exchange, or at a "Sync now"
      // pressed before that: either way the page says it in words.
      const page = await open(words.link, 'B');
      await openSpace(page, 'Holiday');
      await listed(page, words.names);
      if (await page.$('.sync-now')) {
        const synced = page.waitForResponse(r => /\/owner\/api\/joined\/[^/]+\/sync$/.test(new URL(r.url()).pathname), k_wait);
        await page.click('.sync-now');
        result.sync_status = (await synced).status();
      }
      await page.waitForSelector('[data-removed]', k_wait);
      result.removed_notice = await page.$eval('[data-removed] strong', n => n.innerText);
      result.sync_now_left = await page.$$eval('.sync-now', b => b.length);
      result.upload_offered = await page.$$eval('#upload-files', b => b.length);
      result.error_shown = await page.$eval('#error', e => !e.hidden);
      result.sync = await syncShown(page);
      await shot(page, '4-B-removed');
    } else if (stage === 'again') {
      result.rooms = {};
      const pages = [];
      for (const [name, link] of words.rooms) pages.push(await open(link, name));
      for (const [at, [name, , names]] of words.rooms.entries()) {
        const page = pages[at];
        await openSpace(page, 'Holiday');
        await listed(page, names);
        result.rooms[name] = { tree: await tree(page), rows: await rows(page), sync: await syncShown(page) };
        await shot(page, `5-${name}-holiday`);
        if (name === 'A' && words.devices) {
          await page.click('#devices-link');
          // A computer that has just started may be shown as not reached
          // before it is on: the wait is for each to be on, and what shows
          // when that never comes is the test's to say.
          await page.waitForFunction(n => document.querySelectorAll('li.device [data-state="good"]').length >= n, words.devices, k_wait)
            .catch(() => {});
          result.devices = await page.$$eval('li.device', l => l.map(d => ({
            id: d.dataset.device, name: d.querySelector('.device-title strong').textContent,
            state: d.querySelector('[data-state]').dataset.state, words: d.querySelector('[data-state]').textContent,
          })));
          await shot(page, '5-devices');
        }
      }
    } else {
      result.error = `no stage ${stage}`;
    }
  } catch (e) {
    await failed(e, stage);
  }
  console.log(JSON.stringify(result));
  await context.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
