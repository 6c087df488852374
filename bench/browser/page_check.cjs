// The baseline of bench/page_check, and the page both sides check. Serves a
// page marked as the viewer marks itself once its frame has loaded, whose
// frame (on another origin, as a look's frame is) throws at its first line
// and asks for an image that is not there; prints "ready <port>". Then each
// line "check <url>" is the same check made with playwright-core: Chromium
// launched with a fresh profile, the page opened, the loaded mark awaited,
// errors thrown and console errors gathered until the same settle as the
// tool's, the browser closed and its profile removed; one JSON line each.
//   node page_check.cjs <playwright-core dir> <profile parent> <settle ms>
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const readline = require('readline');
const [, , playwrightDir, parent, settleMs] = process.argv;
const { chromium } = require(playwrightDir);

function serve() {
  return new Promise(resolve => {
    const server = http.createServer((req, res) => {
      const port = server.address().port;
      let body;
      if (req.url === '/frame') {
        body = "<!doctype html><script>nope();</script><script>new Image().src = '/gone.png'</script><p>frame</p>";
      } else if (req.url === '/') {
        body = `<!doctype html><body><iframe src="http://localhost:${port}/frame" ` +
               `onload="document.body.dataset.loaded='true'"></iframe></body>`;
      } else if (req.url === '/favicon.ico') {
        // Answered, so that only the frame's own errors are left to gather.
        res.writeHead(204);
        res.end();
        return;
      } else {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(body);
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

async function check(url) {
  const profile = fs.mkdtempSync(path.join(parent, 'playwright-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check', '--disable-extensions',
           '--disable-background-networking', '--disable-component-update'],
    timeout: 60000,
  });
  const errors = [];
  const page = context.pages()[0] || await context.newPage();
  page.on('pageerror', e => errors.push(`Uncaught ${e.name}: ${e.message}`));
  page.on('console', m => { if (m.type() === 'error') errors.push(m.text()); });
  await page.goto(url);
  await page.waitForFunction(() => document.body?.dataset.loaded === 'true', null, { timeout: 20000 });
  await new Promise(resolve => setTimeout(resolve, Number(settleMs)));
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
  return { drew: true, errors };
}

async function main() {
  const server = await serve();
  console.log(`ready ${server.address().port}`);
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (!line.startsWith('check ')) break;
    try {
      console.log(JSON.stringify(await check(line.slice(6))));
    } catch (e) {
      console.log(JSON.stringify({ error: String(e.message || e).split('\n')[0] }));
    }
  }
  server.close();
}

main().catch(e => console.log(JSON.stringify({ error: String(e) })));
