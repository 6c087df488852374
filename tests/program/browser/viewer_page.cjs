// The viewer (/v/) in headless Chromium against the real daemon the test
// started, one fresh page per case of the test's table: the page opens the
// case's fragment (with its query), and the script reads what the viewer
// drew, what it kept in sessionStorage, how often it dialled WebTransport,
// which requests it made and what it posted to /report. The record relays
// are stood in by a route answering the bytes the test wrote; a case may
// take WebTransport out of the page before it loads, put a device key and
// a delegation into the browser first, or reload once. One JSON line last.
//   node viewer_page.cjs <playwright-core dir> <profile dir> <web base> <screenshot dir> <cases file>
'use strict';
const fs = require('fs');
const path = require('path');
const [, , playwrightDir, profile, base, shots, casesPath] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');

const { relays, cases } = JSON.parse(fs.readFileSync(casesPath, 'utf8'));
const k_bound = 60000;  // bounds a wait for an event; nothing is timed by it

// Counts the page's WebTransport dials; takes WebTransport away when asked.
function instrument({ noWebTransport }) {
  window.__dials = [];
  // What a seated frame tells its viewer about itself.
  window.__seat = [];
  const waiting = [];
  // Resolves once the frame has reported `n` times.
  window.__seatHeard = n => new Promise(resolve => {
    waiting.push({ n, resolve });
    if (window.__seat.length >= n) resolve();
  });
  addEventListener('message', e => {
    if (!e.data || typeof e.data.seatReport !== 'object') return;
    window.__seat.push(e.data.seatReport);
    for (const w of waiting) if (window.__seat.length >= w.n) w.resolve();
  });
  const Real = window.WebTransport;
  if (noWebTransport || !Real) {
    delete window.WebTransport;
    return;
  }
  window.WebTransport = class extends Real {
    constructor(url, options) {
      window.__dials.push(String(url));
      super(url, options);
    }
  };
}

// Puts the test's device key and the delegation it signed where device.js
// keeps them (as pairing will); answers the did device.js then reads.
async function seatKey({ pkcs8, raw, delegation }) {
  const bytes = b64 => Uint8Array.from(atob(b64), ch => ch.charCodeAt(0));
  const privateKey = await crypto.subtle.importKey('pkcs8', bytes(pkcs8), { name: 'Ed25519' }, false, ['sign']);
  const publicKey = await crypto.subtle.importKey('raw', bytes(raw), { name: 'Ed25519' }, true, ['verify']);
  const db = await new Promise((resolve, reject) => {
    const asked = indexedDB.open('tarnwick.device', 1);
    asked.onupgradeneeded = () => asked.result.createObjectStore('self');
    asked.onsuccess = () => resolve(asked.result);
    asked.onerror = () => reject(asked.error);
  });
  await new Promise((resolve, reject) => {
    const tx = db.transaction('self', 'readwrite');
    tx.objectStore('self').put({ publicKey, privateKey }, 'key');
    tx.objectStore('self').put(delegation, 'delegation');
    tx.oncomplete = resolve;
    tx.onerror = () => reject(tx.error);
  });
  db.close();
  return (await (await import('/v/device.js')).identity()).did;
}

