// The control room: signs in, keeps the change stream, and draws the
// graph of spaces (sidebar tree, the canvas with an overview or one
// space's level, sync state and people), the person's devices with
// pairing, taking a link, and a claim waiting for an answer, from the
// model.
//
// The room holds the owner's token and hands it to any page of this origin
// that asks on the channel, so only the room's own files may run here: the
// page's policy allows scripts from this origin only, and the room embeds
// no frame.

import { createQueue } from './queue.js';
import { createModel } from './model.js';
import { el, fill, icon, syncWords, keptWords, removedFrom } from './ui.js';
import { devicesPage, claimCard, deviceActions } from './devices.js';
import { membersBlock, peopleActions } from './members.js';
import { takePage, takeActions } from './take.js';
import { levelBlock, fileActions } from './files.js';
import { peoplePage, peoplePageActions } from './people.js';
import { mailPage, mailPageActions } from './mail.js';
import { referencePage, referenceActions } from './reference.js';
import { newsPage, newsActions } from './news.js';
import { invitationsPage, invitationsActions, bookmarksPage, bookmarksActions } from './links.js';
import { backupsPage, backupActions } from './backups.js';
import { waitingActions, waitingPanel } from './waiting.js';
import { storageActions, storageSection } from './storage.js';
import { youPage, youActions } from './you.js';
import { computerPage, computerActions } from './computer.js';
import { settingsActions, settingsSections, remoteBand } from './settings.js';
import { accountPage, accountActions } from './account.js';
import { framesPage, framesActions } from './frames.js';
import { claim } from '/v/device.js';
import { who } from '/v/who.js';
import { sessionsBlock, sessionActions } from './sessions.js';
import { chatsPage, chatsActions } from './chats.js';

const k_store = 'tarnwick.owner';
const k_invite_store = 'tarnwick.invite';
const k_ask_wait_ms = 500;
const k_retry_first_ms = 1000;
const k_retry_most_ms = 30000;
const k_reread_ms = 120000;

const root = document.documentElement;
const $ = id => document.getElementById(id);

// A refusal from the daemon: its status and its own words (status 0: the
// daemon could not be reached).
class Refusal extends Error {
  constructor(status, text) {
    super(text);
    this.status = status;
    this.text = text;
  }
}

let token = null;
let waiting = false; // signed out: an offered token is taken
const channel = 'BroadcastChannel' in window ? new BroadcastChannel(k_store) : null;

function keep(fresh) {
  token = fresh;
  try { sessionStorage.setItem(k_store, fresh); } catch { /* storage off: the tab keeps it */ }
}

function forget() {
  token = null;
  try { sessionStorage.removeItem(k_store); } catch { /* nothing kept */ }
}

// What an answer of the daemon comes to: its value, or a Refusal in its
// words. `read` gives the body (as text, or as a Blob when one was asked).
async function settle(status, type, read) {
  if (status === 401) signedOut();
  else if (goneWhy === 'away' || goneWhy === 'stopped') back();
  if (status === 204) return null;
  if (status < 200 || status > 299) {
    const text = await read('text');
    // The daemon's refusals are sentences; a structured one is not shown raw.
    const words = type.startsWith('text/plain') && text ? text : `The daemon refused this (${status}).`;
    const refusal = new Refusal(status, words);
    // A frame that asks for more than was allowed: its sentence, and what it
    // asks, for the page to offer as the consent of a second try.
    if (type.includes('json')) {
      try {
        const said = JSON.parse(text);
        if (said && typeof said.error === 'string' && said.needs_consent && typeof said.needs_consent === 'object') {
          refusal.message = refusal.text = said.error;
          refusal.needsConsent = said.needs_consent;
        }
        // The whole refusal, for a page that offers the frame's needs itself.
        refusal.detail = said;
      } catch { /* not JSON after all: the plain words stand */ }
    }
    throw refusal;
  }
  if (type.includes('json')) return JSON.parse(await read('text'));
  return read();
}

function away() {
  gone('away');
  return new Refusal(0, 'Tarnwick is not answering.');
}

// A file sent with its progress told: fetch tells nothing of a body going
// out, so this one goes by XMLHttpRequest. `progress(sent, total)`.
function sendFile(method, path, headers, file, progress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open(method, `/owner/api/${path}`);
    for (const [key, value] of Object.entries(headers)) xhr.setRequestHeader(key, value);
    xhr.upload.addEventListener('progress', event => progress(event.loaded, event.lengthComputable ? event.total : file.size));
    xhr.addEventListener('error', () => reject(away()));
    xhr.addEventListener('load', () => {
      const type = xhr.getResponseHeader('content-type') || '';
      settle(xhr.status, type, async () => xhr.responseText).then(resolve, reject);
    });
    xhr.send(file);
  });
}

