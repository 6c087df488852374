// The control room across a restart of the real daemon, in headless
// Chromium. A room signed in by its own code opens a folder of a space and
// prints "live" (the test restarts the daemon then, and writes into <link
// file> the link `tarnwick code --url` prints). Every title and line the
// room's layer shows is kept as it comes. Once the room says it is signed
// out, the link is opened in a new tab, as a person would open it; the room
// takes the sign-in the entrance offers and carries on at its place.
// Screenshots of the signed-out room and of the room carrying on go to
// <shots dir>. Prints one JSON line last.
//   node room_restart.cjs <playwright-core dir> <profile dir> <daemon port> <code> <link file> <shots dir>
'use strict';
const fs = require('fs');
const path = require('path');
const [, , playwrightDir, profile, port, code, linkFile, shots] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');

const base = `http://127.0.0.1:${port}`;
// Bounds a wait for an event, nothing is timed by it: a restart beside
// builds on few cores can take long.
const k_bound = { timeout: 180000 };

// Resolves once `file` holds a whole line.
function lineIn(file) {
  return new Promise((resolve, reject) => {
    const guard = setTimeout(() => { clearInterval(look); reject(new Error('no link came')); }, 180000);
    const look = setInterval(() => {
      const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
      if (!text.endsWith('\n')) return;
      clearInterval(look);
      clearTimeout(guard);
      resolve(text.trim());
    }, 50);
  });
}

const place = page => page.evaluate(() => ({
  hash: location.hash,
  here: document.querySelector('.crumbs .crumb.here')?.textContent ?? null,
  entries: [...document.querySelectorAll('tr[data-entry]')].map(e => e.dataset.entry),
  stream: document.documentElement.dataset.stream || null,
  token: sessionStorage.getItem('tarnwick.owner'),
  gone_hidden: document.getElementById('gone').hidden,
}));

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, policy: [], page_errors: [] };
  try {
    const room = context.pages()[0] || await context.newPage();
    room.on('console', m => { if (/Content Security Policy|frame-ancestors/.test(m.text())) result.policy.push(m.text()); });
    room.on('pageerror', e => result.page_errors.push(String(e)));
    await room.setViewportSize({ width: 1280, height: 800 });
    // Each showing of the layer, as its words change.
    await room.addInitScript(() => {
      window.shown = [];
      const note = () => {
        const layer = document.getElementById('gone');
        if (!layer || layer.hidden) return;
        const seen = { title: layer.querySelector('#gone-title').textContent, text: layer.querySelector('#gone-text').textContent,
          code: [...layer.querySelectorAll('code')].map(c => c.textContent) };
        const last = window.shown[window.shown.length - 1];
        if (!last || JSON.stringify(last) !== JSON.stringify(seen)) window.shown.push(seen);
      };
      new MutationObserver(note).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await room.goto(`${base}/owner/#${code}`);
    await room.waitForSelector('html[data-ready="1"]', k_bound);
    await room.waitForSelector('html[data-stream="live"]', k_bound);
    const token = await room.evaluate(() => sessionStorage.getItem('tarnwick.owner'));
    const api = async (method, at, body) => {
      const headers = { authorization: `Bearer ${token}` };
      if (method === 'POST') headers['content-type'] = 'application/json';
      const answer = await fetch(`${base}/owner/api/${at}`, { method, headers, body });
      return { status: answer.status, body: await answer.text() };
    };
    const made = JSON.parse((await api('POST', 'spaces', JSON.stringify({ name: 'Before the restart' }))).body);
    result.put = (await api('PUT', `spaces/${made.address}/files/letters/draft.md`, '# Draft\n')).status;
    await room.waitForSelector(`[data-space="${made.address}"]`, k_bound);
    await room.click(`[data-space="${made.address}"]`);
    // A notice's redraw can move the row from under the pointer between
    // the click's look and its press: the click is made again while the
    // folder's row still stands and the folder is not the place shown.
    for (let tries = 0; tries < 6; ++tries) {
      await room.click('tr[data-entry="letters"] button', k_bound);
      const opened = await room.waitForFunction(() => !document.querySelector('tr[data-entry="letters"]') ||
        document.querySelector('.crumbs .crumb.here')?.textContent === 'letters', null, { timeout: 10000 }).then(() => true, () => false);
      if (opened) break;
    }
    try {
      await room.waitForSelector('tr[data-entry="draft.md"]', k_bound);
    } catch (error) {
      result.stuck = await place(room);
      throw error;
    }
    result.before = await place(room);
    console.log('live');

    const link = await lineIn(linkFile);
    result.link = link;
    await room.waitForFunction(() => !document.getElementById('gone').hidden &&
                               document.getElementById('gone-title').textContent === 'This room is signed out', null, k_bound);
    result.signed_out = await place(room);
    await room.screenshot({ path: path.join(shots, 'restart-signed-out.png') });

    // The link the command printed, opened beside the room.
    const entrance = await context.newPage();
    await entrance.goto(link);
    await room.waitForFunction(() => document.getElementById('gone').hidden &&
                               document.documentElement.dataset.stream === 'live' &&
                               document.querySelector('tr[data-entry="draft.md"]') !== null, null, k_bound);
    result.after = await place(room);
    result.shown = await room.evaluate(() => window.shown);
    await room.bringToFront();
    await room.screenshot({ path: path.join(shots, 'restart-carried-on.png') });
    await entrance.waitForURL(u => new URL(u).pathname === '/owner/', k_bound);
  } catch (e) {
    result.error = String(e);
  }
  console.log(JSON.stringify(result));
  await context.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
