// The person's chats: each with its unread count and the newest unread
// line, starting (or finding) the chat with someone in the book or a pasted
// ID, opening a chat in the person's chat frame, and muting one. Every
// refusal is shown in its panel in the daemon's own words.

import { el, icon } from './ui.js';
import { when, button, saidIn, panel, empty, panelWork } from './panels.js';
import { shortDid } from './members.js';

const enc = encodeURIComponent;

// Where a chat opens: the chat frame's session in the home, told which
// chat table to open and which chat it comes from.
export function chatLink(seat) {
  return `/v/#${seat.home}:${seat.fragment}/frames/${enc(seat.id)}?open=${enc(seat.path)}&from=${seat.from}`;
}

// The chat frame runs in the person's home, which lets in only the person:
// `claimBrowser` gives this browser its delegation first when it holds none.
export function chatsActions({ call, queue, draw, report, open = url => window.open(url, '_blank', 'noopener'),
  claimBrowser = async () => {} }) {
  const ctx = { opened: false, list: [], book: [], said: {}, read: {}, fields: {}, report, draw: () => { if (ctx.opened) draw(); } };
  const { readList, change } = panelWork(ctx, { call, queue, report, name: 'chats' });
  const ask = (method, path, body) => queue.run(null, () => call(method, path, body));
  const readers = {
    chats: () => readList('chats', 'chats', list => { ctx.list = Array.isArray(list) ? list : []; }),
    book: () => readList('book', 'book', list => { ctx.book = Array.isArray(list) ? list : []; }),
  };
  async function reread(...keys) {
    await Promise.all(keys.map(key => readers[key]()));
    ctx.draw();
  }
  Object.assign(ctx, {
    async open() {
      ctx.opened = true;
      ctx.draw();
      await reread('chats', 'book');
    },
    close() { ctx.opened = false; },
    async notice(topic) {
      if (!ctx.opened) return;
      const reads = { '*': ['chats', 'book'], chats: ['chats'], book: ['book', 'chats'] }[topic];
      if (reads) await reread(...reads);
    },
    unread() { return ctx.list.reduce((n, c) => n + (c.quiet ? 0 : Number(c.unread) || 0), 0); },
    async start(did, go) {
      await change('start', async () => {
        const seat = await ask('POST', 'chats', { did: did.trim() });
        await claimBrowser();
        open(chatLink(seat));
        delete ctx.fields.did;
      }, go);
      await reread('chats');
    },
    async show(address) {
      await change('chats', async () => {
        const seat = await ask('POST', `chats/${enc(address)}/open`);
        await claimBrowser();
        open(chatLink(seat));
      });
      ctx.draw();
    },
    async mute(address, on) {
      await change('chats', () => ask('PUT', `chats/${enc(address)}/quiet`, { on }));
      await reread('chats');
    },
  });
  return ctx;
}

function chatRow(c, ctx) {
  const address = String(c.address ?? '');
  const unread = Number(c.unread) || 0;
  const last = c.last && typeof c.last === 'object' ? c.last : null;
  const who = Array.isArray(c.with) ? c.with.map(w => w?.name || shortDid(String(w?.did ?? ''))).join(', ') : '';
  const name = String(c.name || who || 'Chat');
  // The newest unread line, else whom the chat is with when its name says otherwise.
  const under = last ? String(last.text ?? last.kind ?? '') : who !== name ? who : '';
  return el('li', { class: `person chat-row${unread && !c.quiet ? ' unread' : ''}`, data: { chat: address } },
    icon(c.quiet ? 'bell-slash' : 'chat-circle'),
    el('button', { type: 'button', class: 'link chat-open', data: { act: 'open' }, on: { click: () => ctx.show(address).catch(ctx.report) } },
      el('strong', { text: name }),
      under ? el('span', { class: 'muted chat-last', text: under }) : null),
    el('span', { class: 'muted', text: last ? when(last.at) : '' }),
    unread ? el('span', { class: 'badge', data: { unread: String(unread) }, text: String(unread) }) : null,
    el('span', { class: 'acts' },
      button(c.quiet ? 'Unmute' : 'Mute', c.quiet ? 'bell' : 'bell-slash', { act: 'mute' }, () => ctx.mute(address, !c.quiet).catch(ctx.report),
        { 'aria-pressed': String(c.quiet === true) })));
}

function startPanel(ctx) {
  const did = el('input', { id: 'chat-did', name: 'did', placeholder: 'did:dht:…', 'aria-label': 'Their ID', class: 'wide', autocomplete: 'off', spellcheck: 'false' });
  did.value = ctx.fields.did ?? '';
  did.addEventListener('input', () => { ctx.fields.did = did.value; });
  const book = el('select', { id: 'chat-book', 'aria-label': 'Someone in your book' },
    el('option', { value: '', text: ctx.book.length ? 'Someone in your book…' : 'Your book is empty' }),
    ctx.book.map(c => el('option', { value: c.did, text: c.name || shortDid(c.did) })));
  book.value = ctx.book.some(c => c.did === did.value) ? did.value : '';
  book.addEventListener('change', () => { if (book.value) { did.value = book.value; ctx.fields.did = book.value; } });
  const go = el('button', { type: 'submit', class: 'primary', data: { act: 'start' } }, icon('chat-circle'), 'Chat');
  const form = el('form', { class: 'chat-start', autocomplete: 'off' }, book, did, go);
  form.addEventListener('submit', event => {
    event.preventDefault();
    ctx.start(did.value, go).catch(ctx.report);
  });
  return panel('start', 'plus', 'Start a chat', null, form, saidIn(ctx, 'start'));
}

export function chatsPage(ctx) {
  const rows = ctx.list.map(c => chatRow(c, ctx));
  return [
    panel('chats', 'chats-circle', 'Chats', el('span', { class: 'muted', text: `${ctx.list.length} kept here` }),
      rows.length ? el('ul', { class: 'people-list' }, rows) : empty(ctx.read.chats ? 'No chats yet.' : 'Reading your chats…'),
      saidIn(ctx, 'chats')),
    startPanel(ctx),
  ];
}
