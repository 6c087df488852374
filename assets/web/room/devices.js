// The person's devices: each hardware record with how it is doing, pairing
// a new computer (the link, its QR code and the command typed over there),
// removing a device, and the card of a claim waiting for the person's yes.

import { el, icon, ago, bytes, refusalShown, svgImage } from './ui.js';
import { confirm } from '/v/dialog.js';

const k_kind_icon = { desktop: 'desktop', phone: 'device-mobile', tablet: 'device-tablet', server: 'hard-drives' };
const k_uptime = { always_on: 'Always on', around: 'On most days', intermittent: 'On now and then' };

// How long a computer has been up, in a few words.
export function upFor(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  if (s < 60) return 'just started';
  const minutes = Math.floor(s / 60);
  if (minutes < 60) return minutes === 1 ? 'up a minute' : `up ${minutes} minutes`;
  const hours = Math.floor(minutes / 60);
  if (hours < 48) return hours === 1 ? 'up an hour' : `up ${hours} hours`;
  return `up ${Math.floor(hours / 24)} days`;
}

function plural(n, one, many) { return `${n} ${n === 1 ? one : many}`; }

// A device's state from its entry in the status answer (`runs`: a
// Tarnwick of its own runs on it, so it can be asked): { tone, words, details[] }.
export function deviceState(status, read, runs) {
  if (!runs) return { tone: 'quiet', words: 'Used through a browser: no Tarnwick of its own to ask', details: [] };
  if (!read) return { tone: 'quiet', words: 'Asking it how it is…', details: [] };
  if (!status || typeof status !== 'object') return { tone: 'quiet', words: 'Not heard from yet', details: [] };
  if (status.older === true) return { tone: 'warn', words: 'On, with an older Tarnwick', details: [] };
  if (status.reachable === false) return { tone: 'quiet', words: 'Off, or out of reach', details: [] };
  const details = [];
  const spaces = Number(status.spaces) || 0;
  const frames = Array.isArray(status.frames) ? status.frames.length : 0;
  details.push(plural(spaces, 'space', 'spaces') + (frames ? `, ${plural(frames, 'app', 'apps')} running` : ''));
  const visitors = Number(status.visitors) || 0;
  if (visitors) details.push(`${plural(visitors, 'visitor', 'visitors')} now`);
  const memory = status.memory && Number(status.memory.tarnwick);
  if (memory) details.push(`Tarnwick uses ${bytes(memory)} of memory`);
  const free = status.disk && Number(status.disk.free);
  if (free) details.push(`${bytes(free)} free on disk`);
  const unsynced = status.storage && Number(status.storage.unsynced);
  if (unsynced) details.push(`${plural(unsynced, 'file', 'files')} waiting to be placed`);
  const version = typeof status.version === 'string' && status.version ? ` · Tarnwick ${status.version}` : '';
  return { tone: 'good', words: `On, ${upFor(status.uptime_secs)}${version}`, details };
}

function aboutWords(about) {
  if (!about || typeof about !== 'object') return '';
  const parts = [about.browser, about.os].filter(t => typeof t === 'string' && t);
  return parts.join(' on ');
}

function authenticationRow(a) {
  const what = aboutWords(a.about) || 'Signed in as you';
  const tags = [];
  if (a.about && a.about.daemon) tags.push(a.mine ? 'Holds your account' : 'Shared computer');
  return el('li', { class: 'auth', data: { did: a.did } },
    icon(a.about && a.about.daemon ? 'terminal' : 'browser'),
    el('span', { class: 'auth-what', text: what }),
    typeof a.mark === 'string' ? el('span', { class: 'mark', text: a.mark }) : null,
    tags.map(t => el('span', { class: 'tag', text: t })));
}

function deviceCard(device, graph, ctx) {
  const devices = graph.devices;
  const auths = Array.isArray(device.authentications) ? device.authentications : [];
  const daemonRuns = !!(device.daemon && device.daemon.did) || auths.some(a => a.about && a.about.daemon);
  const state = deviceState(devices.status[device.id], devices.statusRead, daemonRuns);
  const name = device.name || 'Unnamed device';
  const facts = [device.os, k_uptime[device.uptime]].filter(Boolean);
  if (!daemonRuns && Number(device.seen)) facts.push(`seen ${ago(Number(device.seen) * 1000)}`);
  const remove = device.primary ? null : el('button', {
    type: 'button', class: 'quiet-danger', data: { remove: device.id },
    on: { click: () => ctx.removeDevice(device) },
  }, icon('trash'), 'Remove');
  return el('li', { class: 'device', data: { device: device.id } },
    el('div', { class: 'device-icon' }, icon(k_kind_icon[device.kind] || 'desktop')),
    el('div', { class: 'device-body' },
      el('div', { class: 'device-title' }, el('strong', { text: name }),
        device.primary ? el('span', { class: 'tag good', text: 'This computer' }) : null),
      facts.length ? el('span', { class: 'muted', text: facts.join(' · ') }) : null,
      el('span', { class: `device-state ${state.tone}`, data: { state: state.tone } },
        el('span', { class: `state ${state.tone}` }), state.words),
      state.details.length ? el('span', { class: 'muted', text: state.details.join(' · ') }) : null,
      auths.length ? el('ul', { class: 'auths', 'aria-label': 'Signed in as you on it' }, auths.map(authenticationRow)) : null),
    remove);
}