// `options`: { progress(sent, total) for a file sent, blob: the answer's
// bytes wanted as a Blob }.
async function call(method, path, body, options = {}) {
  const headers = {};
  if (token) headers.authorization = `Bearer ${token}`;
  let payload;
  if (body instanceof Blob) {
    // A file goes as it is, its bytes the body.
    headers['content-type'] = 'application/octet-stream';
    if (options.progress) return sendFile(method, path, headers, body, options.progress);
    payload = body;
  } else if (body !== undefined) {
    headers['content-type'] = 'application/json';
    payload = JSON.stringify(body);
  }
  let answer;
  try {
    answer = await fetch(`/owner/api/${path}`, { method, headers, body: payload });
  } catch {
    throw away();
  }
  const type = answer.headers.get('content-type') || '';
  // A text view (the trace's JSON Lines) is read as text, whatever its type says.
  return settle(answer.status, options.text ? 'text/plain' : type, as => (as === 'text' || !options.blob ? answer.text() : answer.blob()));
}

const queue = createQueue();
const model = createModel({ call, queue });

// ---- The layers over the room ----

function showError(text) {
  fill($('error-text'), text);
  $('error').hidden = false;
}

// Sign-ins live only in the running program, so after a stop the one way
// back is a fresh code; each layer says so where it applies. A command
// between backticks is shown as code.
const k_fresh = 'run `tarnwick code --url` on this computer and open the link it prints';
const k_gone = {
  away: ['Tarnwick is not answering', 'The room tries again by itself until Tarnwick answers.'],
  stopped: ['Tarnwick stopped', `Its sign-ins ended with it. Once it runs again, ${k_fresh}: this room then carries on where it was.`],
  signedOut: ['This room is signed out', `To carry on, ${k_fresh}: this room then carries on where it was.`],
  link: ['This link was already used or has expired', `For a fresh link to the room, ${k_fresh}.`],
};

// A line of the room's own words, with `commands` as code.
function said(line) {
  return line.split('`').map((part, i) => (i % 2 ? el('code', { text: part }) : part));
}

let goneWhy = null;

function gone(why) {
  // Not answering says less than a stop or a refusal already shown.
  if (why === 'away' && (goneWhy === 'stopped' || goneWhy === 'signedOut')) return;
  goneWhy = why;
  const [title, line] = k_gone[why];
  fill($('gone-title'), title);
  fill($('gone-text'), said(line));
  $('gone').hidden = false;
}

function back() {
  goneWhy = null;
  $('gone').hidden = true;
}

function report(error) {
  if (error instanceof Refusal) {
    if (error.status !== 0 && error.status !== 401) showError(error.text);
  } else {
    showError('Something went wrong in this page.');
    console.error(error);
  }
}

// ---- Sign-in and the channel between the profile's tabs ----

function signedOut() {
  forget();
  waiting = true;
  gone('signedOut');
  channel?.postMessage({ ask: true });
}

function take(fresh) {
  keep(fresh);
  waiting = false;
  back();
  channel?.postMessage({ took: true });
  retry = k_retry_first_ms;
  connectNow();
  readFirst().then(arrive);
}

channel?.addEventListener('message', event => {
  const said = event.data;
  if (!said || typeof said !== 'object') return;
  if (said.ask === true && token && !waiting) channel.postMessage({ token });
  else if (waiting && typeof said.token === 'string' && /^[0-9a-f]{64}$/.test(said.token)) take(said.token);
});

function askTabs() {
  return new Promise(resolve => {
    if (!channel) return resolve(null);
    const listen = event => {
      if (event.data && typeof event.data.token === 'string' && /^[0-9a-f]{64}$/.test(event.data.token)) done(event.data.token);
    };
    const timer = setTimeout(() => done(null), k_ask_wait_ms);
    function done(found) {
      clearTimeout(timer);
      channel.removeEventListener('message', listen);
      resolve(found);
    }
    channel.addEventListener('message', listen);
    channel.postMessage({ ask: true });
  });
}

// The token this tab works with, or null.
async function signIn() {
  const code = location.hash.slice(1).split('&')[0];
  if (/^[0-9a-f]{32}$/.test(code)) {
    // The code leaves the address before anything is sent.
    history.replaceState(null, '', location.pathname + location.search);
    const answer = await fetch('/owner/api/session', {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ code }),
    }).catch(() => null);
    if (!answer) {
      gone('away');
      return null;
    }
    if (answer.ok) {
      const { token: fresh } = await answer.json();
      keep(fresh);
      return fresh;
    }
    if (answer.status === 429) showError(said(`Too many tries: wait a minute, then ${k_fresh}.`));
    else gone('link');
    return null;
  }
  let kept = null;
  try { kept = sessionStorage.getItem(k_store); } catch { /* storage off */ }
  if (kept && /^[0-9a-f]{64}$/.test(kept)) return (token = kept);
  const offered = await askTabs();
  if (offered) keep(offered);
  return offered;
}

// ---- The change stream ----

let stream = null;
let retry = k_retry_first_ms;
let retryTimer = null;
let rereadTimer = null;

