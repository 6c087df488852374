// The person's settings, drawn on the You page: the room's mode (day,
// night or the system's), presence, the chat sound, the public profile,
// where AI tools may work, and desktop notices on this computer; the band
// that says the room is managing this device from away; and the photo of
// the display form made from a picture file. Read from the me view and
// the presence view; every answer and refusal is shown in its panel as
// the daemon said it, a route this build does not serve as not in this
// version yet.

import { el, icon } from './ui.js';
import { saidIn, panel, empty, panelWork } from './panels.js';

const k_modes = [['day', 'Day', 'sun'], ['night', 'Night', 'moon'], ['system', 'As the system', 'circle-half']];

// The daemon keeps at most 48 KB of photo; a picture is drawn smaller and
// coarser until it fits.
const k_avatar_bytes = 49152;
const k_avatar_tries = [[256, 0.86], [256, 0.7], [192, 0.7], [160, 0.55], [128, 0.5], [96, 0.45]];

const list = value => (Array.isArray(value) ? value : []);
const text = value => (typeof value === 'string' ? value : '');

// ---- the mode, applied to the whole room ----

// `mode` as the me view gives it; anything but day or night follows the system.
export function applyMode(mode, root = document.documentElement) {
  if (mode === 'day' || mode === 'night') root.dataset.mode = mode;
  else delete root.dataset.mode;
}

// ---- the photo from a file ----

