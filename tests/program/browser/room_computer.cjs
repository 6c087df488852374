// The room's This computer place in headless Chromium against the real
// program: the hour's usage drawn from GET usage and kept live by the
// stream's "usage " lines, the people at the door, the counts, the storage
// share, the connections, and the feedback sheet with its report preview, a
// picture and the issue number the stand-in feedback server gave. Writes
// two screenshots and one JSON line last.
//   node room_computer.cjs <playwright-core dir> <profile dir> <port> <code> <place shot> <sheet shot>
'use strict';
const [, , playwrightDir, profile, port, code, placeShot, sheetShot] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');
const { openRoom, fillDrawn } = require('./room.cjs');

const base = `http://127.0.0.1:${port}`;
// A 2×2 PNG, red.
const k_png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==', 'base64');

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [] };
  try {
    const { page } = await openRoom(context, result, { base, code, height: 1100 });

    await page.click('#computer-link');
    await page.waitForSelector('[data-usage-now]');
    await page.waitForSelector('[data-stats]');
    const first = await page.getAttribute('[data-usage-now]', 'data-usage-now');
    // A sample that came on the change stream, not from the first read.
    await page.waitForFunction(was => {
      const now = document.querySelector('[data-usage-now]');
      return now && now.dataset.usageNow !== was;
    }, first, { timeout: 30000 });
    result.place = await page.evaluate(() => ({
      hash: location.hash,
      title: document.getElementById('bar-title').textContent,
      current: document.getElementById('computer-link').getAttribute('aria-current'),
      people: document.querySelector('[data-people]')?.dataset.people,
      chart_lines: document.querySelectorAll('.usage-chart polyline').length,
      stats: document.querySelector('[data-stats]')?.textContent || '',
      storage: !!document.querySelector('[data-panel="storage"]'),
      show_log: !!document.querySelector('[data-panel="stats"] [data-show-log]'),
      trace_panel: !!document.querySelector('[data-panel="trace"]'),
    }));
    // A few more samples, so that the chart shows a stretch of the hour.
    await page.waitForFunction(() => document.querySelectorAll('.usage-chart polyline').length >= 2, null, { timeout: 30000 });
    await page.screenshot({ path: placeShot, fullPage: true });

    await page.click('[data-open-sheet]');
    await page.waitForFunction(() => {
      const pre = document.querySelector('[data-report-preview]');
      return pre && pre.textContent.includes('"version"');
    });
    await page.selectOption('#feedback-kind', 'idea');
    await fillDrawn(page, '#feedback-text', 'The hour chart could show the door too.');
    await page.setInputFiles('#feedback-pictures', { name: 'red.png', mimeType: 'image/png', buffer: k_png });
    await page.waitForSelector('.pictures img, [data-said="feedback"]', { timeout: 15000 });
    result.picture_said = await page.evaluate(() => document.querySelector('[data-said="feedback"]')?.textContent || '');
    result.preview = await page.evaluate(() => {
      const pre = document.querySelector('[data-report-preview]');
      return { elements: pre.querySelectorAll('*').length, report: JSON.parse(pre.textContent) };
    });
    await page.screenshot({ path: sheetShot, fullPage: true });
    await page.click('[data-send-feedback]');
    await page.waitForSelector('[data-issue]');
    result.issue = await page.getAttribute('[data-issue]', 'data-issue');
    result.thanks = await page.textContent('[data-issue]');
  } catch (error) {
    result.error = String(error && error.stack || error);
  } finally {
    await context.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main();
