// The hosted arbiter's page in Chromium. Before the page: two /ctl
// connections from a localhost page, framed (the first is closed, the second
// kept) and one from a page of another origin (refused). Then it opens
// /arbiter/, prints "open", and keeps the page while the test runs its
// frame, until the test's done-file appears; then a screenshot and the
// page's console errors, in one JSON line.
// node hosted_page.cjs <playwright-core> <profile> <port> <done-file> <screenshot>
'use strict';
const fs = require('fs');
const { launch } = require('../../common/browser/chromium.cjs');

const [playwrightDir, profile, port, doneFile, shot] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Opens a socket to /ctl from the page and says how it went.
const opened = (page) =>
  page.evaluate(
    (url) =>
      new Promise((resolve) => {
        const ws = new WebSocket(url);
        window.sockets = window.sockets || [];
        window.sockets.push(ws);
        ws.onopen = () => resolve('open');
        ws.onclose = () => resolve('closed');
      }),
    `ws://localhost:${port}/ctl`,
  );

(async () => {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const out = {};
  try {
    // A navigation to localhost with a port moves to 127.0.0.1 (but for the
    // arbiter's page), while a frame stays: the localhost page is framed.
    const top = await context.newPage();
    await top.goto(`http://127.0.0.1:${port}/healthz`);
    await top.evaluate(
      (src) =>
        new Promise((resolve) => {
          const frame = document.createElement('iframe');
          frame.onload = resolve;
          frame.src = src;
          document.body.appendChild(frame);
        }),
      `http://localhost:${port}/healthz`,
    );
    const local = top.frames().find((f) => f.url().startsWith(`http://localhost:${port}/`));
    out.first = await opened(local);
    await local.evaluate(() => {
      window.firstClosed = new Promise((r) => (window.sockets[0].onclose = () => r(true)));
    });
    out.second = await opened(local);
    out.firstClosed = await local.evaluate(() => Promise.race([window.firstClosed, new Promise((r) => setTimeout(() => r(false), 5000))]));
    out.secondOpen = await local.evaluate(() => window.sockets[1].readyState === WebSocket.OPEN);
    await local.evaluate(() => window.sockets[1].close());
    await top.close();

    const other = await context.newPage();
    await other.goto(`http://127.0.0.1:${port}/healthz`);
    out.otherOrigin = await opened(other);
    await other.close();

    const page = await context.newPage();
    const errors = [];
    page.on('console', (m) => {
      if (m.type() === 'error') errors.push(m.text());
    });
    page.on('pageerror', (e) => errors.push(String(e.message || e)));
    await page.goto(`http://localhost:${port}/arbiter/`);
    out.title = await page.title();
    await sleep(300);
    out.loadErrors = [...errors];
    console.log('open');
    const until = Date.now() + 120000;
    while (!fs.existsSync(doneFile) && Date.now() < until) await sleep(100);
    await page.screenshot({ path: shot });
    out.errors = errors;
  } catch (e) {
    out.failed = String(e.message || e);
  }
  await context.close();
  console.log(JSON.stringify(out));
})();
