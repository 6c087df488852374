// Drives headless Chromium through playwright-core against the real daemon's
// change stream. A page of another port tries the stream; a page of the
// daemon's own origin (its /healthz) signs in with the first code, tries
// bad sign-ins on the stream, then signs a stream in and prints "star" once
// "*" came (the test signs in elsewhere then), "streaming" once "session"
// came (the test stops the daemon then), and waits for that stream's close.
// Last it prints one JSON line with what every socket saw.
//   node stream_page.cjs <playwright-core dir> <profile dir> <daemon port> <code>
'use strict';
const [, , playwrightDir, profile, port, code] = process.argv;
const { servePage, launch } = require('../../common/browser/chromium.cjs');

// Put into every page: a socket that records its events, and `until`,
// which resolves once a condition on them holds. The 60 s guard only
// bounds a wait for an event; nothing is timed by it.
const k_recorder = `window.record = url => {
  const seen = { opened: false, errored: false, messages: [], usage: 0, closed: null };
  const ws = new WebSocket(url);
  let waiting = [];
  const poke = () => { waiting = waiting.filter(check => !check()); };
  ws.onopen = () => { seen.opened = true; poke(); };
  ws.onerror = () => { seen.errored = true; poke(); };
  ws.onmessage = e => {
    if (typeof e.data === 'string' && e.data.startsWith('usage ')) seen.usage++;
    else seen.messages.push(e.data);
    poke();
  };
  ws.onclose = e => { seen.closed = { code: e.code, reason: e.reason, clean: e.wasClean }; poke(); };
  const until = done => new Promise((resolve, reject) => {
    const guard = setTimeout(() => reject(new Error('no such event within 60 s: ' + JSON.stringify(seen))), 60000);
    const check = () => {
      if (!done(seen)) return false;
      clearTimeout(guard);
      resolve(seen);
      return true;
    };
    if (!check()) waiting.push(check);
  });
  return { ws, seen, until };
}`;

async function main() {
  const other = await servePage('another port');
  const context = await launch(playwrightDir, profile);
  if (!context) {
    other.close();
    return;
  }
  const result = { launched: true };
  const stream = `ws://127.0.0.1:${port}/owner/api/stream`;
  try {
    const foreign = await context.newPage();
    result.foreign_errors = [];
    foreign.on('websocket', ws => ws.on('socketerror', error => result.foreign_errors.push(String(error))));
    await foreign.goto(`http://127.0.0.1:${other.address().port}/`);
    await foreign.evaluate(k_recorder);
    result.foreign = await foreign.evaluate(async url => record(url).until(s => s.closed), stream);

    const own = context.pages()[0] || await context.newPage();
    await own.exposeFunction('tell', word => console.log(word));
    await own.goto(`http://127.0.0.1:${port}/healthz`);
    await own.evaluate(k_recorder);
    Object.assign(result, await own.evaluate(async ({ url, code }) => {
      const out = {};
      const answer = await fetch('/owner/api/session', {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ code }) });
      out.signed_in = answer.status;
      const { token } = await answer.json();

      const bad = [
        { name: 'missing', first: null },
        { name: 'wrong', first: '0'.repeat(64) },
        { name: 'bearer', first: 'Bearer ' + token },
      ];
      out.bad = {};
      await Promise.all(bad.map(async c => {
        const s = record(url);
        await s.until(seen => seen.opened || seen.closed);
        if (c.first !== null && s.seen.opened && !s.seen.closed) s.ws.send(c.first);
        out.bad[c.name] = await s.until(seen => seen.closed);
      }));

      const live = record(url);
      await live.until(seen => seen.opened || seen.closed);
      live.ws.send(token);
      await live.until(seen => seen.messages.includes('*') || seen.closed);
      await window.tell('star');
      await live.until(seen => seen.messages.includes('session') || seen.closed);
      out.live = JSON.parse(JSON.stringify(live.seen));
      await window.tell('streaming');
      out.ended = (await live.until(seen => seen.closed)).closed;
      return out;
    }, { url: stream, code }));
  } catch (e) {
    result.error = String(e);
  }
  console.log(JSON.stringify(result));
  await context.close();
  other.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
