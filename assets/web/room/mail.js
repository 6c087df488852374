// The person's mail: the inbox ranked by how close each sender is, one
// mail opened, writing a mail to someone in the book or to a pasted ID,
// what was sent and how far it got, and the mailboxes that hold mail while
// none of the person's devices is on. Every refusal is shown in its panel
// in the daemon's own words.

import { el, icon } from './ui.js';
import { when, whoIs, button, saidIn, panel, empty, panelWork } from './panels.js';
import { shortDid } from './members.js';
import { confirm } from '/v/dialog.js';

const enc = encodeURIComponent;
const k_utf8 = new TextEncoder();

// The daemon trims white space from both ends before it counts.
export function bodyBytes(text) { return k_utf8.encode(String(text).trim()).length; }

const k_rank_words = { contact: 'In your book', follower: 'Follows you', stranger: 'Someone new' };
const k_state_words = {
  sending: 'Sending', waiting: 'Held by a mailbox', delivered: 'Delivered', undelivered: 'Not delivered',
};
const k_step_words = { direct: 'to their devices', mailbox: 'through a mailbox' };


// ---- the panels ----

function inboxPanel(ctx) {
  const rows = ctx.inbox.map(m => {
    const id = String(m.id ?? '');
    const unread = m.read === undefined;
    const starred = m.starred !== undefined;
    const preview = m.sealed ? 'Sealed: it cannot be opened on this device' :
      typeof m.bad === 'string' ? `Cannot be trusted: ${m.bad}` : String(m.body ?? '').split('\n')[0];
    return el('li', { class: `person mail-row${unread ? ' unread' : ''}${ctx.shown === id ? ' selected' : ''}`, data: { mail: id, rank: String(m.rank ?? '') } },
      icon(m.sealed || m.bad ? 'warning' : unread ? 'envelope-simple' : 'envelope-simple-open'),
      el('button', { type: 'button', class: 'link mail-open', data: { act: 'open' }, on: { click: () => ctx.show(id) } },
        whoIs(m.from, ctx), el('span', { class: 'muted mail-preview', text: preview })),
      el('span', { class: 'muted', text: `${k_rank_words[m.rank] || ''} · ${when(m.at)}` }),
      el('span', { class: 'acts' },
        button(unread ? 'Mark read' : 'Mark unread', unread ? 'check' : 'envelope-simple', { act: 'read' }, () => ctx.mark(id, 'read', unread)),
        button(starred ? 'Unstar' : 'Star', 'star', { act: 'star' }, () => ctx.mark(id, 'star', !starred), { 'aria-pressed': String(starred) }),
        button('Remove', 'trash', { act: 'drop' }, () => ctx.drop(id))));
  });
  return panel('inbox', 'tray', 'Inbox', el('span', { class: 'muted', text: `${ctx.inbox.length} kept` }),
    el('p', { class: 'muted', text: 'People in your book come first, then those who follow you, then everyone else; newest first within each.' }),
    rows.length ? el('ul', { class: 'people-list' }, rows) : empty(ctx.read.inbox ? 'No mail yet.' : 'Reading your mail…'),
    saidIn(ctx, 'inbox'));
}

function messagePanel(ctx) {
  const m = ctx.inbox.find(x => String(x.id) === ctx.shown);
  if (!m) return null;
  const warning = m.sealed ? 'This mail is sealed: it can only be opened on a device that holds your identity key.' :
    typeof m.bad === 'string' ? `This mail cannot be trusted: ${m.bad}.` : '';
  return panel('message', 'envelope-simple-open', 'Mail', button('Close', 'x', { act: 'close' }, () => ctx.show(null)),
    el('p', {}, el('span', { class: 'muted', text: 'From ' }), whoIs(m.from, ctx),
      el('span', { class: 'muted', text: ` · ${k_rank_words[m.rank] || ''}` })),
    el('p', { class: 'muted', text: `Kept ${when(m.at)}${m.sent_at ? `, written ${when(m.sent_at)}` : ''}${m.via && m.via !== 'door' ? `, fetched from mailbox ${m.via}` : ''}` }),
    warning ? el('p', { class: 'said', role: 'alert', data: { warning: m.sealed ? 'sealed' : 'bad' }, text: warning }) : null,
    typeof m.body === 'string' ? el('pre', { class: 'mail-body', text: m.body }) : null,
    typeof m.from === 'string' && m.from.startsWith('did:dht:') && !m.sealed && !m.bad ?
      el('div', { class: 'mail-foot' }, button('Reply', 'arrow-bend-up-left', { act: 'reply' }, () => ctx.replyTo(m.from))) : null);
}

