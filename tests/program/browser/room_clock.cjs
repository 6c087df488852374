// The control room's change stream on the page's own clock, which stands
// still unless the script moves it: the stream is cut (the script stands
// between the page and the daemon), and every try to reconnect is noted at
// the page's time; while the stream is down the room reads everything
// again every two minutes; a restart notice makes the next try come after
// one second. Nothing here waits on real time but for events.
//   node room_clock.cjs <playwright-core dir> <profile dir> <daemon port> <code>
'use strict';
const [, , playwrightDir, profile, port, code] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');

const base = `http://127.0.0.1:${port}`;

// Waits for a condition in the page; the bound only ends a wait for an
// event that never comes.
async function until(page, check, arg) {
  for (let i = 0; i < 3000; i++) {
    if (await page.evaluate(check, arg)) return;
    await new Promise(resolve => setTimeout(resolve, 10));
  }
  throw new Error(`never held: ${check}`);
}

const names = () => [...document.querySelectorAll('[data-space]')].map(e => e.textContent.trim());

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true };
  try {
    const start = Date.parse('2026-12-20T02:00:00Z');
    await context.clock.install({ time: start });
    await context.clock.pauseAt(start + 1000);
    const page = context.pages()[0] || await context.newPage();
    let reads = 0;
    page.on('request', r => { if (r.method() === 'GET' && r.url() === `${base}/owner/api/spaces`) reads++; });
    // The first stream's "*" is held until the room's first read is done,
    // and the daemon's other notices on it are not passed on: each starts
    // reads that go through the room's one queue, and one still queued at
    // the cut would land beside the two-minute read. The reads a "*" starts
    // end with the claim's.
    let released = false;
    let held = [];
    const asked = new Set();
    let claims = 0;
    page.on('request', r => { if (released && r.url() === `${base}/owner/api/claim`) asked.add(r); });
    page.on('requestfinished', r => { if (asked.has(r)) claims++; });
    // Every try the room makes, at the page's time: the clock stands still
    // while the script looks, so that is the instant the try was made.
    let pass = true;
    let current = null;
    const tries = [];
    let routed = 0;
    await page.routeWebSocket(/\/owner\/api\/stream$/, async ws => {
      routed++;
      tries.push(await page.evaluate(() => Date.now()));
      if (!pass) return ws.close();
      const server = ws.connectToServer();
      if (routed === 1) {
        server.onMessage(m => {
          if (m !== '*') return;
          if (released) ws.send(m);
          else held.push(m);
        });
      }
      current = { ws, server };
    });
    // Waits for a count that events move.
    const counted = (check, why) => new Promise((resolve, reject) => {
      let spins = 0;
      const look = () => {
        if (check()) return resolve();
        if (++spins > 3000) return reject(new Error(why));
        setTimeout(look, 10);
      };
      look();
    });
    const tried = n => new Promise((resolve, reject) => {
      let spins = 0;
      const look = () => {
        if (tries.length >= n) return resolve();
        if (++spins > 3000) return reject(new Error(`no try ${n}: ${JSON.stringify(tries)}`));
        setTimeout(look, 10);
      };
      look();
    });
    const cut = () => {
      current.ws.close();
      current.server.close();
      current = null;
    };

    await page.goto(`${base}/owner/#${code}`);
    await page.waitForSelector('html[data-ready="1"]');
    await counted(() => held.length > 0, 'the stream said no "*"');
    released = true;
    for (const m of held) current.ws.send(m);
    held = [];
    await page.waitForSelector('html[data-stream="live"]');
    await counted(() => claims >= 1, 'the reads of the stream\'s "*" never ended');
    const token = await page.evaluate(() => sessionStorage.getItem('tarnwick.owner'));

    // Cut off: each try is refused at once.
    pass = false;
    const cutAt = await page.evaluate(() => Date.now());
    cut();
    await page.waitForSelector('html[data-stream="down"]');
    result.waits = [];
    for (const wait of [1000, 2000, 4000, 8000, 16000, 30000, 30000]) {
      const before = tries.length;
      const from = before === 1 ? cutAt : tries[before - 1];
      await context.clock.runFor(wait - 1);
      // Tries are noted as the page makes them; one more event turn lets a
      // try made too early show.
      await page.evaluate(() => new Promise(resolve => queueMicrotask(resolve)));
      const early = routed - before;
      await context.clock.runFor(1);
      await tried(before + 1);
      result.waits.push({ early, waited: tries[before] - from });
    }

    // A space made while the stream is down shows at the two-minute read.
    const made = await fetch(`${base}/owner/api/spaces`, {
      method: 'POST', headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
      body: JSON.stringify({ name: 'Made while cut off' }) });
    result.made = made.status;
    const readsBefore = reads;
    const now = await page.evaluate(() => Date.now());
    await context.clock.runFor(cutAt + 120000 - 1 - now);
    result.before_reread = { reads: reads - readsBefore, names: await page.evaluate(names) };
    await context.clock.runFor(1);
    await until(page, () => [...document.querySelectorAll('[data-space]')].some(e => e.textContent.includes('Made while cut off')));
    result.after_reread = { reads: reads - readsBefore, at: await page.evaluate(() => Date.now()) - cutAt };

    // The daemon is reachable again: the next try (30 s after the last)
    // signs in; then a restart notice, and the stream ends.
    pass = true;
    await context.clock.runFor(cutAt + 121000 - (await page.evaluate(() => Date.now())));
    await page.waitForSelector('html[data-stream="live"]');
    const live = tries.length;
    current.ws.send('restarting');
    cut();
    await page.waitForSelector('html[data-stream="down"]');
    const restartAt = await page.evaluate(() => Date.now());
    await context.clock.runFor(999);
    await page.evaluate(() => new Promise(resolve => queueMicrotask(resolve)));
    result.restart_early = routed - live;
    await context.clock.runFor(1);
    await tried(live + 1);
    await page.waitForSelector('html[data-stream="live"]');
    result.restart_wait = tries[live] - restartAt;
  } catch (e) {
    result.error = String(e);
  }
  console.log(JSON.stringify(result));
  await context.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
