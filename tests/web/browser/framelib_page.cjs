// The frame runtime in Chromium, every *.localhost name mapped to
// 127.0.0.1. A harness page at the web client's origin (a page of the
// daemon's own, its content replaced here) stands in for the viewer: it seats a tandem
// session's page at its seat's origin and answers its framelib messages as
// the viewer will; a sibling frame forges an answer that must be ignored.
// Then it shows a sandboxed page (allow-scripts only) and hands it the
// chassis through chassis.js, whose answers are held against the daemon's
// own at the seat, path by path. Marks and faces of a table of ids are
// drawn in both realms. Prints one JSON line.
// node framelib_page.cjs <playwright-core> <profile> <port> <seat> <shots folder>
'use strict';
const http = require('http');
const crypto = require('crypto');
const { launch } = require('../../common/browser/chromium.cjs');

const [playwrightDir, profile, port, seat, shots] = process.argv.slice(2);
const root = `http://127.0.0.1:${port}`;
const seatOrigin = `http://v${seat}.localhost:${port}`;
const SPACE = 'ybndrfg8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1u';
const HOSTILE = '<b>Ann</b> <img src=x onerror="window.__ran=1">';
const IDS = [
  'did:dht:ybndrfg8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1u',
  'did:dht:8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1uybndrfg',
  'did:dht:uwisza345h769ybndrfg8ejkmcpqxot1uybndrfg8ejkmcpqxot1',
  'did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK',
  'ybndrfg8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1u',
  'a',
];

// The viewer's stand-in. `window.log` keeps every framelib message it got,
// with the origin it came from.
const HARNESS = `<!doctype html><title>harness</title>
<style>body{margin:0;font:14px system-ui} iframe{border:0;width:640px;height:420px}</style>
<iframe id="seat" src="${seatOrigin}/"></iframe>
<iframe id="sibling" srcdoc="<p>sibling</p>" style="display:none"></iframe>
<script type="module">
const space = { address: '${SPACE}', name: ${JSON.stringify(HOSTILE)} };
const me = { did: '${IDS[0]}', name: ${JSON.stringify(HOSTILE)}, mark: '', role: 'collaborator' };
const kv = new Map();
const rows = new Map();
const watches = new Map();
window.log = [];
const seatWindow = document.getElementById('seat').contentWindow;
const forge = (re) => document.getElementById('sibling').contentWindow.eval(
  'parent.frames[0].postMessage({ framelib: 1, re: ' + re + ', ok: true, value: "forged" }, "*")');
addEventListener('message', async (event) => {
  const m = event.data;
  if (event.source !== seatWindow || !m || m.framelib !== 1) return;
  window.log.push({ op: m.op, origin: event.origin });
  const reply = (value) => event.source.postMessage({ framelib: 1, re: m.id, ok: true, value }, event.origin);
  const refuse = (error) => event.source.postMessage({ framelib: 1, re: m.id, ok: false, error }, event.origin);
  const a = m.args || {};
  switch (m.op) {
    case 'hello': return reply({ id: 't1', me, space });
    case 'kv.put': kv.set(a.key, a.value); return reply(null);
    case 'kv.get':
      // A forged answer from another window arrives first.
      forge(m.id);
      await new Promise((r) => setTimeout(r, 50));
      return reply(kv.has(a.key) ? kv.get(a.key) : null);
    case 'fetch': return reply({ status: 200, headers: { 'content-type': 'application/json' },
                                 body: JSON.stringify({ path: a.path, method: a.method, body: a.body }) });
    case 'owner': return refuse('this frame does not hold the owner tier');
    case 'table.upsert': {
      rows.set(a.row.id, a.row);
      reply(a.row);
      for (const [n, t] of watches) if (t === a.table)
        event.source.postMessage({ framelib: 1, watch: n, value: [...rows.values()] }, event.origin);
      return;
    }
    case 'table.all': return reply([...rows.values()]);
    case 'table.watch': watches.set(a.watch, a.table); return reply(null);
    case 'unwatch': watches.delete(a.watch); return reply(null);
    case 'push-me':
      reply(null);
      return event.source.postMessage({ changed: 'notes' }, event.origin);
    default: return refuse('no such call: ' + m.op);
  }
});
</script>`;

// A sandboxed page given its chassis by the harness: framelib's bytes by
// message, run from a blob, drawing with html; its own hello answered.
const SANDBOXED = `<!doctype html><meta charset="utf-8"><div id="app"></div><script>
addEventListener('message', async (e) => {
  if (!e.data || !e.data.chassis) return;
  const url = URL.createObjectURL(new Blob([e.data.chassis], { type: 'text/javascript' }));
  try {
    const lib = await import(url);
    await lib.frame.ready;
    lib.render(lib.html\`<p id="said">\${lib.frame.me.name}</p>\`, document.getElementById('app'));
    parent.postMessage({ sandboxed: { said: document.getElementById('said').textContent,
      sameFrame: window.tarnwick === lib.frame, origin: location.origin,
      exports: Object.keys(lib).length } }, '*');
  } catch (err) {
    parent.postMessage({ sandboxed: { failed: String(err) } }, '*');
  }
});
parent.postMessage({ ask: '/lib/js/framelib.js' }, '*');
</script>`;