// Why the other computer may not find this one, and what the person can do.
const k_found_nowhere = 'The other computer may not find this one: no record relay holds your home’s record, '
  + 'and Tarnwick here listens only to this computer. To pair on your local network with no relay, start '
  + 'Tarnwick here with `--lan` and make a new link; or name a record relay both computers reach '
  + '(`--relay <url>` on each).';
const k_relay_missing = 'No record relay holds your home’s record just now, so from another network the other '
  + 'computer may not find this one. On this local network, use its own command above.';
const k_declined = 'You said no: that computer was not paired, and the link it used is spent. Make a new link to pair a computer.';

// The pairing offer as drawn: the link, its QR code and the command; the
// local network's command when this computer listens there.
function offerBlock(offer, ctx) {
  if (!offer) return null;
  if (offer.failed) return el('p', { class: 'said', role: 'alert', text: offer.failed });
  if (offer.declined) return el('p', { class: 'muted', role: 'status', data: { offer: 'declined' }, text: k_declined });
  const command = `tarnwick --pair '${offer.url}'`;
  const local = !offer.expired && typeof offer.local === 'string' && offer.local ? offer.local : null;
  const notes = [];
  if (offer.resolvable === false) notes.push(local ? k_relay_missing : k_found_nowhere);
  const minutes = Math.round((Number(offer.expires_in) || 120) / 60);
  return el('div', { class: 'offer', data: { offer: offer.expired ? 'expired' : 'live' } },
    offer.qr ? el('img', { class: 'qr', src: offer.qr, alt: 'QR code of the pairing link', width: 176, height: 176 }) : null,
    el('div', { class: 'offer-words' },
      el('label', { for: 'pair-command', text: 'On the other computer, run:' }),
      copyField('pair-command', command, ctx.say),
      el('label', { for: 'pair-link', text: 'Or open this link there, or scan the code:' }),
      copyField('pair-link', offer.url, ctx.say),
      local ? el('label', { for: 'pair-local', text: 'On this local network, with no relay needed, run there:' }) : null,
      local ? copyField('pair-local', `tarnwick --pair '${local}'`, ctx.say) : null,
      el('p', { class: 'muted' }, offer.expired ? 'This link has run out: make a new one.'
        : `It works once, for ${minutes === 1 ? 'a minute' : `${minutes} minutes`}. `,
      typeof offer.mark === 'string' && offer.mark && !offer.expired ? `Your mark: ${offer.mark}.` : null),
      notes.map(n => el('p', { class: 'muted', data: { note: '' } }, withCode(n)))));
}

// A sentence whose `quoted` parts are typed as they stand: drawn as code.
function withCode(text) {
  return text.split('`').map((part, i) => (i % 2 ? el('code', { text: part }) : part));
}

// A text to hand on, shown whole (it wraps) with a button that copies it.
export function copyField(id, value, say) {
  const rows = Math.min(4, Math.max(1, Math.ceil(String(value).length / 64)));
  const input = el('textarea', { id, class: 'copy-text', readonly: true, spellcheck: 'false', rows });
  input.value = value;
  input.addEventListener('focus', () => input.select());
  const button = el('button', { type: 'button', class: 'copy', 'aria-label': 'Copy' }, icon('copy'), 'Copy');
  button.addEventListener('click', async () => {
    input.select();
    try {
      await navigator.clipboard.writeText(value);
      button.replaceChildren(icon('check'), 'Copied');
    } catch {
      say('Copying was refused here: select the text and copy it yourself.');
    }
  });
  return el('div', { class: 'copy-row' }, input, button);
}

// The devices page, drawn with the actions of `deviceActions`.
export function devicesPage(graph, ctx) {
  const devices = graph.devices;
  const list = devices && devices.read
    ? el('ul', { class: 'devices' }, devices.list.map(d => deviceCard(d, graph, ctx)))
    : el('p', { class: 'muted', text: 'Reading your devices…' });
  const pairing = el('section', { class: 'panel', 'aria-label': 'Pair a new computer' },
    el('header', { class: 'panel-head' },
      el('h2', {}, icon('plus-circle'), 'Add a computer'),
      el('button', { type: 'button', class: 'primary', id: 'pair-new', on: { click: () => ctx.pair() } },
        icon('link'), ctx.offer && !ctx.offer.failed ? 'Make a new link' : 'Pair a new computer')),
    el('p', { class: 'muted', text: 'A computer you pair keeps your home and your spaces, and you answer here whether it holds your account or is shared.' }),
    offerBlock(ctx.offer, ctx));
  return [
    el('header', { class: 'space-head' }, el('h1', { text: 'Your devices' }),
      el('p', { class: 'muted', text: devices && devices.read ? `${plural(devices.list.length, 'device', 'devices')} on record` : '' })),
    list, pairing,
  ];
}

