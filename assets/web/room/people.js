// The person's people: the address book with the names they give, whom they
// follow and who follows them, who visits this computer's door now, the
// knocks left at their home, and the people they blocked or set aside.
// Every refusal is shown in its panel in the daemon's own words.

import { el, icon } from './ui.js';
import { when, whoIs, button, saidIn, panel, empty, panelWork } from './panels.js';
import { shortDid } from './members.js';
import { confirm } from '/v/dialog.js';

const enc = encodeURIComponent;
// Followers shown at a time.
export const k_followers_page = 20;

function plural(n, one, many) { return `${n} ${n === 1 ? one : many}`; }

// A field whose text outlives the page's next draw (a notice redraws it).
function kept(ctx, id, props, first = '') {
  const input = el('input', { id, autocomplete: 'off', spellcheck: 'false', ...props });
  input.value = ctx.fields[id] ?? first;
  input.addEventListener('input', () => { ctx.fields[id] = input.value; });
  return input;
}

// A small form: labelled fields and one button; `submit(values, button,
// inputs)`.
function form(ctx, key, fields, label, glyph, submit) {
  const inputs = fields.map(f => kept(ctx, `${key}-${f.name}`, { name: f.name, placeholder: f.placeholder,
    'aria-label': f.label, class: f.wide ? 'wide' : null }));
  const go = el('button', { type: 'submit', class: 'primary' }, icon(glyph), label);
  const node = el('form', { class: 'people-form', id: `${key}-form`, autocomplete: 'off' }, inputs, go);
  node.addEventListener('submit', event => {
    event.preventDefault();
    const values = Object.fromEntries(fields.map((f, i) => [f.name, inputs[i].value]));
    submit(values, go, inputs);
  });
  return node;
}


// ---- the panels ----

function bookPanel(ctx) {
  const rows = ctx.book.map(c => {
    const renaming = ctx.renaming === c.did;
    const rename = el('form', { class: 'rename', hidden: !renaming, data: { rename: c.did } },
      kept(ctx, `rename-${c.did}`, { name: 'name', 'aria-label': `New name for ${c.name}` }, c.name),
      el('button', { type: 'submit', class: 'primary' }, 'Save'),
      button('Cancel', null, {}, () => { ctx.renaming = null; ctx.draw(); }));
    rename.addEventListener('submit', event => {
      event.preventDefault();
      ctx.name(c.did, rename.elements.namedItem('name').value, 'book');
    });
    return el('li', { class: 'person', data: { contact: c.did } },
      icon('user'), whoIs(c.did, ctx),
      renaming ? rename : el('span', { class: 'acts' },
        button('Rename', 'pencil-simple', { act: 'rename' }, () => { ctx.renaming = c.did; ctx.draw(); }),
        button('Remove', 'user-minus', { act: 'remove' }, () => ctx.removeContact(c)),
        button('Block', 'prohibit', { act: 'block' }, () => ctx.block(c.did, c.name), { class: 'quiet-danger' })));
  });
  return panel('book', 'address-book', 'Address book', null,
    el('p', { class: 'muted', text: 'The people you call by a name of your own. Naming someone who is not in the book follows them under that name.' }),
    ctx.read.book ? (rows.length ? el('ul', { class: 'people-list' }, rows) : empty('Nobody is in your book yet.')) : empty('Reading your book…'),
    saidIn(ctx, 'book'),
    form(ctx, 'name', [{ name: 'did', label: 'Their ID', placeholder: 'did:dht:…', wide: true }, { name: 'name', label: 'The name you give them', placeholder: 'Name' }],
      'Save name', 'user-plus', (v, go, inputs) => ctx.name(v.did, v.name, 'book', go, inputs)));
}