function composePanel(ctx) {
  const to = el('input', { id: 'mail-to', name: 'to', placeholder: 'did:dht:…', 'aria-label': 'Their ID', class: 'wide', autocomplete: 'off', spellcheck: 'false' });
  to.value = ctx.fields.to ?? '';
  to.addEventListener('input', () => { ctx.fields.to = to.value; });
  const book = el('select', { id: 'mail-book', 'aria-label': 'Someone in your book' },
    el('option', { value: '', text: ctx.book.length ? 'Someone in your book…' : 'Your book is empty' }),
    ctx.book.map(c => el('option', { value: c.did, text: c.name || shortDid(c.did) })));
  book.value = ctx.book.some(c => c.did === to.value) ? to.value : '';
  book.addEventListener('change', () => { if (book.value) { to.value = book.value; ctx.fields.to = book.value; } });
  const body = el('textarea', { id: 'mail-body', name: 'body', rows: 6, 'aria-label': 'Your mail', placeholder: 'Write your mail' });
  body.value = ctx.fields.body ?? '';
  const budget = Number.isFinite(ctx.mailbox.budget) ? ctx.mailbox.budget : null;
  const left = el('span', { class: 'muted', id: 'mail-left', role: 'status' });
  const count = () => {
    if (budget === null) { left.textContent = ''; return; }
    const n = budget - bodyBytes(body.value);
    left.textContent = n >= 0 ? `${n} bytes left` : `${-n} bytes too long`;
    left.classList.toggle('said', n < 0);
  };
  count();
  body.addEventListener('input', () => { ctx.fields.body = body.value; count(); });
  const go = el('button', { type: 'submit', class: 'primary' }, icon('paper-plane-tilt'), 'Send');
  const node = el('form', { class: 'people-form mail-form', id: 'mail-form', autocomplete: 'off' },
    el('div', { class: 'mail-to' }, book, to), body, el('div', { class: 'mail-foot' }, left, go));
  node.addEventListener('submit', event => {
    event.preventDefault();
    ctx.send(to.value, body.value, go);
  });
  return panel('compose', 'pencil-simple', 'Write a mail', null,
    el('p', { class: 'muted', text: 'A mail goes to a person, sealed so only they can open it. It waits in their mailbox when none of their devices is on.' }),
    node, saidIn(ctx, 'compose'));
}

function sentPanel(ctx) {
  const rows = ctx.sent.map(s => {
    const id = String(s.id ?? '');
    const state = k_state_words[s.state] || String(s.state ?? 'Unknown');
    const step = s.state === 'sending' ? k_step_words[s.step] : '';
    return el('li', { class: 'person sent-row', data: { sent: id, state: String(s.state ?? '') } },
      icon(s.state === 'delivered' ? 'check-circle' : s.state === 'undelivered' ? 'warning-circle' : 'paper-plane-tilt'),
      el('span', { class: 'mail-open' }, whoIs(s.to, ctx), el('span', { class: 'muted mail-preview', text: String(s.body ?? '').split('\n')[0] })),
      el('span', { class: 'mail-state' },
        el('span', {}, el('strong', { text: step ? `${state} ${step}` : state }),
          el('span', { class: 'muted', text: ` · ${when(s.delivered_at) || when(s.at)}` })),
        typeof s.why === 'string' && s.why ? el('span', { class: 'muted mail-why', data: { why: id }, text: s.why }) : null),
      el('span', { class: 'acts' },
        button('Send again', 'arrow-clockwise', { act: 'again' }, () => ctx.again(id)),
        button('Remove', 'trash', { act: 'drop-sent' }, () => ctx.dropSent(id))));
  });
  return panel('sent', 'paper-plane-tilt', 'Sent', null,
    rows.length ? el('ul', { class: 'people-list' }, rows) : empty(ctx.read.sent ? 'You sent no mail yet.' : 'Reading what you sent…'),
    saidIn(ctx, 'sent'));
}

