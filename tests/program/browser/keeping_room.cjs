// A person's data kept over time, in the control room, one stage per run,
// as a person clicks it; each room opened by the link `tarnwick code
// --url` printed for its computer. Every answer of a daemon a page asked
// for is kept, with the page's text at each screenshot, for the test.
//   week     — the Backups page: the days to keep set, the daily snapshot
//              listed; then "DAY <n>" printed for each day of a week, the
//              next day's snapshot waited for after each; the list kept.
//   snapshot — the Backups page: a snapshot of one space taken with a label.
//   upload   — a space opened and files uploaded through the page's picker.
//   change   — a file of the space uploaded again with new bytes, another
//              deleted behind the confirm.
//   put-back — the space's snapshot opened on the Backups page, what it
//              holds listed, the named files ticked and put back after the
//              confirm ("PUT-BACK" printed as the yes is pressed).
//   recovery — the recovery file made on the Backups page and saved.
//   recover  — a fresh computer's room, its Backups page, and from there its
//              recovery page, which takes the saved file with its passphrase
//              ("RESTORING" printed as it is pressed, "RESTORED" once
//              answered); then the room again.
//   agent-ask  — the room's card for an agent's knock, answered yes.
//   agent-acts — the Account page: what agents did, listed; the agent
//              revoked behind the confirm.
//   node keeping_room.cjs <playwright-core dir> <profile dir> <stage> <screenshots dir> <JSON of the stage's words>
'use strict';
const path = require('path');
const [, , playwrightDir, profile, stage, shots, wordsText] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { personRoom } = require('./person_room.cjs');
const { fillDrawn, scrollShown } = require('./room.cjs');
const { makeRecoveryFile, restoreOn } = require('./recovery_steps.cjs');

