// The You page: how the person shows up to others, the frames they chose
// to draw new spaces, answer questions and run chats, their tools (frames
// of their library that open files of any space), and a question put to
// the conjure frame in their home. Drawn from the daemon's me view; every
// answer and refusal is shown in its panel as the daemon said it.

import { el, icon } from './ui.js';
import { button, saidIn, panel, empty, panelWork } from './panels.js';
import { confirm } from '/v/dialog.js';
import { avatarFrom, avatarImage } from './settings.js';

const enc = encodeURIComponent;
const list = value => (Array.isArray(value) ? value : []);
const text = value => (typeof value === 'string' ? value : '');

// The kinds a default is kept for, in the order the page shows them.
export const k_default_kinds = [
  ['space', 'New spaces are drawn by', 'A frame that draws a space'],
  ['conjure', 'Questions go to', 'A conjure frame'],
  ['chat', 'Chats run in', 'A chat frame'],
];

// A field whose text outlives the page's next draw (a notice redraws it).
function kept(ctx, id, props, first = '', tag = 'input') {
  const input = el(tag, { id, autocomplete: 'off', spellcheck: 'false', ...props });
  input.value = ctx.fields[id] ?? first;
  input.addEventListener('input', () => { ctx.fields[id] = input.value; });
  return input;
}

// What a tool opens, in words: its file endings, then its folder words.
export function opensWords(tool) {
  const files = list(tool.opens).map(String);
  const folders = list(tool.opens_folders).map(String);
  const out = [];
  if (files.length) out.push(`Opens ${files.join(', ')}`);
  if (folders.length) out.push(`${files.length ? 'and' : 'Opens'} folders called ${folders.map(w => `“${w}”`).join(', ')}`);
  return out.join(' ');
}

// The frame ids typed as the candidates of a question: split at commas and
// blanks, the empty ones left out.
export function candidatesOf(typed) {
  return String(typed ?? '').split(/[\s,]+/).filter(Boolean);
}

// ---- the panels ----

function whoPanel(ctx) {
  const me = ctx.me;
  if (!me) return panel('who', 'user-circle', 'You', null, ctx.read.me ? null : empty('Reading who you are here…'), saidIn(ctx, 'me'));
  const name = text(me.display?.name);
  const facts = [['Your ID', text(me.did), 'did'], ['This computer', text(me.device_did), 'device'],
    ['Profile', text(me.profile), 'profile'], ['Version', text(me.version), 'version']];
  return panel('who', 'user-circle', name || 'You', el('span', { class: 'mark big', data: { mark: '' }, text: text(me.mark) }),
    name ? null : el('p', { class: 'muted', text: 'You have not given a name yet: say below how people you meet should see you.' }),
    el('dl', { class: 'you-facts' }, facts.map(([term, value, key]) =>
      el('div', {}, el('dt', { text: term }), el('dd', { data: { fact: key }, text: value || '—' })))),
    saidIn(ctx, 'me'));
}

function displayPanel(ctx) {
  const me = ctx.me;
  if (!me) return null;
  const shown = me.display && typeof me.display === 'object' ? me.display : {};
  const face = shown.face && typeof shown.face === 'object' ? shown.face : {};
  const name = kept(ctx, 'display-name', { name: 'name', maxlength: 64 }, text(shown.name));
  const place = kept(ctx, 'display-location', { name: 'location', maxlength: 96 }, text(shown.location));
  const about = kept(ctx, 'display-about', { name: 'about', rows: 3, maxlength: 600 }, text(shown.about), 'textarea');
  const letters = kept(ctx, 'display-face', { name: 'face', class: 'narrow' }, text(face.text));
  const hue = kept(ctx, 'display-hue', { name: 'hue', type: 'number', min: 0, max: 359, step: 1, inputmode: 'numeric', class: 'narrow' },
    String(Number.isInteger(face.hue) ? face.hue : 0));
  const go = el('button', { type: 'submit', class: 'primary' }, icon('floppy-disk'), 'Save');
  const form = el('form', { class: 'you-form', id: 'display-form', autocomplete: 'off', novalidate: true },
    el('label', { for: 'display-photo', text: 'Photo' }), photoRow(ctx, shown),
    el('label', { for: 'display-name', text: 'Name' }), name,
    el('label', { for: 'display-location', text: 'Where you are' }), place,
    el('label', { for: 'display-about', text: 'About you' }), about,
    el('label', { for: 'display-face', text: 'Face' }),
    el('span', { class: 'you-face' }, letters, el('label', { for: 'display-hue', class: 'form-word', text: 'Hue' }), hue),
    el('span', {}), go);
  form.addEventListener('submit', event => {
    event.preventDefault();
    ctx.saveDisplay({ name: name.value, location: place.value, about: about.value, face: letters.value, hue: hue.value }, go);
  });
  return panel('display', 'identification-card', 'How you show up', null,
    el('p', { class: 'muted', text: 'What the people you meet see of you: your name, where you are, a few words and your face.' }),
    form, saidIn(ctx, 'display'));
}