function followingPanel(ctx) {
  const rows = ctx.following.map(f => {
    const facts = [];
    if (when(f.since)) facts.push(`followed ${when(f.since)}`);
    facts.push(f.read ? `read ${when(f.read)}` : 'not read yet');
    return el('li', { class: 'person', data: { following: f.did } },
      icon('binoculars'), whoIs(f.did, ctx),
      el('span', { class: 'muted facts-line', text: facts.join(' · ') }),
      f.follows_you ? el('span', { class: 'tag good', text: 'Follows you' }) : null,
      f.changed ? el('span', { class: 'tag', title: `Their card changed ${when(f.changed)}`, text: 'Card changed' }) : null,
      el('span', { class: 'acts' },
        button('Read now', 'arrows-clockwise', { act: 'read' }, event => ctx.readNow(f.did, event.currentTarget)),
        button('Unfollow', 'x', { act: 'unfollow' }, () => ctx.follow(f.did, false))));
  });
  return panel('following', 'binoculars', 'Following', null,
    el('p', { class: 'muted', text: 'Tarnwick reads their public card now and then, and asks whether they follow you back.' }),
    ctx.read.following ? (rows.length ? el('ul', { class: 'people-list' }, rows) : empty('You follow nobody yet.')) : empty('Reading whom you follow…'),
    saidIn(ctx, 'following'),
    form(ctx, 'follow', [{ name: 'did', label: 'Their ID', placeholder: 'did:dht:…', wide: true }], 'Follow', 'eye',
      (v, go, inputs) => ctx.follow(v.did.trim(), true, go, inputs)));
}

function followersPanel(ctx) {
  const page = ctx.followers;
  const rows = page.people.map(p => el('li', { class: 'person', data: { follower: p.did } },
    icon('user-circle'), whoIs(p.did, ctx),
    el('span', { class: 'muted facts-line', text: `first heard ${when(p.first) || 'long ago'} · last ${when(p.last) || 'long ago'}` }),
    el('span', { class: 'acts' },
      p.following ? el('span', { class: 'tag good', text: 'You follow them' })
        : button('Follow back', 'eye', { act: 'follow' }, () => ctx.follow(p.did, true, null, null, 'followers')),
      button('Block', 'prohibit', { act: 'block' }, () => ctx.block(p.did), { class: 'quiet-danger' }))));
  const first = page.total ? ctx.offset + 1 : 0;
  const last = Math.min(page.total, ctx.offset + page.people.length);
  const paging = page.total > k_followers_page ? el('div', { class: 'paging', data: { paging: '' } },
    button('Newer', 'caret-left', { act: 'newer' }, () => ctx.pageFollowers(ctx.offset - k_followers_page), { disabled: ctx.offset === 0 }),
    el('span', { class: 'muted', text: `${first}–${last} of ${page.total}` }),
    button('Older', 'caret-right', { act: 'older' }, () => ctx.pageFollowers(ctx.offset + k_followers_page),
      { disabled: ctx.offset + k_followers_page >= page.total })) : null;
  const counts = ctx.read.followers
    ? `${plural(page.total, 'follower', 'followers')}${page.today ? `, ${page.today} new today` : ''}` : '';
  return panel('followers', 'users-three', 'Followers', el('span', { class: 'muted', data: { counts: '' }, text: counts }),
    ctx.read.followers ? (rows.length ? el('ul', { class: 'people-list' }, rows) : empty(page.total ? 'No more followers here.' : 'Nobody follows you yet.'))
      : empty('Reading your followers…'),
    paging, saidIn(ctx, 'followers'));
}

function visitorsPanel(ctx) {
  const rows = ctx.visits.map((v, i) => {
    const who = typeof v.did === 'string' && v.did ? whoIs(v.did, ctx) : el('span', { class: 'person-name', text: 'Someone not signed in' });
    const where = [v.name ? `in ${v.name}` : 'at an address not served here', v.device_name ? `from ${v.device_name}` : null]
      .filter(Boolean).join(' · ');
    return el('li', { class: 'person', data: { visit: String(i) } }, icon('door-open'), who,
      el('span', { class: 'muted facts-line', text: where }),
      v.you ? el('span', { class: 'tag good', text: 'You' }) : v.tie === 'member' ? el('span', { class: 'tag', text: 'Member' }) : null);
  });
  return panel('visitors', 'door-open', 'Visiting now',
    button('Look again', 'arrows-clockwise', { act: 'visitors' }, () => ctx.readVisitors()),
    ctx.read.visitors ? (rows.length ? el('ul', { class: 'people-list' }, rows) : empty('Nobody is at this computer’s door right now.'))
      : empty('Looking who is here…'),
    saidIn(ctx, 'visitors'));
}

