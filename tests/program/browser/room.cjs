// What the room's browser scripts share: the room opened with a one-time
// code on the context's first page, the page's refusals and errors kept in
// `result.csp` and `result.page_errors`, and the owner API asked with the
// session the page holds.
'use strict';

// Made before `page` opens the room; its answer waits, within `bound`, for
// the room to be drawn and its stream live. What the page shows then tells
// a refused sign-in from a read that never came back, which a bare
// time-out tells neither: the error thrown says it, with the room's
// requests still unanswered and when each left.
function readyWatch(page) {
  const started = Date.now();
  const waiting = new Map();
  // A module of the room that failed to load leaves the page as its HTML
  // stands, with nothing waiting: what failed, and what the console said,
  // tell that apart.
  const failed = [];
  const said = [];
  const at = (r, ms = Date.now() - started) => `${r.method()} ${new URL(r.url()).pathname} at ${ms} ms`;
  const asked = r => { if (r.url().includes('/owner/')) waiting.set(r, Date.now() - started); };
  const answered = r => {
    waiting.delete(r);
    r.response().then(a => { if (a && a.status() >= 400) failed.push(`${at(r)}: ${a.status()}`); }).catch(() => {});
  };
  // The browser drops the requests under way when it sees the machine's
  // network change (other tests make and remove namespaces meanwhile); a
  // module of the room lost so leaves the page undrawn, which a person
  // would load again, and so does the watch (within a bound, should the
  // network never settle).
  let reloads = 0;
  let reloading = false;
  const lost = r => {
    waiting.delete(r);
    const why = r.failure()?.errorText ?? 'failed';
    failed.push(`${at(r)}: ${why}`);
    if (why !== 'net::ERR_NETWORK_CHANGED' || r.resourceType() !== 'script' || reloading || reloads >= 50) return;
    reloading = true;
    ++reloads;
    page.reload({ waitUntil: 'commit', timeout: 10000 }).catch(() => {}).finally(() => { reloading = false; });
  };
  const told = m => { if (m.type() === 'error' || m.type() === 'warning') said.push(m.text()); };
  page.on('request', asked);
  page.on('requestfinished', answered);
  page.on('requestfailed', lost);
  page.on('console', told);
  return async bound => {
    try {
      await page.waitForSelector('html[data-ready="1"]', bound);
      await page.waitForSelector('html[data-stream="live"]', bound);
    } catch (error) {
      const shown = await page.evaluate(() => {
        const text = id => { const e = document.getElementById(id); return e && !e.hidden ? e.textContent.trim() : null; };
        return { flags: { ...document.documentElement.dataset }, gone: text('gone'), error: text('error') };
      }).catch(e => ({ unreadable: String(e) }));
      shown.unanswered = [...waiting].map(([r, ms]) => at(r, ms));
      shown.failed = failed;
      shown.console = said.slice(-20);
      throw new Error(`${error.message}; the page showed ${JSON.stringify(shown)}`);
    } finally {
      page.off('request', asked);
      page.off('requestfinished', answered);
      page.off('requestfailed', lost);
      page.off('console', told);
    }
  };
}

// `bound` bounds the waits for the room to draw and its stream to go live.
async function openRoom(context, result, { base, code, width = 1280, height = 900, bound = {} }) {
  const page = context.pages()[0] || await context.newPage();
  page.on('console', m => { if (/^Refused to/.test(m.text())) result.csp.push(m.text()); });
  page.on('pageerror', e => result.page_errors.push(String(e)));
  await page.setViewportSize({ width, height });
  const ready = readyWatch(page);
  await page.goto(`${base}/owner/#${code}`);
  await ready(bound);
  const token = await page.evaluate(() => sessionStorage.getItem('tarnwick.owner'));
  // A body is sent as JSON, or as it is with `raw` (application/octet-stream).
  const api = async (method, at, body, raw) => {
    const headers = { authorization: `Bearer ${token}` };
    if (body !== undefined) headers['content-type'] = raw ? 'application/octet-stream' : 'application/json';
    const answer = await fetch(`${base}/owner/api/${at}`, {
      method, headers, body: body === undefined ? undefined : raw ? body : JSON.stringify(body),
    });
    const text = await answer.text();
    let json = null;
    try { json = JSON.parse(text); } catch { /* not JSON */ }
    return { status: answer.status, json, text };
  };
  return { page, token, api };
}

// Removes the built-in catalog source, read from the program's own list
// (its `included` rows), so that the page lists only the test's sources.
async function dropBuiltin(api) {
  const listed = await api('GET', 'catalogs');
  if (listed.status !== 200 || !Array.isArray(listed.json)) throw new Error(`GET catalogs answered ${listed.status}`);
  for (const row of listed.json.filter(r => r.included)) {
    const dropped = await api('POST', 'catalogs', { url: row.url, add: false });
    if (dropped.status !== 200) throw new Error(`removing ${row.url} answered ${dropped.status}`);
  }
}

// A screenshot of one element of a page that redraws as its stream brings
// news: a redraw between finding the element and shooting it leaves the
// handle detached, so the element is found again and shot again.
async function elementShot(locator, options, tries = 5) {
  for (let i = 1; ; ++i) {
    try {
      return await locator.screenshot(options);
    } catch (error) {
      if (i >= tries || !/not attached to the DOM/.test(String(error))) throw error;
    }
  }
}

// Filled until the field drawn holds the value. A fill focuses the field
// and then types into whatever has the focus: the room's pages draw
// themselves again on their notices and once their lists are read, and a
// redraw between the two leaves the typing nowhere and the new field as it
// was drawn.
async function fillDrawn(page, selector, value) {
  for (let i = 0; i < 100; i++) {
    await page.fill(selector, value);
    if (await page.inputValue(selector) === value) return;
  }
  throw new Error(`${selector} never kept what was typed into it`);
}

// Scrolled into view within the page in one step: a locator's scroll waits
// for its element to stand still and fails when a redraw replaces the
// element meanwhile (the room's pages draw themselves again on notices).
async function scrollShown(page, selector) {
  await page.waitForSelector(selector, { state: 'attached' });
  await page.evaluate(s => document.querySelector(s)?.scrollIntoView({ block: 'nearest' }), selector);
}

module.exports = { openRoom, dropBuiltin, readyWatch, elementShot, fillDrawn, scrollShown };