// The photo as it will be saved: one chosen from a file (or taken off)
// since the last save, else the one stored.
function photoOf(ctx, shown) {
  return ctx.fields['display-avatar'] ?? text(shown.avatar);
}

function photoRow(ctx, shown) {
  const src = avatarImage(photoOf(ctx, shown));
  const file = el('input', { id: 'display-photo', type: 'file', accept: 'image/*', class: 'you-file' });
  file.addEventListener('change', () => { if (file.files[0]) ctx.choosePhoto(file.files[0]); });
  return el('span', { class: 'you-photo' },
    src ? el('img', { src, alt: 'Your photo', width: 64, height: 64, data: { photo: '' } }) : el('span', { class: 'muted', data: { photo: 'none' }, text: 'No photo' }),
    file,
    src ? el('button', { type: 'button', data: { act: 'photo-off' }, on: { click: () => ctx.dropPhoto() } }, icon('x'), 'Take it off') : null);
}

function defaultRow(ctx, [kind, words, hint]) {
  const defaults = ctx.me.defaults && typeof ctx.me.defaults === 'object' ? ctx.me.defaults : {};
  const id = `default-${kind}`;
  const field = kept(ctx, id, { name: kind, placeholder: `${hint}, by its id`, class: 'wide', list: `${id}-choices` }, text(defaults[kind]));
  // The library's frames of this kind, offered as the field is typed in.
  const choices = el('datalist', { id: `${id}-choices` },
    list(ctx.library).filter(f => f && f.presents === kind).map(f => el('option', { value: String(f.id), text: text(f.name) || String(f.id) })));
  const go = el('button', { type: 'submit' }, icon('check'), 'Set');
  const form = el('form', { class: 'people-form', id: `${id}-form`, data: { kind }, autocomplete: 'off' },
    el('label', { for: id, class: 'form-word you-word', text: words }), field, choices, go);
  form.addEventListener('submit', event => {
    event.preventDefault();
    ctx.setDefault(kind, field.value, go);
  });
  return [form, saidIn(ctx, id)];
}

function defaultsPanel(ctx) {
  if (!ctx.me) return null;
  return panel('defaults', 'star', 'Your frames', null,
    el('p', { class: 'muted', text: 'The frames your library offers first. Leave one empty to go back to what comes with Tarnwick.' }),
    ...k_default_kinds.flatMap(kind => defaultRow(ctx, kind)));
}

function toolRow(tool, ctx) {
  const id = String(tool.id ?? '');
  return el('li', { class: 'person', data: { tool: id } }, icon('app-window'),
    el('span', { class: 'open-words' },
      el('span', { class: 'person-name' }, el('strong', { text: text(tool.name) || id }), el('span', { class: 'muted did', text: id })),
      el('span', { class: 'muted', data: { opens: '' }, text: opensWords(tool) })),
    el('span', { class: 'acts' },
      button('Take off the list', 'minus-circle', { act: 'unlist' }, event => ctx.unlist(id, event.currentTarget)),
      button('Remove from this computer', 'trash', { act: 'remove' }, event => ctx.removeFrame(tool, event.currentTarget), { class: 'quiet-danger' })));
}

