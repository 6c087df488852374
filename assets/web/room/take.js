// Taking a link: an invitation link, or a space's own link, pasted by the
// person and handed to the daemon, which spends the invitation or keeps a
// copy of the space. An invitation is looked into first (spending
// nothing), so the page says from whom it is and what it offers before it
// is taken.

import { el, icon, refusalShown } from './ui.js';
import { k_roles, shortDid } from './members.js';

// A pause in typing before a link is looked into: a paste is looked into
// once, not at every key.
const k_peek_after_ms = 400;

// The daemon's refusals of a link, said as a person can act on them; any
// other refusal is shown in the daemon's own words.
const k_link_refusals = [
  ['a link is <address>:<capability>', 'This is not a whole link. Copy all of it again from where it was sent, and paste it here.'],
  ['that is not a space address', 'This is not a whole link. Copy all of it again from where it was sent, and paste it here.'],
  ['bad capability in the link', 'The end of this link is damaged or cut off. Copy all of it again from where it was sent.'],
  ['this space takes no invitations', 'This link adds a computer to someone’s account; it is not an invitation to a space. Open it on the computer that is to be added.'],
];

export function refusalWords(text) {
  const said = String(text || '');
  const found = k_link_refusals.find(([words]) => said.includes(words));
  return found ? found[1] : said;
}

// Whether a link carries an invitation: a code after its last '+'.
export function carriesCode(link) {
  const text = String(link || '').trim();
  const at = text.lastIndexOf('+');
  return at >= 0 && at < text.length - 1;
}

// What looking into an invitation came to, in words: { tone, title, line,
// color }, or null when there is nothing to say.
export function peekWords(peeked) {
  if (!peeked || peeked.notYet !== undefined) return null;
  if (peeked.looking) return { tone: 'quiet', title: 'Looking into the link…', line: '' };
  if (peeked.failed !== undefined) return { tone: 'bad', title: 'Could not look into this link', line: refusalWords(peeked.failed) };
  const seen = peeked.answer && typeof peeked.answer === 'object' ? peeked.answer : {};
  if (seen.own === true) {
    return { tone: 'quiet', title: 'This is your own invitation', line: 'Send it to the person you are inviting; there is nothing here for you to take.' };
  }
  const from = typeof seen.from_name === 'string' && seen.from_name ? seen.from_name : shortDid(seen.from) || 'someone';
  if (seen.live === true) {
    return { tone: 'good', title: `${from}’s live badge`, line: 'Taking it asks them to connect with you; they answer on their screen.' };
  }
  if (typeof seen.space === 'string' && seen.space) {
    const role = k_roles[seen.role] || (typeof seen.role === 'string' && seen.role ? seen.role : '');
    const people = Number.isInteger(seen.people) && seen.people >= 0 ? `${seen.people} ${seen.people === 1 ? 'person' : 'people'} in it` : '';
    const color = typeof seen.color === 'string' && /^#[0-9a-fA-F]{3,8}$/.test(seen.color) ? seen.color : '';
    return {
      tone: 'good', title: `${from} invites you into ${seen.space}`, color,
      line: [role ? `You join as ${role}` : 'You join the space', people].filter(Boolean).join(' · '),
    };
  }
  return { tone: 'good', title: `${from} invites you to connect`, line: 'Taking it keeps them in your book.' };
}

// What taking the link came to, in words: { tone, title, line, address }.
// `listed`: the joined space is already listed here (its copy arrived).
export function takenWords(taken, listed = false) {
  if (!taken) return null;
  if (taken.notYet !== undefined) {
    return { tone: 'quiet', title: 'Taking a link is not in this version yet', line: taken.notYet };
  }
  if (taken.failed !== undefined) return { tone: 'bad', title: 'That link did not work', line: refusalWords(taken.failed) };
  const answer = taken.answer && typeof taken.answer === 'object' ? taken.answer : {};
  const from = typeof answer.from_name === 'string' && answer.from_name ? answer.from_name : '';
  const address = typeof answer.address === 'string' ? answer.address : '';
  const space = typeof answer.space === 'string' && answer.space ? answer.space : '';
  // Taken before, and the space's doors no longer let this person in.
  if (answer.removed) {
    return {
      tone: 'bad', address: '',
      title: space ? `You were removed from ${space}` : 'You were removed from this space',
      line: answer.from ? 'This invitation was used already, so nothing was joined now. What you had stays on this computer.'
        : 'Its people no longer let you in, so nothing was joined. What you had stays on this computer.',
    };
  }
  // The invitation is spent, but the space it offered could not be joined
  // yet: taking the same link again tries the join once more.
  if (answer.waits && typeof answer.waits === 'object') {
    return {
      tone: 'bad', address: '',
      title: from ? `You took ${from}’s invitation, but the space is not joined yet` : 'You took the link, but the space is not joined yet',
      line: 'Joining did not work just now: take the same link again to try once more.',
    };
  }
  if (answer.live) {
    return {
      tone: 'busy', address: '',
      title: from ? `Waiting for ${from} to answer` : 'Waiting for an answer',
      line: 'They see your ask on their screen; you are connected once they say yes.',
    };
  }
  if (answer.again) {
    // Nothing was sent: the link was taken here before.
    const title = address ? (space ? `You are already in ${space}` : 'You are already in this space')
      : from ? `You took ${from}’s invitation before` : 'You took this link before';
    const line = address ? (listed ? 'It is listed under Joined.' : 'It is listed under Joined once its first copy arrives.')
      : 'Nothing more came of taking it again.';
    return { tone: 'good', title, line, address };
  }
  const title = from ? `You took ${from}’s invitation` : address ? 'You joined the space' : 'You took the link';
  const line = !address ? '' : listed ? 'It is listed under Joined.' : 'It is listed under Joined once its first copy arrives.';
  return { tone: 'good', title, line, address };
}

