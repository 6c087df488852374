// The person's account page: the named keys that frames ask for (a value
// is typed in and never drawn back), the AI tools (which clients carry this
// profile's entry, the admitted agents, and the prompt to copy into an AI
// tool), and the accounts of this computer (switch, a new one, a rename
// while this one is unnamed, and a discard when the daemon offers it). Each
// section reads its own route and redraws on its topic of the change feed.

import { el, icon } from './ui.js';
import { saidIn, panel, panelWork, button, empty, when } from './panels.js';
import { confirm } from '/v/dialog.js';

const k_unnamed = /^default(_\+?[0-9]{1,10})?$/;

// `deps`: { call, queue, draw, report }.
export function accountActions(deps) {
  const ctx = { keys: null, agents: null, prompt: '', profiles: null, said: {}, read: {}, fields: {}, draw: deps.draw };
  const work = panelWork(ctx, { ...deps, name: 'account' });
  const readKeys = () => work.readList('keys', 'keys', view => { ctx.keys = Array.isArray(view?.keys) ? view.keys : []; });
  const readAgents = () => work.readList('agents', 'agents', view => { ctx.agents = view; });
  const readPrompt = () => work.readList('prompt', 'export/agents', got => { ctx.prompt = String(got?.prompt ?? ''); });
  const readProfiles = () => work.readList('profiles', 'profiles', view => { ctx.profiles = view; });
  ctx.open = async () => {
    await Promise.all([readKeys(), readAgents(), readPrompt(), readProfiles()]);
    deps.draw();
  };
  ctx.close = () => {};
  ctx.notice = async topic => {
    const all = topic === '*';
    if (all || topic === 'keys') await readKeys();
    if (all || topic === 'agents') await readAgents();
    if (all || topic === 'profiles') await readProfiles();
    if (all || ['keys', 'agents', 'profiles'].includes(topic)) deps.draw();
  };

  // Named keys: the value goes out once and its field is emptied.
  ctx.setKey = (name, body, go, inputs) => work.change('keys', async () => {
    await deps.call('PUT', `keys/${encodeURIComponent(name)}`, body);
    await readKeys();
  }, go, inputs);
  ctx.dropKey = async (name, go) => {
    if (!(await confirm(`Remove the key "${name}" and every frame's permission to use it?`, { title: 'Remove key', ok: 'Remove', danger: true }))) return;
    await work.change('keys', async () => {
      await deps.call('DELETE', `keys/${encodeURIComponent(name)}`);
      await readKeys();
    }, go);
  };
  ctx.decide = (name, use, granted, go) => work.change('keys', async () => {
    const space = encodeURIComponent(String(use.space ?? ''));
    const frame = encodeURIComponent(String(use.frame ?? ''));
    await deps.call('POST', `keys/${encodeURIComponent(name)}/uses/${space}/${frame}`, { granted });
    await readKeys();
  }, go);

  // AI tools.
  ctx.install = (client, remove, go) => work.change('agents', async () => {
    const done = await deps.call('POST', 'agents/install', { client, remove });
    await readAgents();
    ctx.said.agents = { done: `${remove ? 'Removed from' : 'Added to'} ${done?.path ?? 'its configuration'}.` };
  }, go);
  ctx.revoke = async (agent, go) => {
    if (!(await confirm(`${agent.label || agent.name} will have to be let in again before it works with your spaces.`, { title: 'Revoke this agent?', ok: 'Revoke', danger: true }))) return;
    await work.change('agents', async () => {
      await deps.call('DELETE', `agents/${encodeURIComponent(agent.name)}`);
      await readAgents();
    }, go);
  };
  ctx.disconnect = async (agent, go) => {
    if (!(await confirm(`Its open sessions end; it stays let in and gets a new code when it asks again.`, { title: `Disconnect ${agent.label || agent.name}?`, ok: 'Disconnect' }))) return;
    await work.change('agents', async () => {
      await deps.call('POST', `agents/${encodeURIComponent(agent.name)}/disconnect`);
      await readAgents();
    }, go);
  };
  ctx.copyPrompt = go => work.change('prompt', async () => {
    await navigator.clipboard.writeText(ctx.prompt);
    ctx.said.prompt = { done: 'Copied. Paste it into your AI tool.' };
  }, go);

  // Accounts: the tray carries out what is asked here.
  const asked = text => { ctx.said.profiles = { done: text }; };
  ctx.switchTo = (name, go) => work.change('profiles', async () => {
    const got = await deps.call('POST', 'profiles/switch', { name });
    asked(`Switching to ${got?.name ?? name}…`);
  }, go);
  ctx.newAccount = (name, go, inputs) => work.change('profiles', async () => {
    const got = await deps.call('POST', 'profiles/switch', name ? { new: true, name } : { new: true });
    asked(`Making the account ${got?.name ?? ''}…`);
  }, go, inputs);
  ctx.rename = (name, go, inputs) => work.change('profiles', async () => {
    const got = await deps.call('POST', 'profiles/rename', { name });
    asked(got ? `Renaming this account to ${got.folder}…` : 'This account keeps its name.');
  }, go, inputs);
  ctx.discard = async go => {
    if (!(await confirm('This account and everything in it are removed from this computer.', { title: 'Cancel this account?', ok: 'Cancel the account', danger: true }))) return;
    await work.change('profiles', async () => {
      await deps.call('POST', 'profiles/discard');
      asked('Canceling this account…');
    }, go);
  };
  return ctx;
}

