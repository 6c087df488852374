// The room's You page in headless Chromium against the real program: opened
// from the sidebar and drawn from the daemon's me view; the display changed
// on the page and read back, and a hue out of range refused in the daemon's
// words; a static tool frame opening `.txt` added by its id, a frame that
// opens nothing refused as a tool, a second tool removed from this computer
// behind the confirm; "Open with" on a `.txt` row of a space (none on a
// `.png` row) opening the home's link with `/frames/<id>` in a new tab; the
// tool taken off the list; a default set with blanks around it and cleared,
// and one refused; a question whose refusal is shown as text, then the
// conjure frame started by the next one and its answer and picks drawn.
// Each step is read back from the owner API. Writes screenshots of the page
// with a tool listed, of a level with "Open with" and of an answer, and one
// JSON line last.
//   node room_you_page.cjs <playwright-core dir> <profile dir> <port> <code> <screenshot> <level screenshot> <ask screenshot> <frames library>
'use strict';
const [, , playwrightDir, profile, port, code, shot, levelShot, askShot, library] = process.argv;
const fs = require('fs');
const path = require('path');
const { launch } = require('../../common/browser/chromium.cjs');
const { readyWatch, fillDrawn } = require('./room.cjs');
// Whether the library on disk still holds the frame.
const held = id => fs.existsSync(path.join(library, id, 'frame.json'));