function mailboxesPanel(ctx) {
  const view = ctx.mailbox;
  const slots = Array.isArray(view.slots) ? view.slots : [];
  const mirrors = view.mirrors && typeof view.mirrors === 'object' ? view.mirrors : {};
  const inputs = [0, 1].map(i => {
    const input = el('input', { id: `mailbox-${i}`, name: `slot${i}`, placeholder: i ? 'second (optional)' : 'm1 or host:port', 'aria-label': `Mailbox ${i + 1}`, autocomplete: 'off', spellcheck: 'false' });
    input.value = ctx.fields[`slot${i}`] ?? slots[i] ?? '';
    input.addEventListener('input', () => { ctx.fields[`slot${i}`] = input.value; });
    return input;
  });
  const rows = slots.map(slot => {
    const m = mirrors[slot] && typeof mirrors[slot] === 'object' ? mirrors[slot] : null;
    const warns = [];
    if (m && Number(m.missed_full) > 0) warns.push(`${m.missed_full} mail refused because it was full`);
    if (m && Number(m.missed_sender) > 0) warns.push(`${m.missed_sender} mail refused because a sender was over their share`);
    if (m && m.full_since !== undefined && m.full_since !== null) warns.push(`full since ${when(m.full_since) || m.full_since}`);
    const figures = m ? [m.held !== undefined && m.cap !== undefined ? `holds ${m.held} of ${m.cap}` : '',
      m.per_sender !== undefined ? `${m.per_sender} per sender` : ''].filter(Boolean).join(', ') : '';
    return el('li', { class: 'person', data: { slot } }, icon('mailbox'), el('strong', { text: slot }),
      el('span', { class: 'muted', text: m && when(m.at) ? `checked ${when(m.at)}${figures ? `, ${figures}` : ''}` : 'not checked yet' }),
      warns.length ? el('span', { class: 'said', data: { warns: slot }, text: warns.join('; ') }) : null);
  });
  const anyWarning = slots.some(s => { const m = mirrors[s]; return m && (m.missed_full || m.missed_sender || m.full_since !== undefined); });
  const save = el('button', { type: 'submit', class: 'primary' }, icon('floppy-disk'), 'Use these');
  const node = el('form', { class: 'people-form', id: 'mailboxes-form', autocomplete: 'off' }, inputs, save);
  node.addEventListener('submit', event => {
    event.preventDefault();
    ctx.setMailboxes(inputs.map(i => i.value).filter(v => v !== ''), save);
  });
  return panel('mailboxes', 'mailbox', 'Mailboxes', anyWarning ? button('Seen', 'eye', { act: 'seen' }, () => ctx.seen()) : null,
    el('p', { class: 'muted', text: `Mail waits in these while none of your devices is on. A mail may carry ${Number.isFinite(view.budget) ? view.budget : '…'} bytes.` }),
    rows.length ? el('ul', { class: 'people-list' }, rows) : empty('Reading your mailboxes…'),
    node,
    el('p', { class: 'muted', text: 'Leave both empty to use the two mailboxes chosen for you.' }),
    saidIn(ctx, 'mailboxes'));
}

// The page, drawn with the actions of `mailPageActions`.
export function mailPage(ctx) {
  return [
    el('header', { class: 'space-head' }, el('h1', { text: 'Mail' }),
      el('p', { class: 'muted', text: 'Mail from people, closest first; writing to them; what you sent; and your mailboxes.' })),
    messagePanel(ctx), inboxPanel(ctx), composePanel(ctx), sentPanel(ctx), mailboxesPanel(ctx),
  ];
}