function toolsPanel(ctx) {
  if (!ctx.me) return null;
  const tools = list(ctx.me.tools).filter(t => t && typeof t === 'object');
  const field = kept(ctx, 'tool-add', { name: 'tool', placeholder: 'A frame of your library, by its id', class: 'wide' });
  const go = el('button', { type: 'submit', class: 'primary' }, icon('plus'), 'Add');
  const form = el('form', { class: 'people-form', id: 'tool-form', autocomplete: 'off' }, field, go);
  form.addEventListener('submit', event => {
    event.preventDefault();
    ctx.addTool(field.value, go, [field]);
  });
  return panel('tools', 'wrench', 'Your tools',
    el('span', { class: 'muted', data: { counts: '' }, text: `${tools.length} ${tools.length === 1 ? 'tool' : 'tools'}` }),
    el('p', { class: 'muted', text: 'Frames that open files of any of your spaces: each is offered as “Open with” on the files it says it opens.' }),
    tools.length ? el('ul', { class: 'people-list', data: { tools: '' } }, tools.map(t => toolRow(t, ctx))) : empty('No tools yet.'),
    saidIn(ctx, 'tools'), form);
}

function answerBlock(asked) {
  if (!asked) return null;
  if (typeof asked.answer !== 'object' || asked.answer === null) {
    return el('div', { class: 'you-answer', data: { answer: 'text' } }, el('p', { class: 'you-said', text: String(asked.answer ?? '') }));
  }
  const picks = list(asked.answer.picks).filter(p => p && typeof p === 'object');
  return el('div', { class: 'you-answer', data: { answer: 'picks' } },
    el('p', { class: 'you-said', data: { words: '' }, text: text(asked.answer.answer) }),
    picks.length ? el('ul', { class: 'people-list', data: { picks: '' } }, picks.map(p =>
      el('li', { class: 'person', data: { pick: String(p.id ?? '') } }, icon('arrow-right'),
        el('span', { class: 'open-words' }, el('strong', { text: String(p.id ?? '') }), el('span', { class: 'muted', text: text(p.why) })))))
      : empty('No frame was picked.'));
}

function askPanel(ctx) {
  if (!ctx.me) return null;
  const question = kept(ctx, 'ask-question', { name: 'question', rows: 3, placeholder: 'What do you want a frame for?' }, '', 'textarea');
  const candidates = kept(ctx, 'ask-candidates', { name: 'candidates', placeholder: 'Frame ids to choose from, by commas', class: 'wide' });
  const go = el('button', { type: 'submit', class: 'primary' }, icon('sparkle'), 'Ask');
  const form = el('form', { class: 'you-ask', id: 'ask-form', autocomplete: 'off' }, question,
    el('div', { class: 'people-form' }, candidates, go));
  form.addEventListener('submit', event => {
    event.preventDefault();
    ctx.ask(question.value, candidates.value, go);
  });
  return panel('ask', 'magic-wand', 'Ask your conjure frame', null,
    el('p', { class: 'muted', text: 'The conjure frame in your home answers questions about frames, and picks among those you name.' }),
    form, saidIn(ctx, 'ask'), answerBlock(ctx.asked));
}

// The page, drawn with the actions of `youActions`.
export function youPage(ctx) {
  return [
    el('header', { class: 'space-head' }, el('h1', { text: 'You' }),
      el('p', { class: 'muted', text: 'How you show up, the frames you chose, and your tools.' })),
    whoPanel(ctx), displayPanel(ctx), defaultsPanel(ctx), toolsPanel(ctx), askPanel(ctx),
  ];
}

