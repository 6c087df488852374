// The recovery page, /owner/recovery: signs in with the code in the
// fragment when there is one, then puts the person's account back on this
// computer from a recovery file and its passphrase, or from the ID they
// wrote down.

import { k_said, put_words, redeem, Stop, take_fragment } from '/owner/enter.js';

const k_token_key = 'tarnwick.owner';

// The daemon's refusals a person meets most, said in the page's words.
// Matched on the daemon's sentence; any other refusal is shown as it came.
const k_refusals = [
  ['wrong passphrase, or the seal is corrupt',
   'That passphrase does not open this file, or the file is damaged. Check the passphrase and try again.'],
  ['not a tarnwick recovery seal',
   'This file is not a recovery file. Choose the file Tarnwick saved when you made your recovery file.'],
  ['this device has spaces of its own',
   'This computer already has spaces of its own. An account comes back only on a computer that has none yet.'],
];

function plural(count, none, one, many) {
  if (count === 0) return none;
  return `${count} ${count === 1 ? one : many}`;
}

function outcome(kind, lines) {
  const box = document.getElementById('outcome');
  box.replaceChildren(...lines.map(line => {
    const p = document.createElement('p');
    p.textContent = line;
    return p;
  }));
  box.dataset.kind = kind;
  box.hidden = false;
}

export function refusal_words(text) {
  for (const [sentence, words] of k_refusals) if (text.includes(sentence)) return words;
  return text;
}

async function sign_in() {
  const { code } = take_fragment();
  if (code === '') return;
  const note = document.getElementById('signin');
  try {
    sessionStorage.setItem(k_token_key, await redeem(code));
    note.textContent = 'Signed in on this computer.';
    note.dataset.kind = 'good';
  } catch (e) {
    const stop = e instanceof Stop ? e : new Stop('failed');
    const [heading, line] = k_said[stop.reason] || k_said.failed;
    if (stop.detail) note.textContent = heading + '. ' + stop.detail;
    else put_words(note, heading + '. ' + line);
    note.dataset.kind = 'bad';
  }
  note.hidden = false;
}

function way() {
  return document.querySelector('input[name="way"]:checked').value;
}

function show_way() {
  document.getElementById('by-file').hidden = way() !== 'file';
  document.getElementById('by-hand').hidden = way() !== 'handwritten';
}

async function body_of_form() {
  if (way() === 'handwritten') {
    const handwritten = document.getElementById('handwritten').value.trim();
    return handwritten === '' ? null : { handwritten };
  }
  const file = document.getElementById('seal').files[0];
  const passphrase = document.getElementById('passphrase').value;
  if (!file || passphrase === '') return null;
  return { passphrase, seal: await file.text() };
}

async function restore(event) {
  event.preventDefault();
  const button = document.getElementById('go');
  const body = await body_of_form();
  if (body === null) {
    outcome('bad', [way() === 'handwritten' ? 'Type the ID you wrote down.'
                                            : 'Choose your recovery file and type its passphrase.']);
    return;
  }
  button.disabled = true;
  document.body.setAttribute('aria-busy', 'true');
  outcome('busy', ['Putting your account back…']);
  try {
    const headers = { 'content-type': 'application/json' };
    const token = sessionStorage.getItem(k_token_key);
    if (token) headers.authorization = 'Bearer ' + token;
    const answer = await fetch('/owner/api/restore', { method: 'POST', headers, body: JSON.stringify(body) });
    if (!answer.ok) {
      outcome('bad', [refusal_words((await answer.text()).trim() || `The daemon answered ${answer.status}.`)]);
      return;
    }
    const report = await answer.json();
    const promoted = Array.isArray(report.promoted) ? report.promoted.length : 0;
    const waiting = Array.isArray(report.without_files) ? report.without_files.length : 0;
    outcome('good', [
      'Your account is back.',
      plural(promoted, 'No space was opened.', 'space opened.', 'spaces opened.'),
      plural(waiting, 'No space waits for its files.', 'space waits for its files.', 'spaces wait for their files.'),
    ]);
  } catch (e) {
    outcome('bad', ['That did not work. ' + String(e.message || e)]);
  } finally {
    button.disabled = false;
    document.body.setAttribute('aria-busy', 'false');
  }
}

for (const choice of document.querySelectorAll('input[name="way"]')) choice.addEventListener('change', show_way);
document.getElementById('restore').addEventListener('submit', restore);
show_way();
sign_in().finally(() => { document.documentElement.dataset.ready = '1'; });
