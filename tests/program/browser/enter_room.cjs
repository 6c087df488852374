// The entrance meeting the control room of the real daemon, in headless
// Chromium. Two ways, by the first word after the port:
//   land <code>: the entrance signs in and hands over; the room it reaches
//     draws the spaces and holds its change stream open.
//   restart <code> <next code file>: a room tab signed in by its own code
//     prints "live" once its stream is open (the test restarts the daemon
//     then and writes a fresh code into the file); once the room was
//     refused, the entrance is opened with that code and `renamed`; the
//     waiting room takes the token and the entrance closes itself.
// Prints one JSON line with what it saw.
//   node enter_room.cjs <playwright-core dir> <profile dir> <daemon port> land|restart <code> [<file>]
'use strict';
const fs = require('fs');
const [, , playwrightDir, profile, port, way, code, next_file] = process.argv;
const { launch } = require('../../common/browser/chromium.cjs');

const base = `http://127.0.0.1:${port}`;
// Bounds a wait for an event, nothing is timed by it: three minutes, since
// the test command runs these beside builds on as few as two cores.
const k_bound = { timeout: 180000 };

// The frames the page's change stream received.
function stream_frames(page) {
  const frames = [];
  page.on('websocket', ws => {
    if (new URL(ws.url()).pathname !== '/owner/api/stream') return;
    ws.on('framereceived', f => frames.push(String(f.payload)));
  });
  return frames;
}

const room_state = page => page.evaluate(() => ({
  ready: document.documentElement.dataset.ready || null,
  stream: document.documentElement.dataset.stream || null,
  spaces: [...document.querySelectorAll('[data-space]')].map(e => e.getAttribute('data-space')),
  token: sessionStorage.getItem('tarnwick.owner'),
}));

async function land(context, result) {
  const page = await context.newPage();
  const frames = stream_frames(page);
  // Listened for before the entrance loads: it may move on to the room
  // before its own load is reported.
  const reached = page.waitForResponse(r => new URL(r.url()).pathname === '/owner/' && r.request().isNavigationRequest(),
                                       k_bound);
  await page.goto(`${base}/owner/enter#${code}`);
  await page.waitForURL(u => new URL(u).pathname === '/owner/', k_bound);
  if ((await reached).status() !== 200) throw new Error('the control room is not in this build');
  await page.waitForFunction(() => document.documentElement.dataset.ready === '1' &&
                                   document.documentElement.dataset.stream === 'live', null, k_bound);
  result.room = await room_state(page);
  result.frames = frames;
}

// Resolves once `file` exists with a line in it.
function next_code(file) {
  return new Promise((resolve, reject) => {
    const guard = setTimeout(() => { clearInterval(look); reject(new Error('no fresh code came')); }, 60000);
    const look = setInterval(() => {
      const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
      if (!text.endsWith('\n')) return;
      clearInterval(look);
      clearTimeout(guard);
      resolve(text.trim());
    }, 50);
  });
}

async function restart(context, result) {
  const room = await context.newPage();
  let refused = null;
  const was_refused = new Promise(resolve => { refused = resolve; });
  room.on('response', r => {
    if (new URL(r.url()).pathname.startsWith('/owner/api/') && r.status() === 401) refused();
  });
  const reached = await room.goto(`${base}/owner/#${code}`);
  if (reached.status() !== 200) throw new Error('the control room is not in this build');
  await room.waitForFunction(() => document.documentElement.dataset.stream === 'live', null, k_bound);
  result.before = await room_state(room);
  console.log('live');
  const fresh = await next_code(next_file);
  await room.waitForFunction(() => document.documentElement.dataset.stream === 'down', null, k_bound);
  // The room's own word that its token is spent; a room that learns it
  // otherwise goes on after the bound.
  let timer;
  await Promise.race([was_refused, new Promise(resolve => { timer = setTimeout(resolve, 60000); })]);
  clearTimeout(timer);

  const heard = await context.newPage();
  await heard.goto(`${base}/healthz`);
  await heard.evaluate(() => {
    window.heard = [];
    new BroadcastChannel('tarnwick.owner').onmessage = e => window.heard.push(e.data);
  });
  // The entrance's sign-in answer is read on its way to the page: the
  // entrance closes itself as soon as it has it, which can be before a
  // listener on the page had read the body.
  let token = null;
  await context.route('**/owner/api/session', async route => {
    const answer = await route.fetch();
    const body = await answer.body();
    if (route.request().frame().page() !== room && answer.ok()) token = JSON.parse(body.toString()).token || null;
    await route.fulfill({ response: answer, body });
  });
  const opened = context.waitForEvent('page', k_bound);
  await heard.evaluate(url => { window.open(url, '_blank'); }, `${base}/owner/enter#${fresh}&renamed`);
  const entrance = await opened;
  await entrance.waitForEvent('close', k_bound);
  await room.waitForFunction(() => document.documentElement.dataset.stream === 'live', null, k_bound);
  result.after = await room_state(room);
  result.entrance_token = token;
  result.heard = await heard.evaluate(() => window.heard.map(m => Object.keys(m).sort().join(',')));
}

async function main() {
  const context = await launch(playwrightDir, profile);
  if (!context) return;
  const result = { launched: true };
  try {
    if (way === 'land') await land(context, result);
    else await restart(context, result);
  } catch (e) {
    result.error = String(e);
  }
  console.log(JSON.stringify(result));
  await context.close();
}

main().catch(e => { console.log(JSON.stringify({ launched: true, error: String(e) })); process.exit(0); });
