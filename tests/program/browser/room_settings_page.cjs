// The settings on the room's You page in headless Chromium against the
// real program: the person gives a name and a photo from a picture file (a
// file that is no picture refused in the page's words), switches to night
// (applied to the room at once), and the room follows a mode set through
// the owner API from its change stream; turns presence and the chat sound
// off, publishes their profile, lets AI tools work in a space of theirs,
// and turns desktop notices on, refused first while `profile.json` does not
// read. After each change the me view, `person.json` and `profile.json`
// are read back. Last, a me view that says the room is reached from away
// draws the band on every page, and a route answering 501 is drawn as not
// in this version yet. Writes screenshots of the settings at
// night, of the display with its photo and of the band, and one JSON line last.
//   node room_settings_page.cjs <playwright-core dir> <browser profile> <port> <code> <profile folder> <screenshot> <photo screenshot> <band screenshot>
'use strict';
const [, , playwrightDir, browserProfile, port, code, folder, shot, photoShot, bandShot] = process.argv;
const fs = require('fs');
const path = require('path');
const { launch } = require('../../common/browser/chromium.cjs');
const { openRoom, fillDrawn } = require('./room.cjs');

const base = `http://127.0.0.1:${port}`;
const fileJson = name => {
  try { return JSON.parse(fs.readFileSync(path.join(folder, name), 'utf8')); } catch { return null; }
};

