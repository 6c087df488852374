// What waits for the person: the list behind the bar's badge, which counts
// the items newer than the person's seen mark. Opening the list marks
// them seen (on every computer of the person's, as the mark travels);
// each item is said as one sentence.

import { el, icon, ago } from './ui.js';

function plural(n, one, many) { return `${n} ${n === 1 ? one : many}`; }
function count(v) { const n = Number(v); return Number.isFinite(n) && n >= 0 ? n : 0; }
function text(v) { return typeof v === 'string' && v ? v : ''; }

const glyphs = {
  roster: 'devices', joined: 'user-plus', ask: 'hand-waving', lease: 'robot', device: 'device-mobile', invite: 'handshake',
  keys: 'key', update: 'arrow-circle-up', chat: 'chat-circle', mail: 'envelope-simple', storage: 'hard-drives',
  notice: 'bell', readdressed: 'signpost',
};

// One item as a sentence; a kind it does not know still says something.
export function sentence(item, spaceName) {
  const where = address => spaceName(address) || 'a space';
  switch (item.kind) {
    case 'roster': return `${text(item.name) || 'A contact'} is one of your devices`;
    case 'joined': return `Someone joined ${where(item.space)} without a name`;
    case 'ask': return `${text(item.name) || 'Someone'} asked to join ${text(item.space_name) || where(item.space)}`;
    case 'lease': return `${text(item.lease?.label) || 'An AI tool'} is asking to connect`;
    case 'device': return text(item.looks_like) ? `A device that looks like ${item.looks_like} is asking to sign in` : 'A device is asking to sign in';
    case 'invite': return text(item.name) ? `A new invitation from ${item.name}` : 'A new invitation';
    case 'keys': return `A frame in ${where(item.address)} asks for a named key`;
    case 'update': return `An update of ${text(item.name) || text(item.id) || 'a frame'} is on offer`;
    case 'chat': return text(item.last?.name) ? `New message from ${item.last.name}` : 'New message';
    case 'mail': return count(item.unread) === 1 ? 'A new note' : `${count(item.unread)} new notes`;
    case 'storage': return `${plural(count(item.files), 'file waits', 'files wait')} for room on this computer`;
    case 'notice': return `${text(item.device_name) || 'Another device of yours'} needs you`;
    case 'readdressed': return `${text(item.name) || 'A space'} now answers at a new address`;
    default: return 'Something is waiting for you';
  }
}

// `deps`: { call, queue, draw, report }.
export function waitingActions(deps) {
  const ctx = { list: null, open: false };
  async function read() {
    try {
      ctx.list = await deps.queue.run('waiting', () => deps.call('GET', 'waiting'));
    } catch (error) {
      if (error.status === 401 || error.status === 0) throw error;
      ctx.list = null;
    }
    deps.draw();
  }
  ctx.unseen = () => count(ctx.list?.unseen);
  ctx.items = () => (Array.isArray(ctx.list?.items) ? ctx.list.items : []);
  ctx.read = read;
  ctx.toggle = async () => {
    ctx.open = !ctx.open;
    // The items new when the list opened stay marked while it is open.
    ctx.before = count(ctx.list?.seen);
    deps.draw();
    if (!ctx.open) return;
    try {
      await deps.call('PUT', 'waiting/seen');
    } catch (error) { deps.report(error); }
    await read();
  };
  ctx.close = () => { if (ctx.open) { ctx.open = false; deps.draw(); } };
  ctx.notice = async topic => { if (topic === 'waiting' || topic === 'chats' || topic === '*') await read(); };
  return ctx;
}

// The list, drawn under the badge while it is open.
export function waitingPanel(ctx, spaceName) {
  const items = ctx.items();
  const seen = ctx.before ?? count(ctx.list?.seen);
  return el('section', { class: 'waiting-list', 'aria-label': 'Waiting for you', data: { waiting: '' } },
    el('header', {}, el('h2', { text: 'Waiting for you' })),
    items.length === 0
      ? el('p', { class: 'muted empty-list', text: 'Nothing waits for you.' })
      : el('ul', {}, items.map(item => {
        const when = count(item.when);
        return el('li', { class: when > seen ? 'unseen' : null, data: { kind: String(item.kind ?? '') } },
          icon(glyphs[item.kind] || 'bell'),
          el('span', { class: 'waiting-said', text: sentence(item, spaceName) }),
          when > 0 ? el('span', { class: 'muted', text: ago(when) }) : null);
      })));
}