function setLive(live) {
  root.dataset.stream = live ? 'live' : 'down';
  fill($('stream-state'), icon(live ? 'broadcast' : 'wifi-slash'), live ? 'Live' : 'Reconnecting');
  $('stream-state').className = live ? 'stream live' : 'stream down';
  if (live) {
    clearInterval(rereadTimer);
    rereadTimer = null;
  } else if (!rereadTimer) {
    rereadTimer = setInterval(() => model.readAll().catch(report), k_reread_ms);
  }
}

function connectNow() {
  clearTimeout(retryTimer);
  retryTimer = null;
  if (stream) {
    const old = stream;
    stream = null;
    old.close();
  }
  connect();
}

function connect() {
  if (!token) return;
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const ws = new WebSocket(`${scheme}//${location.host}/owner/api/stream`);
  stream = ws;
  let signedIn = false;
  let restarting = false;
  let stopping = false;
  ws.addEventListener('open', () => ws.send(token));
  ws.addEventListener('message', event => {
    if (typeof event.data !== 'string') return;
    if (event.data.startsWith('usage ')) {
      computerCtx.sampleLine(event.data.slice('usage '.length));
      return;
    }
    const blank = event.data.indexOf(' ');
    const topic = blank < 0 ? event.data : event.data.slice(0, blank);
    if (topic === '*') {
      signedIn = true;
      retry = k_retry_first_ms;
      back();
      setLive(true);
    } else if (topic === 'restarting' || topic === 'stopping') {
      restarting = topic === 'restarting';
      stopping = true;
    }
    model.notice(topic).catch(report);
    peopleCtx.notice(topic).catch(report);
    mailCtx.notice(topic).catch(report);
    invitationsCtx.notice(topic).catch(report);
    bookmarksCtx.notice(topic).catch(report);
    backupsCtx.notice(topic).catch(report);
    waitingCtx.notice(topic).catch(report);
    youCtx.notice(topic).catch(report);
    settingsCtx.notice(topic).catch(report);
    newsCtx.notice(topic).catch(report);
    framesCtx.notice(topic).catch(report);
    chatsCtx.notice(topic).catch(report);
    if (page === 'spaces') sessionsCtx.notice(topic).catch(report);
    if (page === 'you' || page === 'computer') storageCtx.notice(topic).catch(report);
    if (page === 'account') accountCtx.notice(topic).catch(report);
  });
  ws.addEventListener('close', () => {
    if (stream !== ws) return;
    stream = null;
    setLive(false);
    if (restarting) retry = k_retry_first_ms;
    // The program said it stops: the token ends with it.
    if (stopping) gone('stopped');
    const wait = retry;
    retry = Math.min(retry * 2, k_retry_most_ms);
    retryTimer = setTimeout(connect, wait);
    // A stream refused at its sign-in: a token the daemon forgot (it
    // restarted) shows as a 401 here, and the room waits for a fresh one.
    if (!signedIn && token) queue.run('check', () => call('GET', 'events?wait=0')).catch(() => {});
  });
}

// ---- Drawing ----

let page = 'spaces'; // 'spaces', 'you', 'account', 'devices', 'computer', 'people', 'mail', 'invitations', 'bookmarks', 'backups', 'take', 'reference', 'frames' or 'news'
let selected = null; // the address shown in the canvas, or null for the overview
let filter = '';

function spaceName(space) { return space.name || 'Untitled space'; }

function toneOf(address) {
  const joined = model.graph.joined.find(j => j.address === address);
  if (joined) return syncWords(joined.status).tone;
  const own = model.graph.sync.get(address);
  return own ? syncWords(own.status).tone : 'quiet';
}