async function main() {
  const context = await launch(playwrightDir, browserProfile);
  if (!context) return;
  const result = { launched: true, csp: [], page_errors: [], answers: [] };
  try {
    const { page, api } = await openRoom(context, result, { base, code, height: 1800 });
    // The daemon's answers, those the script makes up left out.
    let scripted = false;
    page.on('response', r => {
      const url = new URL(r.url());
      if (!scripted && url.pathname.startsWith('/owner/api/')) result.answers.push({ method: r.request().method(), path: url.pathname, status: r.status() });
    });
    const me = async () => (await api('GET', 'me')).json;
    const rootMode = () => page.evaluate(() => document.documentElement.dataset.mode ?? null);
    const checked = id => page.isChecked(`#${id}`);
    // A switch flipped on the page: its PUT answered, then the switch drawn
    // again as the daemon holds it (`stored()`); gives the PUT's status.
    const flip = async (id, route, stored) => {
      const [answer] = await Promise.all([
        page.waitForResponse(r => r.request().method() === 'PUT' && new URL(r.url()).pathname === `/owner/api/${route}`),
        page.click(`#${id}`),
      ]);
      const want = await stored();
      await page.waitForFunction(([at, on]) => {
        const box = document.getElementById(at);
        return box && !box.disabled && box.checked === on;
      }, [id, want]);
      return answer.status();
    };

    await page.click('#you-link');
    await page.waitForSelector('#setting-notices');
    await page.waitForSelector('#setting-presence');
    const first = await me();
    result.first = {
      drawn: {
        mode: await page.evaluate(() => document.querySelector('input[name="mode"]:checked')?.value ?? null),
        chat_sound: await checked('setting-chat-sound'),
        presence: await checked('setting-presence'),
        public_profile: await checked('setting-public-profile'),
        ai_work: await checked('ai-work-on'),
        notices: await checked('setting-notices'),
        root: await rootMode(),
      },
      api: {
        mode: first.mode, chat_sound: first.chat_sound, presence: (await api('GET', 'presence')).json.on,
        public_profile: first.public_profile, ai_work: first.ai_work.on, notices: first.os_notify, root: null,
      },
      photo: await page.getAttribute('[data-photo]', 'data-photo'),
    };

    // A file that is no picture: refused on the page, nothing sent.
    await page.setInputFiles('#display-photo', { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('plain words') });
    await page.waitForSelector('[data-said="display"]');
    result.photo_refused = { said: await page.textContent('[data-said="display"]'), photo: await page.getAttribute('[data-photo]', 'data-photo') };

    // The name and a photo from a picture of 900 by 600, drawn in the page.
    const png = await page.evaluate(() => {
      const canvas = document.createElement('canvas');
      canvas.width = 900;
      canvas.height = 600;
      const g = canvas.getContext('2d');
      g.fillStyle = '#1d4ed8';
      g.fillRect(0, 0, 900, 600);
      g.fillStyle = '#fbbf24';
      g.beginPath();
      g.arc(450, 300, 220, 0, Math.PI * 2);
      g.fill();
      return canvas.toDataURL('image/png').split(',')[1];
    });
    await page.setInputFiles('#display-photo', { name: 'face.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') });
    await page.waitForSelector('img[data-photo]');
    await fillDrawn(page, '#display-name', 'Grace Hopper');
    await fillDrawn(page, '#display-face', 'GH');
    await page.click('#display-form button[type="submit"]');
    await page.waitForSelector('[data-done="display"]');
    const shown = (await me()).display;
    const stored = fileJson('person.json')?.display ?? {};
    const bytes = Buffer.from(String(shown.avatar || ''), 'base64url');
    result.display = {
      api: { name: shown.name, face: shown.face?.text },
      file: { name: stored.name, face: stored.face?.text },
      same_avatar: typeof shown.avatar === 'string' && shown.avatar === stored.avatar,
      jpeg: bytes.length > 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff,
      // A square, as the page cuts it: the frame's height and width.
      side: await page.evaluate(async avatar => {
        const img = new Image();
        img.src = `data:image/jpeg;base64,${avatar.replace(/-/g, '+').replace(/_/g, '/')}`;
        await img.decode();
        return [img.naturalWidth, img.naturalHeight];
      }, String(shown.avatar || '')),
      kb_ok: bytes.length > 0 && bytes.length <= 49152,
      drawn_photo: await page.$('img[data-photo]') !== null,
      panel_title: await page.textContent('[data-panel="who"] h2'),
    };

    // Night on the page: the room turns dark at once.
    await page.click('[data-mode="night"]');
    await page.waitForSelector('html[data-mode="night"]');
    result.night = {
      api: (await me()).mode,
      file: fileJson('person.json')?.mode ?? null,
      paper: await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
    };
    // Set through the owner API: the room follows from its change stream.
    const put = await api('PUT', 'mode', { mode: 'system' });
    await page.waitForFunction(() => !document.documentElement.dataset.mode
      && document.querySelector('input[name="mode"]:checked')?.value === 'system');
    result.system = {
      answer: [put.status, put.text],
      api: (await me()).mode,
      file_has_mode: Object.hasOwn(fileJson('person.json') ?? {}, 'mode'),
      paper: await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
    };

    // Presence and the chat sound off, the public profile on.
    result.presence = { status: await flip('setting-presence', 'presence', async () => (await api('GET', 'presence')).json.on) };
    Object.assign(result.presence, {
      drawn: await checked('setting-presence'), api: (await api('GET', 'presence')).json.on, file: fileJson('person.json')?.presence ?? null,
    });
    result.chat_sound = { status: await flip('setting-chat-sound', 'chat_sound', async () => (await me()).chat_sound) };
    Object.assign(result.chat_sound, {
      drawn: await checked('setting-chat-sound'), api: (await me()).chat_sound, file: fileJson('person.json')?.chat_sound ?? null,
    });
    result.public_profile = { status: await flip('setting-public-profile', 'public_profile', async () => (await me()).public_profile) };
    Object.assign(result.public_profile, {
      drawn: await checked('setting-public-profile'), api: (await me()).public_profile,
      file: fileJson('person.json')?.public_profile ?? null, said: await page.textContent('[data-done="public-profile"]').catch(() => null),
    });

    // AI work in a space of the person's, chosen from the list.
    const made = await api('POST', 'spaces', { name: 'Workbench' });
    const address = made.json.address;
    await page.waitForSelector(`#ai-work-space option[value="${address}"]`, { state: 'attached' });
    result.ai_work_options = await page.evaluate(() => [...document.querySelectorAll('#ai-work-space option')].map(o => o.textContent));
    await page.check('#ai-work-on');
    await page.selectOption('#ai-work-space', address);
    await page.click('#ai-work-form button[type="submit"]');
    await page.waitForSelector('[data-done="ai-work"]');
    result.ai_work = {
      said: await page.textContent('[data-done="ai-work"]'),
      api: (await me()).ai_work,
      file: fileJson('person.json')?.ai_work ?? null,
      address,
      drawn: { on: await checked('ai-work-on'), space: await page.inputValue('#ai-work-space') },
    };

    // Desktop notices: refused while profile.json does not read, its words
    // shown and the switch left off; then on, in profile.json alone.
    const profileFile = path.join(folder, 'profile.json');
    const kept = fs.readFileSync(profileFile);
    fs.writeFileSync(profileFile, '{');
    const refusedStatus = await flip('setting-notices', 'os_notify', async () => (await me()).os_notify);
    await page.waitForSelector('[data-said="notices"]');
    result.notices_refused = {
      status: refusedStatus,
      said: await page.textContent('[data-said="notices"]'),
      drawn: await checked('setting-notices'),
    };
    fs.writeFileSync(profileFile, kept);
    result.notices = { status: await flip('setting-notices', 'os_notify', async () => (await me()).os_notify) };
    Object.assign(result.notices, {
      drawn: await checked('setting-notices'), said_gone: await page.$('[data-said="notices"]') === null,
      api: (await me()).os_notify, file: fileJson('profile.json')?.os_notify ?? null,
      in_person: Object.hasOwn(fileJson('person.json') ?? {}, 'os_notify'),
    });

    // Night again for the picture of the page.
    await page.click('[data-mode="night"]');
    await page.waitForSelector('html[data-mode="night"]');
    await page.waitForFunction(() => document.getElementById('setting-notices')?.disabled === false);
    await page.screenshot({ path: shot, fullPage: true });
    await page.locator('[data-panel="display"]').screenshot({ path: photoShot });
    result.error_layer = await page.isVisible('#error');

    // A me view that says the room is reached from away: the band, on this
    // page and on another, once a notice had the view read again.
    scripted = true;
    await page.route('**/owner/api/me', async route => {
      const answer = await route.fetch();
      const view = await answer.json();
      await route.fulfill({ response: answer, json: { ...view, remote: true } });
    });
    await api('PUT', 'chat_sound', { on: true });
    await page.waitForSelector('[data-remote]');
    result.band = {
      words: await page.textContent('[data-remote]'),
      device: (await me()).this_device.name,
      first: await page.evaluate(() => document.getElementById('canvas').firstElementChild?.dataset.remote === ''),
    };
    await page.click('#devices-link');
    await page.waitForSelector('#canvas [data-remote]');
    result.band.on_devices = await page.textContent('#bar-title');
    await page.screenshot({ path: bandShot });
    await page.unroute('**/owner/api/me');
    await api('PUT', 'chat_sound', { on: false });
    await page.waitForSelector('[data-remote]', { state: 'detached' });
    result.band.gone = true;

    // A route this build would not serve: drawn in its place as not in this
    // version yet, the switch left as the daemon holds it.
    await page.click('#you-link');
    await page.waitForSelector('#setting-chat-sound');
    await page.route('**/owner/api/chat_sound', route => route.fulfill({
      status: 501, contentType: 'text/plain; charset=utf-8', body: 'PUT /owner/api/chat_sound is not served in this build',
    }));
    const notYet = await flip('setting-chat-sound', 'chat_sound', async () => (await me()).chat_sound);
    await page.waitForSelector('[data-not-yet="chat-sound"]');
    result.not_yet = {
      status: notYet,
      words: await page.textContent('[data-not-yet="chat-sound"]'),
      drawn: await checked('setting-chat-sound'),
      error_layer: await page.isVisible('#error'),
    };
    await page.unroute('**/owner/api/chat_sound');
    scripted = false;
  } catch (error) {
    result.error = String(error && error.stack || error);
  } finally {
    await context.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main();
