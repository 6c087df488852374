// The viewer: resolves a space from the page's fragment, shows its sign,
// opens it through its door and draws the space page, or seats one frame.
//
// The order is fixed. The fragment is read (refused unread past MAX_LINK;
// the capability never leaves the page: it only keys the record, the link
// proof and the envelope). The record comes from this daemon's /r/, then
// from the record relays; a space this daemon serves without a record of
// its own is asked of /held/. A closed or stale record shows the closed sign
// and nothing is dialled. An open record is reached over WebTransport pinned
// to its certificate hash (a loopback way only when /door says it is this
// computer's door), else through the sealed envelope. SPACE says what is
// there; TREE and GET /files/ draw it.
//
// This page shares its origin with the control room, whose token any page
// here could ask for, so nothing a door sends runs here: names are text,
// pictures go through <img> from a blob, HTML and SVG are shown only in a
// sandboxed frame without scripts, and a frame's page runs at its seat's
// own origin, or without a seat sandboxed with scripts alone; either way
// its calls are answered by ops.js.

import * as H from '/v/hail.js';
import { Door, DoorError, streamWay, envelopeWay, encodeWord } from '/v/door.js';
import { startLoad } from '/v/loading.js';
import { showSigns, shutBy } from '/v/signs.js';
import { who, identityOf, helloWords, sentence } from '/v/who.js';
import { drawHome } from '/v/home.js';

// The viewer's own words.
export const WORDS = Object.freeze({
  noLink: 'This page opens a space from a link, and this address holds none.',
  noDoor: 'The space has no door this browser can reach.',
  notHere: 'This computer holds the space but its door is not running yet.',
  badPath: 'The link names a path that cannot be read.',
  emptyFolder: 'This folder is empty.',
  download: (name) => `Save ${name}`,
  folder: 'Folder',
  top: 'Top',
  noFrames: 'Frames cannot be seated in this build yet.',
});

// The record relays after this daemon's own /r/: the same list as the
// daemon's built-in relays (hail.js holds the one copy).
export const RELAYS = H.RECORD_RELAYS;

// A file shown inline as text up to this size; larger ones are offered to save.
const k_text_most = 2 * 1024 * 1024;
const k_loopback = /^(127\.\d+\.\d+\.\d+|\[::1\]|localhost)(:\d+)?$/;

// ---- the fragment ----

// (location.hash) -> the parsed link with `path` decoded and `query` (from
// its "?", or empty) as written, or a Refusal. A "?" in a name is always
// written %3F, so the first bare one starts the query: a frame's link
// (a chat's `open` and `from`) hands its page words of its own. A fragment
// over MAX_LINK is refused before any of it is read.
export function readFragment(hash) {
  if (typeof hash !== 'string' || hash.length > H.MAX_LINK) return new H.Refusal(H.WORDS.linkTooLong);
  const text = hash.startsWith('#') ? hash.slice(1) : hash;
  if (text === '') return new H.Refusal(WORDS.noLink);
  const link = H.parseLink(text);
  if (H.refused(link)) return link;
  let path = '';
  let query = '';
  if (link.path !== null) {
    const mark = link.path.indexOf('?');
    if (mark >= 0) query = queryPart(link.path.slice(mark));
    try {
      path = decodeURIComponent(mark >= 0 ? link.path.slice(0, mark) : link.path);
    } catch {
      return new H.Refusal(WORDS.badPath);
    }
  }
  path = path.replace(/^\/+|\/+$/g, '');
  if (path.split('/').some((part) => part === '..' || part === '.')) return new H.Refusal(WORDS.badPath);
  return { ...link, path, query };
}

