// What the browser tests share: Debian's Chromium started headless through
// playwright-core, and a tiny page server on a port of its own. A script
// prints one JSON line last; when Chromium cannot start that line is
// {"launched": false, "why": ...} and the test skips.
'use strict';
const http = require('http');

// An HTTP server on 127.0.0.1 that answers every request with one small page.
function servePage(title) {
  return new Promise(resolve => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(`<!doctype html><title>${title}</title><p>${title}</p>`);
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// A persistent context in `profile`, or null after printing why Chromium
// could not start.
// `extra`: more command-line switches for this run.
async function launch(playwrightDir, profile, extra = []) {
  const { chromium } = require(playwrightDir);
  try {
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync', ...extra],
      timeout: 60000,
    });
    // A wait bounds an event, it times nothing: on a loaded machine a page
    // can take longer than the library's 30 s to draw.
    context.setDefaultTimeout(90000);
    return context;
  } catch (e) {
    console.log(JSON.stringify({ launched: false, why: String(e.message || e).split('\n')[0] }));
    return null;
  }
}

module.exports = { servePage, launch };