function base64url(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function jpegOf(canvas, quality) {
  return new Promise(resolve => canvas.toBlob(resolve, 'image/jpeg', quality));
}

// A picture file as the display's photo: a square JPEG cut from its middle,
// as unpadded base64url text. Throws an Error in the page's words when the
// file is no picture this browser reads.
export async function avatarFrom(file) {
  let picture;
  try {
    picture = await createImageBitmap(file);
  } catch {
    throw new Error('That file is not a picture this browser can read.');
  }
  try {
    const side = Math.min(picture.width, picture.height);
    for (const [size, quality] of k_avatar_tries) {
      const drawn = Math.min(size, side);
      const canvas = document.createElement('canvas');
      canvas.width = drawn;
      canvas.height = drawn;
      canvas.getContext('2d').drawImage(picture, (picture.width - side) / 2, (picture.height - side) / 2, side, side, 0, 0, drawn, drawn);
      const jpeg = await jpegOf(canvas, quality);
      if (jpeg && jpeg.size <= k_avatar_bytes) return base64url(new Uint8Array(await jpeg.arrayBuffer()));
    }
  } finally {
    picture.close();
  }
  throw new Error('That picture would not come under 48 KB.');
}

// The photo as an image address: the daemon's text, shown as a picture.
export function avatarImage(avatar) {
  if (typeof avatar !== 'string' || !/^[A-Za-z0-9_-]+$/.test(avatar)) return null;
  const padded = avatar.replace(/-/g, '+').replace(/_/g, '/');
  return `data:image/jpeg;base64,${padded}${'='.repeat((4 - (padded.length % 4)) % 4)}`;
}

// ---- the band ----

// Drawn over every page while the room is reached through this device's
// door from another machine.
export function remoteBand(ctx) {
  if (ctx.me?.remote !== true) return null;
  const device = ctx.me.this_device && typeof ctx.me.this_device === 'object' ? ctx.me.this_device : {};
  const name = text(device.name) || text(ctx.me.profile) || 'this device';
  return el('div', { class: 'remote-band', role: 'status', data: { remote: '' } }, icon('globe-hemisphere-west'),
    el('div', {}, el('strong', { text: 'You are managing this device from away' }),
      el('span', { class: 'muted', text: `What you change here is changed on ${name}. Its files open on its own screen, not on this one.` })));
}

// ---- the sections ----

// A switch that sends its new state as soon as it is flipped; drawn again
// from what the daemon holds.
function toggle(ctx, key, label, on, flip) {
  const id = `setting-${key}`;
  const input = el('input', { id, type: 'checkbox', role: 'switch', checked: on === true, disabled: ctx.busy[key] === true });
  input.addEventListener('change', () => flip(input.checked));
  return el('label', { class: 'setting-switch', for: id, data: { setting: key } }, input, el('span', { text: label }));
}

function modePanel(ctx) {
  const mode = text(ctx.me.mode) || 'system';
  const choices = k_modes.map(([value, words, glyph]) => {
    const id = `mode-${value}`;
    const input = el('input', { id, type: 'radio', name: 'mode', value, checked: mode === value, disabled: ctx.busy.mode === true });
    input.addEventListener('change', () => { if (input.checked) ctx.setMode(value); });
    return el('label', { class: 'mode-choice', for: id, data: { mode: value } }, input, icon(glyph), el('span', { text: words }));
  });
  return panel('mode', 'circle-half', 'Day and night', null,
    el('p', { class: 'muted', text: 'How the room looks on each of your devices: light, dark, or as the system says.' }),
    el('div', { class: 'mode-choices', role: 'radiogroup', 'aria-label': 'Mode' }, choices), saidIn(ctx, 'mode'));
}

function presencePanel(ctx) {
  const view = ctx.presence;
  const contacts = list(view?.contacts).length;
  return panel('presence', 'broadcast', 'Presence', null,
    el('p', { class: 'muted', text: 'Whether the people in your address book see when you are here, and you see them. Off, nothing is sent and what was heard of them is forgotten.' }),
    view ? toggle(ctx, 'presence', 'Show when you are here', view.on === true, on => ctx.setPresence(on))
      : empty(ctx.read.presence ? '' : 'Reading your presence…'),
    view ? el('p', { class: 'muted', data: { contacts: '' }, text: `${contacts} ${contacts === 1 ? 'contact' : 'contacts'} in your address book.` }) : null,
    saidIn(ctx, 'presence'));
}

function chatPanel(ctx) {
  return panel('chat-sound', 'speaker-high', 'Chat sound', null,
    toggle(ctx, 'chat-sound', 'Play a sound when a message comes in', ctx.me.chat_sound !== false, on => ctx.setChatSound(on)),
    saidIn(ctx, 'chat-sound'));
}

function publicPanel(ctx) {
  return panel('public-profile', 'address-book', 'Public profile', null,
    el('p', { class: 'muted', text: 'Your name, your face and a few words, published for anyone who looks you up by your ID.' }),
    toggle(ctx, 'public-profile', 'Publish your profile', ctx.me.public_profile === true, on => ctx.setPublicProfile(on)),
    saidIn(ctx, 'public-profile'));
}

// The spaces a tool may work in: the person's own and those they joined,
// the home left out; the one chosen stays listed while it is not read yet.
function workSpaces(ctx, chosen) {
  const shown = ctx.spaces().filter(s => s && typeof s.address === 'string' && s.home !== true);
  if (chosen && !shown.some(s => s.address === chosen)) shown.push({ address: chosen, name: chosen });
  return shown;
}

function aiPanel(ctx) {
  const work = ctx.me.ai_work && typeof ctx.me.ai_work === 'object' ? ctx.me.ai_work : {};
  const chosen = text(work.space);
  const on = el('input', { id: 'ai-work-on', type: 'checkbox', name: 'on', checked: work.on === true });
  const space = el('select', { id: 'ai-work-space', name: 'space' },
    el('option', { value: '', text: 'No space chosen' }),
    workSpaces(ctx, chosen).map(s => el('option', { value: s.address, selected: s.address === chosen, text: text(s.name) || s.address })));
  if (ctx.fields['ai-work-space'] !== undefined) space.value = ctx.fields['ai-work-space'];
  if (ctx.fields['ai-work-on'] !== undefined) on.checked = ctx.fields['ai-work-on'];
  space.addEventListener('change', () => { ctx.fields['ai-work-space'] = space.value; });
  on.addEventListener('change', () => { ctx.fields['ai-work-on'] = on.checked; });
  const go = el('button', { type: 'submit', class: 'primary' }, icon('floppy-disk'), 'Save');
  const form = el('form', { class: 'you-form', id: 'ai-work-form', autocomplete: 'off' },
    el('label', { for: 'ai-work-on', text: 'AI tools' }),
    el('span', { class: 'setting-switch' }, on, el('label', { for: 'ai-work-on', class: 'form-word', text: 'May do work for you' })),
    el('label', { for: 'ai-work-space', text: 'Their work goes to' }), space,
    el('span', {}), go);
  form.addEventListener('submit', event => {
    event.preventDefault();
    ctx.setAiWork(on.checked, space.value, go);
  });
  return panel('ai-work', 'robot', 'AI work', null,
    el('p', { class: 'muted', text: 'Whether an AI tool you let in may write what it makes, and into which of your spaces. Never your home.' }),
    form, saidIn(ctx, 'ai-work'));
}

function noticesPanel(ctx) {
  return panel('notices', 'bell-ringing', 'Desktop notices', null,
    el('p', { class: 'muted', text: 'New messages, notes and asks shown by this computer’s desktop as they arrive. This is set for this computer alone.' }),
    toggle(ctx, 'notices', 'Show desktop notices', ctx.me.os_notify === true, on => ctx.setOsNotify(on)),
    saidIn(ctx, 'notices'));
}

// The sections, in the order the page shows them; none until the me view is read.
export function settingsSections(ctx) {
  if (!ctx.me) return [saidIn(ctx, 'me')];
  return [modePanel(ctx), presencePanel(ctx), chatPanel(ctx), publicPanel(ctx), aiPanel(ctx), noticesPanel(ctx)];
}

// What the sections do and hold between draws. The me view is read when
// the room starts and again on each notice that changes it, whichever page
// is open, so that the mode and the band follow it everywhere. `deps`:
// { call, queue, draw(), report(error), spaces() }.
export function settingsActions({ call, queue, draw, report, spaces }) {
  const ask = (method, path, body) => queue.run(null, () => call(method, path, body));
  const ctx = {
    opened: false,
    read: {},
    said: {},
    fields: {},
    busy: {},
    me: null,
    presence: null,
    spaces: () => list(spaces()),
    draw: () => draw(),
  };
  const { readList, change } = panelWork(ctx, { call, queue, report, name: 'settings' });

  async function readMe() {
    await readList('me', 'me', v => { ctx.me = v && typeof v === 'object' ? v : null; });
    if (ctx.me) applyMode(ctx.me.mode);
    ctx.draw();
  }

  async function readPresence() {
    await readList('presence', 'presence', v => { ctx.presence = v && typeof v === 'object' ? v : null; });
    ctx.draw();
  }

  // One switch's change: held while it runs, the me view read after.
  async function flip(key, work) {
    ctx.busy[key] = true;
    try {
      await change(key, work);
    } finally {
      delete ctx.busy[key];
    }
    await readMe();
  }

  Object.assign(ctx, {
    start: readMe,
    async open() {
      ctx.opened = true;
      ctx.draw();
      await readMe();
      await readPresence();
    },
    close() { ctx.opened = false; },
    async notice(topic) {
      if (['*', 'me', 'mode', 'display', 'chat_sound', 'public_profile', 'ai_work', 'os_notify', 'spaces', 'joined'].includes(topic)) await readMe();
      if (ctx.opened && (topic === '*' || topic === 'presence')) await readPresence();
    },
    setMode(mode) {
      return flip('mode', async () => {
        const answer = await ask('PUT', 'mode', { mode });
        applyMode(text(answer?.mode));
      });
    },
    async setPresence(on) {
      ctx.busy.presence = true;
      try {
        await change('presence', async () => {
          const view = await ask('PUT', 'presence', { on });
          if (view && typeof view === 'object') ctx.presence = view;
        });
      } finally {
        delete ctx.busy.presence;
      }
      // A refusal leaves the switch as the daemon holds it.
      await readPresence();
    },
    setChatSound(on) { return flip('chat-sound', () => ask('PUT', 'chat_sound', { on })); },
    setPublicProfile(on) {
      return flip('public-profile', async () => {
        await ask('PUT', 'public_profile', { on });
        ctx.said['public-profile'] = { done: on ? 'Published.' : 'Your profile is no longer published.' };
      });
    },
    setOsNotify(on) { return flip('notices', () => ask('PUT', 'os_notify', { on })); },
    async setAiWork(on, space, go) {
      const done = await change('ai-work', async () => {
        const answer = await ask('PUT', 'ai_work', { on, space });
        const into = text(answer?.space);
        const name = ctx.spaces().find(s => s.address === into)?.name || into;
        ctx.said['ai-work'] = { done: answer?.on === true ? (into ? `AI tools may work in ${name}.` : 'AI tools may work, once you choose a space.') : 'AI tools do no work for you.' };
      }, go);
      if (done) {
        delete ctx.fields['ai-work-on'];
        delete ctx.fields['ai-work-space'];
      }
      await readMe();
    },
  });
  return ctx;
}