// A query as it may stand in a door's request line or a URL: every byte
// outside the characters a query keeps as they are is percent-encoded.
function queryPart(query) {
  let out = '';
  for (const b of new TextEncoder().encode(query)) {
    const c = String.fromCharCode(b);
    out += /[A-Za-z0-9\-._~!$&'()*+,;=:@\/?%]/.test(c) ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

// The fragment of another place in the same space, capability kept.
export function fragmentFor(link, path) {
  const cap = link.capability ? `:${link.capability}` : '';
  const rest = path ? '/' + path.split('/').map(encodeURIComponent).join('/') : '';
  return `#${link.address}${cap}${rest}`;
}

// ---- the door's ways ----

function isLoopback(hostPort) {
  return k_loopback.test(hostPort);
}

// The direct ways of an executor this page may dial: a loopback one only
// when this computer's own door (from /door) is that executor.
export function waysOf(executor, ownDoor) {
  const addrs = Array.isArray(executor?.direct_addrs) ? executor.direct_addrs : [];
  const mine = ownDoor && ownDoor.cert_hash === executor.cert_hash ? new Set(ownDoor.direct_addrs || []) : null;
  return addrs.filter((addr) => typeof addr === 'string' && addr !== '' &&
    (!isLoopback(addr) || (mine !== null && mine.has(addr))));
}

async function ownDoor(fetcher) {
  try {
    const answer = await fetcher('/door', { cache: 'no-store', credentials: 'omit' });
    if (!answer.ok) return null;
    const body = await answer.json();
    return body && typeof body.executor === 'object' ? body.executor : null;
  } catch {
    return null;
  }
}

async function heldHere(address, fetcher) {
  try {
    const answer = await fetcher(`/held/${address}`, { cache: 'no-store', credentials: 'omit' });
    if (answer.status !== 200) return null;
    const body = await answer.json();
    return body && typeof body === 'object' ? body : null;
  } catch {
    return null;
  }
}

// (link, fetch) -> {record} | {held: executor} | a Refusal. This daemon's
// /r/ first, then /held/ for a space served here without a record, then
// the relays.
export async function resolve(link, fetcher, relays = RELAYS) {
  const here = await H.fetchRecord(link.address, link.recordKey, { fetch: fetcher, relays: [] });
  if (!H.refused(here)) return { record: here.record };
  if (here.error !== H.WORDS.notFound) return here;
  const held = await heldHere(link.address, fetcher);
  if (held) return held.executor ? { held: held.executor } : new H.Refusal(WORDS.notHere);
  const far = await H.fetchRecord(link.address, link.recordKey, { fetch: fetcher, relays, here: null });
  return H.refused(far) ? far : { record: far.record };
}

function doorError(refusal) {
  return new DoorError(refusal.error);
}

// The envelope as a way: each request sealed under `key`, posted to `url`,
// its reply opened against the peer transport's bound.
export function envelopeOf(url, key, address, fetcher) {
  return envelopeWay(async (line, body) => {
    const sealed = await H.sealEnvelope(key, address, line, body);
    if (H.refused(sealed)) throw doorError(sealed);
    let answer;
    try {
      answer = await fetcher(url, { method: 'POST', body: sealed, credentials: 'omit', cache: 'no-store' });
    } catch (e) {
      throw new DoorError(H.WORDS.transport(String(e && e.message ? e.message : e)));
    }
    if (!answer.ok) throw new DoorError((await answer.text().catch(() => '')) || `the door answered ${answer.status}`,
                                         answer.status);
    const opened = await H.openEnvelope(key, address, new Uint8Array(await answer.arrayBuffer()));
    if (H.refused(opened)) throw doorError(opened);
    const head = H.utf8Bytes(opened.head + '\n');
    const whole = new Uint8Array(head.length + opened.body.length);
    whole.set(head, 0);
    whole.set(opened.body, head.length);
    return whole;
  });
}

// Reaches the door of `executor`: each allowed direct way over WebTransport
// pinned to its hash, then the envelope. -> {way, name (the door's name in
// the sign-in's audience), door (its name for the kept line), streamed} or
// a Refusal.
export async function reach(link, executor, { own, fetcher, envelopeHere = false }) {
  let last = null;
  if (executor.cert_hash && typeof globalThis.WebTransport === 'function') {
    for (const addr of waysOf(executor, own)) {
      const session = await H.dialDoor(`https://${addr}/${link.address}`, executor.cert_hash);
      if (!H.refused(session))
        return { way: streamWay(session), name: executor.cert_hash, door: executor.cert_hash, streamed: true,
                 handed: { address: link.address, dial: `https://${addr}/${link.address}`, hash: executor.cert_hash } };
      last = session;
    }
  }
  let url = H.envelopeEndpoint(executor, link.address);
  if (!url && envelopeHere) url = `${location.origin}/t/${link.address}`;
  if (url) {
    const key = link.doorKey || await H.publishedKey(link.address);
    if (H.refused(key)) return key;
    const base = url.slice(0, url.length - `/t/${link.address}`.length);
    return { way: envelopeOf(url, key, link.address, fetcher), name: new URL(url).host, door: base, streamed: false };
  }
  return last || new H.Refusal(WORDS.noDoor);
}

// ---- the report ----

// With ?report, errors and probes go to /report; never the fragment, which
// holds the capability.
export function reporter(search, fetcher) {
  const on = new URLSearchParams(search).has('report');
  return (kind, facts) => {
    if (!on) return;
    const body = JSON.stringify({ kind, page: location.origin + location.pathname, ...facts });
    fetcher('/report', { method: 'POST', body, credentials: 'omit' }).catch(() => {});
  };
}

// ---- drawing ----

// The space page's styles, adopted as a constructed sheet (the page's
// policy allows no inline style); the prefs sheet gives the tokens.
const k_styles = `
.viewer-space { max-width: 56rem; margin: 0 auto; padding: 2rem 1.25rem 4rem; font-family: var(--font-sans, system-ui, sans-serif); color: var(--text, #14201f); }
.viewer-head h1 { margin: 0 0 .25rem; font-size: 1.75rem; font-weight: 650; overflow-wrap: anywhere; }
.viewer-who { margin: 0 0 1.25rem; color: var(--text-muted, #5b6a68); font-size: .9rem; }
.viewer-crumbs { margin: 0 0 1rem; font-size: .95rem; color: var(--text-muted, #5b6a68); overflow-wrap: anywhere; }
.viewer-crumbs a, .viewer-tree a { color: var(--accent, #0f766e); text-decoration: none; }
.viewer-crumbs a:hover, .viewer-tree a:hover { text-decoration: underline; }
.viewer-tree { list-style: none; margin: 0; padding: 0; border: 1px solid var(--border, #dfe6e5); border-radius: 10px; background: var(--surface, #fff); }
.viewer-tree li { display: flex; align-items: baseline; gap: 1rem; padding: .6rem .9rem; border-top: 1px solid var(--border, #dfe6e5); }
.viewer-tree li:first-child { border-top: 0; }
.viewer-tree a { flex: 1; overflow-wrap: anywhere; }
.viewer-dir a::before { content: "▸ "; color: var(--text-muted, #5b6a68); }
.viewer-size { color: var(--text-muted, #5b6a68); font-size: .85rem; font-variant-numeric: tabular-nums; white-space: nowrap; }
.viewer-empty { color: var(--text-muted, #5b6a68); }
.viewer-text { margin: 0; padding: 1rem 1.1rem; border: 1px solid var(--border, #dfe6e5); border-radius: 10px; background: var(--surface, #fff); white-space: pre-wrap; overflow-wrap: anywhere; font: .9rem/1.5 var(--font-mono, ui-monospace, monospace); }
.viewer-picture { max-width: 100%; border-radius: 10px; }
.viewer-shown, .viewer-frame { width: 100%; min-height: 70vh; border: 1px solid var(--border, #dfe6e5); border-radius: 10px; background: #fff; }
.viewer-home { margin-top: 2rem; }
.viewer-home h2 { font-size: 1rem; margin: 1.25rem 0 .5rem; }
`;

function adoptStyles(doc) {
  if (doc.viewerStyled) return;
  const sheet = new doc.defaultView.CSSStyleSheet();
  sheet.replaceSync(k_styles);
  doc.adoptedStyleSheets = [...doc.adoptedStyleSheets, sheet];
  doc.viewerStyled = true;
}

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === null || value === undefined || value === false) continue;
    if (name === 'on') for (const [event, fn] of Object.entries(value)) node.addEventListener(event, fn);
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children) if (child !== null && child !== undefined) node.append(child);
  return node;
}

