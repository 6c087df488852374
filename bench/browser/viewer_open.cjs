// Drives the viewer for bench/viewer: one Chromium kept open, a device key
// and its delegation put where device.js keeps them, then one fresh page
// per line "open <url>" read on stdin. Each open prints one JSON line: the
// milliseconds from the viewer's first request to the tree drawn, and from
// navigation to the tree drawn. "ready" once the key is seated.
//   node viewer_open.cjs <playwright-core dir> <profile dir> <web base> <seat JSON>
'use strict';
const readline = require('readline');
const [, , playwrightDir, profile, base, seatJson] = process.argv;
const { launch } = require('../../tests/common/browser/chromium.cjs');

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
}

async function timed() {
  const opened = await window.viewerOpened;
  const at = name => performance.getEntriesByName(name)[0]?.startTime ?? null;
  const marks = Object.fromEntries(performance.getEntriesByType('mark').map(m => [m.name, Math.round(m.startTime * 10) / 10]));
  return { marks, ending: opened.ending, words: opened.words ?? null, asks: at('viewer-asks'), drawn: at('viewer-drawn'),
           entries: document.querySelectorAll('.viewer-tree li').length };
}

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const first = context.pages()[0] || await context.newPage();
  await first.goto(`${base}/`);
  await first.evaluate(seatKey, JSON.parse(seatJson));
  console.log('ready');
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (!line.startsWith('open ')) break;
    const page = await context.newPage();
    await page.goto(line.slice(5));
    const t = await page.evaluate(timed);
    await page.close();
    console.log(JSON.stringify(t));
  }
  await context.close();
  console.log(JSON.stringify({ done: true }));
}

main().catch(e => console.log(JSON.stringify({ error: String(e) })));
