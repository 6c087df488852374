// The viewer's signs, its load clock and its dialogs in headless Chromium,
// as the daemon serves them under /v/: a bare page of that origin (handed
// out by the script, with the daemon's prefs sheet) imports the modules and
// drives them on a hand clock that moves only when the script says. What
// each step drew is read back as data; the test judges it. Screenshots of
// the waiting, closed and failure signs and of a prompt go to <shots>.
//   node signs_page.cjs <playwright-core dir> <profile dir> <daemon port> <shots dir>
'use strict';
const path = require('path');
const [, , playwrightDir, profile, port, shots] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');

const base = `http://127.0.0.1:${port}`;
// The page has no policy of its own, so markup that reached the document
// as markup would run: the test sees it in window.ran.
const page_html = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>signs</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="stylesheet" href="/v/prefs/os-prefs.css">
<style>body { margin: 0; } #stage { position: relative; height: 100vh; }</style>
<script>
  window.ran = [];
  // Timers run in the order they fall due, each at its own instant.
  window.hand = {
    t: 0, next: 1, timers: new Map(),
    now() { return this.t; },
    later(ms, work) { const id = this.next++; this.timers.set(id, { at: this.t + ms, work }); return id; },
    cancel(id) { this.timers.delete(id); },
    advance(ms) {
      const until = this.t + ms;
      for (;;) {
        let first = null;
        for (const [id, timer] of this.timers) if (timer.at <= until && (!first || timer.at < first[1].at)) first = [id, timer];
        if (!first) break;
        this.timers.delete(first[0]);
        this.t = first[1].at;
        first[1].work();
      }
      this.t = until;
    },
  };
