// The entrance of the real daemon, in headless Chromium, opened at
// addresses that do not sign anyone in: what the page says and the
// commands it names. One case per name in <cases JSON> ({name: url}); a
// screenshot of each goes to <shots dir>/enter-<name>.png. Prints one
// JSON line last.
//   node enter_words.cjs <playwright-core dir> <profile dir> <shots dir> <cases JSON>
'use strict';
const path = require('path');
const [, , playwrightDir, profile, shots, casesJson] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, cases: {}, policy: [] };
  try {
    for (const [name, url] of Object.entries(JSON.parse(casesJson))) {
      const page = await context.newPage();
      page.on('console', m => { if (/Content Security Policy|frame-ancestors/.test(m.text())) result.policy.push(m.text()); });
      await page.setViewportSize({ width: 900, height: 640 });
      await page.goto(url);
      await page.waitForSelector('html[data-state="stopped"]');
      result.cases[name] = await page.evaluate(() => ({
        said: document.getElementById('said').textContent,
        hint: document.getElementById('hint').textContent,
        commands: [...document.querySelectorAll('#hint code')].map(c => c.textContent),
        href: location.href,
        token: sessionStorage.getItem('tarnwick.owner'),
      }));
      await page.screenshot({ path: path.join(shots, `enter-${name}.png`) });
      await page.close();
    }
  } catch (e) {
    result.error = String(e);
  }
  console.log(JSON.stringify(result));
  await context.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
