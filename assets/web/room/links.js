// The links the person hands out and keeps. Invitations: a contact link
// to send, one left at the home of someone they follow, the live badge a
// visitor beside them scans (with the people who asked through it), and
// the links still open. Bookmarks: links to spaces and frames kept under a
// name. Every refusal is shown in its panel in the daemon's own words.
//
// The live badge's link is a secret of the screen it is shown on: it is
// drawn, and kept alive at the daemon, only while the Invitations page is
// open in a tab that is visible; hidden, it lapses at the daemon soon after.

import { el, icon, svgImage, day } from './ui.js';
import { when, whoIs, button, saidIn, panel, empty, panelWork } from './panels.js';
import { copyField } from './devices.js';
import { k_roles, shortDid } from './members.js';
import { confirm } from '/v/dialog.js';

const enc = encodeURIComponent;
// How often a shown badge is marked shown: well inside the minute after
// which the daemon closes a badge nobody looks at.
export const k_keep_shown_ms = 20000;

const list = value => (Array.isArray(value) ? value : []);

// A field whose text outlives the page's next draw (a notice redraws it).
function kept(ctx, id, props, first = '') {
  const input = el('input', { id, autocomplete: 'off', spellcheck: 'false', ...props });
  input.value = ctx.fields[id] ?? first;
  input.addEventListener('input', () => { ctx.fields[id] = input.value; });
  return input;
}

// What an open link offers, in words.
export function offerWords(entry) {
  if (!entry || typeof entry !== 'object') return '';
  if (typeof entry.space !== 'string' || entry.space === '') return 'To connect with you';
  const role = k_roles[entry.role] || String(entry.role ?? 'a member');
  const space = typeof entry.space_name === 'string' && entry.space_name ? entry.space_name : 'a space no longer on this computer';
  return `Into ${space} as ${role}`;
}

// What leaving a link with someone came to, in words: { tone, title, line }.
export function leftWords(answer, who) {
  if (!answer || typeof answer !== 'object') return null;
  if (answer.left === true) {
    return { tone: 'good', title: `Your link was left with ${who}`, line: 'They find it among their invitations.' };
  }
  if (typeof answer.why === 'string') {
    return { tone: 'bad', title: `Your link was not left with ${who}`, line: answer.why };
  }
  return null;
}

// ---- the Invitations page ----

function contactPanel(ctx) {
  const made = ctx.made;
  const who = made && made.to ? (ctx.names().get(made.to) || shortDid(made.to)) : '';
  const words = made && made.to ? leftWords(made.answer, who) : null;
  const result = made && typeof made.answer?.link === 'string' ? el('div', { class: 'offer', data: { made: made.to ? 'left' : 'link' } },
    el('div', { class: 'offer-words' },
      words ? el('div', { class: `said-block ${words.tone}`, data: { left: words.tone }, role: words.tone === 'bad' ? 'alert' : 'status' },
        icon(words.tone === 'good' ? 'check-circle' : 'warning'),
        el('div', {}, el('strong', { text: words.title }), el('span', { class: 'muted', data: { why: '' }, text: words.line }))) : null,
      el('label', { for: 'contact-link', text: words && words.tone === 'good' ? 'The link they were given:'
        : words ? 'The link still works: send it to them another way, or cancel it below.' : 'Send this link to the person you want to connect with.' }),
      copyField('contact-link', made.answer.link, ctx.say),
      el('p', { class: 'muted', text: 'It works once, for seven days.' }))) : null;

  const to = kept(ctx, 'leave-to', { name: 'to', placeholder: 'did:dht:…', 'aria-label': 'Their ID', class: 'wide' });
  const followed = ctx.following.filter(f => typeof f.did === 'string');
  const pick = el('select', { id: 'leave-pick', 'aria-label': 'Someone you follow' },
    el('option', { value: '', text: followed.length ? 'Someone you follow…' : 'You follow nobody yet' }),
    followed.map(f => el('option', { value: f.did, text: typeof f.name === 'string' && f.name ? f.name : shortDid(f.did) })));
  pick.value = followed.some(f => f.did === to.value) ? to.value : '';
  pick.addEventListener('change', () => { if (pick.value) { to.value = pick.value; ctx.fields['leave-to'] = pick.value; } });
  const go = el('button', { type: 'submit', class: 'primary' }, icon('paper-plane-tilt'), 'Leave a link');
  const leave = el('form', { class: 'people-form', id: 'leave-form', autocomplete: 'off' },
    el('label', { for: 'leave-pick', class: 'form-word', text: 'Leave one with' }), pick, to, go);
  leave.addEventListener('submit', event => {
    event.preventDefault();
    ctx.make(to.value.trim(), go);
  });

  return panel('contact', 'handshake', 'Invite someone to connect',
    button('Make a contact link', 'link', { act: 'make' }, event => ctx.make('', event.currentTarget), { class: 'primary' }),
    el('p', { class: 'muted', text: 'A contact link connects whoever takes it with you. You can also leave one at the home of someone you follow, who follows you back: they find it among their invitations.' }),
    result, saidIn(ctx, 'contact'), leave);
}

