// Frames seated through the viewer's ops.js in headless Chromium, against
// the real daemon the test started. The page (at the daemon's origin)
// dials /door's door over WebTransport pinned to its hash, once for the
// copy and once for the keeper's home, proves each link and signs in with
// what the test computed, and records every request line it sends. Four
// sandboxed frames (allow-scripts only) get framelib as chassis.js hands it
// and call through ops.js: "desk" (KV, a table, files, its own fetch,
// hostile calls, a watch of what the test writes), "box" (its fetch and an
// owner call the door refuses), "plain" (an owner call it may not make),
// and "hall" at the home (the spaces, through the owner tier). A fifth,
// the stranger, sends calls no one serves for it. Prints "watching" once
// the desk's watch stands, and one JSON line last.
// Then against scripted doors, one per case of the test's table: the
// request each call sent, and what the frame was answered.
//   node ops_page.cjs <playwright-core dir> <profile dir> <web base> <screenshot dir> <facts file> <cases file>
'use strict';
const fs = require('fs');
const path = require('path');
const [, , playwrightDir, profile, base, shots, factsPath, casesPath] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');

const facts = JSON.parse(fs.readFileSync(factsPath, 'utf8'));
const cases = JSON.parse(fs.readFileSync(casesPath, 'utf8'));
const k_bound = 60000;  // bounds a wait for an event; nothing is timed by it

// A frame's page: framelib from the chassis bytes its parent hands it,
// then what its role asks.
const FRAME = `<!doctype html><meta charset="utf-8">
<style>body{font:14px system-ui,sans-serif;margin:8px}li{margin:2px 0}</style><div id="app"></div><script>
const until = (test, bound) => new Promise((resolve, reject) => {
  const late = setTimeout(() => reject(new Error('not within the bound')), bound);
  const look = () => (test() ? (clearTimeout(late), resolve()) : setTimeout(look, 10));
  look();
});
const refusal = async (promise) => {
  try { await promise; return '(answered)'; } catch (e) { return e.message; }
};
addEventListener('message', async (e) => {
  if (e.source !== parent || !e.data) return;
  if (e.data.late) {
    window.tarnwick.call('kv.list', { prefix: '' }).catch(() => {});
    return;
  }
  if (!e.data.chassis) return;
  const { role, hostile, bound } = e.data;
  const out = {};
  try {
    const url = URL.createObjectURL(new Blob([e.data.chassis], { type: 'text/javascript' }));
    const lib = await import(url);
    const frame = lib.frame;
    await frame.ready;
    out.hello = { id: frame.id, me: { did: frame.me.did, role: frame.me.role }, space: { ...frame.space } };
    if (role === 'desk') {
      await frame.kv.put('notes/greeting', { hello: '<b>world</b>' });
      out.got = await frame.kv.get('notes/greeting');
      out.missing = await frame.kv.get('notes/none');
      await frame.kv.put('notes/other', 2);
      out.list = await frame.kv.list('notes/');
      await frame.kv.del('notes/other');
      out.list_after = await frame.kv.list('notes/');

      const board = frame.table('board');
      await board.upsert({ id: 'r1', text: '<i>one</i>' });
      out.row = await board.get('r1');
      out.rows = await board.all();
      const news = [];
      const unwatchBoard = board.watch((change) => news.push(change));
      await until(() => news.length > 0, bound);
      out.table_news = news[0];
      unwatchBoard();

      out.tree = await frame.files.tree('notes');
      const file = await frame.files.read('notes/a.md');
      out.file = [file.status, await file.text(), file.headers.get('content-type')];
      const none = await frame.files.read('notes/none.md');
      out.no_file = [none.status, await none.text()];
      const fetched = await frame.fetch('/api/things?x=1&y=a b', { method: 'post', body: '{"n":21}' });
      out.fetched = [fetched.status, await fetched.json()];

      out.hostile = {};
      for (const h of hostile) out.hostile[h.name] = await refusal(frame.call(h.op, h.args));

      // A watch of our own number, so that we know when it stands.
      const seen = [];
      addEventListener('message', (m) => {
        if (m.source === parent && m.data && m.data.framelib === 1 && m.data.watch === 99) seen.push(m.data.value);
      });
      await frame.call('kv.watch', { prefix: 'live/', watch: 99 });
      parent.postMessage({ watching: true }, '*');
      await until(() => seen.some((v) => v.key === 'live/1'), bound);
      out.seen = seen.find((v) => v.key === 'live/1');
      await frame.call('unwatch', { watch: 99 });

      // The tree drawn as a frame draws it: names as text.
      lib.render(lib.html\`<h3>notes</h3><ul>\${out.tree.map((entry) => lib.html\`<li>\${entry.name}</li>\`)}</ul>
        <p>\${out.got.hello}</p>\`, document.getElementById('app'));
    } else if (role === 'hall') {
      const owned = await frame.owner('GET /spaces');
      out.owner = JSON.parse(owned.body);
      lib.render(lib.html\`<h3>hall</h3><p>\${out.owner.length} spaces, through the owner tier</p>\`,
                 document.getElementById('app'));
    } else if (role === 'box') {
      const fetched = await frame.fetch('/who');
      out.fetched = [fetched.status, await fetched.json()];
      out.owner = await refusal(frame.owner('GET /spaces'));
      lib.render(lib.html\`<h3>box</h3><p>its server half: \${out.fetched[1].who}</p><p>owner: \${out.owner}</p>\`,
                 document.getElementById('app'));
    } else {
      out.owner = await refusal(frame.owner('GET /spaces'));
      lib.render(lib.html\`<h3>plain</h3><p>owner: \${out.owner}</p>\`, document.getElementById('app'));
    }
  } catch (err) {
    out.failed = String((err && err.message) || err);
  }
  parent.postMessage({ report: role, out }, '*');
});
parent.postMessage({ ask: 'chassis' }, '*');
</script>`;

