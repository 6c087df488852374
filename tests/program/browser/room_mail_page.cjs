// The room's Mail page in headless Chromium against the real program: the
// inbox drawn by rank, a mail opened (marked read), a mail that cannot be
// trusted and one that stays sealed shown plainly, a star and an unread
// mark, a mail removed behind a confirm; a mail written to someone chosen
// from the book with the bytes left counted, one refused in the daemon's
// words; the sent list with its states and reasons, one sent again and one
// removed; mailboxes refused, chosen, and their warnings marked seen.
// Writes a screenshot of each panel, and one JSON line last.
//   node room_mail_page.cjs <playwright-core dir> <profile dir> <port> <code> <screenshots dir> <facts JSON>
// <facts JSON>: {me, bo, cy, good, bad, sealed, delivered, undelivered, budget}.
'use strict';
const path = require('path');
const [, , playwrightDir, profile, port, code, shots, factsJson] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { fillDrawn } = require('./room.cjs');

const f = JSON.parse(factsJson);
const base = `http://127.0.0.1:${port}`;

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
    const shot = async (key, name = key) => {
      await page.setViewportSize({ width: 1280, height: 1800 });
      const file = path.join(shots, `mail-${name}.png`);
      // A notice may redraw the panel while it is taken: taken again then.
      for (let tries = 1; ; tries++) {
        try {
          await page.locator(`[data-panel="${key}"]`).screenshot({ path: file });
          break;
        } catch (e) {
          if (tries >= 5 || !/not attached/.test(String(e))) throw e;
        }
      }
      result.shots.push(file);
      await page.setViewportSize({ width: 1280, height: 900 });
    };
    const mail = id => `[data-panel="inbox"] [data-mail="${id}"]`;
    const sent = id => `[data-panel="sent"] [data-sent="${id}"]`;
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

    await page.click('#mail-link');
    await page.waitForSelector(mail(f.good));
    await page.waitForSelector(sent(f.undelivered));
    await page.waitForSelector('[data-panel="mailboxes"] [data-slot]');
    result.hash = await page.evaluate(() => location.hash);
    result.link_current = await page.getAttribute('#mail-link', 'aria-current');
    result.ranks = await page.$$eval('[data-panel="inbox"] [data-mail]', rows => rows.map(r => [r.dataset.mail, r.dataset.rank]));
    result.warns = await page.$$eval('[data-panel="mailboxes"] [data-warns]', rows => rows.map(r => r.innerText));
    result.why = await page.textContent(`[data-why="${f.undelivered}"]`);
    result.states = await page.$$eval('[data-panel="sent"] [data-sent] .mail-state strong', rows => rows.map(r => r.innerText));
    await page.screenshot({ path: path.join(shots, 'mail-page.png'), fullPage: true });

    // ---- the inbox and a mail opened ----
    await page.click(`${mail(f.good)} [data-act="open"]`);
    await page.waitForSelector('[data-panel="message"] .mail-body');
    result.body = await page.textContent('[data-panel="message"] .mail-body');
    await page.waitForFunction(sel => !document.querySelector(sel)?.classList.contains('unread'), mail(f.good));
    await shot('message');
    await page.click(`${mail(f.bad)} [data-act="open"]`);
    await page.waitForSelector('[data-panel="message"] [data-warning="bad"]');
    result.bad_shown = await page.textContent('[data-panel="message"] [data-warning="bad"]');
    result.bad_has_body = await page.$('[data-panel="message"] .mail-body') !== null;
    await shot('message', 'message-bad');
    await page.click(`${mail(f.sealed)} [data-act="open"]`);
    await page.waitForSelector('[data-panel="message"] [data-warning="sealed"]');
    result.sealed_shown = await page.textContent('[data-panel="message"] [data-warning="sealed"]');
    await page.click(`${mail(f.good)} [data-act="star"]`);
    await page.waitForSelector(`${mail(f.good)} [data-act="star"][aria-pressed="true"]`);
    await page.click(`${mail(f.good)} [data-act="read"]`);
    await page.waitForSelector(`${mail(f.good)}.unread`);
    await shot('inbox');
    await page.click(`${mail(f.sealed)} [data-act="drop"]`);
    result.drop_asked = await confirmed();
    await page.waitForSelector(mail(f.sealed), { state: 'detached' });

    // ---- writing ----
    await page.selectOption('#mail-book', f.cy);
    result.to_chosen = await page.inputValue('#mail-to');
    await fillDrawn(page, '#mail-body', '  héllo  ');
    result.left = await page.textContent('#mail-left');
    await fillDrawn(page, '#mail-body', 'x'.repeat(f.budget + 3));
    result.over = await page.textContent('#mail-left');
    await fillDrawn(page, '#mail-body', 'Hello Cy, from the room');
    await page.click('#mail-form button[type="submit"]');
    await page.waitForSelector('[data-done="compose"]');
    await page.waitForFunction(() => document.querySelectorAll('[data-panel="sent"] [data-sent]').length === 3);
    await fillDrawn(page, '#mail-to', f.me);
    await fillDrawn(page, '#mail-body', 'to myself');
    await page.click('#mail-form button[type="submit"]');
    result.said.compose = await saidIn('compose');
    await shot('compose');

    // ---- sent ----
    await page.click(`${sent(f.undelivered)} [data-act="again"]`);
    await page.waitForFunction(sel => document.querySelector(sel)?.dataset.state !== 'undelivered', sent(f.undelivered));
    await page.click(`${sent(f.delivered)} [data-act="drop-sent"]`);
    result.drop_sent_asked = await confirmed();
    await page.waitForSelector(sent(f.delivered), { state: 'detached' });
    await shot('sent');

    // ---- mailboxes ----
    await shot('mailboxes', 'mailboxes-first');
    await fillDrawn(page, '#mailbox-0', ':8080');
    await fillDrawn(page, '#mailbox-1', '');
    await page.click('#mailboxes-form button[type="submit"]');
    result.said.mailboxes = await saidIn('mailboxes');
    await page.click('[data-panel="mailboxes"] [data-act="seen"]');
    await page.waitForSelector('[data-panel="mailboxes"] [data-warns]', { state: 'detached' });
    await fillDrawn(page, '#mailbox-0', 'host:1');
    await fillDrawn(page, '#mailbox-1', 'm2');
    await page.click('#mailboxes-form button[type="submit"]');
    await page.waitForSelector('[data-panel="mailboxes"] [data-slot="host:1"]');
    await shot('mailboxes');

    result.error_layer = await page.evaluate(() => !document.getElementById('error').hidden);
    result.api = { mail: await api('mail'), sent: await api('mail/sent'), mailbox: await api('mailbox') };
    await page.reload();
    await page.waitForSelector(mail(f.good));
    result.reloaded_hash = await page.evaluate(() => location.hash);
  } catch (e) {
    result.error = String(e);
  }
  console.log(JSON.stringify(result));
  await context.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
