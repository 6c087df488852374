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
  window.__seatHeard = new Promise(resolve => {
    addEventListener('message', e => {
      if (!e.data || typeof e.data.seatReport !== 'object') return;
      window.__seat.push(e.data.seatReport);
      if (window.__seat.length >= 2) resolve();
    });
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

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const out = { launched: true, errors: [], cases: {} };
  await context.route(/^https:\/\/relay\d\.tarnwick\.net\//, route => {
    const address = new URL(route.request().url()).pathname.slice(1);
    const b64 = relays[address];
    const headers = { 'access-control-allow-origin': '*', 'content-type': 'application/pkarr.org/relays#payload' };
    if (!b64) return route.fulfill({ status: 404, headers, body: '' });
    return route.fulfill({ status: 200, headers, body: Buffer.from(b64, 'base64') });
  });
  for (const c of cases) {
    const page = await context.newPage();
    page.on('pageerror', e => out.errors.push(`${c.name}: ${e}`));
    const requests = [];
    const reports = [];
    page.on('request', r => requests.push(`${r.method()} ${new URL(r.url()).pathname}`));
    await page.route('**/report', route => {
      reports.push(route.request().postData() || '');
      return route.fulfill({ status: 200, body: 'ok' });
    });
    const got = {};
    try {
      if (c.seat) {
        await page.goto(`${base}/`);
        got.did = await page.evaluate(seatKey, c.seat);
      }
      await page.addInitScript(instrument, { noWebTransport: Boolean(c.noWebTransport) });
      requests.length = 0;
      await page.goto(`${base}/v/${c.search || ''}${c.hash}`);
      // A frame case ends when the frame has said what it saw, and what
      // its answer's markup did.
      if (c.frame) {
        got.waited = await page.evaluate(async bound => {
          const opened = await window.viewerOpened;
          if (opened.ending !== 'shown') return opened.ending;
          const late = new Promise(resolve => setTimeout(() => resolve('the frame said too little within the bound'), bound));
          return Promise.race([window.__seatHeard.then(() => 'heard'), late]);
        }, k_bound);
      }
      Object.assign(got, await page.evaluate(readPage, k_bound));
      got.requests = [...requests];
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
  await context.close();
  console.log(JSON.stringify(out));
}

main().catch(e => console.log(JSON.stringify({ launched: true, error: String(e) })));