// A window no one seated for itself: it calls as a frame would, then says
// so; it reports whatever it heard when asked.
const STRANGER = `<!doctype html><meta charset="utf-8"><script>
const heard = [];
addEventListener('message', (e) => {
  if (e.data && e.data.tell) parent.postMessage({ strangerHeard: heard }, '*');
  else heard.push(e.data);
});
parent.postMessage({ framelib: 1, id: 1, op: 'kv.put', args: { key: 'notes/stranger', value: 1 } }, '*');
parent.postMessage({ framelib: 1, id: 2, op: 'hello', args: {} }, '*');
parent.postMessage({ framelib: 1, id: 3, op: 'nope', args: {} }, '*');
parent.postMessage({ strangerSent: true }, '*');
</script>`;

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const out = { launched: true, errors: [] };
  try {
    const page = context.pages()[0] || await context.newPage();
    await page.setViewportSize({ width: 900, height: 560 });
    page.on('pageerror', (e) => out.errors.push(String(e)));
    page.on('console', (m) => {
      if (m.text() === 'watching') console.log('watching');
    });
    await page.goto(`${base}/healthz`);
    await page.setContent('<!doctype html><meta charset="utf-8"><title>ops</title>' +
      '<style>iframe{width:172px;height:300px;border:1px solid #ccc;vertical-align:top}</style><div id="frames"></div>');
    const got = await page.evaluate(async ({ facts, FRAME, STRANGER, bound }) => {
      const D = await import('/v/door.js');
      const O = await import('/v/ops.js');
      const C = await import('/v/chassis.js');
      const bytes = (b64) => Uint8Array.from(atob(b64.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));
      const own = await (await fetch('/door')).json();
      const ex = own.executor;
      // Every request line, as it leaves.
      const lines = [];
      const dial = async ({ address, proof, signin }) => {
        const wt = new WebTransport(`https://${ex.direct_addrs[0]}/${address}`,
                                    { serverCertificateHashes: [{ algorithm: 'sha-256', value: bytes(ex.cert_hash) }] });
        await wt.ready;
        const inner = D.streamWay(wt);
        const way = {
          open(request) {
            lines.push(new TextDecoder().decode(request.subarray(0, request.indexOf(0x0a))));
            return inner.open(request);
          },
          close() { inner.close(); },
        };
        const door = new D.Door(way, { address, door: ex.cert_hash, identity: facts.identity });
        await door.prove(proof);
        await door.signIn(signin.split(' '));
        return door;
      };
      const door = await dial(facts);
      const homeDoor = await dial(facts.home);
      lines.length = 0;  // the frames' lines only

      const chassis = await C.chassisAnswer('/lib/js/framelib.js', { manifest: {}, handed: [], port: ':' + location.port });
      const holder = document.getElementById('frames');
      const make = () => {
        const box = document.createElement('iframe');
        box.setAttribute('sandbox', 'allow-scripts');
        holder.append(box);
        return box;
      };
      const roles = { desk: { owner: false }, box: { owner: true }, plain: { owner: false }, hall: { owner: true } };
      const reports = {};
      const served = {};
      const windows = new Map();
      let strangerSent;
      const sent = new Promise((resolve) => { strangerSent = resolve; });
      let strangerHeard;
      const heard = new Promise((resolve) => { strangerHeard = resolve; });
      let lateSeen;
      const late = new Promise((resolve) => { lateSeen = resolve; });
      const stranger = make();
      addEventListener('message', (e) => {
        const m = e.data || {};
        if (e.source === stranger.contentWindow) {
          if (m.strangerSent) strangerSent();
          if (m.strangerHeard) strangerHeard(m.strangerHeard);
          return;
        }
        const role = windows.get(e.source);
        if (!role) return;
        if (m.ask) {
          e.source.postMessage({ chassis: chassis.body, role, hostile: facts.hostile, bound }, '*');
        } else if (m.watching) {
          console.log('watching');
        } else if (m.report) {
          reports[role].resolve(m.out);
        } else if (m.framelib === 1 && m.op === 'kv.list' && role === 'desk' && reports.desk.stopped !== undefined) {
          // What ops.js would have sent, it sends within this dispatch.
          const before = reports.desk.stopped;
          setTimeout(() => lateSeen({ sent: lines.length !== before }), 0);
        }
      });
      for (const [role, { owner }] of Object.entries(roles)) {
        const address = role === 'hall' ? facts.home.address : facts.address;
        const box = make();
        windows.set(box.contentWindow, role);
        let resolve;
        reports[role] = { done: new Promise((r) => { resolve = r; }) };
        reports[role].resolve = resolve;
        served[role] = O.serveFrame(box.contentWindow, role === 'hall' ? homeDoor : door,
                                    { address, frameId: role, origin: 'null', owner });
        box.srcdoc = FRAME;
      }
      // The stranger, seated as if it had an origin of its own: its
      // messages (from an opaque origin) are not that origin's.
      served.stranger = O.serveFrame(stranger.contentWindow, door,
                                     { address: facts.address, frameId: 'stranger', origin: 'http://elsewhere.localhost', owner: true });
      stranger.srcdoc = STRANGER;
      const result = {};
      for (const role of Object.keys(roles)) result[role] = await reports[role].done;
      await sent;
      // After the stop, the desk's next call reaches no door.
      served.desk.stop();
      reports.desk.stopped = lines.length;
      [...windows].find(([, r]) => r === 'desk')[0].postMessage({ late: true }, '*');
      result.after_stop = await late;
      stranger.contentWindow.postMessage({ tell: true }, '*');
      result.stranger_heard = await heard;
      result.lines = lines.slice();
      for (const s of Object.values(served)) s.stop();
      return result;
    }, { facts, FRAME, STRANGER, bound: k_bound });
    Object.assign(out, got);
    await page.screenshot({ path: path.join(shots, 'ops-frames.png') });

    // Scripted doors: the call comes from a port standing in for the
    // frame's window, whose posts are the frame's answers.
    out.scripted = await page.evaluate(async ({ cases, bound }) => {
      const D = await import('/v/door.js');
      const O = await import('/v/ops.js');
      const enc = new TextEncoder();
      const results = {};
      for (const c of cases) {
        const r = { opened: false, posts: [] };
        const way = {
          async open(bytes) {
            r.opened = true;
            const newline = bytes.indexOf(0x0a);
            r.line = new TextDecoder().decode(bytes.subarray(0, newline));
            r.body = new TextDecoder().decode(bytes.subarray(newline + 1));
            return new Blob([enc.encode(c.answer)]).stream();
          },
          close() {},
        };
        const kept = new Map();
        const store = { getItem: (k) => kept.get(k) ?? null, setItem: (k, v) => kept.set(k, v), removeItem: (k) => kept.delete(k) };
        const door = new D.Door(way, { address: 'A', door: 'pin', identity: '', store });
        const frame = new MessageChannel().port1;
        let settled;
        const done = new Promise((resolve) => { settled = resolve; });
        frame.postMessage = (message, target) => {
          r.posts.push({ message, target });
          const answered = r.posts.filter((p) => typeof p.message.re === 'number').length;
          const news = r.posts.filter((p) => typeof p.message.watch === 'number').length;
          if (answered === 1 && news === (c.news || 0)) settled();
        };
        const served = O.serveFrame(frame, door, { address: 'A', frameId: 'f1', origin: 'null', owner: !!c.owner });
        dispatchEvent(new MessageEvent('message', { data: { framelib: 1, id: 7, op: c.op, args: c.args }, source: frame, origin: 'null' }));
        await done;
        served.stop();
        const first = r.posts.find((p) => typeof p.message.re === 'number');
        r.answer = first.message;
        r.targets = [...new Set(r.posts.map((p) => p.target))];
        r.news = r.posts.filter((p) => typeof p.message.watch === 'number').map((p) => p.message);
        if (r.answer.ok && r.answer.value && r.answer.value.body instanceof ArrayBuffer)
          r.answer.value.body = new TextDecoder().decode(r.answer.value.body);
        delete r.posts;
        results[c.name] = r;
      }
      // A watch still open when the frame is unseated: the stop cancels
      // its stream.
      let cancelled;
      const cancel = new Promise((resolve) => { cancelled = resolve; });
      const open = {
        async open() {
          return new ReadableStream({
            start(controller) { controller.enqueue(enc.encode('200 -1 application/x-ndjson\n')); },
            cancel() { cancelled(true); },
          });
        },
        close() {},
      };
      const frame = new MessageChannel().port1;
      let answered;
      const standing = new Promise((resolve) => { answered = resolve; });
      frame.postMessage = (message) => answered(message);
      const served = O.serveFrame(frame, new D.Door(open, { address: 'A', door: 'pin', store: { getItem: () => null, setItem() {}, removeItem() {} } }),
                                  { address: 'A', frameId: 'f1', origin: 'null' });
      dispatchEvent(new MessageEvent('message', { data: { framelib: 1, id: 1, op: 'kv.watch', args: { prefix: '', watch: 1 } },
                                                  source: frame, origin: 'null' }));
      results.stop_ends_watches = { answer: await standing };
      served.stop();
      results.stop_ends_watches.cancelled =
        await Promise.race([cancel, new Promise((resolve) => setTimeout(() => resolve(false), bound))]);
      return results;
    }, { cases, bound: k_bound });
  } catch (e) {
    out.failed = String(e.message || e);
  } finally {
    await context.close();
  }
  console.log(JSON.stringify(out));
}

main();