function askRow(ask, live, ctx) {
  const did = typeof ask.did === 'string' ? ask.did : '';
  const name = typeof ask.name === 'string' && ask.name ? ask.name : '';
  const decided = ask.decided === true ? el('span', { class: 'tag good', text: 'Accepted' })
    : ask.decided === false ? el('span', { class: 'tag', text: 'Declined' })
      : el('span', { class: 'acts' },
        button('Accept', 'check', { act: 'accept' }, event => ctx.decide(live.id, did, true, event.currentTarget), { class: 'primary' }),
        button('Decline', 'x', { act: 'decline' }, event => ctx.decide(live.id, did, false, event.currentTarget)));
  return el('li', { class: 'person', data: { ask: did, decided: String(ask.decided ?? 'waiting') } }, icon('hand-waving'),
    el('span', { class: 'person-name', title: did },
      name ? el('strong', { text: name }) : null, el('span', { class: name ? 'muted did' : 'did', text: shortDid(did) })),
    el('span', { class: 'muted facts-line', text: when(ask.at) ? `asked ${when(ask.at)}` : '' }),
    decided);
}

function livePanel(ctx) {
  const listed = ctx.listedLive;
  const held = ctx.live;
  let badge = null;
  if (held && ctx.shown()) {
    badge = el('div', { class: 'offer', data: { offer: 'badge' } },
      held.qr ? el('img', { class: 'qr', src: held.qr, alt: 'QR code of the live badge', width: 176, height: 176 }) : null,
      el('div', { class: 'offer-words' },
        el('label', { for: 'live-link', text: 'Let the person beside you scan this, or give them this link.' }),
        copyField('live-link', held.link, ctx.say),
        el('p', { class: 'muted', text: 'Their ask shows below for you to accept. The badge closes a minute after you look away.' }),
        el('div', {}, button('Close the badge', 'x-circle', { act: 'close' }, () => ctx.closeLive(), { class: 'quiet-danger' }))));
  } else if (held) {
    badge = el('p', { class: 'muted', data: { offer: 'hidden' }, text: 'The badge is not drawn while this page is not shown.' });
  } else if (listed) {
    badge = el('div', { class: 'said-block', data: { offer: 'elsewhere' } }, icon('hourglass'),
      el('div', {}, el('strong', { text: 'A badge is open' }),
        el('span', { class: 'muted', text: 'Its link is shown only where it was made, and it closes on its own a minute after that screen looks away.' }),
        button('Close it now', 'x-circle', { act: 'close' }, () => ctx.closeLive())));
  }
  const asks = listed ? list(listed.asks) : [];
  return panel('live', 'qr-code', 'Live badge',
    button(held || listed ? 'Show a new badge' : 'Show a live badge', 'qr-code', { act: 'mint' }, event => ctx.mint(event.currentTarget), { class: 'primary' }),
    el('p', { class: 'muted', text: 'A badge for someone beside you: they scan it, ask to connect, and you answer here.' }),
    badge, saidIn(ctx, 'live'),
    listed ? el('h3', { class: 'sub-head', text: 'Who asked' }) : null,
    listed ? (asks.length ? el('ul', { class: 'people-list', data: { asks: listed.id } }, asks.map(a => askRow(a, listed, ctx)))
      : empty('Nobody asked through this badge yet.')) : null);
}

