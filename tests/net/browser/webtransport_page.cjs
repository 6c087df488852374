// Drives headless Chromium through playwright-core: a page on
// http://127.0.0.1 (a secure context) opens WebTransport to our server,
// pinned by certificate hash, sends one request stream, reads the reply and
// closes the session; then tries a wrong pin. Prints one JSON line.
//   node webtransport_page.cjs <playwright-core dir> <profile dir> <port> <hash b64> <wrong hash b64>
'use strict';
const [, , playwrightDir, profile, port, hash, wrongHash] = process.argv;
const { chromium } = require(playwrightDir);
const http = require('http');

const page_html = '<!doctype html><title>door test</title><p>door test</p>';

// The page comes from a real server on 127.0.0.1, so that the browser sees a
// loopback page asking for a loopback server (a page it cannot place is
// kept from reaching local addresses).
function servePage() {
  return new Promise(resolve => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(page_html);
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

async function main() {
  const pageServer = await servePage();
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync', ...(process.env.NETLOG ? ['--log-net-log=' + process.env.NETLOG, '--net-log-capture-mode=Everything'] : [])],
      timeout: 60000,
    });
  } catch (e) {
    console.log(JSON.stringify({ launched: false, why: String(e.message || e).split('\n')[0] }));
    pageServer.close();
    return;
  }
  const page = context.pages()[0] || await context.newPage();
  await page.goto(`http://127.0.0.1:${pageServer.address().port}/test.html`);
  const result = await page.evaluate(async ({ port, hash, wrongHash }) => {
    const bytes = b64 => Uint8Array.from(atob(b64), c => c.charCodeAt(0));
    const url = `https://127.0.0.1:${port}/served`;
    const out = { secure: window.isSecureContext };
    try {
      const wt = new WebTransport(url, { serverCertificateHashes: [{ algorithm: 'sha-256', value: bytes(hash) }] });
      await wt.ready;
      const stream = await wt.createBidirectionalStream();
      const writer = stream.writable.getWriter();
      await writer.write(new TextEncoder().encode('hello from the page'));
      await writer.close();
      const reader = stream.readable.getReader();
      let text = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        text += new TextDecoder().decode(value);
      }
      out.reply = text;
      wt.close({ closeCode: 7, reason: 'bye' });
      const closed = await wt.closed;
      out.closed = { code: closed.closeCode, reason: closed.reason };
    } catch (e) {
      out.error = String(e);
    }
    try {
      const bad = new WebTransport(url, { serverCertificateHashes: [{ algorithm: 'sha-256', value: bytes(wrongHash) }] });
      await bad.ready;
      out.wrong_pin = 'opened';
    } catch (e) {
      out.wrong_pin = 'refused';
    }
    return out;
  }, { port, hash, wrongHash });
  result.launched = true;
  console.log(JSON.stringify(result));
  await context.close();
  pageServer.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