const base = `http://127.0.0.1:${port}`;

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [], answers: [] };
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('console', m => { if (/^Refused to/.test(m.text())) result.csp.push(m.text()); });
    page.on('pageerror', e => result.page_errors.push(String(e)));
    page.on('response', r => {
      const url = new URL(r.url());
      if (url.pathname.startsWith('/owner/api/')) result.answers.push({ method: r.request().method(), path: url.pathname, status: r.status() });
    });
    const asked = [];
    page.on('request', r => { if (r.method() === 'POST' && new URL(r.url()).pathname === '/owner/api/ask') asked.push(r.postData()); });
    await page.setViewportSize({ width: 1280, height: 1400 });
    const ready = readyWatch(page);
    await page.goto(`${base}/owner/#${code}`);
    await ready({});
    const token = await page.evaluate(() => sessionStorage.getItem('tarnwick.owner'));
    const api = async (method, at, body, type = 'application/json') => {
      const answer = await fetch(`${base}/owner/api/${at}`, {
        method, headers: { authorization: `Bearer ${token}`, ...(body !== undefined ? { 'content-type': type } : {}) },
        body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
      });
      const text = await answer.text();
      let json = null;
      try { json = JSON.parse(text); } catch { /* a sentence */ }
      return { status: answer.status, json, text };
    };
    const me = async () => (await api('GET', 'me')).json;
    const value = id => page.inputValue(`#${id}`);
    const toolRows = () => page.evaluate(() => [...document.querySelectorAll('[data-tool]')].filter(n => n.tagName === 'LI')
      .map(li => ({ id: li.dataset.tool, opens: li.querySelector('[data-opens]').textContent })));
    const drawnTools = async (ids) => {
      await page.waitForFunction(want => JSON.stringify([...document.querySelectorAll('li[data-tool]')].map(li => li.dataset.tool)) === want,
        JSON.stringify(ids));
      return toolRows();
    };

    // Opened from the sidebar: drawn from the me view.
    await page.click('#you-link');
    await page.waitForSelector('#display-form');
    const first = await api('GET', 'me');
    result.first_status = first.status;
    const view = first.json;
    result.hash = await page.evaluate(() => location.hash);
    result.title = await page.textContent('#bar-title');
    result.current = await page.getAttribute('#you-link', 'aria-current');
    result.drawn = {
      mark: await page.textContent('[data-mark]'),
      did: await page.textContent('[data-fact="did"]'),
      device: await page.textContent('[data-fact="device"]'),
      name: await value('display-name'),
      defaults: { space: await value('default-space'), conjure: await value('default-conjure'), chat: await value('default-chat') },
      tools: (await toolRows()).map(t => t.id),
    };
    result.view = {
      mark: view.mark, did: view.did, device: view.device_did, name: (view.display && view.display.name) || '',
      defaults: { space: '', conjure: '', chat: '', ...view.defaults }, tools: view.tools.map(t => t.id),
    };

    // The display changed on the page, then read back.
    await fillDrawn(page, '#display-name', 'Ada Lovelace');
    await fillDrawn(page, '#display-location', 'London');
    await fillDrawn(page, '#display-about', 'Notes on engines.');
    await fillDrawn(page, '#display-face', 'AL');
    await fillDrawn(page, '#display-hue', '200');
    await page.click('#display-form button[type="submit"]');
    await page.waitForSelector('[data-done="display"]');
    const shown = (await me()).display;
    result.display = {
      api: { name: shown.name, location: shown.location, about: shown.about, face: shown.face && shown.face.text, hue: shown.face && shown.face.hue },
      drawn: { name: await value('display-name'), location: await value('display-location'), about: await value('display-about'),
        face: await value('display-face'), hue: Number(await value('display-hue')) },
      panel_title: await page.textContent('[data-panel="who"] h2'),
    };
    // Out of range: refused in the daemon's words, nothing stored, the typed figure kept.
    await fillDrawn(page, '#display-hue', '400');
    await page.click('#display-form button[type="submit"]');
    await page.waitForSelector('[data-said="display"]');
    result.display_refused = {
      said: await page.textContent('[data-said="display"]'),
      api_hue: (await me()).display.face.hue,
      field: await value('display-hue'),
    };
    await fillDrawn(page, '#display-hue', '200');
    await page.click('#display-form button[type="submit"]');
    await page.waitForSelector('[data-done="display"]');
    result.display_mended = (await me()).display.face.hue;

    // A tool added by its id; then a frame that opens nothing refused as one.
    await fillDrawn(page, '#tool-add', 'text_view');
    await page.click('#tool-form button[type="submit"]');
    await page.waitForSelector('[data-done="tools"]');
    result.tool_added = {
      said: await page.textContent('[data-done="tools"]'),
      drawn: await drawnTools(['text_view']),
      api: (await me()).tools,
      field: await value('tool-add'),
    };
    await fillDrawn(page, '#tool-add', 'my_layout');
    await page.click('#tool-form button[type="submit"]');
    await page.waitForSelector('[data-said="tools"]');
    result.tool_refused = {
      said: await page.textContent('[data-said="tools"]'),
      api: (await me()).tools.map(t => t.id),
      field: await value('tool-add'),
    };
    await fillDrawn(page, '#tool-add', 'md_view');
    await page.click('#tool-form button[type="submit"]');
    await drawnTools(['text_view', 'md_view']);
    await page.screenshot({ path: shot, fullPage: true });
    result.shot = shot;

    // Removed from this computer only after the confirm's yes.
    await page.click('li[data-tool="md_view"] [data-act="remove"]');
    await page.waitForSelector('dialog.tw-dialog[open]');
    result.confirm_title = await page.textContent('dialog.tw-dialog .tw-dialog-title');
    await page.click('dialog.tw-dialog .tw-dialog-cancel');
    await page.waitForSelector('dialog.tw-dialog[open]', { state: 'detached' });
    result.kept_after_no = held('md_view');
    await page.click('li[data-tool="md_view"] [data-act="remove"]');
    await page.waitForSelector('dialog.tw-dialog[open]');
    await page.click('dialog.tw-dialog .tw-dialog-ok');
    await page.waitForFunction(() => /removed/.test(document.querySelector('[data-done="tools"]')?.textContent || ''));
    result.removed = {
      said: await page.textContent('[data-done="tools"]'),
      drawn: (await drawnTools(['text_view'])).map(t => t.id),
      library: held('md_view'),
      api: (await me()).tools.map(t => t.id),
    };

    // "Open with" on a .txt row of a space, none on a .png row.
    const made = await api('POST', 'spaces', { name: 'Notes' });
    result.space_status = made.status;
    const address = made.json.address;
    result.put_txt = (await api('PUT', `spaces/${address}/files/notes.txt`, 'plain words', 'application/octet-stream')).status;
    result.put_png = (await api('PUT', `spaces/${address}/files/photo.png`, 'not a picture', 'application/octet-stream')).status;
    await page.waitForSelector(`#tree [data-space="${address}"]`);
    await page.click(`#tree [data-space="${address}"]`);
    const withTool = '[data-entry="notes.txt"] [data-act="open-with"]';
    await page.waitForSelector(withTool);
    await page.waitForSelector('[data-entry="photo.png"]');
    result.open_with = {
      tools: await page.evaluate(() => [...document.querySelectorAll('[data-act="open-with"]')].map(b => [b.closest('tr').dataset.entry, b.dataset.tool, b.textContent])),
      title: await page.getAttribute(withTool, 'title'),
    };
    await page.screenshot({ path: levelShot, fullPage: true });
    // Which rows a tool is offered on, asked of the page's own module.
    result.matches = await page.evaluate(async () => {
      const { toolsFor } = await import('/owner/files.js');
      const tools = [{ id: 'dot', opens: ['.txt'] }, { id: 'bare', opens: ['MD'] }, { id: 'folders', opens_folders: ['notes'] }];
      const rows = [['a.TXT', false], ['a.md', false], ['a.txt.bak', false], ['.txt', false], ['txt', false],
        ['Field notes', true], ['field-NOTES', true], ['notebook', true], ['notes.txt', true]];
      return rows.map(([name, dir]) => [name, toolsFor(tools, { name, dir }).map(t => t.id)]);
    });
    const [popup] = await Promise.all([context.waitForEvent('page'), page.click(withTool)]);
    await popup.waitForLoadState('domcontentloaded');
    const spaces = (await api('GET', 'spaces')).json;
    const home = spaces.find(s => s.home === true);
    const seated = (home.sessions || []).filter(s => s.frame === 'text_view').map(s => s.id);
    result.opened = {
      url: popup.url(),
      seated,
      expected: seated.length ? `${base}/v/${home.link_fragment}/frames/${seated[0]}` : null,
      error_layer: await page.isVisible('#error'),
      // The home lets in the person alone: the room claimed this browser,
      // which came in by its code, before it followed the tool's link.
      claimed: await page.evaluate(async () => Boolean(await (await import('/v/who.js')).who())),
    };
    await popup.close();

    // Back on the page: the tool runs in the home now, so it stays on this
    // computer; taken off the list, it is no tool any more.
    await page.click('#you-link');
    await page.waitForSelector('li[data-tool="text_view"]');
    await page.click('li[data-tool="text_view"] [data-act="remove"]');
    await page.waitForSelector('dialog.tw-dialog[open]');
    await page.click('dialog.tw-dialog .tw-dialog-ok');
    await page.waitForSelector('[data-said="tools"]');
    result.remove_refused = {
      said: await page.textContent('[data-said="tools"]'),
      library: held('text_view'),
    };
    await page.click('li[data-tool="text_view"] [data-act="unlist"]');
    await page.waitForSelector('[data-done="tools"]');
    await drawnTools([]);
    result.unlisted = { said: await page.textContent('[data-done="tools"]'), api: (await me()).tools };

    // A default set with blanks around the id, read back trimmed; cleared; refused.
    await fillDrawn(page, '#default-space', ' my_layout ');
    await page.click('#default-space-form button[type="submit"]');
    await page.waitForSelector('[data-done="default-space"]');
    result.default_set = {
      said: await page.textContent('[data-done="default-space"]'),
      api: (await me()).defaults,
      field: await value('default-space'),
    };
    await fillDrawn(page, '#default-space', '');
    await page.click('#default-space-form button[type="submit"]');
    await page.waitForFunction(() => /comes with/.test(document.querySelector('[data-done="default-space"]')?.textContent || ''));
    result.default_cleared = { said: await page.textContent('[data-done="default-space"]'), api: (await me()).defaults };
    await fillDrawn(page, '#default-chat', 'my_layout');
    await page.click('#default-chat-form button[type="submit"]');
    await page.waitForSelector('[data-said="default-chat"]');
    result.default_refused = {
      said: await page.textContent('[data-said="default-chat"]'),
      api: (await me()).defaults,
      field: await value('default-chat'),
    };

    // A question while no conjure frame runs: the body the page sent, and
    // the refusal shown as the daemon wrote it.
    await fillDrawn(page, '#ask-question', 'Which frame shows text?');
    await fillDrawn(page, '#ask-candidates', 'text_view, my_layout');
    await page.click('#ask-form button[type="submit"]');
    await page.waitForSelector('[data-said="ask"]');
    const again = await api('POST', 'ask', { question: 'Which frame shows text?', candidates: ['text_view', 'my_layout'] });
    result.ask = {
      sent: asked.map(body => JSON.parse(body)),
      said: await page.textContent('[data-said="ask"]'),
      api: { status: again.status, text: again.text },
      answer_drawn: await page.$('[data-answer]') !== null,
      kept: { question: await value('ask-question'), candidates: await value('ask-candidates') },
    };

    // With a conjure frame as the default, the first question starts it in
    // the home; once its code runs, its answer and picks are drawn.
    await fillDrawn(page, '#default-conjure', 'my_conjure');
    await page.click('#default-conjure-form button[type="submit"]');
    await page.waitForSelector('[data-done="default-conjure"]');
    await page.click('#ask-form button[type="submit"]');
    await page.waitForFunction(() => /starting/.test(document.querySelector('[data-said="ask"]')?.textContent || ''));
    result.starting = await page.textContent('[data-said="ask"]');
    // The session's code is started by the daemon: asked of the home's view until it runs.
    const runs = async () => {
      const home = (await api('GET', 'spaces')).json.find(s => s.home === true);
      return (home.sessions || []).some(s => s.frame === 'my_conjure' && s.running === true);
    };
    // Bounded only so that a frame that never starts fails the run.
    const until = Date.now() + 180000;
    while (!await runs()) {
      if (Date.now() > until) throw new Error('my_conjure never ran in the home');
      await new Promise(resolve => setTimeout(resolve, 200));
    }
    await page.click('#ask-form button[type="submit"]');
    await page.waitForSelector('[data-answer="picks"]');
    result.answered = {
      answer: await page.textContent('[data-words]'),
      picks: await page.evaluate(() => [...document.querySelectorAll('[data-pick]')].map(li => [li.dataset.pick, li.querySelector('.muted').textContent])),
      said: await page.$('[data-said="ask"]') !== null,
    };
    await page.locator('[data-panel="ask"]').screenshot({ path: askShot });

    // A reload opens the page again from its place in the address.
    await page.reload();
    await page.waitForSelector('#display-form');
    result.reloaded = { hash: await page.evaluate(() => location.hash), title: await page.textContent('#bar-title'), name: await value('display-name') };
    result.error_layer = await page.isVisible('#error');
  } catch (error) {
    result.error = String(error && error.stack || error);
  } finally {
    await context.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main();