function openRow(entry, ctx) {
  const id = String(entry.id ?? '');
  const facts = [];
  if (when(entry.minted)) facts.push(`made ${when(entry.minted)}`);
  if (day(Number(entry.expires))) facts.push(`works until ${day(Number(entry.expires))}`);
  return el('li', { class: 'person', data: { open: id } },
    icon(entry.space ? 'squares-four' : 'handshake'),
    el('span', { class: 'open-words' }, el('strong', { text: offerWords(entry) }),
      typeof entry.for === 'string' && entry.for ? el('span', { class: 'muted', data: { for: entry.for } }, 'Left with ', whoIs(entry.for, ctx)) : null,
      typeof entry.to === 'string' && entry.to ? el('span', { class: 'muted', data: { to: entry.to } }, 'For ', whoIs(entry.to, ctx)) : null,
      el('span', { class: 'muted', text: facts.join(' · ') })),
    el('span', { class: 'acts' }, button('Cancel', 'x', { act: 'cancel' }, () => ctx.cancel(entry), { class: 'quiet-danger' })));
}

function openPanel(ctx) {
  const rows = ctx.links.map(e => openRow(e, ctx));
  return panel('open', 'link', 'Open links', el('span', { class: 'muted', text: ctx.read.invites ? `${rows.length} open` : '' }),
    el('p', { class: 'muted', text: 'The invitations you made that still work. A cancelled link lets no one in.' }),
    ctx.read.invites ? (rows.length ? el('ul', { class: 'people-list' }, rows) : empty('None of your links is open.')) : empty('Reading your links…'),
    saidIn(ctx, 'open'));
}

// The page, drawn with the actions of `invitationsActions`.
export function invitationsPage(ctx) {
  return [
    el('header', { class: 'space-head' }, el('h1', { text: 'Invitations' }),
      el('p', { class: 'muted', text: 'Links that connect people with you, the live badge, and the links still open.' })),
    contactPanel(ctx), livePanel(ctx), openPanel(ctx),
  ];
}