function size(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

function crumbs(link, path, spaceName) {
  const nav = el('nav', { class: 'viewer-crumbs', 'aria-label': WORDS.folder });
  nav.append(el('a', { href: fragmentFor(link, '') }, spaceName || WORDS.top));
  let at = '';
  for (const part of path ? path.split('/') : []) {
    at = at ? `${at}/${part}` : part;
    nav.append(' / ', el('a', { href: fragmentFor(link, at) }, part));
  }
  return nav;
}

export function drawTree(host, link, path, entries) {
  const list = el('ul', { class: 'viewer-tree' });
  for (const entry of entries) {
    const name = String(entry?.name ?? '');
    const to = path ? `${path}/${name}` : name;
    const item = el('li', { class: entry.dir ? 'viewer-dir' : 'viewer-file' },
      el('a', { href: fragmentFor(link, to) }, name),
      entry.dir ? null : el('span', { class: 'viewer-size' }, size(entry.bytes)));
    list.append(item);
  }
  host.append(entries.length ? list : el('p', { class: 'viewer-empty' }, WORDS.emptyFolder));
  return list;
}

function textual(type) {
  return /^text\/(?!html)/.test(type) || /^application\/(json|xml|javascript)/.test(type);
}

// A file as this origin may show it: text as text, pictures through <img>,
// HTML and SVG in a frame sandboxed without scripts, anything else saved.
export function drawFile(host, name, type, body) {
  const bare = String(type || '').split(';')[0].trim().toLowerCase();
  if (bare === 'text/html' || bare === 'image/svg+xml' || bare === 'application/xhtml+xml') {
    // srcdoc, not a blob URL: a blob of this origin opened in a tab of its
    // own would run as this origin.
    const frame = el('iframe', { class: 'viewer-shown', sandbox: '', title: name });
    frame.srcdoc = new TextDecoder().decode(body);
    host.append(frame);
    return frame;
  }
  if (bare.startsWith('image/')) {
    const picture = new Blob([body], { type: bare });
    const img = el('img', { class: 'viewer-picture', alt: name, src: URL.createObjectURL(picture) });
    host.append(img);
    return img;
  }
  if ((textual(bare) || bare === '') && body.length <= k_text_most) {
    const pre = el('pre', { class: 'viewer-text' });
    pre.textContent = new TextDecoder().decode(body);
    host.append(pre);
    return pre;
  }
  // Saved as bytes with no type, so that opening the link renders nothing.
  const blob = new Blob([body], { type: 'application/octet-stream' });
  const save = el('a', { class: 'viewer-save', href: URL.createObjectURL(blob), download: name }, WORDS.download(name));
  host.append(save);
  return save;
}

// ---- a seated frame ----

// One frame without a seat, sandboxed with scripts alone: its page fetched
// at /frames/<id>/ with f:<id>, framelib put in ahead of it, every call
// answered by ops.js.
async function seatFrame(host, door, link, frameId, rest, query = '') {
  const page = await door.ask('GET', [`/frames/${encodeWord(frameId)}/${encodeWord(rest || 'index.html')}${query}`],
                              { f: frameId });
  if (!page.ok) throw new DoorError(page.text() || `the door answered ${page.status}`, page.status);
  const runtime = await fetch('/v/framelib.js', { credentials: 'omit' });
  if (!runtime.ok) throw new DoorError(WORDS.noFrames);
  const ops = await import('/v/ops.js').catch(() => null);
  if (!ops || typeof ops.serveFrame !== 'function') throw new DoorError(WORDS.noFrames);
  const { FRAME_CSP } = await import('/v/chassis.js');
  const lib = (await runtime.text()).replace(/<\/script/gi, '<\\/script');
  const head = `<meta http-equiv="Content-Security-Policy" content="${FRAME_CSP.replace(/"/g, '&quot;')}">` +
    `<script>${lib}</script>`;
  const html = page.text();
  const seat = /<head[^>]*>/i.test(html) ? html.replace(/<head[^>]*>/i, (m) => m + head) : head + html;
  // Not srcdoc: a srcdoc or blob document keeps this page's policy, under
  // which framelib and the page's own inline scripts would not run.
  // seat.html is fetched with a policy of its own and writes the page.
  const frame = el('iframe', { class: 'viewer-frame', sandbox: 'allow-scripts', title: frameId, src: '/v/seat.html' });
  const ready = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
  host.append(frame);
  const served = ops.serveFrame(frame.contentWindow, door, { address: link.address, frameId, origin: 'null',
                                                            owner: false });
  await ready;
  frame.contentWindow.postMessage({ seat }, '*');
  return { frame, served };
}

// A frame whose session sits on a seat is shown at the seat's own origin
// on this computer's port: boot.html there registers the origin's worker,
// which is handed this line's session (and, for a seat this computer does
// not run, the way to the door) by a message to that origin alone. The
// worker sends a lapsed session back to boot.html?back=<path>; the session
// is then renewed and handed again, and the frame goes back to the path.
export function seatOrigin(seat, at = location) {
  return `${at.protocol}//v${seat}.localhost${at.port ? ':' + at.port : ''}`;
}

async function seatAtOrigin(host, door, link, frameId, rest, seat, { renew, handed, query = '' }) {
  const origin = seatOrigin(seat);
  const ops = await import('/v/ops.js').catch(() => null);
  if (!ops || typeof ops.serveFrame !== 'function') throw new DoorError(WORDS.noFrames);
  const frame = el('iframe', { class: 'viewer-frame', title: frameId, src: `${origin}/.tarnwick/boot.html` });
  const entry = '/' + String(rest || '').split('/').map(encodeURIComponent).join('/') + query;
  let first = null;
  let renewedFor = null;
  // The seat's answer: seated, or null when its origin can have no worker.
  const seated = new Promise((resolve, reject) => { first = { resolve, reject }; });
  const heard = async (event) => {
    if (event.source !== frame.contentWindow || event.origin !== origin) return;
    const data = event.data || {};
    try {
      if (data.type === 'booted') {
        // Booted with `back`: the worker found the session lapsed. A path
        // refused again right after a renewal is refused, not lapsed: the
        // frame stays where the worker sent it.
        const back = typeof data.back === 'string' ? data.back : null;
        if (back !== null && back === renewedFor) return;
        renewedFor = back;
        if (back !== null && door.token) await renew();
        frame.contentWindow.postMessage({ type: 'session', token: door.token || '', ...handed, frame: frameId },
                                        origin);
      } else if (data.type === 'seated') {
        const back = typeof data.back === 'string' && data.back.startsWith('/') && !data.back.startsWith('//')
          ? data.back : entry;
        frame.src = origin + back;
        if (first) first.resolve();
        first = null;
      } else if (data.type === 'failed' && first) {
        // No worker at the seat's origin (a browser that keeps framed
        // origins from storage refuses it): the caller seats it sandboxed.
        window.removeEventListener('message', heard);
        served.stop();
        frame.remove();
        first.resolve(null);
        first = null;
      }
    } catch (e) {
      if (first) first.reject(e);
      first = null;
    }
  };
  window.addEventListener('message', heard);
  host.append(frame);
  const served = ops.serveFrame(frame.contentWindow, door, { address: link.address, frameId, origin, owner: false });
  if ((await seated) === null) return null;
  return { frame, served, origin };
}

// ---- the open ----

async function signedIn(door, person, name, address) {
  if (!person || door.token) return;
  const words = await helloWords(person, address, name);
  await door.signIn(words);
}

// Opens the space of `hash` into `view`. Every step's failure ends the load
// with its words; nothing a door said is stored but the signed-in line.
export async function open(view, { hash = location.hash, search = location.search, fetcher = (u, i) => fetch(u, i),
                                   clock } = {}) {
  const report = reporter(search, fetcher);
  adoptStyles(view.ownerDocument);
  view.replaceChildren();
  const load = startLoad(clock ? { clock } : {});
  const link = readFragment(hash);
  const sign = showSigns(view, load, { kind: !H.refused(link) && link.path.startsWith('frames/') ? 'frame' : 'space' });
  // The marks a headless check reads: the body's `loaded` once the page is
  // drawn, and the words of the sign in the element with id "sign".
  delete document.body.dataset.loaded;
  const marked = (ending) => {
    // Not empty: the check reads it as a truth value.
    document.body.dataset.loaded = 'true';
    return ending;
  };
  const wordsMarked = () => {
    const said = sign.element.querySelector('.tw-sign-said');
    if (!said) return;
    sign.element.removeAttribute('id');
    said.id = 'sign';
  };
  sign.element.id = 'sign';
  const fail = (words, fromDoor = false) => {
    sign.failed(words, { fromDoor, retry: () => open(view, { hash, search, fetcher, clock }) });
    wordsMarked();
    report('failed', { phase: load.phase, words, timings: load.timings() });
    return { ending: 'failed', words };
  };
  if (H.refused(link)) return fail(link.error);

  load.enter('resolving');
  performance.mark('viewer-asks');
  // Who this browser is asks only its own key store, so it runs beside
  // the resolving.
  const personSoon = who();
  const found = await resolve(link, fetcher);
  if (H.refused(found)) return fail(found.error);
  let executors;
  if (found.record) {
    const shut = shutBy(found.record, Math.floor(Date.now() / 1000));
    if (shut) {
      sign.closed({ hours: found.record.hours || '', stale: shut === 'stale' });
      wordsMarked();
      report('closed', { stale: shut === 'stale', timings: load.timings() });
      return { ending: 'closed' };
    }
    executors = [...found.record.executors].sort((a, b) => a.priority - b.priority);
  } else {
    executors = [found.held];
  }

  load.enter('connecting');
  performance.mark('viewer-connecting');
  // This computer's own door, when the record names it, is reached the
  // way /door gives (loopback first); no other executor gets a loopback way.
  const own = found.held ? found.held : await ownDoor(fetcher);
  let reached = null;
  for (const ex of executors) {
    const mine = own !== null && Boolean(ex.cert_hash) && own.cert_hash === ex.cert_hash;
    reached = await reach(link, mine ? { ...ex, direct_addrs: own.direct_addrs } : ex,
                          { own, fetcher, envelopeHere: mine });
    if (!H.refused(reached)) break;
  }
  if (!reached || H.refused(reached)) return fail(reached ? reached.error : WORDS.noDoor);
  report('probe', { reached: reached.streamed ? 'webtransport' : 'envelope', timings: load.timings() });

  performance.mark('viewer-reached');
  const person = await personSoon;
  performance.mark('viewer-who');
  const door = new Door(reached.way, { address: link.address, door: reached.door, identity: identityOf(person) });
  try {
    if (link.doorKey && reached.streamed) {
      const proof = await H.linkProof(link.doorKey, link.address);
      await door.prove(proof);
      // A seat's worker that dials the door itself proves the link with
      // it; the capability stays here.
      reached.handed.proof = proof;
    }
    if (person && !door.token) {
      load.enter('signing-in');
      await signedIn(door, person, reached.name, link.address);
    }
    load.enter('fetching');
    performance.mark('viewer-fetching');
    // A folder's listing is asked beside SPACE, on a stream of its own.
    const path = link.path;
    const listing = () => (path.startsWith('frames/') ? null : door.ask('TREE', [path || '/']).catch((e) => e));
    let treeSoon = listing();
    let space = await door.ask('SPACE');
    if (space.status === 401 && door.token) {
      // The door forgot the kept line: sign in once more.
      door.forget();
      await signedIn(door, person, reached.name, link.address);
      treeSoon = listing();
      space = await door.ask('SPACE');
    }
    if (!space.ok) return fail(space.text() || `the door answered ${space.status}`, true);
    const facts = space.json();
    const name = typeof facts.name === 'string' ? facts.name : '';
    sign.name(name);
    document.title = name ? `${name} · Tarnwick` : 'Tarnwick';

    const page = el('article', { class: 'viewer-space', hidden: true, inert: true });
    page.append(el('header', { class: 'viewer-head' }, el('h1', {}, name || link.address),
      el('p', { class: 'viewer-who' }, sentence(person))));
    view.append(page);

    if (path.startsWith('frames/')) {
      const [, frameId, ...rest] = path.split('/');
      const session = Array.isArray(facts.sessions) ? facts.sessions.find((s) => s && s.id === frameId) : null;
      const seat = session && typeof session.seat === 'string' && H.isAddress(session.seat) ? session.seat : '';
      const renew = async () => {
        door.forget();
        await signedIn(door, person, reached.name, link.address);
      };
      const seated = (seat && await seatAtOrigin(page, door, link, frameId, rest.join('/'), seat,
                                                 { renew, handed: reached.handed || {}, query: link.query })) ||
        await seatFrame(page, door, link, frameId, rest.join('/'), link.query);
      sign.giveWay(page);
      return marked({ ending: 'shown', door, frame: seated.frame });
    }
    page.append(crumbs(link, path, name));
    performance.mark('viewer-space');
    const tree = await treeSoon;
    if (tree instanceof Error) throw tree;
    performance.mark('viewer-tree');
    if (tree.ok) {
      const entries = tree.json();
      if (Array.isArray(entries)) {
        drawTree(page, link, path, entries);
        performance.mark('viewer-drawn');
        if (!path && facts.home === true && person) await drawHome(page, door).catch(() => {});
        sign.giveWay(page);
        return marked({ ending: 'shown', door });
      }
    }
    const file = await door.ask('GET', [`/files/${encodeWord(path)}`]);
    if (!file.ok) return fail(file.text() || tree.text() || `the door answered ${file.status}`, true);
    drawFile(page, path.split('/').pop(), file.type, file.body);
    performance.mark('viewer-drawn');
    sign.giveWay(page);
    return marked({ ending: 'shown', door });
  } catch (e) {
    if (e instanceof DoorError) return fail(e.message, e.status !== 0);
    return fail(String(e && e.message ? e.message : e));
  }
}

if (document.documentElement.dataset.page === 'viewer') {
  const view = document.getElementById('view');
  let shown = null;
  const run = () => {
    const before = shown;
    shown = open(view);
    window.viewerOpened = shown;
    if (before) before.then((was) => was.door && was.door.close()).catch(() => {});
  };
  window.addEventListener('hashchange', run);
  run();
}
