// The entrance, /owner/enter: signs this browser in with the one-time code
// in the address's fragment, offers the token to the control room's other
// tabs, claims the browser as one of the person's devices, then hands over
// to the control room or to the home space. The recovery page borrows its
// sign-in from here.

import { claim } from '/v/device.js';

export const k_code = /^[0-9a-f]{32}$/;
const k_token_key = 'tarnwick.owner';
const k_invite_key = 'tarnwick.invite';
// An invitation link: a space's 52-character z-base-32 address, a colon,
// its capability, "+", and 16 to 64 hexadecimal digits.
const k_invite = /^[ybndrfg8ejkmcpqxot1uwisza345h769]{52}:[^\s]+\+[0-9a-fA-F]{16,64}$/;
const k_took_wait_ms = 500;

// Why a sign-in stopped, as the page says it, with a line on what to do;
// a command between backticks is shown as code. The page's address
// without a code (as a log or a banner prints it) is no way in either,
// and says how to get one.
const k_fresh = 'run `tarnwick code --url` on this computer and open the link it prints';
export const k_said = {
  no_code: ['This link is not a way in', `This address needs a one-time code to sign you in. To get in, ${k_fresh}.`],
  not_a_way_in: ['This link is not a way in', `Open the link exactly as it came. For a fresh one, ${k_fresh}.`],
  expired: ['This link expired', `A link works for two minutes. For a fresh one, ${k_fresh}.`],
  spent: ['This link no longer works', `A link works once, and not after this computer restarts. For a fresh one, ${k_fresh}.`],
  too_many: ['Too many tries', `Wait a minute, then ${k_fresh}.`],
  failed: ['That did not work', ''],
  no_home: ['No home here', 'This computer keeps no home space yet.'],
  home_closed: ['Your home is closed', 'Open it in the control room, then try again.'],
};

// The fragment split into the code and its words; the fragment is taken
// off the address first, before anything else can read or send it.
export function take_fragment() {
  const fragment = location.hash.startsWith('#') ? location.hash.slice(1) : '';
  history.replaceState(history.state, '', location.pathname + location.search);
  const [code, ...rest] = fragment.split('&');
  const words = { invite: null, add: null, renamed: false };
  for (const word of rest) {
    const at = word.indexOf('=');
    const name = at < 0 ? word : word.slice(0, at);
    let value = at < 0 ? '' : word.slice(at + 1);
    try {
      value = decodeURIComponent(value);
    } catch {
      // kept as it came
    }
    if (name === 'invite') words.invite = value;
    else if (name === 'add') words.add = value;
    else if (name === 'renamed' && at < 0) words.renamed = true;
  }
  return { code, words };
}

export class Stop extends Error {
  constructor(reason, detail = '') {
    super(reason);
    this.reason = reason;
    this.detail = detail;
  }
}

// The code's token, or a Stop saying why there is none.
export async function redeem(code) {
  if (code === '') throw new Stop('no_code');
  if (!k_code.test(code)) throw new Stop('not_a_way_in');
  let answer;
  try {
    answer = await fetch('/owner/api/session', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ code }),
    });
  } catch (e) {
    throw new Stop('failed', String(e.message || e));
  }
  if (answer.status === 410) throw new Stop('expired');
  if (answer.status === 401) throw new Stop('spent');
  if (answer.status === 429) throw new Stop('too_many');
  if (!answer.ok) throw new Stop('failed', await answer.text().catch(() => ''));
  const body = await answer.json().catch(() => null);
  if (!body || typeof body.token !== 'string') throw new Stop('failed');
  return body.token;
}

// Shows one state of the page: a heading, a line under it, and whether
// the quiet progress mark turns.
export function show(heading, line = '', busy = false) {
  document.getElementById('said').textContent = heading;
  document.getElementById('hint').textContent = line;
  document.getElementById('hint').hidden = line === '';
  document.body.setAttribute('aria-busy', busy ? 'true' : 'false');
  document.documentElement.dataset.state = busy ? 'busy' : 'done';
}

// Puts one of the page's own lines into `node`, its `commands` as code.
export function put_words(node, line) {
  node.replaceChildren(...line.split('`').map((part, i) => {
    if (i % 2 === 0) return part;
    const command = document.createElement('code');
    command.textContent = part;
    return command;
  }));
}