// A form of one field and a button; `submit` gets the trimmed value.
function oneField(id, label, glyph, action, submit, extra = {}) {
  const input = el('input', { id, type: 'text', autocomplete: 'off', 'aria-label': label, placeholder: label, ...extra });
  const go = el('button', { type: 'submit' }, icon(glyph), action);
  const form = el('form', { class: 'people-form', novalidate: true }, input, go);
  form.addEventListener('submit', event => {
    event.preventDefault();
    submit(input.value.trim(), go, [input]);
  });
  return form;
}

// ---- Named keys ----

function useState(granted) {
  if (granted === true) return el('span', { class: 'tag good', data: { granted: 'true' }, text: 'allowed' });
  if (granted === false) return el('span', { class: 'tag bad', data: { granted: 'false' }, text: 'refused' });
  return el('span', { class: 'tag', data: { granted: 'null' }, text: 'asks to use it' });
}

function useItem(ctx, key, use) {
  const address = String(use.address ?? '');
  return el('li', { class: 'key-use', data: { use: address } },
    el('div', { class: 'key-use-words' },
      el('span', {}, el('strong', { text: String(use.title || address) }), useState(use.granted)),
      use.reason ? el('div', { class: 'muted', text: String(use.reason) }) : null,
      use.since ? el('div', { class: 'muted', text: `asked ${when(use.since)}` }) : null),
    el('div', { class: 'row-actions' },
      use.granted === true ? null : button('Allow', 'check', { allow: address }, event => ctx.decide(key.name, use, true, event.currentTarget)),
      use.granted === false ? null : button('Refuse', 'x', { refuse: address }, event => ctx.decide(key.name, use, false, event.currentTarget))));
}

