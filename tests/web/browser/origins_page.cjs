// Frame origins in Chromium, every *.localhost name mapped to 127.0.0.1:
// two spaces' origins keep their storage apart; a frame page cannot reach
// the owner's origin (a connect-src violation); the origin's service worker
// registers at /.tarnwick/sw.js for the whole origin and nowhere else, and
// once boot.js hands it a session, it adds the token to the origin's
// requests (a members' file the door refused before is then served).
// Prints one JSON line.
// node origins_page.cjs <playwright-core> <profile> <port> <first address> <second address> <token>
'use strict';
const { launch } = require('../../common/browser/chromium.cjs');

const [playwrightDir, profile, port, first, second, token] = process.argv.slice(2);
const originOf = (address) => `http://v${address}.localhost:${port}`;

(async () => {
  const context = await launch(playwrightDir, profile, ['--host-resolver-rules=MAP *.localhost 127.0.0.1']);
  if (!context) return;
  const out = {};
  try {
    const a = await context.newPage();
    await a.goto(`${originOf(first)}/files/page.html`);
    out.aOrigin = await a.evaluate(() => location.origin);
    await a.evaluate(() => localStorage.setItem('mine', 'first'));
    const b = await context.newPage();
    await b.goto(`${originOf(second)}/files/page.html`);
    out.bSees = await b.evaluate(() => localStorage.getItem('mine'));
    out.aSees = await a.evaluate(() => localStorage.getItem('mine'));

    out.owner = await a.evaluate(
      (owner) =>
        new Promise((resolve) => {
          let violated = null;
          document.addEventListener('securitypolicyviolation', (e) => (violated = e.effectiveDirective));
          fetch(owner).then(
            () => resolve({ fetched: true, violated }),
            () => setTimeout(() => resolve({ fetched: false, violated }), 200),
          );
        }),
      `http://127.0.0.1:${port}/healthz`,
    );

    await a.goto(`${originOf(first)}/.tarnwick/boot.html`);
    out.worker = await a.evaluate(async () => {
      await window.tarnwickBoot.working;
      const registration = await navigator.serviceWorker.getRegistration('/');
      return { script: registration.active.scriptURL, scope: registration.scope };
    });
    out.elsewhere = await a.evaluate(() =>
      navigator.serviceWorker.register('/files/w.js', { scope: '/files/' }).then(
        () => 'registered',
        (e) => e.message,
      ),
    );
    await a.reload();
    out.controlled = await a.evaluate(async () => {
      await navigator.serviceWorker.ready;
      return navigator.serviceWorker.controller !== null;
    });

    const hidden = '/files/hidden.txt';
    const answer = (path) =>
      a.evaluate((p) => fetch(p).then(async (r) => `${r.status} ${await r.text()}`), path);
    out.unseated = await answer(hidden);
    // Seated as a viewer does it: boot.html is handed the session by a
    // message, and moves on to `back` once its worker holds it.
    await a.goto(`${originOf(first)}/.tarnwick/boot.html?back=${encodeURIComponent(hidden)}`);
    await a.evaluate(() => window.tarnwickBoot.working);
    await Promise.all([
      a.waitForURL(`${originOf(first)}${hidden}`),
      a.evaluate((t) => window.postMessage({ type: 'session', token: t }, '*'), token),
    ]);
    out.navigated = await a.evaluate(() => document.body.innerText);
    out.seated = await answer(hidden);
  } catch (e) {
    out.failed = String(e.message || e);
  } finally {
    await context.close();
  }
  console.log(JSON.stringify(out));
})();