// What the viewer drew once its open ended.
async function readPage(bound) {
  const late = new Promise(resolve => setTimeout(() => resolve({ ending: 'no ending within the bound' }), bound));
  const opened = await Promise.race([window.viewerOpened, late]);
  const all = sel => [...document.querySelectorAll(sel)];
  const one = sel => document.querySelector(sel);
  const kept = {};
  for (let i = 0; i < sessionStorage.length; ++i) kept[sessionStorage.key(i)] = sessionStorage.getItem(sessionStorage.key(i));
  const picture = one('.viewer-picture');
  return {
    ending: opened.ending,
    words: opened.words ?? null,
    token: opened.door ? opened.door.token : null,
    sign: one('.tw-sign')?.dataset.sign ?? null,
    said: one('.tw-sign-said')?.textContent ?? null,
    title: one('.viewer-head h1')?.textContent ?? null,
    who: one('.viewer-who')?.textContent ?? null,
    tree: all('.viewer-tree a').map(a => a.textContent),
    hrefs: all('.viewer-tree a').map(a => a.getAttribute('href')),
    text: one('.viewer-text')?.textContent ?? null,
    picture: picture ? picture.src.slice(0, 5) : null,
    sandboxed: all('iframe').map(f => f.getAttribute('sandbox')),
    framed: all('iframe').map(f => f.srcdoc.length),
    // Markup of a file's own, had it been put into this document.
    foreign: all('.viewer-space script, .viewer-space svg, .viewer-space img:not(.viewer-picture)').length,
    elements_in_tree: all('.viewer-tree li *').filter(e => !['A', 'SPAN'].includes(e.tagName)).length,
    dials: window.__dials,
    seat: window.__seat,
    kept,
    ran: window.ran ?? null,
    workers: (await navigator.serviceWorker.getRegistrations()).length,
  };
}

// What the viewer does for a seat, done by hand from this page: frame
// boot.html at `origin`, hand it the session and the door's way (the
// link's proof made here from the fragment) once it booted, then send the
// frame to `path` and read what its worker answered there.
// With `from`, the same is done from a page of that other origin (another
// seat's, say), which boot.html must not take a session from: the frame
// goes on to `path` once the session was handed, seated or not.
async function porter(page, base, { origin, hash, dial, cert, path, from }) {
  await page.goto(`${base}/v/`);
  const way = await page.evaluate(async hash => {
    const H = await import('/v/hail.js');
    const link = H.parseLink(hash.slice(1));
    return { address: link.address, proof: link.doorKey ? await H.linkProof(link.doorKey, link.address) : '' };
  }, hash);
  if (from) await page.goto(`${from}/`);
  await page.evaluate(async ([origin, way, dial, cert, bound, stranger]) => {
    const frame = document.createElement('iframe');
    frame.src = `${origin}/.tarnwick/boot.html`;
    const seated = new Promise((resolve, reject) => {
      setTimeout(() => reject(new Error('boot.html said nothing within the bound')), bound);
      addEventListener('message', e => {
        if (e.source !== frame.contentWindow || e.origin !== origin) return;
        if (e.data.type === 'booted') {
          frame.contentWindow.postMessage({ type: 'session', token: '', address: way.address, dial, hash: cert,
                                            proof: way.proof }, origin);
          if (stranger) resolve();
        } else if (e.data.type === 'seated') resolve();
        else reject(new Error(e.data.error));
      });
    });
    document.body.append(frame);
    await seated;
  }, [origin, way, dial, cert, k_bound, Boolean(from)]);
  const frame = page.frames().find(f => f.url().startsWith(origin));
  const response = await frame.goto(origin + path);
  return {
    status: response ? response.status() : null,
    fromWorker: response ? response.fromServiceWorker() : null,
    type: response ? await response.headerValue('content-type') : null,
    text: await frame.evaluate(() => document.body.innerText),
  };
}

