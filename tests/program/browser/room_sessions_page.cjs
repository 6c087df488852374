// A space's frames and the Chats page of the room in headless Chromium
// against the real program: a folder of the space added as a site and a
// library frame added, one renamed behind the prompt, pinned, its logs
// shown, one removed behind a confirm, and a runtime word refused in the
// daemon's words; then a chat started with someone in the book (its viewer
// link built from the seat), the chat listed, muted and opened again, and
// the chat frame itself opened from that link: the room, opened by its code
// alone, claims this browser first, so the person's home lets it in. A screenshot of each, and
// one JSON line last.
//   node room_sessions_page.cjs <playwright-core dir> <profile dir> <port> <code> <screenshots dir> <facts JSON>
// <facts JSON>: {bo}: the contact's identity.
'use strict';
const path = require('path');
const [, , playwrightDir, profile, port, code, shots, factsJson] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { fillDrawn } = require('./room.cjs');

const f = JSON.parse(factsJson);
const base = `http://127.0.0.1:${port}`;

const k_bound = 60000;  // bounds a wait for an event; nothing is timed by it

// The text the frame's page put in its #shown, from whichever frame of the
// tab holds it; or what the viewer said when the frame did not open.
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
  const result = { launched: true, csp: [], page_errors: [], shots: [] };
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('console', m => { if (/^Refused to/.test(m.text())) result.csp.push(m.text()); });
    page.on('pageerror', e => result.page_errors.push(String(e)));
    // The owner API's answers in order, for the account of a wait that
    // timed out.
    const answers = [];
    page.on('response', r => {
      if (r.url().includes('/owner/api/')) answers.push(`${r.request().method()} ${new URL(r.url()).pathname} ${r.status()}`);
    });
    result.account = () => answers;
    await page.setViewportSize({ width: 1280, height: 1000 });
    await page.goto(`${base}/owner/#${code}`);
    await page.waitForSelector('html[data-ready="1"]');
    await page.waitForSelector('html[data-stream="live"]');
    // A link the room opens in a new tab is kept here instead.
    await page.evaluate(() => { window.opened = []; window.open = url => { window.opened.push(String(url)); return null; }; });
    const token = await page.evaluate(() => sessionStorage.getItem('tarnwick.owner'));
    const api = async (method, at, body, type = 'application/json') => {
      const answer = await fetch(`${base}/owner/api/${at}`, {
        method, headers: { authorization: `Bearer ${token}`, ...(body === undefined ? {} : { 'content-type': type }) },
        body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
      });
      const text = await answer.text();
      try { return { status: answer.status, body: JSON.parse(text) }; } catch { return { status: answer.status, body: text }; }
    };
    const shot = async (selector, name) => {
      const file = path.join(shots, `sessions-${name}.png`);
      for (let tries = 1; ; tries++) {
        try {
          await page.locator(selector).first().screenshot({ path: file });
          break;
        } catch (e) {
          if (tries >= 5 || !/not attached/.test(String(e))) throw e;
        }
      }
      result.shots.push(file);
    };
    const confirmed = async (text = null) => {
      await page.waitForSelector('dialog.tw-dialog[open]');
      const title = await page.textContent('dialog.tw-dialog .tw-dialog-title');
      if (text !== null) await fillDrawn(page, 'dialog.tw-dialog input', text);
      await page.click('dialog.tw-dialog .tw-dialog-ok');
      return title;
    };

    // ---- a space with a site folder ----
    const made = await api('POST', 'spaces', { name: 'Plans' });
    const address = made.body.address;
    result.made = made.status;
    await api('PUT', `spaces/${address}/files/site/index.html`, '<p>site</p>', 'application/octet-stream');
    await api('PUT', `spaces/${address}/files/notes.txt`, 'notes', 'application/octet-stream');
    await page.goto(`${base}/owner/#/space/${address}`);
    const block = `[data-sessions="${address}"]`;
    await page.waitForSelector(block);

    // A folder as a site, then a runtime the daemon refuses. The add is
    // held on its way while the next one, a library frame by its id, is
    // typed: what was typed meanwhile stays in the form once the first is
    // added, and only what was sent is emptied.
    let holding = null;
    const held = new Promise(resolve => { holding = resolve; });
    let release = null;
    const released = new Promise(resolve => { release = resolve; });
    await page.route(`**/owner/api/spaces/${address}/sessions`, async route => {
      if (route.request().method() !== 'POST' || !holding) return route.continue();
      holding();
      holding = null;
      await released;
      await route.continue();
    });
    await page.selectOption('#session-source', 'folder');
    await fillDrawn(page, '#session-path', 'site');
    await page.click(`${block} [data-act="add"]`);
    await held;
    await page.selectOption('#session-source', 'library');
    await fillDrawn(page, '#session-frame', 'notes');
    await fillDrawn(page, '#session-title', 'Week notes');
    release();
    await page.waitForFunction(sel => document.querySelectorAll(`${sel} [data-session]`).length === 1, block);
    await page.waitForFunction(() => document.getElementById('session-path')?.value === '');
    result.typed_meanwhile = await page.evaluate(() => ['session-source', 'session-frame', 'session-title'].map(id => document.getElementById(id).value));
    await page.unroute(`**/owner/api/spaces/${address}/sessions`);
    await page.click(`${block} [data-act="add"]`);
    await page.waitForFunction(sel => document.querySelectorAll(`${sel} [data-session]`).length === 2, block);
    result.added = await page.$$eval(`${block} [data-session] .session-head strong`, rows => rows.map(r => r.innerText));
    await shot(block, 'added');

    const info = (await api('GET', `spaces/${address}`)).body;
    const notes = info.sessions.find(s => s.frame === 'notes');
    const row = `${block} [data-session="${notes.id}"]`;
    await page.click(`${row} [data-act="rename"]`);
    result.rename_asked = await confirmed('  Plans for the week ');
    await page.waitForFunction(sel => document.querySelector(`${sel} .session-head strong`)?.innerText === 'Plans for the week', row);
    await page.click(`${row} [data-act="pin"]`);
    await page.waitForSelector(`${row} [data-act="unpin"][aria-pressed="true"]`);
    await page.click(`${row} [data-act="logs"]`);
    await page.waitForSelector(`${block} [data-logs="${notes.id}"]`);
    result.logs = await page.textContent(`${block} [data-logs="${notes.id}"]`);
    await shot(row, 'session');
    const site = info.sessions.find(s => s.frame !== 'notes');
    await page.click(`${block} [data-session="${site.id}"] [data-act="drop"]`);
    result.drop_asked = await confirmed();
    await page.waitForSelector(`${block} [data-session="${site.id}"]`, { state: 'detached' });
    // The daemon's refusal of a runtime word, in the block.
    result.refused = await api('POST', `spaces/${address}/sessions`, { path: 'site', runtime: 'Frame' });
    await page.selectOption('#session-source', 'library');
    await fillDrawn(page, '#session-frame', 'no_such_frame');
    await page.click(`${block} [data-act="add"]`);
    await page.waitForSelector(`${block} [data-said="add"]`);
    result.add_said = await page.textContent(`${block} [data-said="add"]`);
    await shot(block, 'block');
    result.api_sessions = (await api('GET', `spaces/${address}`)).body.sessions.map(s => [s.frame, s.title, s.pinned]);

    // ---- chats ----
    await page.click('#chats-link');
    await page.waitForSelector('[data-panel="start"]');
    result.chats_hash = await page.evaluate(() => location.hash);
    await page.selectOption('#chat-book', f.bo);
    await page.click('[data-panel="start"] [data-act="start"]');
    await page.waitForSelector('[data-panel="chats"] [data-chat]');
    result.opened = await page.evaluate(() => window.opened.slice());
    const chatRow = '[data-panel="chats"] [data-chat]';
    result.chat_name = await page.textContent(`${chatRow} .chat-open strong`);
    await page.click(`${chatRow} [data-act="mute"]`);
    await page.waitForSelector(`${chatRow} [data-act="mute"][aria-pressed="true"]`);
    await page.click(`${chatRow} .chat-open`);
    await page.waitForFunction(() => window.opened.length === 2);
    result.opened = await page.evaluate(() => window.opened.slice());
    await shot('#canvas', 'chats');
    result.api_chats = (await api('GET', 'chats')).body;

    // The chat frame opened from the seat's link, in a tab of its own.
    const viewer = await context.newPage();
    viewer.on('pageerror', e => result.page_errors.push(`viewer: ${String(e)}`));
    await viewer.setViewportSize({ width: 1000, height: 700 });
    await viewer.goto(`${base}${result.opened[0]}`);
    // The viewer signs in to the home with the delegation the room gave
    // this browser before it opened the chat, and draws the chat frame.
    result.chat_frame = await shownInFrame(viewer);
    result.viewer = await viewer.evaluate(() => ({
      sign: document.querySelector('.tw-sign')?.dataset.sign ?? null,
      hash: location.hash,
    }));
    await viewer.screenshot({ path: path.join(shots, 'sessions-chat-frame.png') });
    result.claimed = await page.evaluate(async () => Boolean(await (await import('/v/who.js')).who()));
    result.shots.push(path.join(shots, 'sessions-chat-frame.png'));
    result.error_layer = await page.evaluate(() => !document.getElementById('error').hidden);
  } catch (e) {
    result.error = String(e);
    const page = context.pages()[0];
    result.answers = result.account ? result.account() : [];
    result.shown = page ? await page.evaluate(() => document.querySelector('#canvas')?.innerText ?? null).catch(String) : null;
  }
  delete result.account;
  console.log(JSON.stringify(result));
  await context.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