function keyItem(ctx, key) {
  const name = String(key.name ?? '');
  // The value is typed and sent, never filled in from the daemon: it never
  // has it to give.
  const value = el('input', { id: `key-value-${name}`, type: 'password', autocomplete: 'new-password', 'aria-label': `Value of ${name}`,
    placeholder: key.set ? 'Replace the value' : 'Set a value' });
  const go = el('button', { type: 'submit', class: 'primary' }, icon('key'), 'Save');
  const form = el('form', { class: 'people-form key-value', novalidate: true, data: { keyForm: name } }, value, go);
  form.addEventListener('submit', event => {
    event.preventDefault();
    ctx.setKey(name, { value: value.value }, go, [value]);
  });
  const uses = Array.isArray(key.uses) ? key.uses : [];
  return el('li', { class: 'named-key', data: { key: name } },
    el('div', { class: 'key-head' },
      el('code', { text: name }),
      el('span', { class: key.set ? 'tag good' : 'tag', data: { keySet: String(Boolean(key.set)) }, text: key.set ? 'set' : 'not set' }),
      key.description ? el('span', { class: 'muted', text: String(key.description) }) : null,
      button('Remove', 'trash', { dropKey: name }, event => ctx.dropKey(name, event.currentTarget), { class: 'remove-key' })),
    form,
    uses.length ? el('ul', { class: 'key-uses' }, uses.map(use => useItem(ctx, key, use))) : null);
}

function keysSection(ctx) {
  const keys = ctx.keys;
  const name = el('input', { id: 'new-key-name', type: 'text', autocomplete: 'off', 'aria-label': 'Key name', placeholder: 'name (a-z, 0-9, _)' });
  const description = el('input', { id: 'new-key-description', type: 'text', autocomplete: 'off', 'aria-label': 'What it is for', placeholder: 'what it is for' });
  const value = el('input', { id: 'new-key-value', type: 'password', autocomplete: 'new-password', 'aria-label': 'Value', placeholder: 'value' });
  const go = el('button', { type: 'submit', class: 'primary' }, icon('plus'), 'Add key');
  const form = el('form', { class: 'people-form', novalidate: true, data: { newKey: '' } }, name, description, value, go);
  form.addEventListener('submit', event => {
    event.preventDefault();
    const body = { description: description.value };
    if (value.value) body.value = value.value;
    ctx.setKey(name.value.trim(), body, go, [name, description, value]);
  });
  return panel('keys', 'key', 'Named keys', null,
    el('p', { class: 'muted', text: 'Secrets your frames ask for, such as an API key. A frame uses one only once you allow it; the value stays on your devices.' }),
    keys === null ? el('p', { class: 'muted', text: ctx.read.keys ? '' : 'Reading your keys…' })
      : keys.length ? el('ul', { class: 'people-list' }, keys.map(key => keyItem(ctx, key))) : empty('No named keys yet.'),
    form, saidIn(ctx, 'keys'));
}

// ---- AI tools ----

function clientItem(ctx, client) {
  const id = String(client.id ?? client.client ?? '');
  const present = Boolean(client.present ?? client.installed);
  return el('li', { class: 'person', data: { client: id } },
    el('strong', { text: String(client.label || id) }),
    el('span', { class: present ? 'tag good' : 'tag', text: present ? 'connected' : 'not connected' }),
    button(present ? 'Remove' : 'Add', present ? 'minus' : 'plus', { install: id },
      event => ctx.install(id, present, event.currentTarget)));
}

function agentItem(ctx, agent) {
  return el('li', { class: 'person', data: { agent: String(agent.name ?? '') } },
    el('strong', { text: String(agent.label || agent.name || '') }),
    agent.last_used ? el('span', { class: 'muted', text: ` last used ${when(agent.last_used)}` }) : null,
    el('div', { class: 'row-actions' },
      button('Disconnect', 'plugs', { disconnect: String(agent.name ?? '') }, event => ctx.disconnect(agent, event.currentTarget)),
      button('Revoke', 'prohibit', { revoke: String(agent.name ?? '') }, event => ctx.revoke(agent, event.currentTarget))));
}