function knocksPanel(ctx) {
  const rows = ctx.knocks.map(k => {
    const from = typeof k.from === 'string' ? k.from : '';
    const count = Number(k.count) > 1 ? ` · ${Number(k.count)} knocks` : '';
    return el('li', { class: 'person knock', data: { knock: from } }, icon('hand-waving'),
      el('div', { class: 'knock-body' }, whoIs(from, ctx),
        el('span', { class: 'knock-text', text: typeof k.text === 'string' && k.text ? k.text : '(no words)' }),
        el('span', { class: 'muted', text: `${when(k.at) || 'some time ago'}${count}` })),
      el('span', { class: 'acts' },
        button('Dismiss', 'x', { act: 'dismiss' }, () => ctx.dismiss(from)),
        button('Set aside', 'archive', { act: 'aside' }, () => ctx.setAside(from, true, 'knocks')),
        button('Block', 'prohibit', { act: 'block' }, () => ctx.block(from), { class: 'quiet-danger' })));
  });
  return panel('knocks', 'hand-waving', 'Knocks', null,
    el('p', { class: 'muted', text: 'A knock is one short line someone left at your home.' }),
    ctx.read.knocks ? (rows.length ? el('ul', { class: 'people-list' }, rows) : empty('Nobody knocked.')) : empty('Reading the knocks…'),
    saidIn(ctx, 'knocks'),
    form(ctx, 'knock', [{ name: 'to', label: 'Their ID', placeholder: 'did:dht:…', wide: true }, { name: 'text', label: 'Your line', placeholder: 'One line, up to 140 characters', wide: true }],
      'Knock', 'hand-waving', (v, go, inputs) => ctx.knock(v.to, v.text, go, inputs)),
    saidIn(ctx, 'knock'));
}

function blockedPanel(ctx) {
  const rows = ctx.blocked.map(b => el('li', { class: 'person', data: { blocked: b.did } }, icon('prohibit'), whoIs(b.did, ctx),
    el('span', { class: 'muted facts-line', text: when(b.at) ? `blocked ${when(b.at)}` : '' }),
    el('span', { class: 'acts' }, button('Unblock', 'arrow-u-up-left', { act: 'unblock' }, () => ctx.unblock(b.did)))));
  return panel('blocked', 'prohibit', 'Blocked', null,
    el('p', { class: 'muted', text: 'What blocked people send is not kept. Blocking takes them out of your book and drops their knocks, mail and invitations, and their following of you; unblocking gives none of it back.' }),
    ctx.read.blocked ? (rows.length ? el('ul', { class: 'people-list' }, rows) : empty('You blocked nobody.')) : empty('Reading whom you blocked…'),
    saidIn(ctx, 'blocked'),
    form(ctx, 'block', [{ name: 'did', label: 'Their ID', placeholder: 'did:dht:…', wide: true }], 'Block', 'prohibit',
      (v, go, inputs) => ctx.block(v.did, null, go, inputs)));
}

function asidePanel(ctx) {
  const rows = ctx.aside.map(did => el('li', { class: 'person', data: { aside: did } }, icon('archive'), whoIs(did, ctx),
    el('span', { class: 'acts' }, button('Bring back', 'arrow-u-up-left', { act: 'back' }, () => ctx.setAside(did, false)))));
  return panel('aside', 'archive', 'Set aside', null,
    el('p', { class: 'muted', text: 'What someone set aside sends waits out of your way. Here are the people you set aside on this visit.' }),
    rows.length ? el('ul', { class: 'people-list' }, rows) : empty('You set nobody aside on this visit.'),
    saidIn(ctx, 'aside'),
    form(ctx, 'aside', [{ name: 'did', label: 'Their ID', placeholder: 'did:dht:…', wide: true }], 'Set aside', 'archive',
      (v, go, inputs) => ctx.setAside(v.did, true, 'aside', go, inputs)));
}

// The page, drawn with the actions of `peoplePageActions`.
export function peoplePage(ctx) {
  return [
    el('header', { class: 'space-head' }, el('h1', { text: 'People' }),
      el('p', { class: 'muted', text: 'Your address book, whom you follow and who follows you, knocks, and the people you keep out of your way.' })),
    bookPanel(ctx), followingPanel(ctx), followersPanel(ctx), visitorsPanel(ctx), knocksPanel(ctx), blockedPanel(ctx), asidePanel(ctx),
  ];
}