// What the page does and holds between draws. `deps`: { call(method,
// path, body), queue, draw(), report(error), say(text), qr(url),
// visibility (the document, whose visibilityState is watched), timers
// ({ setInterval, clearInterval }) }.
export function invitationsActions({ call, queue, draw, report, say, qr, visibility = document, timers = window }) {
  const ask = (method, path, body) => queue.run(null, () => call(method, path, body));
  let ticking = null;
  const ctx = {
    opened: false,
    read: {},
    said: {},
    fields: {},
    following: [],
    links: [],        // the open links, the badge left out
    listedLive: null, // the badge as the daemon lists it, with its asks
    live: null,       // the badge made on this page: { id, link, qr }
    made: null,       // the last contact link made: { to, answer }
    say,
    draw: () => { if (ctx.opened) draw(); },
    // Whether the badge may be drawn and kept alive now.
    shown: () => ctx.opened && visibility.visibilityState === 'visible',
    names() {
      const out = new Map();
      for (const f of ctx.following) if (typeof f.name === 'string' && f.name) out.set(f.did, f.name);
      return out;
    },
  };
  const { refused, readList, change } = panelWork(ctx, { call, queue, report, name: 'links' });


  function stopKeeping() {
    if (ticking !== null) timers.clearInterval(ticking);
    ticking = null;
  }
  function lapsed() {
    stopKeeping();
    ctx.live = null;
    ctx.said.live = { done: 'The badge closed. Show a new one for the next person.' };
  }
  // Marks the badge shown; a badge the daemon no longer holds is gone
  // here too. Not queued: the mark must not wait behind a slow read.
  async function keepShown() {
    const held = ctx.live;
    if (!held || !ctx.shown()) return stopKeeping();
    try {
      await call('POST', `invites/${enc(held.id)}`);
      return true;
    } catch (error) {
      if (ctx.live !== held) return false;
      if (error && error.status === 404) lapsed();
      else {
        // A build that cannot keep it shown says so once.
        if (error && error.status === 501) stopKeeping();
        refused('live', error);
      }
      ctx.draw();
      return false;
    }
  }
  function keepTicking() {
    stopKeeping();
    if (ctx.live && ctx.shown()) ticking = timers.setInterval(keepShown, k_keep_shown_ms);
  }
  // Shown again (the tab, or the page): marked at once, then on the beat
  // from now; a badge found closed stops the beat.
  async function resume() {
    if (!ctx.live || !ctx.shown()) return;
    keepTicking();
    await keepShown();
    ctx.draw();
  }
  visibility.addEventListener('visibilitychange', () => {
    if (!ctx.opened) return;
    if (ctx.shown()) resume().catch(report);
    else {
      stopKeeping();
      ctx.draw();
    }
  });

  const readers = {
    invites: () => readList('open', 'invites', v => {
      const all = list(v).filter(e => e && typeof e === 'object');
      ctx.listedLive = all.find(e => e.live === true) || null;
      ctx.links = all.filter(e => e.live !== true);
      ctx.read.invites = true;
      // The badge made here is gone from the daemon's list: it closed.
      if (ctx.live && (!ctx.listedLive || ctx.listedLive.id !== ctx.live.id)) lapsed();
    }),
    following: () => readList('contact', 'following', v => { ctx.following = list(v); }),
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
      await resume();
    },
    close() {
      ctx.opened = false;
      stopKeeping();
    },
    async notice(topic) {
      if (!ctx.opened) return;
      const reads = { '*': Object.keys(readers), invites: ['invites'], following: ['following'], book: ['following'] }[topic];
      if (reads) await reread(...reads);
    },
    // A contact link; with `to`, left at that person's home.
    async make(to, go) {
      const done = await change('contact', async () => {
        const answer = await ask('POST', 'invite', to ? { to } : {});
        ctx.made = { to, answer: answer && typeof answer === 'object' ? answer : {} };
      }, go);
      if (done && to && ctx.made.answer.left === true) delete ctx.fields['leave-to'];
      await reread('invites');
    },
    async mint(go) {
      await change('live', async () => {
        const made = await ask('POST', 'invite', { live: true });
        if (!made || typeof made.id !== 'string' || typeof made.link !== 'string') throw new Error('the badge came without its link');
        const held = { id: made.id, link: made.link, qr: null };
        ctx.live = held;
        keepTicking();
        // The link stands without its picture when the drawing fails.
        const drawn = await qr(made.link).catch(() => null);
        if (ctx.live === held) held.qr = svgImage(drawn && drawn.svg);
      }, go);
      await reread('invites');
    },
    async closeLive() {
      const id = ctx.live ? ctx.live.id : ctx.listedLive?.id;
      if (!id) return;
      await change('live', async () => {
        await ask('DELETE', `invites/${enc(id)}`);
        if (ctx.live && ctx.live.id === id) { stopKeeping(); ctx.live = null; }
      });
      await reread('invites');
    },
    async decide(id, did, accept, go) {
      await change('live', () => ask('POST', `invites/${enc(id)}/asks/${enc(did)}`, { accept }), go);
      await reread('invites');
    },
    async cancel(entry) {
      if (!await confirm('Nobody can take this link after this.', { title: 'Cancel this link?', ok: 'Cancel the link', cancel: 'Keep it', danger: true })) return;
      await change('open', () => ask('DELETE', `invites/${enc(String(entry.id))}`));
      if (ctx.made && ctx.made.answer.id === entry.id) ctx.made = null;
      await reread('invites');
    },
  });
  return ctx;
}

// ---- the Bookmarks page ----

// The daemon's ready link, only when it opens in this computer's room.
function openHref(b) {
  return typeof b.open === 'string' && /^http:\/\/127\.0\.0\.1:\d+\/v\//.test(b.open) ? b.open : null;
}

// A link cut to what tells two apart: the space's address shortened, and
// the path within it (a frame's name) whole.
export function shortLink(link) {
  const text = String(link ?? '');
  const m = /^#([^:/]+):[^/]*(\/.*)?$/.exec(text);
  if (!m) return text;
  const address = m[1].length > 12 ? `${m[1].slice(0, 4)}…${m[1].slice(-4)}` : m[1];
  return `#${address}${m[2] || ''}`;
}

function bookmarkRow(b, ctx) {
  const id = String(b.id ?? '');
  const href = openHref(b);
  const name = typeof b.name === 'string' && b.name ? b.name : 'Unnamed';
  return el('li', { class: 'person', data: { bookmark: id, kind: String(b.kind ?? '') } },
    icon(b.kind === 'frame' ? 'app-window' : 'squares-four'),
    el('span', { class: 'open-words' }, el('strong', { text: name }),
      el('span', { class: 'muted', text: [b.kind === 'frame' ? 'A frame' : 'A space', when(b.at) ? `kept ${when(b.at)}` : ''].filter(Boolean).join(' · ') }),
      el('span', { class: 'muted did', title: String(b.link ?? ''), text: shortLink(b.link) })),
    el('span', { class: 'acts' },
      href ? el('a', { class: 'button', href, target: '_blank', rel: 'noopener noreferrer', data: { act: 'open' } }, icon('arrow-square-out'), 'Open') : null,
      button('Remove', 'trash', { act: 'remove' }, () => ctx.remove(id))));
}

