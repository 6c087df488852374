// Follows one daemon's change stream in headless Chromium, as the owner's
// page does: a page of the daemon's own origin (its /healthz) signs in with
// the code, signs a stream in, prints "ready" once "*" came and then every
// later notice as "heard <notice>", until the stream closes when the daemon
// stops. Last it prints one JSON line with the sign-in's status, how many
// notices came and the close.
//   node changes_page.cjs <playwright-core dir> <profile dir> <daemon port> <code>
'use strict';
const [, , playwrightDir, profile, port, code] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true };
  try {
    const page = context.pages()[0] || await context.newPage();
    await page.exposeFunction('tell', word => console.log(word));
    await page.goto(`http://127.0.0.1:${port}/healthz`);
    Object.assign(result, await page.evaluate(async ({ url, code }) => {
      const answer = await fetch('/owner/api/session', {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ code }) });
      if (answer.status !== 200) return { signed_in: answer.status };
      const { token } = await answer.json();
      return await new Promise(resolve => {
        const ws = new WebSocket(url);
        let ready = false;
        let heard = 0;
        ws.onopen = () => ws.send(token);
        ws.onmessage = e => {
          if (typeof e.data !== 'string' || e.data.startsWith('usage ')) return;
          if (!ready && e.data === '*') {
            ready = true;
            window.tell('ready');
            return;
          }
          heard++;
          window.tell('heard ' + e.data);
        };
        ws.onclose = e => resolve({ signed_in: answer.status, ready, heard, closed: e.code });
      });
    }, { url: `ws://127.0.0.1:${port}/owner/api/stream`, code }));
  } catch (e) {
    result.error = String(e);
  }
  console.log(JSON.stringify(result));
  await context.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