async function main() {
  const resolver = '--host-resolver-rules=MAP *.localhost 127.0.0.1';
  const context = await launch(playwrightDir, profile, [resolver]);
  if (!context) return;
  // A case with `framedWorkers` runs in a browser that lets a framed origin
  // keep storage (third-party cookies allowed), so that a seat's worker may
  // register; by default this Chromium refuses it.
  const opened = [context];
  let framing = null;
  const contextOf = async c => {
    if (!c.framedWorkers) return context;
    if (!framing) {
      framing = await launch(playwrightDir, `${profile}-framed`, [resolver, '--disable-features=TrackingProtection3pcd']);
      await relaysOn(framing);
      opened.push(framing);
    }
    return framing;
  };
  const relaysOn = ctx => ctx.route(/^https:\/\/relay\d\.tarnwick\.net\//, route => {
    const address = new URL(route.request().url()).pathname.slice(1);
    const b64 = relays[address];
    const headers = { 'access-control-allow-origin': '*', 'content-type': 'application/pkarr.org/relays#payload' };
    if (!b64) return route.fulfill({ status: 404, headers, body: '' });
    return route.fulfill({ status: 200, headers, body: Buffer.from(b64, 'base64') });
  });
  const out = { launched: true, errors: [], cases: {} };
  await relaysOn(context);
  for (const c of cases) {
    const page = await (await contextOf(c)).newPage();
    page.on('pageerror', e => out.errors.push(`${c.name}: ${e}`));
    const requests = [];
    const reports = [];
    page.on('request', r => requests.push(`${r.method()} ${new URL(r.url()).pathname}`));
    // Where a frame of another origin (a seat's) went.
    const navigations = [];
    page.on('framenavigated', f => {
      if (f !== page.mainFrame() && f.url().startsWith('http://v')) navigations.push(f.url());
    });
    await page.route('**/report', route => {
      reports.push(route.request().postData() || '');
      return route.fulfill({ status: 200, body: 'ok' });
    });
    const got = {};
    try {
      if (c.porter) {
        Object.assign(got, await porter(page, base, c.porter));
        out.cases[c.name] = got;
        await page.close();
        continue;
      }
      if (c.seat) {
        await page.goto(`${base}/`);
        got.did = await page.evaluate(seatKey, c.seat);
      }
      await page.addInitScript(instrument, { noWebTransport: Boolean(c.noWebTransport) });
      requests.length = 0;
      await page.goto(`${base}/v/${c.search || ''}${c.hash}`);
      // A frame case ends when the frame has said what it saw, and what
      // its answer's markup did.
      const heard = n => page.evaluate(async ([bound, n]) => {
        const opened = await window.viewerOpened;
        if (opened.ending !== 'shown') return opened.ending;
        const late = new Promise(resolve => setTimeout(() => resolve('the frame said too little within the bound'), bound));
        return Promise.race([window.__seatHeard(n).then(() => 'heard'), late]);
      }, [k_bound, n]);
      if (c.frame) got.waited = await heard(c.reports || 2);
      if (c.lapse && got.waited === 'heard') {
        // The door forgets the session: the frame's worker is handed one
        // it never issued, and the frame goes on to another page.
        got.token_before = await page.evaluate(async () => (await window.viewerOpened).door.token);
        const seated = page.frames().find(f => f.url().startsWith('http://v'));
        await seated.evaluate(() => new Promise(resolve => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve();
          navigator.serviceWorker.controller.postMessage({ type: 'session', token: 'x'.repeat(43) }, [channel.port2]);
        }));
        await seated.evaluate(() => location.assign('/again'));
        got.waited = await heard(2);
      }
      Object.assign(got, await page.evaluate(readPage, k_bound));
      // What the door tells this page's identity of the space (its keys),
      // and a write through the page's own line.
      if (c.space) {
        got.spaceKeys = await page.evaluate(async () => {
          const opened = await window.viewerOpened;
          return opened.door ? Object.keys((await opened.door.ask('SPACE')).json()).sort() : null;
        });
      }
      if (c.write) {
        got.wrote = await page.evaluate(async ({ path, body }) => {
          const opened = await window.viewerOpened;
          if (!opened.door) return null;
          const reply = await opened.door.ask('PUT', [path], { body });
          return [reply.status, reply.text()];
        }, c.write);
      }
      got.requests = [...requests];
      got.navigations = [...navigations];
      if (c.shot) await page.screenshot({ path: path.join(shots, `${c.shot}.png`) });
      if (c.reload) {
        requests.length = 0;
        await page.reload();
        got.again = await page.evaluate(readPage, k_bound);
        got.again.requests = [...requests];
      }
      got.reports = reports;
    } catch (e) {
      got.error = String(e);
    }
    out.cases[c.name] = got;
    await page.close();
  }
  for (const ctx of opened) await ctx.close();
  console.log(JSON.stringify(out));
}

main().catch(e => console.log(JSON.stringify({ launched: true, error: String(e) })));