const SANDBOX_HARNESS = `<!doctype html><title>sandbox</title>
<iframe id="box" sandbox="allow-scripts"></iframe>
<script type="module">
import { chassisAnswer } from '/v/chassis.js';
import { markOf } from '/v/mark.js';
import { faceFor } from '/v/avatar.js';
window.policy = { manifest: { permissions_frontend: ['camera'], permissions_media: ['https://media.example'] },
                  handed: [], port: ':' + location.port };
window.answerOf = async (path) => {
  const a = await chassisAnswer(path, window.policy);
  if (!a) return null;
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', a.body));
  return { status: a.status, headers: a.headers, sha: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('') };
};
window.marks = (ids, name) => ids.map((id) => ({ mark: markOf(id), face: faceFor(id, name) }));
const box = document.getElementById('box');
window.sandboxed = new Promise((resolve) => {
  addEventListener('message', async (e) => {
    if (e.source !== box.contentWindow) return;
    const m = e.data || {};
    if (m.ask) {
      const a = await chassisAnswer(m.ask, window.policy);
      box.contentWindow.postMessage({ chassis: a.body }, '*');
    } else if (m.framelib === 1 && m.op === 'hello') {
      e.source.postMessage({ framelib: 1, re: m.id, ok: true, value: { me: { name: 'in the box' } } }, '*');
    } else if (m.sandboxed) {
      resolve(m.sandboxed);
    }
  });
});
box.srcdoc = ${JSON.stringify(SANDBOXED).replace(/<\//g, '<\\/')};
</script>`;

// The chassis paths the daemon and chassis.js must answer alike.
const PATHS = [
  '/lib/js/framelib.js', '/v/tile.js', '/v/avatar.js', '/v/mark.js', '/v/live.js', '/dyn/frame-prefs.css',
  '/v/prefs/os-prefs.css', '/v/prefs/frame-prefs.css', '/v/prefs/nope.css', '/v/prefs/os-prefs.css?x',
  '/v/fonts/InterVariable.woff2', '/v/fonts/nope.woff2', '/v/h/unzip.js', '/v/fonts/../prefs/os-prefs.css',
  '/v/prefs/../fonts/InterVariable.woff2',
];
// Paths that are the door's: chassis.js must leave them alone.
const DOOR_PATHS = ['/lib/js/framelib.js?v=1', '/v/tile.js?x', '/v/viewer.js', '/lib/js/other.js', '/dyn/frame-prefs.css?x'];
const COMPARED = ['content-type', 'cache-control', 'content-security-policy', 'permissions-policy',
                  'access-control-allow-origin'];

function atSeat(path) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path, headers: { host: `v${seat}.localhost:${port}` } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers,
                                   sha: crypto.createHash('sha256').update(Buffer.concat(chunks)).digest('hex') }));
    });
    req.on('error', reject);
    req.end();
  });
}

const picked = (headers) => {
  const out = {};
  for (const name of COMPARED) {
    const value = Array.isArray(headers) ? (headers.find(([n]) => n === name) || [])[1] : headers[name];
    if (value !== undefined && value !== null) out[name] = value;
  }
  return out;
};

(async () => {
  const context = await launch(playwrightDir, profile, ['--host-resolver-rules=MAP *.localhost 127.0.0.1']);
  if (!context) return;
  const out = {};
  try {
    const page = await context.newPage();
    await page.setViewportSize({ width: 660, height: 440 });
    page.on('pageerror', (e) => console.log('pageerror ' + e.message));
    page.on('console', (m) => console.log('console ' + m.text()));
    page.on('requestfailed', (r) => console.log('requestfailed ' + r.url() + ' ' + (r.failure() || {}).errorText));
    await page.goto(`${root}/healthz`);
    await page.setContent(HARNESS);
    const seated = await (await page.$('#seat')).contentFrame();
    await seated.waitForFunction(() => window.results && (window.results.done || window.results.failed), null,
                                 { timeout: 60000 });
    out.seated = await seated.evaluate(() => window.results);
    out.log = await page.evaluate(() => window.log);
    out.seatMarks = await seated.evaluate((ids) => window.marksHere(ids), IDS);
    await page.screenshot({ path: `${shots}/frame_tile_and_face.png` });

    const box = await context.newPage();
    box.on('pageerror', (e) => console.log('pageerror ' + e.message));
    box.on('console', (m) => console.log('console ' + m.text()));
    await box.goto(`${root}/healthz`);
    await box.setContent(SANDBOX_HARNESS);
    await box.waitForFunction(() => window.marks && window.sandboxed, null, { timeout: 60000 });
    out.sandboxed = await box.evaluate(() => window.sandboxed);
    out.viewerMarks = await box.evaluate((ids) => window.marks(ids, ''), IDS);
    out.hostileFace = (await box.evaluate((n) => window.marks(['x'], n), HOSTILE))[0].face;
    out.paths = [];
    for (const path of PATHS) {
      const daemon = await atSeat(path);
      const chassis = await box.evaluate((p) => window.answerOf(p), path);
      out.paths.push({
        path,
        daemon: { status: daemon.status, headers: picked(daemon.headers), sha: daemon.sha },
        chassis: chassis && { status: chassis.status, headers: picked(chassis.headers), sha: chassis.sha },
      });
    }
    out.door = [];
    for (const path of DOOR_PATHS) out.door.push(await box.evaluate((p) => window.answerOf(p), path));
  } catch (e) {
    out.failed = String(e.message || e);
    for (const p of context.pages())
      for (const f of p.frames()) out.failed += ` | ${f.url()}: ` + (await f.evaluate(() => JSON.stringify(window.results || null)).catch(String));
  } finally {
    await context.close();
  }
  console.log(JSON.stringify(out));
})();