// What the page does and holds between draws: the me view, the typed
// fields and the conjure frame's last answer (`asked`). `deps`: { call,
// queue, draw(), report(error) }.
export function youActions({ call, queue, draw, report }) {
  const ask = (method, path, body) => queue.run(null, () => call(method, path, body));
  const ctx = {
    opened: false,
    read: {},
    said: {},
    fields: {},
    me: null,
    asked: null,
    draw: () => { if (ctx.opened) draw(); },
  };
  const { readList, change } = panelWork(ctx, { call, queue, report, name: 'you' });

  async function reread() {
    await readList('me', 'me', v => { ctx.me = v && typeof v === 'object' ? v : null; });
    await readList('library', 'frames', v => { ctx.library = Array.isArray(v) ? v : []; });
    ctx.draw();
  }

  // The tools list as the person set it, from what the page shows.
  const toolIds = () => list(ctx.me?.tools).map(t => t && t.id).filter(id => typeof id === 'string');

  async function setTools(ids, go, inputs) {
    await change('tools', async () => {
      const answer = await ask('PUT', 'tools', { frames: ids });
      const names = list(answer?.tools).map(t => text(t?.name) || text(t?.id));
      ctx.said.tools = { done: names.length ? `Your tools: ${names.join(', ')}.` : 'You have no tools now.' };
    }, go, inputs);
    await reread();
  }

  Object.assign(ctx, {
    async open() {
      ctx.opened = true;
      ctx.draw();
      await reread();
    },
    close() { ctx.opened = false; },
    async notice(topic) {
      if (ctx.opened && ['*', 'tools', 'frames', 'display', 'defaults'].includes(topic)) await reread();
    },
    async saveDisplay(values, go) {
      const shown = ctx.me?.display && typeof ctx.me.display === 'object' ? ctx.me.display : {};
      const face = shown.face && typeof shown.face === 'object' ? shown.face : {};
      const hue = String(values.hue ?? '').trim();
      // The face's drawing is not changed here: it goes back as it is.
      const display = {
        name: values.name, location: values.location, about: values.about,
        face: { ...face, text: values.face, hue: hue === '' ? 0 : Number(hue) },
      };
      const avatar = photoOf(ctx, shown);
      if (avatar) display.avatar = avatar;
      const done = await change('display', async () => {
        await ask('PUT', 'display', display);
        ctx.said.display = { done: 'Saved.' };
      }, go);
      // Saved: the fields show what the daemon stored.
      if (done) for (const id of ['display-name', 'display-location', 'display-about', 'display-face', 'display-hue', 'display-avatar']) delete ctx.fields[id];
      await reread();
    },
    // A picture file made the photo to save; the page's own words when it is none.
    async choosePhoto(file) {
      delete ctx.said.display;
      try {
        ctx.fields['display-avatar'] = await avatarFrom(file);
      } catch (error) {
        ctx.said.display = { failed: error.message };
      }
      ctx.draw();
    },
    dropPhoto() {
      ctx.fields['display-avatar'] = '';
      ctx.draw();
    },
    async setDefault(kind, frame, go) {
      const key = `default-${kind}`;
      const sent = ctx.fields[key];
      await change(key, async () => {
        const answer = await ask('PUT', 'defaults', { kind, frame });
        const set = text(answer?.frame).trim();
        ctx.said[key] = { done: set ? `Set to ${set}.` : 'Back to what comes with Tarnwick.' };
        // The field shows what was stored in the same draw as the word
        // that says so; what was typed in it since stays.
        if (ctx.me) ctx.me.defaults = { ...(ctx.me.defaults && typeof ctx.me.defaults === 'object' ? ctx.me.defaults : {}), [kind]: set };
        if (ctx.fields[key] === sent) delete ctx.fields[key];
      }, go);
      await reread();
    },
    async addTool(typed, go, inputs) {
      const id = String(typed ?? '');
      if (!id.trim()) return;
      await setTools([...toolIds(), id], go, inputs);
    },
    async unlist(id, go) {
      await setTools(toolIds().filter(t => t !== id), go);
    },
    async removeFrame(tool, go) {
      const id = String(tool.id ?? '');
      const name = text(tool.name) || id;
      if (!await confirm(`${name} is taken out of the frames library of this computer.`,
        { title: `Remove ${name}?`, ok: 'Remove it', cancel: 'Keep it', danger: true })) return;
      await change('tools', async () => {
        await ask('DELETE', `frames/${enc(id)}`);
        ctx.said.tools = { done: `${name} was removed from this computer.` };
      }, go);
      await reread();
    },
    // Sent outside the queue: the frame may think for a while, and the
    // page's other reads need not wait for it.
    async ask(question, typed, go) {
      ctx.asked = null;
      await change('ask', async () => {
        ctx.asked = { answer: await call('POST', 'ask', { question, candidates: candidatesOf(typed) }) };
      }, go);
    },
  });
  return ctx;
}