</script></head>
<body><div id="stage"></div><iframe id="frame" hidden title="frame"></iframe></body></html>`;

const MARKUP = '<img src=x onerror="window.ran.push(1)">Fen & <b>Co</b>';

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const out = { launched: true };
  try {
    await context.route(`${base}/v/signs-test.html`, route =>
      route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: page_html }));
    const page = context.pages()[0] || await context.newPage();
    await page.setViewportSize({ width: 720, height: 640 });
    const errors = [];
    page.on('pageerror', e => errors.push(String(e.message || e)));
    await page.goto(`${base}/v/signs-test.html`);
    await page.evaluate(async () => {
      window.signs = await import('/v/signs.js');
      window.loading = await import('/v/loading.js');
      window.dialog = await import('/v/dialog.js');
      await document.fonts.ready;
    });

    // What the sign shows right now.
    const look = () => page.evaluate(() => {
      const sign = document.querySelector('.tw-sign');
      if (!sign) return null;
      const text = (selector) => sign.querySelector(selector)?.textContent ?? null;
      return {
        sign: sign.dataset.sign, phase: sign.dataset.phase ?? null, quiet: 'quiet' in sign.dataset,
        slow: 'slow' in sign.dataset, busy: sign.getAttribute('aria-busy'), role: sign.getAttribute('role'),
        opacity: getComputedStyle(sign).opacity,
        name: text('.tw-sign-name'), title: text('.tw-sign-title'), of: text('.tw-sign-of'), line: text('.tw-sign-line'),
        said: text('.tw-sign-said'), from: text('.tw-sign-from'), badge: text('.tw-sign-badge'),
        note: sign.querySelector('.tw-sign-note:not([hidden])')?.textContent ?? null,
        steps: [...sign.querySelectorAll('.tw-sign-step')].map(s => [s.dataset.phase, s.dataset.state,
          s.querySelector('.tw-sign-took')?.textContent ?? '']),
        retry: text('.tw-sign-retry'),
        elements: [...sign.querySelectorAll('*')].map(e => e.localName).filter(n => !['section', 'div', 'h1', 'p', 'ol', 'li', 'span', 'button', 'svg', 'path'].includes(n)),
      };
    });
    const run = (body, arg) => page.evaluate(body, arg);

    // A space opened phase by phase on the hand clock.
    await run((name) => {
      window.load = loading.startLoad({ clock: hand });
      window.sign = signs.showSigns(document.getElementById('stage'), load, { kind: 'space', name });
    }, 'Garden notes');
    const waiting = { start: await look() };
    await run(() => { load.enter('resolving'); hand.advance(signs.QUIET_MS - 1); });
    waiting.before_quiet_end = await look();
    await run(() => hand.advance(1));
    waiting.resolving = await look();
    await run(() => { hand.advance(700); load.enter('connecting'); hand.advance(1500); });
    waiting.connecting = await look();
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.tw-sign')).opacity === '1');
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: path.join(shots, 'sign-waiting.png') });
    await run(() => { load.enter('signing-in'); hand.advance(400); load.enter('fetching'); hand.advance(signs.SLOW_MS - 1); });
    waiting.fetching = await look();
    await run(() => hand.advance(1));
    waiting.slow = await look();
    waiting.back = await run(() => { try { load.enter('connecting'); return 'entered'; } catch (e) { return e.name; } });
    await run(() => { hand.advance(40); sign.giveWay(document.getElementById('frame')); });
    waiting.going = await look();
    waiting.frame_hidden = await run(() => document.getElementById('frame').hidden);
    await run(() => hand.advance(signs.GIVE_WAY_MS - 1));
    waiting.still_there = (await look()) !== null;
    await run(() => hand.advance(1));
    waiting.gone = (await look()) === null;
    waiting.timings = await run(() => load.timings());
    waiting.after_end = await run(() => { load.enter('fetching'); load.failed('late'); return load.timings(); });
    out.waiting = waiting;

    // A load that gives way before the quiet time never shows its sign.
    out.quick = await run(() => {
      const load = loading.startLoad({ clock: hand });
      const sign = signs.showSigns(document.getElementById('stage'), load, { kind: 'frame' });
      load.enter('resolving');
      hand.advance(100);
      const seen = { quiet: 'quiet' in sign.element.dataset, title: sign.element.querySelector('.tw-sign-name').textContent,
        line: sign.element.querySelector('.tw-sign-line').textContent };
      load.enter('fetching');
      seen.fetching = sign.element.querySelector('.tw-sign-line').textContent;
      hand.advance(100);
      sign.giveWay();
      seen.quiet_when_going = 'quiet' in sign.element.dataset;
      hand.advance(signs.GIVE_WAY_MS);
      seen.gone = !sign.element.isConnected;
      // A sign drawn for a load already past its quiet time shows at once.
      const late = loading.startLoad({ clock: hand });
      late.enter('resolving');
      hand.advance(signs.QUIET_MS + 200);
      const lateSign = signs.showSigns(document.getElementById('stage'), late, {});
      seen.late_quiet = 'quiet' in lateSign.element.dataset;
      lateSign.remove();
      return seen;
    });

    // Closed and stale records: the closed sign, its words, nothing run.
    const closed = {};
    await run((name) => {
      window.load = loading.startLoad({ clock: hand });
      window.sign = signs.showSigns(document.getElementById('stage'), load, { name });
      load.enter('resolving');
      hand.advance(120);
      sign.closed({ hours: 'Open on weekdays, nine to five.' });
    }, MARKUP);
    closed.hours = await look();
    closed.ending = await run(() => [load.ending, load.sentence]);
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.tw-sign')).opacity === '1');
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: path.join(shots, 'sign-closed.png') });
    closed.standing = await run(() => {
      sign.remove();
      const load = loading.startLoad({ clock: hand });
      const s = signs.showSigns(document.getElementById('stage'), load, { kind: 'frame' });
      s.closed({ hours: '   ' });
      const seen = { name: s.element.querySelector('.tw-sign-name').textContent,
        said: s.element.querySelector('.tw-sign-said').textContent, quiet: 'quiet' in s.element.dataset };
      s.remove();
      return seen;
    });
    await run(() => {
      window.load = loading.startLoad({ clock: hand });
      window.sign = signs.showSigns(document.getElementById('stage'), load, { name: 'Old shed' });
      sign.closed({ hours: 'Mornings only', stale: true });
    });
    closed.stale = await look();
    await run(() => sign.remove());
    closed.shut = await run(() => {
      const now = 1_800_000_000;
      const rows = [
        ['open, fresh', { open: true, published_at: now - 60 }],
        ['open, at the edge', { open: true, published_at: now - 7200 }],
        ['open, a second past it', { open: true, published_at: now - 7201 }],
        ['open, no time', { open: true }],
        ['closed, fresh', { open: false, published_at: now - 60 }],
        ['closed, stale', { open: false, published_at: now - 9000 }],
        ['open as text', { open: 'true', published_at: now }],
        ['no record', null],
      ];
      return Object.fromEntries(rows.map(([what, record]) => [what, signs.shutBy(record, now)]));
    });
    closed.sentences = await run(() => [signs.closedSentence({ hours: 'Back at noon' }), signs.closedSentence({ hours: '' }),
      signs.closedSentence({})]);
    out.closed = closed;

    // Failures: the sentence drawn as given, the door named when it said it.
    const failed = {};
    await run((name) => {
      window.retried = 0;
      window.load = loading.startLoad({ clock: hand });
      window.sign = signs.showSigns(document.getElementById('stage'), load, { name });
      load.enter('resolving'); hand.advance(400); load.enter('connecting'); hand.advance(300); load.enter('signing-in');
      hand.advance(200);
      sign.failed('members only', { fromDoor: true, retry: () => window.retried++ });
    }, 'Book club');
    failed.door = await look();
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.tw-sign')).opacity === '1');
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: path.join(shots, 'sign-failed.png') });
    await page.click('.tw-sign-retry');
    failed.retried = await run(() => window.retried);
    failed.timings = await run(() => load.timings());
    await run((said) => {
      sign.remove();
      window.load = loading.startLoad({ clock: hand });
      window.sign = signs.showSigns(document.getElementById('stage'), load, { name: said });
      load.enter('resolving');
      sign.failed(said);
    }, '<script>window.ran.push(2)</script><svg onload="window.ran.push(3)"></svg>');
    failed.markup = await look();
    // A load failed by the viewer's own hand draws the same sign.
    await run(() => {
      sign.remove();
      window.load = loading.startLoad({ clock: hand });
      window.sign = signs.showSigns(document.getElementById('stage'), load, {});
      load.enter('connecting');
      load.failed('the door did not answer');
    });
    failed.direct = await look();
    await run(() => sign.remove());
    out.failed = failed;

    // The waiting sign with a name of markup, and a name learnt later.
    await run((name) => {
      window.load = loading.startLoad({ clock: hand });
      window.sign = signs.showSigns(document.getElementById('stage'), load, { name });
      load.enter('resolving');
      hand.advance(signs.QUIET_MS);
    }, MARKUP);
    out.named = { first: await look() };
    await run(() => sign.name('Renamed <i>plain</i>'));
    out.named.later = await look();
    await run(() => sign.remove());

    // Dialogs: each answer as the person gave it.
    const d = {};
    const opened = () => page.waitForSelector('dialog.tw-dialog[open]');
    const settle = () => page.evaluate(async () => { const v = await window.pending; return { v: v === undefined ? 'nothing' : v, left: document.querySelectorAll('dialog').length }; });
    const ask = async (start, act) => {
      await run(start);
      await opened();
      await act();
      return settle();
    };
    d.confirm_ok = await ask(() => { window.pending = dialog.confirm('Leave this space?', { title: 'Leave', ok: 'Leave' }); },
      () => page.click('dialog .tw-dialog-ok'));
    d.confirm_cancel = await ask(() => { window.pending = dialog.confirm('Leave this space?'); },
      () => page.click('dialog .tw-dialog-cancel'));
    d.confirm_escape = await ask(() => { window.pending = dialog.confirm('Leave this space?'); },
      () => page.keyboard.press('Escape'));
    d.danger_focus = await ask(() => { window.pending = dialog.confirm('Forget it here?', { danger: true }); },
      async () => {
        const focused = await run(() => document.activeElement.className);
        d.danger_focused = focused;
        await page.keyboard.press('Enter');
      });
    d.prompt_typed = await ask(() => { window.pending = dialog.prompt('Name the folder', { title: 'New folder', value: 'draft' }); },
      async () => {
        d.prompt_selected = await run(() => [document.activeElement.value, document.activeElement.selectionStart,
          document.activeElement.selectionEnd]);
        await page.keyboard.type('Kitchen');
        await page.keyboard.press('Enter');
      });
    d.prompt_escape = await ask(() => { window.pending = dialog.prompt('Name the folder', { value: 'draft' }); },
      () => page.keyboard.press('Escape'));
    d.prompt_cancel = await ask(() => { window.pending = dialog.prompt('Name the folder'); },
      () => page.click('dialog .tw-dialog-cancel'));
    d.prompt_checked = await ask(() => {
      window.checks = [];
      window.pending = dialog.prompt('Name the table', {
        title: 'New table', placeholder: 'a name',
        check: (text) => { window.checks.push(text); return text.trim() ? null : 'a name is not empty'; },
      });
    }, async () => {
      await page.click('dialog .tw-dialog-ok');
      d.refusal = await run(() => ({ open: document.querySelector('dialog').open,
        problem: document.querySelector('.tw-dialog-problem:not([hidden])')?.textContent ?? null,
        invalid: document.querySelector('.tw-dialog-input').getAttribute('aria-invalid') }));
      await page.keyboard.type('Plants');
      d.cleared = await run(() => document.querySelector('.tw-dialog-problem').hidden);
      await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: path.join(shots, 'dialog-prompt.png') });
      await page.click('dialog .tw-dialog-ok');
    });
    d.checks = await run(() => window.checks);
    d.alert_ok = await ask(() => { window.pending = dialog.alert('Saved.'); }, () => page.click('dialog .tw-dialog-ok'));
    d.alert_escape = await ask(() => { window.pending = dialog.alert('Saved.'); }, () => page.keyboard.press('Escape'));
    d.markup = await ask(() => {
      window.pending = dialog.confirm('<img src=x onerror="window.ran.push(4)">Remove <b>all</b>?', { title: '<i>Title</i>' });
    }, async () => {
      d.markup_drawn = await run(() => ({
        message: document.querySelector('.tw-dialog-message').textContent,
        title: document.querySelector('.tw-dialog-title').textContent,
        elements: [...document.querySelectorAll('dialog *')].map(e => e.localName),
        modal: document.querySelector('dialog').matches(':modal'),
      }));
      await page.keyboard.press('Escape');
    });
    out.dialog = d;

    // Nothing that a name or a sentence held ever ran.
    await page.waitForTimeout(0);
    out.ran = await run(() => window.ran);
    out.errors = errors;

    // The viewer's own page: its policy lets no inline script run, it
    // registers no worker, and the closed sign draws in it as it does above.
    await page.goto(`${base}/v/`);
    out.shell = await run(async (name) => {
      const blocked = new Promise((resolve) =>
        document.addEventListener('securitypolicyviolation', (e) => resolve(e.effectiveDirective), { once: true }));
      window.ran = [];
      const inline = document.createElement('script');
      inline.textContent = 'window.ran.push(5)';
      document.head.append(inline);
      const violated = await blocked;
      const signs = await import('/v/signs.js');
      const loading = await import('/v/loading.js');
      // The viewer drew its own sign for the missing link; this case draws one of its own.
      await window.viewerOpened;
      document.getElementById('view').replaceChildren();
      const sign = signs.showSigns(document.getElementById('view'), loading.startLoad(), { name });
      sign.closed({ hours: '' });
      await document.fonts.ready;
      const card = getComputedStyle(document.querySelector('.tw-sign-card'));
      return {
        violated, ran: window.ran, workers: (await navigator.serviceWorker.getRegistrations()).length,
        manifest: document.querySelector('link[rel=manifest]')?.getAttribute('href') ?? null,
        radius: card.borderTopLeftRadius, font: getComputedStyle(document.querySelector('.tw-sign-name')).fontFamily,
        said: document.querySelector('.tw-sign-said').textContent,
      };
    }, 'Garden notes');
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.tw-sign')).opacity === '1');
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: path.join(shots, 'viewer-closed.png') });
  } catch (e) {
    out.error = String(e.stack || e);
  } finally {
    await context.close();
  }
  console.log(JSON.stringify(out));
}

main();