// Asks before a device is let go; answers whether the person said yes.
function askRemove(device) {
  return confirm('It can no longer act as you, and its computer is told. Nothing on it is deleted.', {
    title: `Remove ${device.name || 'this device'}?`, ok: 'Remove', danger: true,
  });
}

// The waiting claim, drawn over whichever page is open.
export function claimCard(claim, ctx) {
  const kind = claim.tap ? 'tap' : claim.agent ? 'agent' : claim.ask ? 'ask' : 'device';
  const title = {
    tap: 'One of your computers asks for its key to start',
    agent: `An agent asks to come in${typeof claim.agent === 'string' ? `: ${claim.agent}` : ''}`,
    ask: 'An agent asks for access',
    device: claim.daemon ? 'A computer asks to become one of your devices' : 'A browser asks to become one of your devices',
  }[kind];
  const lines = [];
  const about = aboutWords(claim.about);
  if (about) lines.push(about);
  if (typeof claim.looks_like === 'string' && claim.looks_like) lines.push(`It looks like ${claim.looks_like}, which you noted before.`);
  const answer = (accept, mine) => () => ctx.answerClaim({ accept, mine });
  const buttons = kind === 'device'
    ? [el('button', { type: 'button', class: 'primary', data: { answer: 'mine' }, disabled: claim.shared_only === true,
        on: { click: answer(true, true) } }, 'Yes, it is mine'),
       el('button', { type: 'button', data: { answer: 'shared' }, on: { click: answer(true, false) } }, 'Yes, as a shared computer'),
       el('button', { type: 'button', data: { answer: 'no' }, on: { click: answer(false, false) } }, 'No')]
    : [el('button', { type: 'button', class: 'primary', data: { answer: 'yes' }, on: { click: answer(true, false) } }, 'Yes'),
       el('button', { type: 'button', data: { answer: 'no' }, on: { click: answer(false, false) } }, 'No')];
  return el('section', { class: 'claim', role: 'alertdialog', 'aria-label': title, data: { claim: claim.did } },
    el('div', { class: 'claim-icon' }, icon(kind === 'tap' ? 'key' : kind === 'device' ? 'devices' : 'robot')),
    el('div', { class: 'claim-body' },
      el('strong', { text: title }),
      lines.map(l => el('span', { class: 'muted', text: l })),
      // An agent's knock carries no mark to compare: no line asks for one.
      typeof claim.mark === 'string' && claim.mark
        ? el('span', {}, 'Check that it shows this mark: ', el('span', { class: 'mark big', data: { mark: '' }, text: claim.mark }))
        : null,
      kind === 'device'
        ? el('span', { class: 'muted', text: claim.shared_only === true
          ? 'It has nowhere safe to keep your account: it can only be a shared computer.'
          : 'Yours: it holds your account. Shared: it keeps your spaces for you, without your account.' })
        : null,
      el('div', { class: 'claim-answers' }, buttons)));
}

// What the devices page and the claim card do, and the pairing link they
// show between draws. `deps`: { model, draw(), report(error), say(text) }.
export function deviceActions({ model, draw, report, say }) {
  let offerTimer = null;
  const ctx = {
    offer: null,
    say,
    async pair() {
      const button = document.getElementById('pair-new');
      if (button) button.disabled = true;
      try {
        const made = await model.offerPairing();
        const offer = { ...made, qr: svgImage(made.svg) };
        // Where this computer listens on the local network, its own offer
        // there pairs with no relay; elsewhere it answers no such link.
        const here = await model.offerLocalPairing().catch(() => null);
        if (here && here.lan === true && typeof here.url === 'string') offer.local = here.url;
        // An offer without its own drawing has its link drawn by the daemon.
        if (!offer.qr && typeof made.url === 'string') {
          const drawn = await model.qr(made.url).catch(() => null);
          offer.qr = svgImage(drawn && drawn.svg);
        }
        ctx.offer = offer;
        clearTimeout(offerTimer);
        // The code dies at the daemon when its time is up; the page says so.
        offerTimer = setTimeout(() => {
          if (ctx.offer === offer) {
            offer.expired = true;
            draw();
          }
        }, (Number(made.expires_in) || 120) * 1000);
      } catch (error) {
        try {
          const shown = refusalShown(error);
          ctx.offer = { failed: shown.failed ?? (shown.notYet || 'Pairing is not in this version yet.') };
        } catch (other) { report(other); }
      } finally {
        draw();
      }
    },
    async removeDevice(device) {
      if (!await askRemove(device)) return;
      await model.removeDevice(device.id).catch(report);
    },
    async answerClaim(answer) {
      for (const b of document.querySelectorAll('.claim button')) b.disabled = true;
      // A computer's claim spent the code of the link shown; a "No" says
      // what became of that computer.
      const device = !model.graph.claim?.tap && !model.graph.claim?.agent && !model.graph.claim?.ask;
      if (!model.graph.claim?.tap) ctx.offer = null;
      const answered = await model.answerClaim(answer).then(() => true, error => { report(error); return false; });
      if (answered && device && !answer.accept) {
        clearTimeout(offerTimer);
        ctx.offer = { declined: true };
      }
      draw();
    },
  };
  return ctx;
}