function bookmarksPanel(ctx) {
  const rows = ctx.bookmarks.map(b => bookmarkRow(b, ctx));
  const link = kept(ctx, 'bookmark-link', { name: 'link', placeholder: 'https://… or #…', 'aria-label': 'The link', class: 'wide' });
  const name = kept(ctx, 'bookmark-name', { name: 'name', placeholder: 'Name (the space’s own when empty)', 'aria-label': 'Its name' });
  const go = el('button', { type: 'submit', class: 'primary' }, icon('bookmark-simple'), 'Keep it');
  const form = el('form', { class: 'people-form', id: 'bookmark-form', autocomplete: 'off' }, link, name, go);
  form.addEventListener('submit', event => {
    event.preventDefault();
    ctx.add(link.value, name.value, go, [link, name]);
  });
  return panel('bookmarks', 'bookmark-simple', 'Bookmarks', el('span', { class: 'muted', text: ctx.read.bookmarks ? `${rows.length} kept` : '' }),
    el('p', { class: 'muted', text: 'Links to spaces and frames you want to open again, newest first, the same on each of your devices.' }),
    ctx.read.bookmarks ? (rows.length ? el('ul', { class: 'people-list' }, rows) : empty('You keep no bookmarks yet.')) : empty('Reading your bookmarks…'),
    saidIn(ctx, 'bookmarks'), form);
}

export function bookmarksPage(ctx) {
  return [
    el('header', { class: 'space-head' }, el('h1', { text: 'Bookmarks' }),
      el('p', { class: 'muted', text: 'Paste a link to a space or a frame to keep it here under a name.' })),
    bookmarksPanel(ctx),
  ];
}

// `deps`: { call(method, path, body), queue, draw(), report(error) }.
export function bookmarksActions({ call, queue, draw, report }) {
  const ask = (method, path, body) => queue.run(null, () => call(method, path, body));
  const ctx = {
    opened: false,
    read: {},
    said: {},
    fields: {},
    bookmarks: [],
    draw: () => { if (ctx.opened) draw(); },
  };
  const { refused } = panelWork(ctx, { call, queue, report, name: 'links' });
  async function reread() {
    try {
      ctx.bookmarks = list(await queue.run('links bookmarks', () => call('GET', 'bookmarks')));
      if (ctx.said.bookmarks?.read) delete ctx.said.bookmarks;
    } catch (error) {
      refused('bookmarks', error, true);
    }
    ctx.read.bookmarks = true;
    ctx.draw();
  }
  Object.assign(ctx, {
    async open() {
      ctx.opened = true;
      ctx.draw();
      await reread();
    },
    close() { ctx.opened = false; },
    async notice(topic) {
      if (ctx.opened && (topic === '*' || topic === 'bookmarks')) await reread();
    },
    async add(link, name, go, inputs) {
      if (go) go.disabled = true;
      delete ctx.said.bookmarks;
      const before = new Set(ctx.bookmarks.map(b => b.id));
      try {
        const kept = await ask('POST', 'bookmarks', { link, name });
        for (const input of inputs) {
          input.value = '';
          delete ctx.fields[input.id];
        }
        const shown = kept && typeof kept.name === 'string' && kept.name ? kept.name : 'the link';
        // A link kept before is answered as it was: its name stays.
        ctx.said.bookmarks = { done: kept && before.has(kept.id) ? `That link is kept already, as ${shown}.` : `Kept ${shown}.` };
      } catch (error) {
        refused('bookmarks', error);
      } finally {
        if (go) go.disabled = false;
      }
      await reread();
    },
    async remove(id) {
      delete ctx.said.bookmarks;
      try { await ask('DELETE', `bookmarks/${enc(id)}`); } catch (error) { refused('bookmarks', error); }
      await reread();
    },
  });
  return ctx;
}