function peekDot(color) {
  const node = el('span', { class: 'dot' });
  node.style.setProperty('--dot', color);
  return node;
}

// The page, drawn with the actions of `takeActions`.
export function takePage(ctx) {
  // One field for the page's life: a draw while the person types keeps
  // their caret where it was.
  if (!ctx.field) {
    ctx.field = el('textarea', { id: 'take-field', rows: 3, spellcheck: 'false', autocomplete: 'off',
      placeholder: 'https://… or #…', 'aria-label': 'The link' });
    ctx.field.addEventListener('input', () => ctx.typed(ctx.field.value));
  }
  const field = ctx.field;
  if (field.value !== (ctx.kept || '')) field.value = ctx.kept || '';
  const seen = peekWords(ctx.peeked && ctx.peeked.link === String(ctx.kept || '').trim() ? ctx.peeked : null);
  const peek = seen
    ? el('div', { class: seen.tone === 'quiet' ? 'not-yet' : `said-block ${seen.tone}`, data: { peek: seen.tone }, role: 'status' },
      icon(seen.tone === 'bad' ? 'warning' : seen.tone === 'quiet' ? 'magnifying-glass' : 'envelope-open'),
      el('div', {}, el('strong', {}, seen.color ? peekDot(seen.color) : null, seen.title),
        seen.line ? el('span', { class: 'muted', text: seen.line }) : null))
    : null;
  const button = el('button', { type: 'submit', class: 'primary' }, icon('link'), 'Take it');
  const form = el('form', { class: 'take', id: 'take-form', autocomplete: 'off' },
    el('label', { for: 'take-field', text: 'Paste the invitation link someone sent you, or a space’s link.' }),
    field, peek, el('div', {}, button));
  form.addEventListener('submit', event => {
    event.preventDefault();
    const link = field.value.trim();
    if (link) ctx.take(link, button);
  });
  const taken = ctx.taken && ctx.taken.answer;
  const words = takenWords(ctx.taken, !!(taken && typeof taken.address === 'string' && ctx.listed(taken.address)));
  const result = words
    ? el('div', { class: words.tone === 'quiet' ? 'not-yet' : `said-block ${words.tone}`, data: { taken: words.tone },
      role: words.tone === 'bad' ? 'alert' : 'status' },
      icon(words.tone === 'quiet' || words.tone === 'busy' ? 'hourglass' : words.tone === 'bad' ? 'warning' : 'check-circle'),
      el('div', {}, el('strong', { text: words.title }), words.line ? el('span', { class: 'muted', text: words.line }) : null,
        words.address ? el('button', { type: 'button', on: { click: () => ctx.open(words.address) } }, 'Open it') : null))
    : null;
  return [
    el('header', { class: 'space-head' }, el('h1', { text: 'Take a link' }),
      el('p', { class: 'muted', text: 'A link from someone else lets you into their space: you keep a copy of it here.' })),
    el('section', { class: 'panel' }, form, result),
  ];
}

// What the page does, and what it shows between draws. `deps`: { model,
// draw(), report(error), open(address), forget(link): the link is taken }.
export function takeActions({ model, draw, report, open, forget = () => {} }) {
  const ctx = {
    taken: null, // what the last link taken came to
    kept: '',    // the link in the field
    peeked: null, // what looking into a link came to: { link, looking | answer | failed | notYet }
    field: null,
    open,
    listed: address => model.graph.joined.some(j => j.address === address),
    async take(link, button) {
      button.disabled = true;
      ctx.kept = link;
      try {
        const answer = await model.takeLink(link);
        ctx.taken = { answer };
        // A join that waits is tried again by taking the same link, which
        // the page says: the link stays in the field, and kept.
        if (!(answer && typeof answer === 'object' && answer.waits && typeof answer.waits === 'object')) {
          ctx.kept = '';
          ctx.peeked = null;
          forget(link);
        }
      } catch (error) {
        try { ctx.taken = refusalShown(error); } catch (other) { report(other); }
      } finally {
        button.disabled = false;
        draw();
      }
    },
    // The field's text changed: looked into once the typing pauses.
    typed(value) {
      ctx.kept = value;
      // What the last link came to says nothing of another one.
      if (ctx.taken) {
        ctx.taken = null;
        draw();
      }
      clearTimeout(peekTimer);
      peekTimer = setTimeout(() => ctx.look().catch(report), k_peek_after_ms);
    },
    // Looks into the link in the field, once per link; a link with no
    // invitation in it is not asked about.
    async look() {
      const link = String(ctx.kept || '').trim();
      if (!carriesCode(link)) {
        if (ctx.peeked) { ctx.peeked = null; draw(); }
        return;
      }
      if (ctx.peeked && ctx.peeked.link === link) return;
      ctx.peeked = { link, looking: true };
      draw();
      let peeked;
      try {
        peeked = { link, answer: await model.peekLink(link) };
      } catch (error) {
        try { peeked = { link, ...refusalShown(error) }; } catch (other) {
          peeked = null;
          report(other);
        }
      }
      // Another link was pasted meanwhile: its own look says.
      if (!ctx.peeked || ctx.peeked.link !== link) return;
      ctx.peeked = peeked;
      draw();
    },
  };
  let peekTimer = null;
  return ctx;
}
