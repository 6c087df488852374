// The room's Invitations and Bookmarks pages in headless Chromium against
// two persons' real programs, A and B, who follow each other. On A's room:
// a contact link made, one left with someone not followed (refused, in
// words) and one left with B; the live badge shown with its QR, marked
// shown every 20 s on the page's own clock only while the tab is visible,
// B's ask accepted; a link cancelled behind a confirm; bookmarks added
// (one refused in the daemon's words, one given again), opened and
// removed. On B's room: each link looked into on the Take page before it
// is taken, and the cancelled one refused when taken. Writes a screenshot
// of each panel, and one JSON line last.
//   node room_links_page.cjs <playwright-core dir> <profile dir> <port A> <code A> <port B> <code B> <screenshots dir> <facts JSON>
// <facts JSON>: {a, b, stranger}, identities.
'use strict';
const path = require('path');
const [, , playwrightDir, profile, portA, codeA, portB, codeB, shots, factsJson] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { fillDrawn } = require('./room.cjs');

const f = JSON.parse(factsJson);
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

// Waits for a condition in the page by asking it: the page's own timers
// (and so the library's waits) stand still while its clock is paused. The
// bound only ends a wait for an event that never comes. Gives what the
// check gave, once it gave something.
async function until(page, check, arg) {
  for (let i = 0; i < 9000; i++) {
    const held = await page.evaluate(check, arg);
    if (held) return held;
    await sleep(10);
  }
  throw new Error(`never held: ${check} ${arg ?? ''}`);
}

// The words an element shows, as laid out: read once it is drawn, since a
// redraw can hold it for a moment where it is not, and an element not drawn
// gives its text with no line breaks.
async function shownText(page, selector) {
  const shown = await until(page, sel => {
    const e = document.querySelector(sel);
    return e && e.checkVisibility() ? { text: e.innerText } : null;
  }, selector);
  return shown.text;
}