// What the page does and holds between draws. `deps`: { call(method, path,
// body), queue, draw(), report(error) }.
export function peoplePageActions({ call, queue, draw, report }) {
  const ask = (method, path, body) => queue.run(null, () => call(method, path, body));
  const ctx = {
    opened: false,
    read: {},
    said: {},
    book: [],
    following: [],
    followers: { people: [], today: 0, total: 0 },
    offset: 0,
    visits: [],
    knocks: [],
    blocked: [],
    aside: [], // set aside on this visit: there is no list of them to read
    renaming: null,
    fields: {}, // the forms' texts by field id
    draw: () => { if (ctx.opened) draw(); },
    names() {
      const out = new Map();
      for (const f of ctx.following) if (typeof f.name === 'string' && f.name) out.set(f.did, f.name);
      for (const c of ctx.book) out.set(c.did, c.name);
      return out;
    },
  };

  const { refused, readList, change } = panelWork(ctx, { call, queue, report, name: 'people' });

  const list = value => (Array.isArray(value) ? value : []);
  const readers = {
    book: () => readList('book', 'book', v => { ctx.book = list(v); }),
    following: () => readList('following', 'following', v => { ctx.following = list(v); }),
    followers: () => readList('followers', `followers?offset=${ctx.offset}&limit=${k_followers_page}`, v => {
      ctx.followers = v && typeof v === 'object' && Array.isArray(v.people) ? v : { people: [], today: 0, total: 0 };
    }),
    visitors: () => readList('visitors', 'visitors', v => { ctx.visits = list(v && v.visits); }),
    knocks: () => readList('knocks', 'knocks', v => { ctx.knocks = list(v); }),
    blocked: () => readList('blocked', 'blocked', v => { ctx.blocked = list(v); }),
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
    close() { ctx.opened = false; },
    // A notice of the change stream: what its topic names is read again.
    async notice(topic) {
      if (!ctx.opened) return;
      const reads = {
        '*': Object.keys(readers), book: ['book'], following: ['following', 'followers'], followers: ['followers'],
        knocks: ['knocks'], knock: [], blocked: ['blocked', 'knocks', 'followers'],
      }[topic];
      if (reads && reads.length) await reread(...reads);
    },
    readVisitors: () => reread('visitors'),
    pageFollowers(offset) {
      ctx.offset = Math.max(0, offset);
      return reread('followers');
    },
    // Names (or renames) someone; an empty name takes a contact out.
    async name(did, name, key, go, inputs) {
      const done = await change(key, async () => {
        const book = await ask('POST', 'book', { did, name });
        ctx.book = list(book);
      }, go, inputs);
      if (done) {
        delete ctx.fields[`rename-${did}`];
        ctx.renaming = null;
      }
      await reread('following');
    },
    async removeContact(contact) {
      if (!await confirm('They stay followed if you follow them. Nothing is sent to them.', {
        title: `Take ${contact.name} out of your book?`, ok: 'Take out', danger: true,
      })) return;
      await ctx.name(contact.did, '', 'book');
    },
    async follow(did, on, go, inputs, key = 'following') {
      await change(key, async () => {
        ctx.following = list(await ask(on ? 'PUT' : 'DELETE', `following/${enc(did)}`));
      }, go, inputs);
      await reread('followers');
    },
    async readNow(did, go) {
      await change('following', async () => {
        const read = await ask('POST', `following/${enc(did)}/read`);
        const named = read && typeof read.name === 'string' && read.name ? read.name : shortDid(did);
        ctx.said.following = { done: `Read ${named} just now${read && read.follows_you ? ': they follow you' : ''}.` };
      }, go);
      await reread('following');
    },
    async knock(to, text, go, inputs) {
      await change('knock', async () => {
        await ask('POST', 'knock', { to: to.trim(), text });
        ctx.said.knock = { done: 'Your knock was left at their home.' };
      }, go, inputs);
    },
    async dismiss(from) {
      await change('knocks', () => ask('DELETE', `knocks/${enc(from)}`));
      await reread('knocks');
    },
    async block(did, name, go, inputs) {
      const who = name || ctx.names().get(did) || shortDid(did);
      if (!await confirm('What they send is no longer kept. They leave your book, and their knocks, mail and invitations, and their following of you, are dropped. Unblocking gives none of it back.', {
        title: `Block ${who}?`, ok: 'Block', danger: true,
      })) return;
      await change('blocked', () => ask('PUT', `blocked/${enc(did.trim())}`), go, inputs);
      await reread('blocked', 'book', 'knocks', 'followers');
    },
    async unblock(did) {
      await change('blocked', () => ask('DELETE', `blocked/${enc(did)}`));
      await reread('blocked');
    },
    async setAside(did, on, key = 'aside', go, inputs) {
      const word = did.trim();
      await change(key, async () => {
        await ask(on ? 'PUT' : 'DELETE', `aside/${enc(word)}`);
        ctx.aside = ctx.aside.filter(d => d !== word);
        if (on) ctx.aside.unshift(word);
      }, go, inputs);
    },
  });
  return ctx;
}