// What agents asked of this computer lately, newest first, each by the
// agent's name as the list of agents gives it.
const k_acts_shown = 20;
function actsList(view, agents) {
  const acts = Array.isArray(view?.acts) ? view.acts.filter(a => a && typeof a === 'object') : [];
  const named = new Map(agents.map(a => [a.name, a.label || a.name]));
  return acts.length
    ? el('ul', { class: 'people-list agent-acts' }, acts.slice(-k_acts_shown).reverse().map(act => el('li', { class: 'person', data: { act: String(act.agent ?? '') } },
      el('strong', { text: String(named.get(act.agent) || act.agent || 'An agent') }),
      el('span', { text: ` ${String(act.method ?? '')} ${String(act.path ?? '')}` }),
      el('span', { class: act.allowed ? 'tag good' : 'tag', text: act.allowed ? 'allowed' : 'refused' }),
      when(act.at) ? el('span', { class: 'muted', text: ` ${when(act.at)}` }) : null)))
    : empty('No agent has done anything yet.');
}

function agentsSection(ctx) {
  const view = ctx.agents;
  const clients = Array.isArray(view?.clients) ? view.clients : [];
  const agents = Array.isArray(view?.agents) ? view.agents : [];
  const copy = el('button', { type: 'button', class: 'primary copy-prompt', data: { copyPrompt: '' }, disabled: !ctx.prompt }, icon('copy'), 'Copy the prompt');
  copy.addEventListener('click', () => ctx.copyPrompt(copy));
  return panel('agents', 'robot', 'AI tools', null,
    saidIn(ctx, 'agents'),
    view ? el('div', {},
      el('h3', { text: 'AI clients' }),
      clients.length ? el('ul', { class: 'people-list' }, clients.map(client => clientItem(ctx, client))) : empty('No AI client found.'),
      el('h3', { text: 'Agents you let in' }),
      agents.length ? el('ul', { class: 'people-list' }, agents.map(agent => agentItem(ctx, agent))) : empty('No agent yet.'),
      el('h3', { text: 'What agents did' }), actsList(view, agents)) : null,
    el('h3', { text: 'Where your AI tool puts its work' }),
    el('p', { class: 'muted', text: 'Paste this into your AI tool once: it asks the tool to put its pages, notes and tables into your spaces.' }),
    ctx.prompt ? el('pre', { class: 'prompt-text', data: { prompt: 'agents' }, text: ctx.prompt }) : null,
    copy, saidIn(ctx, 'prompt'));
}

// ---- Accounts ----

function profileItem(ctx, profile) {
  const name = String(profile.name ?? '');
  return el('li', { class: 'person', data: { profile: name } },
    el('strong', { text: String(profile.label || name) }),
    profile.current ? el('span', { class: 'tag good', text: 'this one' }) : el('span', { class: 'tag', text: profile.running ? 'running' : 'stopped' }),
    profile.current || !ctx.profiles?.tray ? null : button('Switch', 'arrows-left-right', { switchTo: name }, event => ctx.switchTo(name, event.currentTarget)));
}

function profilesSection(ctx) {
  const view = ctx.profiles;
  const profiles = Array.isArray(view?.profiles) ? view.profiles : [];
  const current = profiles.find(p => p.current);
  const tray = Boolean(view?.tray);
  return panel('profiles', 'users-three', 'Accounts', null,
    view ? el('ul', { class: 'people-list' }, profiles.map(profile => profileItem(ctx, profile))) : el('p', { class: 'muted', text: ctx.read.profiles ? '' : 'Reading the accounts…' }),
    view && !tray ? el('p', { class: 'muted', text: 'Start Tarnwick from the tray to switch or add accounts.' }) : null,
    tray ? oneField('new-account-name', 'Name of the new account (optional)', 'user-plus', 'New account', (name, go, inputs) => ctx.newAccount(name, go, inputs)) : null,
    tray && current && k_unnamed.test(String(current.name)) ? oneField('rename-account', 'A name for this account', 'pencil-simple', 'Rename', (name, go, inputs) => ctx.rename(name, go, inputs)) : null,
    view?.discard ? button('Cancel this account', 'trash', { discard: '' }, event => ctx.discard(event.currentTarget), { class: 'danger' }) : null,
    saidIn(ctx, 'profiles'));
}

export function accountPage(ctx) {
  return [keysSection(ctx), agentsSection(ctx), profilesSection(ctx)];
}