export function show_stop(stop) {
  const [heading, line] = k_said[stop.reason] || k_said.failed;
  show(heading, stop.detail ? stop.detail : line);
  // The daemon's own words go as they came; only the page's are marked.
  if (!stop.detail) put_words(document.getElementById('hint'), line);
  document.documentElement.dataset.state = 'stopped';
}

// Offers the token to the room's tabs; after a rename restart, waits for
// a tab that was waiting to say it took it. Answers whether one did.
function offer(token, wait_for_took) {
  if (typeof BroadcastChannel !== 'function') return Promise.resolve(false);
  const channel = new BroadcastChannel(k_token_key);
  return new Promise(resolve => {
    let taken = false;
    channel.onmessage = event => {
      if (event.data && event.data.took === true) taken = true;
    };
    channel.postMessage({ token });
    if (!wait_for_took) {
      channel.close();
      resolve(false);
      return;
    }
    setTimeout(() => {
      channel.close();
      resolve(taken);
    }, k_took_wait_ms);
  });
}

async function owner_get(token, path) {
  const answer = await fetch('/owner/api/' + path, { headers: { authorization: 'Bearer ' + token } });
  if (answer.status === 501) return { built: false };
  if (!answer.ok) throw new Stop('failed', await answer.text().catch(() => ''));
  return { built: true, body: await answer.json() };
}

// Whether the person's display name is known to be missing (a fresh
// profile). Until the account API is built its 501 tells nothing, and a
// name not known to be missing counts as there.
async function name_missing(token) {
  const me = await owner_get(token, 'me');
  if (!me.built) return null;
  const name = me.body && me.body.display && me.body.display.name;
  return !(typeof name === 'string' && name !== '');
}

function room_address(query, fresh, add) {
  const words = [];
  if (fresh) words.push('welcome');
  const at = query.get('at');
  if (at !== null) words.push('at=' + encodeURIComponent(at));
  if (add) words.push('add=' + encodeURIComponent(add));
  return '/owner/' + (words.length ? '?' + words.join('&') : '');
}

function show_pair(answer) {
  const picture = document.getElementById('qr');
  // Drawn as an image, so nothing inside the daemon's picture can run.
  picture.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(String(answer.svg || ''));
  picture.hidden = false;
  const link = document.getElementById('pair-url');
  link.textContent = String(answer.url || '');
  link.hidden = false;
  document.getElementById('pair-lan').textContent = answer.lan
    ? 'Your other device can use it on this local network.'
    : 'It is not reachable on this local network.';
  document.getElementById('pair').hidden = false;
  show('Add another device', 'Scan this with the device you are adding. The link works once.');
}

async function pair(token) {
  const answer = await fetch('/owner/api/pair?go=home', {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: 'Bearer ' + token },
    body: '{}',
  });
  if (!answer.ok) throw new Stop('failed', await answer.text().catch(() => ''));
  show_pair(await answer.json());
}

async function enter() {
  const { code, words } = take_fragment();
  const query = new URLSearchParams(location.search);
  if (words.invite !== null && k_invite.test(words.invite)) sessionStorage.setItem(k_invite_key, words.invite);
  show('Signing you in', '', true);

  const token = await redeem(code);
  if ((await offer(token, words.renamed)) && history.length === 1) {
    show('Signed in', 'The control room has it; you can close this tab.');
    window.close();
    return;
  }

  show('Setting up this browser', '', true);
  try {
    await claim(token);
  } catch (e) {
    throw new Stop('failed', String(e.message || e));
  }

  if (query.has('qr')) return pair(token);

  const fresh = await name_missing(token);
  if (query.get('go') === 'settings' || fresh !== false) {
    sessionStorage.setItem(k_token_key, token);
    location.replace(room_address(query, fresh === true, words.add));
    return;
  }

  const spaces = await owner_get(token, 'spaces');
  const list = spaces.built && Array.isArray(spaces.body) ? spaces.body : null;
  if (list === null) throw new Stop('failed');
  const home = list.find(space => space && space.home === true);
  if (!home) throw new Stop('no_home');
  if (!home.open) throw new Stop('home_closed');
  location.replace('/v/' + String(home.link_fragment || ''));
}

if (document.documentElement.dataset.page === 'enter') {
  enter().catch(e => show_stop(e instanceof Stop ? e : new Stop('failed', String(e.message || e))));
}
