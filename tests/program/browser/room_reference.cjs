// The room's Frame reference page in headless Chromium against the real
// program: opened from its place in the sidebar, both texts drawn as the
// daemon serves them, each as one text node (nothing parsed into markup),
// its place kept in the address. Writes a screenshot and one JSON line last.
//   node room_reference.cjs <playwright-core dir> <profile dir> <port> <code> <screenshot>
'use strict';
const [, , playwrightDir, profile, port, code, shot] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');

const base = `http://127.0.0.1:${port}`;

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [] };
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('console', m => { if (/^Refused to/.test(m.text())) result.csp.push(m.text()); });
    page.on('pageerror', e => result.page_errors.push(String(e)));
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(`${base}/owner/#${code}`);
    await page.waitForSelector('html[data-ready="1"]');
    const token = await page.evaluate(() => sessionStorage.getItem('tarnwick.owner'));
    const served = await page.evaluate(async ([at, t]) => {
      const answer = await fetch(`${at}/owner/api/reference`, { headers: { authorization: `Bearer ${t}` } });
      return answer.json();
    }, [base, token]);

    await page.click('#reference-link');
    await page.waitForSelector('pre[data-text="more"]');
    result.drawn = await page.evaluate((texts) => {
      const out = { hash: location.hash, title: document.getElementById('bar-title').textContent, texts: {} };
      for (const pre of document.querySelectorAll('pre.reference-text')) {
        const key = pre.dataset.text;
        out.texts[key] = {
          nodes: pre.childNodes.length,
          text_node: pre.firstChild && pre.firstChild.nodeType === Node.TEXT_NODE,
          elements: pre.querySelectorAll('*').length,
          same: pre.textContent === texts[key],
          length: pre.textContent.length,
        };
      }
      out.current = document.getElementById('reference-link').getAttribute('aria-current');
      return out;
    }, served);
    await page.screenshot({ path: shot });
    result.shot = shot;

    // A reload opens the page again from its place in the address.
    await page.reload();
    await page.waitForSelector('pre[data-text="api"]');
    result.reloaded = await page.evaluate(() => document.getElementById('bar-title').textContent);
  } catch (error) {
    result.error = String(error && error.stack || error);
  } finally {
    await context.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main();
