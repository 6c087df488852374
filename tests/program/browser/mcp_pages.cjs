// A link an agent's tool gave, opened in headless Chromium against the real
// program, in one of two ways:
//   look: as nobody, on the fresh profile alone, the way anyone holding the
//         link would open it;
//   room: as the person, the room opened with its one-time code first, the
//         browser claimed and the link then followed in a tab of that
//         browser, as the room's own links are; a screenshot of the tab is
//         kept.
// Either way the script waits until the viewer drew the frame or showed why
// it could not, and reads the viewer's marks the way the page check does.
// One JSON line last.
//   node mcp_pages.cjs <playwright-core dir> <profile dir> look <link>
//   node mcp_pages.cjs <playwright-core dir> <profile dir> room <port> <code> <link> <screenshot>
'use strict';
const [, , playwrightDir, profile, mode, ...rest] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { openRoom } = require('./room.cjs');

// What the viewer shows once it drew the frame or gave up: its marks, and
// the text of the frame's own document when it drew.
async function viewed(tab) {
  await tab.waitForFunction(() => document.body?.dataset.loaded || document.querySelector('[data-sign="failed"]'));
  const marks = await tab.evaluate(() => ({
    drew: !!document.body?.dataset.loaded,
    sign: document.getElementById('sign')?.innerText?.trim().split('\n').filter(Boolean).slice(0, 2).join(' — ') ?? '',
    title: document.querySelector('.viewer-head h1')?.textContent ?? null,
  }));
  marks.page = null;
  if (marks.drew) {
    for (const frame of tab.frames()) {
      if (frame === tab.mainFrame()) continue;
      const text = await frame.$eval('h1', e => e.textContent).catch(() => null);
      if (text !== null) marks.page = text;
    }
  }
  return marks;
}

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [], outside: [] };
  // The record relays the viewer asks after its own daemon are stood in: they
  // hold no record of this computer's spaces. Nothing else leaves loopback.
  await context.route(/^https:\/\/relay\d\.tarnwick\.net\//, route =>
    route.fulfill({ status: 404, headers: { 'access-control-allow-origin': '*' }, body: '' }));
  const loopback = host => host === '127.0.0.1' || host === 'localhost' || host.endsWith('.localhost');
  await context.route(url => !loopback(url.hostname) && !/^relay\d\.tarnwick\.net$/.test(url.hostname),
    route => { result.outside.push(route.request().url()); return route.abort(); });
  try {
    if (mode === 'look') {
      const [link] = rest;
      const tab = context.pages()[0] || await context.newPage();
      tab.on('pageerror', e => result.page_errors.push(String(e)));
      await tab.goto(link);
      result.seen = await viewed(tab);
    } else if (mode === 'room') {
      const [port, code, link, shot] = rest;
      const { page, token } = await openRoom(context, result, { base: `http://127.0.0.1:${port}`, code });
      // As the room does before it opens a frame: a browser that came in by
      // its code alone is claimed as one of the person's devices first.
      await page.evaluate(async token => {
        if (await (await import('/v/who.js')).who()) return;
        await (await import('/v/device.js')).claim(token);
      }, token);
      const tab = await context.newPage();
      tab.on('pageerror', e => result.page_errors.push(`viewer: ${String(e)}`));
      await tab.setViewportSize({ width: 1000, height: 700 });
      await tab.goto(link);
      result.seen = await viewed(tab);
      await tab.screenshot({ path: shot });
      result.error_layer = await page.evaluate(() => !document.getElementById('error').hidden);
    } else {
      result.error = `no mode ${mode}`;
    }
  } catch (e) {
    result.error = String(e);
  }
  console.log(JSON.stringify(result));
  await context.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
