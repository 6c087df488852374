// The control room's first full read fails at one of its asks: the room
// says so, asks again by itself, and is drawn once a read lands. The
// script stands between the page and the daemon: it refuses the list of
// joined spaces the first time it is asked, and holds the stream's "*"
// (which reads everything too) until the room is drawn, as when the "*"
// came before the failed ask.
//   node room_first_read.cjs <playwright-core dir> <profile dir> <daemon port> <code> <screenshot>
'use strict';
const [, , playwrightDir, profile, port, code, shot] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');

const base = `http://127.0.0.1:${port}`;

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, page_errors: [] };
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('pageerror', e => result.page_errors.push(String(e)));
    let drawn = false;
    let held = [];
    let stream = null;
    await page.routeWebSocket(/\/owner\/api\/stream$/, ws => {
      const server = ws.connectToServer();
      stream = ws;
      server.onMessage(m => {
        if (drawn) ws.send(m);
        else held.push(m);
      });
    });
    let asked = 0;
    await page.route(`${base}/owner/api/joined`, route => {
      if (route.request().method() !== 'GET' || asked++ > 0) return route.continue();
      return route.fulfill({ status: 503, contentType: 'text/plain; charset=utf-8', body: 'not yet' });
    });
    await page.goto(`${base}/owner/#${code}`);
    await page.waitForSelector('#error:not([hidden])');
    result.said = (await page.textContent('#error-text')).trim();
    await page.waitForSelector('html[data-ready="1"]');
    drawn = true;
    for (const m of held) stream.send(m);
    held = [];
    await page.waitForSelector('html[data-stream="live"]');
    result.asked = asked;
    result.names = await page.evaluate(() => [...document.querySelectorAll('[data-space]')].map(e => e.textContent.trim()));
    await page.screenshot({ path: shot });
  } catch (e) {
    result.error = String(e);
  }
  console.log(JSON.stringify(result));
  await context.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