// Tells the page its tab was hidden or shown again.
function setShown(page, shown) {
  return page.evaluate(on => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (on ? 'visible' : 'hidden') });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => !on });
    document.dispatchEvent(new Event('visibilitychange'));
  }, shown);
}

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [], said: {}, shots: [] };
  try {
    // Every mark of the badge shown, at the page's time when it was sent.
    await context.addInitScript(() => {
      window.__keeps = [];
      const fetched = window.fetch;
      window.fetch = (url, init) => {
        if (/\/owner\/api\/invites\/[0-9a-f]{64}$/.test(String(url)) && init && init.method === 'POST') window.__keeps.push(Date.now());
        return fetched(url, init);
      };
    });
    await context.clock.install({ time: Date.now() });
    const open = async (port, code) => {
      const page = await context.newPage();
      page.on('console', m => { if (/^Refused to/.test(m.text())) result.csp.push(m.text()); });
      page.on('pageerror', e => result.page_errors.push(String(e)));
      await page.setViewportSize({ width: 1280, height: 900 });
      await page.goto(`http://127.0.0.1:${port}/owner/#${code}`);
      await page.waitForSelector('html[data-ready="1"]');
      await page.waitForSelector('html[data-stream="live"]');
      const token = await page.evaluate(() => sessionStorage.getItem('tarnwick.owner'));
      const api = async (method, at, body) => {
        const answer = await fetch(`http://127.0.0.1:${port}/owner/api/${at}`, {
          method, headers: { authorization: `Bearer ${token}`, ...(body ? { 'content-type': 'application/json' } : {}) },
          body: body ? JSON.stringify(body) : undefined,
        });
        const text = await answer.text();
        let json = null;
        try { json = JSON.parse(text); } catch { /* a sentence */ }
        return { status: answer.status, json, text };
      };
      return { page, api };
    };
    const A = await open(portA, codeA);
    const B = await open(portB, codeB);
    const page = A.page;
    const errorLayer = p => p.evaluate(() => !document.getElementById('error').hidden);
    const shot = async (p, key, name) => {
      await p.setViewportSize({ width: 1280, height: 1600 });
      const file = path.join(shots, `links-${name}.png`);
      // A notice's redraw can replace the panel while it is being taken:
      // the picture is taken again of the panel as it then stands.
      for (let tries = 0; ; ++tries) {
        try {
          await p.locator(`[data-panel="${key}"], section.panel:has(#take-form)`).first().screenshot({ path: file });
          break;
        } catch (error) {
          if (tries >= 5 || !/not attached/.test(String(error))) throw error;
        }
      }
      result.shots.push(file);
      await p.setViewportSize({ width: 1280, height: 900 });
    };
    const confirmed = async () => {
      await page.waitForSelector('dialog.tw-dialog[open]');
      const title = await page.textContent('dialog.tw-dialog .tw-dialog-title');
      await page.click('dialog.tw-dialog .tw-dialog-ok');
      return title;
    };
    // A panel's list once it was read: its placeholder while the list is
    // on its way ("Reading your links…") has the empty list's class too.
    const readEmpty = (p, key) => p.waitForFunction(key => {
      const shown = document.querySelector(`[data-panel="${key}"] .empty-list`);
      return shown && !shown.textContent.startsWith('Reading ');
    }, key);
    const saidIn = async (p, key) => {
      await p.waitForSelector(`[data-said="${key}"]`);
      return p.textContent(`[data-said="${key}"]`);
    };

    // Each follows the other: A by naming B (so following B under that
    // name), B by the follow route, which reads A's record from the relay
    // (asked again while it is not there yet).
    result.a_follows = (await A.api('POST', 'book', { did: f.b, name: 'Bo' })).status;
    let followed;
    for (let i = 0; i < 600; i++) {
      followed = await B.api('PUT', `following/${encodeURIComponent(f.a)}`);
      if (followed.status === 200) break;
      await sleep(100);
    }
    result.b_follows = followed.status;

    // ---- A's Invitations page: a contact link, and leaving one ----
    await page.click('#invitations-link');
    await readEmpty(page, 'open');
    result.hash = await page.evaluate(() => location.hash);
    result.link_current = await page.getAttribute('#invitations-link', 'aria-current');
    result.open_first = await page.textContent('[data-panel="open"] .empty-list');
    await page.click('[data-panel="contact"] [data-act="make"]');
    await page.waitForSelector('#contact-link');
    const contactLink = await page.inputValue('#contact-link');
    result.contact_link = contactLink;
    await page.waitForSelector('[data-panel="open"] [data-open]');
    result.open_after_make = await page.$$eval('[data-panel="open"] [data-open]', rows => rows.map(r => [r.dataset.open, r.querySelector('strong').innerText]));

    // An open link's words for each kind of invitation.
    result.offer_words = await page.evaluate(async () => {
      const { offerWords } = await import('/owner/links.js');
      return [
        { space: '', role: null, space_name: null },
        { space: 'abc', role: 'admin', space_name: 'Trip' },
        { space: 'abc', role: 'viewer', space_name: '' },
      ].map(offerWords);
    });
    await fillDrawn(page, '#leave-to', f.stranger);
    await page.click('#leave-form button[type="submit"]');
    await page.waitForSelector('[data-left="bad"]');
    result.not_followed = await shownText(page, '[data-left="bad"]');
    result.not_followed_link = await page.inputValue('#contact-link');

    await page.selectOption('#leave-pick', f.b);
    await page.click('#leave-form button[type="submit"]');
    await page.waitForSelector('[data-left="good"]');
    result.left = await shownText(page, '[data-left="good"]');
    const leftLink = await page.inputValue('#contact-link');
    await page.waitForSelector(`[data-panel="open"] [data-for="${f.b}"]`);
    result.open_rows = await page.$$eval('[data-panel="open"] [data-open]', rows => rows.map(r => ({
      id: r.dataset.open, words: r.querySelector('strong').innerText, for: r.querySelector('[data-for]')?.dataset.for ?? null,
    })));
    result.a_invites = (await A.api('GET', 'invites')).json;
    result.b_invitations = (await B.api('GET', 'invitations')).json;
    result.left_link = leftLink;
    await shot(page, 'contact', 'contact');

    // ---- B's Take page: each link looked into before it is taken ----
    await B.page.click('#take-link');
    await fillDrawn(B.page, '#take-field', contactLink);
    await B.page.waitForSelector('[data-peek="good"]');
    result.peek_contact = await B.page.$eval('[data-peek]', e => e.innerText);
    result.peek_has_button = await B.page.$eval('[data-peek]', e => !!e.querySelector('button'));
    await shot(B.page, 'take', 'take-peek');
    // What each kind of answer is said as, the offer's own texts as given.
    result.peek_words = await B.page.evaluate(async () => {
      const { peekWords } = await import('/owner/take.js');
      const from = 'did:dht:abcdefghijklmnopqrstuvwxyz';
      return [
        { answer: { from, from_name: 'Ann', space: 'Trip', role: 'admin', people: 1, color: '#3a7', live: false } },
        { answer: { from, from_name: null, space: 'Trip', role: 'viewer', people: null, color: 'red;x', live: false } },
        { answer: { from, from_name: 'Ann', space: null, role: null, people: 3, color: null, live: true } },
        { answer: { own: true } },
        { failed: 'could not reach their Tarnwick (its record names no door)' },
        { notYet: '' },
      ].map(p => { const w = peekWords(p); return w && [w.tone, w.title, w.line, w.color || '']; });
    });
    await fillDrawn(B.page, '#take-field', 'not a link at all');
    await B.page.waitForSelector('[data-peek]', { state: 'detached' });

    // ---- A cancels the first link; B's take of it is refused ----
    const firstId = result.open_after_make[0][0];
    await page.click(`[data-open="${firstId}"] [data-act="cancel"]`);
    result.cancel_asked = await confirmed();
    await page.waitForSelector(`[data-open="${firstId}"]`, { state: 'detached' });
    await fillDrawn(B.page, '#take-field', contactLink);
    await B.page.waitForSelector('[data-peek="bad"]');
    result.peek_cancelled = await B.page.$eval('[data-peek]', e => e.innerText);
    await B.page.click('#take-form button[type="submit"]');
    await B.page.waitForSelector('[data-taken]');
    result.taken_cancelled = await B.page.$eval('[data-taken]', e => ({ tone: e.dataset.taken, words: e.innerText }));
    result.b_error_layer_cancelled = await errorLayer(B.page);

    // ---- A's Bookmarks ----
    const made = await A.api('POST', 'spaces', { name: 'Garden' });
    const garden = (await A.api('GET', 'spaces')).json.find(s => s.address === made.json.address);
    result.garden = garden ? garden.link_fragment : null;
    await page.click('#bookmarks-link');
    await readEmpty(page, 'bookmarks');
    result.bookmarks_hash = await page.evaluate(() => location.hash);
    await fillDrawn(page, '#bookmark-link', 'plain words');
    await fillDrawn(page, '#bookmark-name', 'Words');
    await page.click('#bookmark-form button[type="submit"]');
    result.said.bookmark_words = await saidIn(page, 'bookmarks');
    result.words_kept_in_field = await page.inputValue('#bookmark-link');
    await fillDrawn(page, '#bookmark-link', `  ${garden.link_fragment}  `);
    await fillDrawn(page, '#bookmark-name', '');
    await page.click('#bookmark-form button[type="submit"]');
    await page.waitForSelector('[data-panel="bookmarks"] [data-bookmark]');
    result.said.bookmark_kept = await page.textContent('[data-done="bookmarks"]');
    await fillDrawn(page, '#bookmark-link', `${garden.link_fragment}/frames/notes`);
    await fillDrawn(page, '#bookmark-name', 'Notes');
    await page.click('#bookmark-form button[type="submit"]');
    await page.waitForFunction(() => document.querySelectorAll('[data-panel="bookmarks"] [data-bookmark]').length === 2);
    await fillDrawn(page, '#bookmark-link', garden.link_fragment);
    await fillDrawn(page, '#bookmark-name', 'Another name');
    await page.click('#bookmark-form button[type="submit"]');
    await page.waitForFunction(() => /kept already/.test(document.querySelector('[data-done="bookmarks"]')?.innerText || ''));
    result.said.bookmark_again = await page.textContent('[data-done="bookmarks"]');
    result.bookmarks_shown = await page.$$eval('[data-panel="bookmarks"] [data-bookmark]', rows => rows.map(r => ({
      id: r.dataset.bookmark, kind: r.dataset.kind, name: r.querySelector('strong').innerText,
      open: r.querySelector('a[data-act="open"]')?.getAttribute('href') ?? null,
    })));
    result.bookmarks_api = (await A.api('GET', 'bookmarks')).json;
    await shot(page, 'bookmarks', 'bookmarks');
    const frame = result.bookmarks_shown.find(b => b.kind === 'frame');
    if (frame) {
      await page.click(`[data-bookmark="${frame.id}"] [data-act="remove"]`);
      await page.waitForSelector(`[data-bookmark="${frame.id}"]`, { state: 'detached' });
    }
    result.bookmarks_after_remove = ((await A.api('GET', 'bookmarks')).json || []).map(b => b.id);
    result.a_error_layer_bookmarks = await errorLayer(page);
    await page.reload();
    await page.waitForSelector('[data-panel="bookmarks"] [data-bookmark]');
    result.reloaded_hash = await page.evaluate(() => location.hash);

    // ---- The live badge, on the page's own clock ----
    await page.click('#invitations-link');
    await page.waitForSelector('[data-panel="live"] [data-act="mint"]');
    const keeps = async n => {
      await until(page, want => window.__keeps.length >= want, n);
      return page.evaluate(() => window.__keeps.length);
    };
    const now = () => page.evaluate(() => Date.now());
    await setShown(page, true);
    await context.clock.pauseAt((await now()) + 1000);
    // Pressed in the page: the library's own checks wait on animation
    // frames, which stand still with the clock.
    await page.evaluate(() => document.querySelector('[data-panel="live"] [data-act="mint"]').click());
    await until(page, () => !!document.querySelector('#live-link') && !!document.querySelector('[data-offer="badge"] img.qr')?.complete);
    const liveLink = await page.inputValue('#live-link');
    result.live_link = liveLink;
    result.qr_width = await page.$eval('[data-offer="badge"] img.qr', i => i.naturalWidth);
    const minted = await now();
    result.keeps_at_mint = await page.evaluate(() => window.__keeps.length);
    await context.clock.runFor(20000);
    await keeps(1);
    result.keeps_shown = (await page.evaluate(() => window.__keeps)).map(t => t - minted);
    await context.clock.resume();

    // ---- B takes the live link; A accepts B's ask ----
    await fillDrawn(B.page, '#take-field', liveLink);
    await B.page.waitForSelector('[data-peek="good"]');
    result.peek_live = await B.page.$eval('[data-peek]', e => e.innerText);
    await B.page.click('#take-form button[type="submit"]');
    await B.page.waitForSelector('[data-taken]');
    result.taken_live = await B.page.$eval('[data-taken]', e => ({ tone: e.dataset.taken, words: e.innerText }));
    await page.waitForSelector(`[data-ask="${f.b}"]`);
    result.ask_shown = await page.$eval(`[data-ask="${f.b}"]`, e => e.innerText);
    await shot(page, 'live', 'live');
    result.ask_acts = await page.$$eval(`[data-ask="${f.b}"] [data-act]`, acts => acts.map(b => b.dataset.act));
    result.a_book_before = (await A.api('GET', 'book')).json;
    await page.click(`[data-ask="${f.b}"] [data-act="accept"]`);
    await page.waitForSelector(`[data-ask="${f.b}"][data-decided="true"]`);
    result.a_book = (await A.api('GET', 'book')).json;
    // B's wait on the badge reads the answer and keeps A in B's book.
    let bBook = [];
    for (let i = 0; i < 600 && !bBook.some(c => c.did === f.a); i++) {
      bBook = (await B.api('GET', 'book')).json || [];
      if (!bBook.some(c => c.did === f.a)) await sleep(100);
    }
    result.b_book = bBook;
    await shot(page, 'open', 'open');

    // Hidden: not marked shown, nor drawn; shown again: marked at once.
    await context.clock.pauseAt((await now()) + 1000);
    const before = await page.evaluate(() => window.__keeps.length);
    const hid = await now();
    await setShown(page, false);
    await until(page, () => !!document.querySelector('[data-offer="hidden"]'));
    result.hidden_link_drawn = await page.evaluate(() => !!document.getElementById('live-link') || !!document.querySelector('img.qr'));
    await context.clock.runFor(60000);
    await setShown(page, true);
    await keeps(before + 1);
    await until(page, () => !!document.querySelector('#live-link'));
    await context.clock.runFor(20000);
    await keeps(before + 2);
    result.keeps_hidden = (await page.evaluate(() => window.__keeps)).slice(before).map(t => t - hid);
    await context.clock.resume();
    await page.click('[data-panel="live"] [data-act="close"]');
    await page.waitForSelector('[data-panel="live"] [data-offer]', { state: 'detached' });
    result.live_after_close = (await A.api('GET', 'invites')).json.filter(e => e.live === true).length;
    result.a_error_layer = await errorLayer(page);
  } catch (e) {
    result.error = String(e);
  }
  console.log(JSON.stringify(result));
  await context.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