// What the page does and holds between draws. `deps`: { call(method, path,
// body), queue, draw(), report(error) }.
export function mailPageActions({ call, queue, draw, report }) {
  const ask = (method, path, body) => queue.run(null, () => call(method, path, body));
  const ctx = {
    opened: false,
    read: {},
    said: {},
    inbox: [],
    sent: [],
    book: [],
    mailbox: {},
    shown: null,
    fields: {},
    draw: () => { if (ctx.opened) draw(); },
    names() {
      const out = new Map();
      for (const c of ctx.book) if (typeof c.name === 'string' && c.name) out.set(c.did, c.name);
      return out;
    },
  };
  const { refused, readList, change } = panelWork(ctx, { call, queue, report, name: 'mail' });

  const list = value => (Array.isArray(value) ? value : []);
  const readers = {
    inbox: () => readList('inbox', 'mail', v => { ctx.inbox = list(v); }),
    sent: () => readList('sent', 'mail/sent', v => { ctx.sent = list(v); }),
    book: () => readList('compose', 'book', v => { ctx.book = list(v); }),
    mailboxes: () => readList('mailboxes', 'mailbox', v => { ctx.mailbox = v && typeof v === 'object' ? v : {}; }),
  };
  async function reread(...keys) {
    await Promise.all(keys.map(k => readers[k]()));
    ctx.draw();
  }

  Object.assign(ctx, {
    async open() {
      ctx.opened = true;
      ctx.draw();
      await reread(...Object.keys(readers));
    },
    close() { ctx.opened = false; ctx.shown = null; },
    async notice(topic) {
      if (!ctx.opened) return;
      const reads = {
        '*': Object.keys(readers), mail: ['inbox'], sent: ['sent'], mailbox: ['mailboxes'], display: ['mailboxes'],
        book: ['book', 'inbox'], blocked: ['inbox'], followers: ['inbox'],
      }[topic];
      if (reads) await reread(...reads);
    },
    // Opening a mail marks it read, as a reader expects.
    async show(id) {
      ctx.shown = id;
      ctx.draw();
      const m = id && ctx.inbox.find(x => String(x.id) === id);
      if (m && m.read === undefined) await ctx.mark(id, 'read', true);
    },
    replyTo(did) {
      ctx.fields.to = did;
      ctx.draw();
      document.getElementById('mail-body')?.focus();
    },
    async mark(id, route, on) {
      await change('inbox', () => ask('POST', `mail/${enc(id)}/${route}`, route === 'read' ? { read: on } : { starred: on }));
      await reread('inbox');
    },
    async drop(id) {
      if (!await confirm('It is removed from every one of your devices.', { title: 'Remove this mail?', ok: 'Remove', danger: true })) return;
      await change('inbox', () => ask('DELETE', `mail/${enc(id)}`));
      if (ctx.shown === id) ctx.shown = null;
      await reread('inbox');
    },
    async send(to, body, go) {
      const done = await change('compose', async () => {
        await ask('POST', 'mail', { to: to.trim(), body });
        ctx.said.compose = { done: 'Your mail is on its way.' };
      }, go);
      if (done) { delete ctx.fields.body; delete ctx.fields.to; }
      await reread('sent');
    },
    async again(id) {
      await change('sent', () => ask('POST', `mail/sent/${enc(id)}/again`));
      await reread('sent');
    },
    async dropSent(id) {
      if (!await confirm('It is no longer tried. A copy a mailbox already holds stays there.', { title: 'Remove this sent mail?', ok: 'Remove', danger: true })) return;
      await change('sent', () => ask('DELETE', `mail/sent/${enc(id)}`));
      await reread('sent');
    },
    async setMailboxes(slots, go) {
      const done = await change('mailboxes', async () => {
        ctx.mailbox = await ask('PUT', 'mailbox', { slots }) || {};
        ctx.said.mailboxes = { done: slots.length ? 'Your mailboxes are chosen.' : 'The mailboxes chosen for you are used again.' };
      }, go);
      if (done) { delete ctx.fields.slot0; delete ctx.fields.slot1; }
    },
    async seen() {
      await change('mailboxes', () => ask('POST', 'mailbox/seen'));
      await reread('mailboxes');
    },
  });
  return ctx;
}