function dot(space) {
  const node = el('span', { class: 'dot' });
  if (typeof space.color === 'string' && /^#[0-9a-fA-F]{3,8}$/.test(space.color)) node.style.setProperty('--dot', space.color);
  return node;
}

function treeItem(space, kind) {
  const address = space.address;
  const glyph = space.home ? 'house' : kind === 'joined' ? 'users' : kind === 'copy' ? 'copy' : 'squares-four';
  return el('li', {},
    el('button', {
      class: `tree-item${selected === address ? ' selected' : ''}`, type: 'button', title: spaceName(space),
      data: { space: address }, 'aria-current': selected === address ? 'page' : null,
      on: { click: () => select(address) },
    }, dot(space), icon(glyph), el('span', { class: 'label', text: spaceName(space) }),
    el('span', { class: `state ${toneOf(address)}`, 'aria-hidden': 'true' })));
}

// The groups the page lists, each space in one of them once: a space read
// both as kept here and as joined is listed where its joined entry puts it.
function listedGroups() {
  const { own, copies, joined } = model.graph;
  const seen = new Set();
  const once = list => list.filter(s => !seen.has(s.address) && seen.add(s.address));
  // On another of the person's computers their own spaces are kept copies
  // the person owns: they are listed as the person's, not as joined.
  const mine = once(joined.filter(s => s.role === 'owner'));
  const others = once(joined.filter(s => s.role !== 'owner'));
  return [['Your spaces', [...once(own), ...mine], 'own'], ['Copies kept here', once(copies), 'copy'],
    ['Joined', others, 'joined']];
}

function drawTree() {
  const match = s => !filter || spaceName(s).toLowerCase().includes(filter);
  const groups = listedGroups();
  const tree = $('tree');
  fill(tree);
  let shown = 0;
  for (const [title, list, kind] of groups) {
    const items = list.filter(match);
    if (!items.length) continue;
    shown += items.length;
    const sorted = [...items].sort(byName);
    tree.append(el('section', { class: 'group' }, el('h2', { text: title }), el('ul', {}, sorted.map(s => treeItem(s, kind)))));
  }
  if (!shown) tree.append(el('p', { class: 'muted empty', text: filter ? 'No space by that name.' : 'No spaces yet.' }));
}

function syncBlock(address) {
  const joined = model.graph.joined.find(j => j.address === address);
  const own = model.graph.sync.get(address);
  const status = joined ? joined.status : own?.status;
  const words = syncWords(status);
  const lines = [...words.details];
  if (own) lines.push(...keptWords(own.keepers));
  const glyph = { good: 'cloud-check', busy: 'cloud-arrow-up', warn: 'warning', bad: 'cloud-slash', quiet: 'cloud' }[words.tone];
  const block = el('section', { class: `sync ${words.tone}`, data: { sync: words.tone }, 'aria-label': 'Sync state' },
    el('div', { class: 'sync-icon' }, icon(glyph)),
    el('div', { class: 'sync-words' }, el('strong', { text: words.headline }),
      lines.length ? el('span', { class: 'muted', text: lines.join(' · ') }) : null));
  // A removed person's copy is exchanged on its own still, and takes them
  // back once invited again; asking for it only brings the refusal back.
  if (joined && !removedFrom(joined)) {
    const button = el('button', { type: 'button', class: 'sync-now' }, icon('arrows-clockwise'), 'Sync now');
    button.addEventListener('click', async () => {
      button.disabled = true;
      try {
        await model.syncJoined(address);
      } catch (error) {
        // A copy found removed says so on its page, in words; the doors'
        // own refusals are not shown over it.
        if (!removedFrom(model.find(address))) report(error);
      } finally { button.disabled = false; }
    });
    block.append(button);
  }
  return block;
}

function facts(space) {
  const out = [];
  if (space.home) out.push('Home');
  const role = space.role && space.role !== 'owner' ? `You are ${space.role === 'admin' ? 'an admin' : `a ${space.role}`}` : 'Yours';
  out.push(removedFrom(space) ? 'Removed: a copy of what you had' : role);
  if (space.tier) out.push({ open: 'Open to anyone with the link', members: 'Members only', link: 'Anyone with the link' }[space.tier] || space.tier);
  out.push(space.online === false ? 'Paused here' : space.open ? 'Online' : 'Offline');
  return out;
}

function drawSpace(space) {
  const canvas = $('canvas');
  fill($('bar-title'), spaceName(space));
  fill(canvas,
    el('header', { class: 'space-head' },
      el('h1', {}, dot(space), el('span', { text: spaceName(space) })),
      space.description ? el('p', { class: 'muted', text: space.description }) : null,
      el('ul', { class: 'facts' }, facts(space).map(f => el('li', { text: f }))),
      onThisComputer && space.dir ? el('button', { type: 'button', class: 'reveal', data: { reveal: space.address }, on: { click: () => reveal(space.dir) } },
        icon('folder-open'), 'Show in Files') : null),
    removedFrom(space) ? el('div', { class: 'said-block bad', role: 'alert', data: { removed: space.address } }, icon('warning'),
      el('div', {}, el('strong', { text: `You were removed from ${spaceName(space)}. What you had stays on this computer.` }),
        el('span', { class: 'muted', text: 'New files are not taken into it, and nothing of it reaches anyone any more.' }))) : null,
    syncBlock(space.address),
    sessionsBlock(space, sessionsCtx),
    model.graph.open ? levelBlock(space, model, filesCtx) : null,
    membersBlock(space, model.graph.members, people));
}

// ---- People, devices and links: each page's actions and what it shows ----

const pageDeps = { model, draw: () => draw(), report: error => report(error), say: text => showError(text) };
const people = peopleActions(pageDeps);
const devicesCtx = deviceActions(pageDeps);
const filesCtx = fileActions({ ...pageDeps, spaceName, claimBrowser, tryOn: (space, path) => openFrames({ space: space.address, path, name: path.slice(path.lastIndexOf('/') + 1) }) });
const takeCtx = takeActions({ ...pageDeps, open: address => select(address), forget: forgetInvite });
const peopleCtx = peoplePageActions({ call, queue, draw: () => draw(), report: error => report(error) });
const mailCtx = mailPageActions({ call, queue, draw: () => draw(), report: error => report(error) });
const referenceCtx = referenceActions({ call, queue, draw: () => draw() });
const newsCtx = newsActions({ call, queue, draw: () => draw(), report: error => report(error) });
const invitationsCtx = invitationsActions({ call, queue, draw: () => draw(), report: error => report(error),
  say: text => showError(text), qr: url => model.qr(url) });
const bookmarksCtx = bookmarksActions({ call, queue, draw: () => draw(), report: error => report(error) });
const backupsCtx = backupActions({ call, queue, draw: () => draw(), report: error => report(error) });
const waitingCtx = waitingActions({ call, queue, draw: () => draw(), report: error => report(error) });
const storageCtx = storageActions({ call, queue, draw: () => draw(), report: error => report(error) });

// Showing files on the desktop is for the room of this very computer: the
// daemon answers it for a loopback session only.
const onThisComputer = ['127.0.0.1', 'localhost', '[::1]', '::1'].includes(location.hostname);

async function reveal(path) {
  try { await call('POST', 'reveal', { path }); } catch (error) { report(error); }
}

async function showLog() {
  try { await call('POST', 'logs'); } catch (error) { report(error); }
}

const youCtx = youActions({ call, queue, draw: () => draw(), report: error => report(error) });
const settingsCtx = settingsActions({ call, queue, draw: () => draw(), report: error => report(error),
  spaces: () => listedGroups().flatMap(([, list]) => list) });
const accountCtx = accountActions({ call, queue, draw: () => draw(), report: error => report(error) });
const computerCtx = computerActions({ call, queue, draw: () => draw(), report: error => report(error), storage: storageCtx, showLog });
// A preview or a chat opens in the viewer, which signs in with this browser's own
// delegation; a browser that came into the room by its code alone holds
// none until it is claimed as one of the person's devices, as the entrance
// claims it.
async function claimBrowser() {
  if (!token || (await who())) return;
  await claim(token);
}
const framesCtx = framesActions({ call, queue, draw: () => draw(), report: error => report(error), claimBrowser,
  spaceName: address => listedGroups().flatMap(([, list]) => list).find(s => s.address === address)?.name || '' });
const sessionsCtx = sessionActions({ call, queue, draw: () => draw(), report: error => report(error), claimBrowser });
const chatsCtx = chatsActions({ call, queue, draw: () => draw(), report: error => report(error), claimBrowser });

function drawDevices() {
  fill($('bar-title'), 'Your devices');
  fill($('canvas'), devicesPage(model.graph, devicesCtx));
}

function drawPanels(title, nodes) {
  fill($('bar-title'), title);
  fill($('canvas'), nodes);
}

// The field of the canvas being typed in, with its caret, so that a redraw
// (a notice, a read coming back) does not take the next keys from it: a
// page draws its fields afresh from what was typed, and the one drawn
// under the same id takes the focus back.
function typingIn() {
  const field = document.activeElement;
  if (!field || !field.id || !$('canvas').contains(field)) return null;
  let caret = null;
  try { caret = field.selectionStart === null ? null : [field.selectionStart, field.selectionEnd, field.selectionDirection]; } catch { /* no caret */ }
  return { id: field.id, value: field.value, caret };
}

function typeOn(typing) {
  if (!typing) return;
  const field = $(typing.id);
  if (!field || field === document.activeElement) return;
  field.focus();
  if (typing.caret && field.value === typing.value) {
    try { field.setSelectionRange(...typing.caret); } catch { /* no caret */ }
  }
}

function drawPeople() { drawPanels('People', peoplePage(peopleCtx)); }

function drawMail() { drawPanels('Mail', mailPage(mailCtx)); }

function drawReference() {
  fill($('bar-title'), 'Frame reference');
  fill($('canvas'), referencePage(referenceCtx));
}

function drawTake() {
  fill($('bar-title'), 'Take a link');
  fill($('canvas'), takePage(takeCtx));
}

function itemCount(entries) {
  const n = Array.isArray(entries) ? entries.length : 0;
  return n === 0 ? 'Empty' : `${n} ${n === 1 ? 'item' : 'items'}`;
}

// Home first, then by name, as the tree lists them.
function byName(a, b) { return (b.home - a.home) || spaceName(a).localeCompare(spaceName(b)); }

function card(space) {
  const words = syncWords(model.graph.joined.find(j => j.address === space.address)?.status ?? model.graph.sync.get(space.address)?.status);
  return el('li', {}, el('button', { type: 'button', class: 'card space-card', data: { card: space.address }, on: { click: () => select(space.address) } },
    el('span', { class: 'card-name' }, dot(space), el('span', { text: spaceName(space) })),
    el('span', { class: `card-sync ${words.tone}` }, el('span', { class: `state ${words.tone}` }), words.headline),
    el('span', { class: 'muted', text: itemCount(space.entries) })));
}

function drawOverview() {
  // The cards are what the tree lists, in its groups and order.
  const all = listedGroups().flatMap(([, list]) => [...list].sort(byName));
  fill($('bar-title'), 'Spaces');
  fill($('canvas'),
    el('header', { class: 'space-head' }, el('h1', { text: 'Your spaces' }),
      el('p', { class: 'muted', text: all.length ? `${all.length} ${all.length === 1 ? 'space' : 'spaces'} on this computer` : 'Make your first space with the form on the left.' }),
      onThisComputer ? el('button', { type: 'button', class: 'reveal', data: { showLog: '' }, on: { click: showLog } }, icon('scroll'), 'Show the log') : null),
    all.length ? el('ul', { class: 'cards' }, all.map(card)) : null);
}

function draw() {
  drawTree();
  for (const [id, here] of [['you-link', page === 'you'], ['account-link', page === 'account'], ['devices-link', page === 'devices'], ['computer-link', page === 'computer'], ['people-link', page === 'people'], ['mail-link', page === 'mail'],
    ['invitations-link', page === 'invitations'], ['bookmarks-link', page === 'bookmarks'], ['backups-link', page === 'backups'], ['take-link', page === 'take'],
    ['reference-link', page === 'reference'], ['frames-link', page === 'frames'], ['news-link', page === 'news'], ['chats-link', page === 'chats']]) {
    $(id).classList.toggle('selected', here);
    if (here) $(id).setAttribute('aria-current', 'page');
    else $(id).removeAttribute('aria-current');
  }
  $('claim-badge').hidden = !model.graph.claim;
  const unseen = waitingCtx.unseen();
  $('waiting-badge').hidden = unseen === 0;
  fill($('waiting-badge'), String(unseen));
  $('waiting-button').setAttribute('aria-expanded', String(waitingCtx.open));
  $('waiting-panel').hidden = !waitingCtx.open;
  if (waitingCtx.open) fill($('waiting-panel'), waitingPanel(waitingCtx, address => (model.find(address) ? spaceName(model.find(address)) : '')));
  const typing = typingIn();
  // The link being typed is kept by the take page itself.
  if (page === 'take' && typing?.id === 'take-field') takeCtx.kept = typing.value;
  if (page === 'devices') drawDevices();
  else if (page === 'people') drawPeople();
  else if (page === 'mail') drawMail();
  else if (page === 'invitations') drawPanels('Invitations', invitationsPage(invitationsCtx));
  else if (page === 'bookmarks') drawPanels('Bookmarks', bookmarksPage(bookmarksCtx));
  else if (page === 'backups') drawPanels('Backups', backupsPage(backupsCtx));
  else if (page === 'you') drawPanels('You', [...youPage(youCtx), ...settingsSections(settingsCtx), storageSection(storageCtx)]);
  else if (page === 'account') drawPanels('Account', accountPage(accountCtx));
  else if (page === 'computer') drawPanels('This computer', computerPage(computerCtx, storageSection));
  else if (page === 'take') drawTake();
  else if (page === 'reference') drawReference();
  else if (page === 'frames') drawPanels('Frames', framesPage(framesCtx));
  else if (page === 'news') drawPanels('What\'s new', newsPage(newsCtx));
  else if (page === 'chats') drawPanels('Chats', chatsPage(chatsCtx));
  else {
    const space = selected ? model.find(selected) : null;
    if (selected && !space && model.graph.read) lost();
    if (space) drawSpace(space);
    else drawOverview();
  }
  typeOn(typing);
  const claim = model.graph.claim;
  if (claim) $('canvas').prepend(claimCard(claim, devicesCtx));
  const band = remoteBand(settingsCtx);
  if (band) $('canvas').prepend(band);
  if (model.graph.read) root.dataset.ready = '1';
}

function leave(next) {
  if (page === 'devices' && next !== 'devices') model.closeDevices();
  if (page === 'people' && next !== 'people') peopleCtx.close();
  if (page === 'mail' && next !== 'mail') mailCtx.close();
  if (page === 'invitations' && next !== 'invitations') invitationsCtx.close();
  if (page === 'bookmarks' && next !== 'bookmarks') bookmarksCtx.close();
  if (page === 'backups' && next !== 'backups') backupsCtx.close();
  if (page === 'you' && next !== 'you') {
    youCtx.close();
    settingsCtx.close();
  }
  if (page === 'frames' && next !== 'frames') framesCtx.close();
  if (page === 'news' && next !== 'news') newsCtx.close();
  if (page === 'chats' && next !== 'chats') chatsCtx.close();
  if (page === 'computer' && next !== 'computer') computerCtx.close();
  page = next;
}

function select(address, path = '') {
  leave('spaces');
  selected = address;
  model.openLevel(address, path).catch(report);
  model.openMembers(address).catch(report);
}

function openDevices() {
  leave('devices');
  selected = null;
  model.closeLevel();
  model.openDevices().catch(report);
}

function openPeople() {
  leave('people');
  selected = null;
  model.closeLevel();
  peopleCtx.open().catch(report);
}

function openMail() {
  leave('mail');
  selected = null;
  model.closeLevel();
  mailCtx.open().catch(report);
}

function openFrames(look = null) {
  leave('frames');
  selected = null;
  model.closeLevel();
  framesCtx.open(look);
}

function openReference() {
  leave('reference');
  selected = null;
  model.closeLevel();
  referenceCtx.open();
}

function openLinks(which, ctx) {
  leave(which);
  selected = null;
  model.closeLevel();
  ctx.open().catch(report);
}
const openInvitations = () => openLinks('invitations', invitationsCtx);
const openBookmarks = () => openLinks('bookmarks', bookmarksCtx);
const openBackups = () => openLinks('backups', backupsCtx);
const openAccount = () => openLinks('account', accountCtx);
const openNews = () => openLinks('news', newsCtx);
const openChats = () => openLinks('chats', chatsCtx);
const openComputer = () => {
  leave('computer');
  selected = null;
  model.closeLevel();
  computerCtx.openPage().catch(report);
};
const openYou = () => {
  openLinks('you', youCtx);
  settingsCtx.open().catch(report);
  storageCtx.open().catch(report);
};

function openTake() {
  leave('take');
  selected = null;
  model.closeLevel();
  takeCtx.look().catch(report);
}

// ---- The room's place in the address ----
//
// Each move writes the place into the fragment, so Back and Forward walk
// the room's own places and Reload opens the same one:
//   (none)                        the overview of spaces
//   #/space/<address>             a space at its top folder
//   #/space/<address>/<a>/<b>     a space at its folder a/b, each name percent-encoded
//   #/devices, #/people, #/mail, #/take   the devices page, the person's people and mail, taking a link
//   #/invitations, #/bookmarks    the links the person hands out, and those they keep
//   #/backups                     the snapshots this computer keeps
//   #/you                         how the person shows up, their default frames, tools and settings
//   #/account                     named keys, AI tools and the accounts of this computer
//   #/computer                    what Tarnwick does and spends on this computer, and feedback
//   #/reference                   the frame reference
//   #/frames                      installing and trying frames
//   #/news                        what's new: the frame updates on offer
//   #/chats                       the person's chats
// A fragment of 32 hex digits is a sign-in code instead, taken off the
// address before anything else; no code or token is ever written into it.

let placed = false; // the address's place was taken in; later moves are written back

function placeOf(hash) {
  const overview = { page: 'spaces', address: null, path: '' };
  if (!hash.startsWith('#/')) return overview;
  let names;
  try {
    names = hash.slice(2).split('/').map(decodeURIComponent);
  } catch {
    return overview;
  }
  if (names.length === 1 && ['you', 'account', 'devices', 'computer', 'people', 'mail', 'invitations', 'bookmarks', 'backups', 'take', 'reference', 'frames', 'news', 'chats'].includes(names[0])) return { page: names[0] };
  if (names[0] !== 'space' || !names[1]) return overview;
  return { page: 'spaces', address: names[1], path: names.slice(2).filter(Boolean).join('/') };
}

function hashOf(place) {
  if (place.page !== 'spaces') return `#/${place.page}`;
  if (!place.address) return '';
  const path = place.path ? place.path.split('/').map(encodeURIComponent).join('/') : '';
  return `#/space/${encodeURIComponent(place.address)}${path ? `/${path}` : ''}`;
}

function here() {
  if (page !== 'spaces') return { page };
  const open = model.graph.open;
  return { page, address: selected, path: open && open.address === selected ? open.path : '' };
}

function addressWith(hash) { return location.pathname + location.search + hash; }

// A watcher of the model: a move that changed the place is a new entry.
function remember() {
  if (!placed) return;
  const want = hashOf(here());
  if (want !== location.hash) history.pushState(null, '', addressWith(want));
}

// The space shown is not here (any more): the overview takes its entry.
function lost() {
  selected = null;
  history.replaceState(null, '', addressWith(''));
}

function go(place) {
  if (place.page === 'devices') {
    if (page !== 'devices') openDevices();
  } else if (place.page === 'people') {
    if (page !== 'people') openPeople();
  } else if (place.page === 'mail') {
    if (page !== 'mail') openMail();
  } else if (place.page === 'invitations') {
    if (page !== 'invitations') openInvitations();
  } else if (place.page === 'bookmarks') {
    if (page !== 'bookmarks') openBookmarks();
  } else if (place.page === 'backups') {
    if (page !== 'backups') openBackups();
  } else if (place.page === 'you') {
    if (page !== 'you') openYou();
  } else if (place.page === 'account') {
    if (page !== 'account') openAccount();
  } else if (place.page === 'computer') {
    if (page !== 'computer') openComputer();
  } else if (place.page === 'take') {
    if (page !== 'take') openTake();
  } else if (place.page === 'reference') {
    if (page !== 'reference') openReference();
  } else if (place.page === 'frames') {
    if (page !== 'frames') openFrames();
  } else if (place.page === 'news') {
    if (page !== 'news') openNews();
  } else if (place.page === 'chats') {
    if (page !== 'chats') openChats();
  } else if (!place.address || !model.find(place.address)) {
    if (place.address) history.replaceState(null, '', addressWith(''));
    leave('spaces');
    selected = null;
    model.closeLevel();
  } else if (page !== 'spaces' || selected !== place.address) {
    select(place.address, place.path);
  } else if (model.graph.open?.path !== place.path) {
    model.openLevel(place.address, place.path).catch(report);
  }
}

// Once signed in and read, the room opens where its address says: the
// place in the fragment, else the entrance's `at` word (a claim waiting is
// answered on the devices page), else a kept invitation's take page, else
// the overview. A space no longer here gives the overview.
function arrive() {
  if (placed || !token) return;
  let place = placeOf(location.hash);
  let search = location.search;
  const query = new URLSearchParams(search);
  const given = location.hash.startsWith('#/');
  if (query.has('at')) {
    // Said once: a reload opens the place the room is at by then.
    if (!given && query.get('at') === 'waiting') place = { page: 'devices' };
    query.delete('at');
    search = query.size ? `?${query}` : '';
  } else if (!given && page === 'take') {
    place = { page: 'take' };
  }
  history.replaceState(null, '', location.pathname + search + hashOf(place));
  go(place);
  // A kept invitation's page was open from the start: its link is looked into now.
  if (page === 'take') takeCtx.look().catch(report);
  placed = true;
}

// ---- The page's controls ----

function wire() {
  $('error-close').addEventListener('click', () => { $('error').hidden = true; });
  $('search').addEventListener('input', event => {
    filter = event.target.value.trim().toLowerCase();
    drawTree();
  });
  $('home-link').addEventListener('click', () => {
    leave('spaces');
    selected = null;
    model.closeLevel();
  });
  $('devices-link').addEventListener('click', openDevices);
  $('people-link').addEventListener('click', openPeople);
  $('mail-link').addEventListener('click', openMail);
  $('invitations-link').addEventListener('click', openInvitations);
  $('bookmarks-link').addEventListener('click', openBookmarks);
  $('backups-link').addEventListener('click', openBackups);
  $('you-link').addEventListener('click', openYou);
  $('account-link').addEventListener('click', openAccount);
  $('computer-link').addEventListener('click', openComputer);
  $('take-link').addEventListener('click', openTake);
  $('reference-link').addEventListener('click', openReference);
  $('frames-link').addEventListener('click', () => openFrames());
  // Back from a preview's tab: the previews started here end.
  const back = () => { if (document.visibilityState === 'visible') framesCtx.back().catch(report); };
  window.addEventListener('focus', back);
  document.addEventListener('visibilitychange', back);
  // The room closing ends them too, in requests that outlive the page.
  window.addEventListener('pagehide', () => {
    for (const one of framesCtx.trying)
      fetch(`/owner/api/frames/preview/${encodeURIComponent(one.session)}`,
        { method: 'DELETE', keepalive: true, headers: token ? { authorization: `Bearer ${token}` } : {} }).catch(() => {});
  });
  $('news-link').addEventListener('click', openNews);
  $('chats-link').addEventListener('click', openChats);
  $('waiting-button').addEventListener('click', () => waitingCtx.toggle().catch(report));
  $('new-space').addEventListener('submit', async event => {
    event.preventDefault();
    const input = $('new-space-name');
    const button = $('new-space').querySelector('button');
    button.disabled = true;
    try {
      const made = await model.makeSpace(input.value);
      input.value = '';
      if (made && made.address) select(made.address);
    } catch (error) {
      report(error);
    } finally {
      button.disabled = false;
    }
  });
  model.watch(draw);
  model.watch(remember);
  window.addEventListener('popstate', () => {
    if (!placed) return;
    // A code typed into the address of an open room is not kept in it.
    if (/^#[0-9a-f]{32}(&|$)/.test(location.hash)) history.replaceState(null, '', addressWith(hashOf(here())));
    else go(placeOf(location.hash));
  });
}

// An invitation link the entrance kept for the room is filled in on the
// take page, for the person to take; it stays kept until it is taken, so a
// reload before then does not lose it.
function keptInvite() {
  try { return sessionStorage.getItem(k_invite_store); } catch { return null; /* storage off */ }
}
function forgetInvite(link) {
  try {
    if (sessionStorage.getItem(k_invite_store) === link) sessionStorage.removeItem(k_invite_store);
  } catch { /* storage off */ }
}

// The first full read is what the room is drawn from: one that fails (an
// answer the daemon could not give then) is tried again, each wait twice
// the one before up to the stream's longest, until a read has landed. The
// stream's "*" reads everything too, but only when it comes after the
// failure.
let firstReadTimer = null;

function readFirst(wait = k_retry_first_ms) {
  clearTimeout(firstReadTimer);
  firstReadTimer = null;
  return model.readAll().catch(error => {
    report(error);
    if (model.graph.read || !token) return;
    firstReadTimer = setTimeout(() => {
      if (!model.graph.read) readFirst(Math.min(wait * 2, k_retry_most_ms)).then(arrive);
    }, wait);
  });
}

async function start() {
  wire();
  const invite = keptInvite();
  if (invite) {
    takeCtx.kept = invite;
    page = 'take';
  }
  setLive(false);
  const signed = await signIn();
  if (!signed) {
    waiting = true;
    if ($('gone').hidden) gone('signedOut');
    return;
  }
  connect();
  await readFirst();
  waitingCtx.read().catch(report);
  settingsCtx.start().catch(report);
  arrive();
}

start();