const words = JSON.parse(wordsText);
const named = 'keeping-';
// Every wait ends on its event; this only bounds it on a busy machine.
const k_wait = { timeout: 180000 };
const k_day_ms = 86400000;

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, stage, answers: [], page_errors: [], csp: [], texts: {} };
  const { open, shot, rows, openSpace, listed, tree, failed } = personRoom(context, result, { shots, named, bound: k_wait });

  // The computer's backups run a number of days ahead of the wall clock:
  // the page's clock is put as far ahead, so that "taken …" reads as a
  // person living those days would read it.
  const ahead = async days => {
    if (days) await context.clock.setSystemTime(Date.now() + days * k_day_ms);
  };
  if (words.ahead_days) await context.clock.install({ time: Date.now() + words.ahead_days * k_day_ms });
  else if (stage === 'week') await context.clock.install({ time: Date.now() });

  const backups = async page => {
    await page.click('#backups-link');
    await page.waitForSelector('[data-used]', k_wait);
    await page.waitForSelector('#backup-take', k_wait);
  };
  const snapshots = page => page.$$eval('[data-snapshot]', l => l.map(s => ({
    id: s.dataset.snapshot, kind: s.dataset.kind, label: s.querySelector('[data-label]').textContent,
  })));
  const profiles = page => page.$$eval('[data-snapshot][data-kind="profile"]', l => l.map(s => s.dataset.snapshot));

  try {
    if (stage === 'week') {
      const page = await open(words.link, 'A');
      await backups(page);
      await fillDrawn(page, '#backup-days', String(words.days));
      await page.click('#backup-settings button[type="submit"]');
      await page.waitForFunction(() => !document.querySelector('#backup-settings button[type="submit"]').disabled, null, k_wait);
      await page.waitForFunction(n => Number(document.getElementById('backup-days').value) === n, words.days, k_wait);
      // The first daily one, taken at the loop's first check.
      await page.waitForSelector('[data-snapshot][data-kind="profile"]', k_wait);
      result.first = await profiles(page);
      await shot(page, '1-daily');
      for (let day = 1; day <= 7; day++) {
        const newest = (await profiles(page))[0];
        console.log(`DAY ${day}`);
        await ahead(day);
        await page.waitForFunction(before => {
          const first = document.querySelector('[data-snapshot][data-kind="profile"]');
          return first && first.dataset.snapshot !== before;
        }, newest, k_wait);
      }
      // The sweep after the last one leaves what the settings keep.
      await page.waitForFunction(n => document.querySelectorAll('[data-snapshot][data-kind="profile"]').length <= n, words.days, k_wait)
        .catch(() => {});
      result.kept = await profiles(page);
      result.days_drawn = Number(await page.inputValue('#backup-days'));
      result.taken_words = await page.$$eval('[data-snapshot][data-kind="profile"] .open-words .muted', l => l.map(s => s.textContent));
      await shot(page, '1-week');
    } else if (stage === 'snapshot') {
      const page = await open(words.link, 'A');
      await backups(page);
      await page.waitForSelector(`#backup-of option[value="${words.address}"]`, { state: 'attached', ...k_wait });
      await page.selectOption('#backup-of', words.address);
      await fillDrawn(page, '#backup-label', words.label);
      await page.click('#backup-take button[type="submit"]');
      await page.waitForSelector('[data-done="take"]', k_wait);
      result.said = await page.textContent('[data-done="take"]');
      const row = await page.waitForSelector(`[data-snapshot][data-kind="space"]:has([data-label]:text-is("${words.label}"))`, k_wait);
      result.id = await row.getAttribute('data-snapshot');
      result.listed = await snapshots(page);
      await shot(page, '2-snapshot');
    } else if (stage === 'upload') {
      const page = await open(words.link, words.room);
      await openSpace(page, words.space);
      await listed(page, words.names);
      await page.setInputFiles('#upload-files', words.files);
      await listed(page, [...words.names, ...words.files.map(f => path.basename(f))]);
      result.rows = await rows(page);
      await shot(page, words.shot);
    } else if (stage === 'change') {
      const page = await open(words.link, 'A');
      await openSpace(page, words.space);
      await listed(page, words.names);
      const changed = path.basename(words.changed);
      await page.setInputFiles('#upload-files', [words.changed]);
      await page.waitForFunction(([name, size]) => {
        const row = document.querySelector(`.level tbody tr[data-entry="${name}"] .num`);
        return row && row.textContent === size && !document.querySelector('[data-uploading]');
      }, [changed, words.changed_shown], k_wait);
      await page.click(`.level tbody tr[data-entry="${words.deleted}"] [data-act="delete"]`);
      await page.waitForSelector('dialog.tw-dialog[open]', k_wait);
      result.asked = await page.$eval('dialog.tw-dialog[open]', d => d.innerText);
      await page.click('dialog.tw-dialog[open] .tw-dialog-ok');
      await page.waitForSelector(`.level tbody tr[data-entry="${words.deleted}"]`, { state: 'detached', ...k_wait });
      result.rows = await rows(page);
      await shot(page, '2-changed');
    } else if (stage === 'put-back') {
      const page = await open(words.link, 'A');
      await backups(page);
      const row = `[data-snapshot="${words.id}"]`;
      await page.waitForSelector(row, k_wait);
      await page.click(`${row} [data-act="open"]`);
      await page.waitForSelector(`[data-files="${words.id}"] [data-file]`, k_wait);
      result.files = await page.$$eval(`[data-files="${words.id}"] [data-file]`, l => l.map(f => ({
        path: f.dataset.file, size: f.lastElementChild.textContent,
      })));
      for (const p of words.paths) await page.check(`[data-files="${words.id}"] input[data-tick="${p}"]`);
      await shot(page, '2-opened');
      await page.click(`${row} [data-act="restore-ticked"]`);
      await page.waitForSelector('dialog.tw-dialog[open]', k_wait);
      result.asked = await page.$eval('dialog.tw-dialog[open]', d => d.innerText);
      const answered = page.waitForResponse(r => new URL(r.url()).pathname.endsWith(`/backups/${words.id}/restore`), k_wait);
      console.log('PUT-BACK');
      await page.click('dialog.tw-dialog[open] .tw-dialog-ok');
      const answer = await answered;
      result.status = answer.status();
      result.counts = await answer.json().catch(() => null);
      result.said = await (await page.waitForSelector(['done', 'said'].map(k => `${row} [data-${k}="restore"]`).join(', '), k_wait)).textContent();
      await shot(page, '2-put-back');
    } else if (stage === 'recovery') {
      const page = await open(words.link, 'A');
      await backups(page);
      await page.waitForSelector('[data-panel="recovery"] #recovery-make', k_wait);
      result.made = await makeRecoveryFile(page, words.passphrase, words.saved, k_wait);
      await scrollShown(page, '[data-panel="recovery"]');
      await shot(page, '3-recovery-file');
    } else if (stage === 'recover') {
      // From the fresh room's Backups page to its recovery page, in the
      // same tab, which holds the room's sign-in.
      const fresh = await open(words.link, 'C');
      await shot(fresh, '3-C-fresh');
      const seen = await restoreOn(context, async () => {
        await backups(fresh);
        await fresh.click('#recovery-open');
        await fresh.waitForURL(/\/owner\/recovery$/, k_wait);
        return fresh;
      }, async p => {
        await p.setInputFiles('#seal', words.saved);
        await fillDrawn(p, '#passphrase', words.passphrase);
        console.log('RESTORING');
      }, path.join(shots, `${named}3-C-restored.png`), k_wait);
      console.log('RESTORED');
      result.texts['3-C-restored'] = seen.text;
      result.restore = { status: seen.status, report: seen.report, outcome: seen.outcome };
      const page = await open(words.room, 'C');
      result.tree = await tree(page);
      await shot(page, '3-C-room');
    } else if (stage === 'agent-ask') {
      const page = await open(words.link, 'A2');
      await page.waitForSelector('section.claim', k_wait);
      result.card = await page.evaluate(() => {
        const card = document.querySelector('section.claim');
        return { title: card.getAttribute('aria-label'), answers: [...card.querySelectorAll('button')].map(b => b.dataset.answer) };
      });
      await shot(page, '4-agent-asks');
      await page.click('section.claim button[data-answer="yes"]');
      await page.waitForSelector('section.claim', { state: 'detached', ...k_wait });
    } else if (stage === 'agent-acts') {
      const page = await open(words.link, 'A2');
      await page.click('#account-link');
      await page.waitForSelector('.agent-acts li', k_wait);
      result.acts = await page.$$eval('.agent-acts li', l => l.map(li => li.innerText));
      result.agents = await page.$$eval('[data-agent]', l => l.map(a => a.dataset.agent));
      await scrollShown(page, '.agent-acts');
      await shot(page, '4-agent-acts');
      await page.click(`[data-revoke="${words.agent}"]`);
      await page.waitForSelector('dialog.tw-dialog[open]', k_wait);
      result.asked = await page.$eval('dialog.tw-dialog[open]', d => d.innerText);
      await page.click('dialog.tw-dialog[open] .tw-dialog-ok');
      await page.waitForSelector(`[data-agent="${words.agent}"]`, { state: 'detached', ...k_wait });
      result.agents_after = await page.$$eval('[data-agent]', l => l.map(a => a.dataset.agent));
      await shot(page, '4-agent-removed');
    } else throw new Error(`no stage ${stage}`);
  } catch (e) {
    await failed(e, stage);
  } finally {
    process.stdout.write(`${JSON.stringify(result)}\n`);
    await context.close();
  }
}

// A script that cannot even start still says so in its last line.
main().catch(e => process.stdout.write(`${JSON.stringify({ launched: true, error: String(e) })}\n`));
