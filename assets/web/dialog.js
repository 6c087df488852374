// Confirm, prompt and alert in the web client's style: each call opens a
// native modal <dialog> of its own and answers with a promise. Escape is
// always the cancelling answer. Pages at frame origins import the same file,
// so it stands alone: no imports, and its styles fall back to plain values
// where the page has no prefs sheet. Messages and titles go in as text.

// The words on the buttons when the caller names none.
export const WORDS = Object.freeze({ ok: 'OK', cancel: 'Cancel' });

// Asks a yes-or-no question; resolves true for `ok`, false for cancel or Escape.
// options: { title, ok, cancel, danger } (danger: the yes button warns and cancel has the focus).
export function confirm(message, { title = '', ok = WORDS.ok, cancel = WORDS.cancel, danger = false } = {}) {
  return ask({ title, message, ok, cancel, danger }).then(({ answer }) => answer === 'ok');
}

// Asks for a line of text; resolves the text for `ok`, null for cancel or Escape.
// options: { title, value, placeholder, label, ok, cancel, check }; check(text) returns a sentence to keep the dialog open with, or nothing.
export function prompt(message, {
  title = '', value = '', placeholder = '', label = '', ok = WORDS.ok, cancel = WORDS.cancel, check = null,
} = {}) {
  return ask({ title, message, ok, cancel, field: { value, placeholder, label }, check })
    .then(({ answer, text }) => (answer === 'ok' ? text : null));
}

// Tells the person something; resolves (with nothing) once they close it, by `ok` or Escape.
// options: { title, ok }
export function alert(message, { title = '', ok = WORDS.ok } = {}) {
  return ask({ title, message, ok }).then(() => undefined);
}

// One dialog: resolves { answer: 'ok' or 'cancel', text: the field's text }.
function ask({ title, message, ok, cancel = null, danger = false, field = null, check = null }) {
  const doc = document;
  adoptStyles(doc);
  return new Promise((resolve) => {
    const dialog = el('dialog', { class: 'tw-dialog' });
    dialog.dataset.kind = field ? 'prompt' : cancel !== null ? 'confirm' : 'alert';
    const form = el('form', { method: 'dialog', class: 'tw-dialog-form' });
    const titleId = `tw-dialog-${++made}`;
    if (title) form.append(el('h2', { class: 'tw-dialog-title', id: titleId }, String(title)));
    if (message !== undefined && message !== null && String(message) !== '')
      form.append(el('p', { class: 'tw-dialog-message', id: `${titleId}-m` }, String(message)));
    if (title) dialog.setAttribute('aria-labelledby', titleId);
    if (form.querySelector('.tw-dialog-message')) dialog.setAttribute('aria-describedby', `${titleId}-m`);

    let input = null;
    let problem = null;
    if (field) {
      input = el('input', { class: 'tw-dialog-input', type: 'text', autocomplete: 'off', spellcheck: 'false' });
      input.value = String(field.value ?? '');
      if (field.placeholder) input.placeholder = String(field.placeholder);
      if (field.label) input.setAttribute('aria-label', String(field.label));
      problem = el('p', { class: 'tw-dialog-problem', role: 'alert', hidden: true });
      input.addEventListener('input', () => {
        problem.hidden = true;
        input.removeAttribute('aria-invalid');
      });
      form.append(input, problem);
    }

    const buttons = el('div', { class: 'tw-dialog-buttons' });
    const yes = el('button', { type: 'submit', value: 'ok', class: danger ? 'tw-dialog-ok tw-dialog-danger' : 'tw-dialog-ok' },
      String(ok));
    let no = null;
    if (cancel !== null) {
      no = el('button', { type: 'button', class: 'tw-dialog-cancel' }, String(cancel));
      no.addEventListener('click', () => dialog.close('cancel'));
      buttons.append(no);
    }
    buttons.append(yes);
    form.append(buttons);
    dialog.append(form);

    form.addEventListener('submit', (event) => {
      if (!input || typeof check !== 'function') return;
      const said = check(input.value);
      if (said) {
        event.preventDefault();
        problem.textContent = String(said);
        problem.hidden = false;
        input.setAttribute('aria-invalid', 'true');
        input.focus();
      }
    });
    dialog.addEventListener('close', () => {
      dialog.remove();
      resolve({ answer: dialog.returnValue === 'ok' ? 'ok' : 'cancel', text: input?.value ?? '' });
    });

    (input ?? (danger && no ? no : yes)).setAttribute('autofocus', '');
    dialog.returnValue = '';
    doc.body.append(dialog);
    dialog.showModal();
    if (input) input.select();
  });
}

let made = 0;

// el('p', { class: 'x' }, 'text'): text goes in as text.
function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children) node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  return node;
}

let adopted = null;

// Adopted once per document: a constructed sheet needs no inline style
// under the page's policy.
function adoptStyles(doc) {
  if (adopted === doc) return;
  adopted = doc;
  const sheet = new CSSStyleSheet();
  sheet.replaceSync(STYLES);
  doc.adoptedStyleSheets = [...doc.adoptedStyleSheets, sheet];
}

const STYLES = `
.tw-dialog {
  box-sizing: border-box; width: min(calc(100vw - 32px), 420px); padding: 0; border: 1px solid var(--line, #d5dfdd);
  border-radius: var(--radius-l, 16px); background: var(--paper-raised, #fff); color: var(--ink, #0b0f10);
  box-shadow: var(--shadow-2, 0 6px 20px rgb(11 15 16 / 12%), 0 2px 6px rgb(11 15 16 / 6%));
  font: 15px/1.45 var(--font-ui, system-ui, sans-serif);
}
.tw-dialog::backdrop { background: rgb(11 15 16 / 38%); }
.tw-dialog-form { margin: 0; padding: var(--space-5, 24px); }
.tw-dialog-title { margin: 0 0 var(--space-2, 8px); font-size: 17px; line-height: 1.3; font-weight: 600; overflow-wrap: anywhere; }
.tw-dialog-message { margin: 0; color: var(--ink-soft, #3d4a4c); white-space: pre-line; overflow-wrap: anywhere; }
.tw-dialog-input {
  box-sizing: border-box; display: block; width: 100%; margin-top: var(--space-4, 16px); min-height: var(--control-height, 36px);
  padding: 0 var(--space-3, 12px); border: 1px solid var(--line, #d5dfdd); border-radius: var(--radius-s, 6px);
  background: var(--paper, #f7faf9); color: var(--ink, #0b0f10); font: inherit;
}
.tw-dialog-input[aria-invalid="true"] { border-color: var(--bad, #b91c1c); }
.tw-dialog-problem { margin: var(--space-2, 8px) 0 0; font-size: 14px; color: var(--bad, #b91c1c); }
.tw-dialog-buttons { display: flex; justify-content: flex-end; gap: var(--space-2, 8px); margin-top: var(--space-5, 24px); }
.tw-dialog-buttons button {
  min-height: var(--control-height, 36px); min-width: 84px; padding: 0 var(--space-4, 16px); border-radius: var(--radius-s, 6px);
  font: inherit; font-weight: 500; cursor: var(--cursor-act, pointer);
}
.tw-dialog-cancel { border: 1px solid var(--line, #d5dfdd); background: var(--paper-raised, #fff); color: var(--ink, #0b0f10); }
.tw-dialog-ok { border: 1px solid var(--accent, #0f766e); background: var(--accent, #0f766e); color: var(--accent-ink, #fff); }
.tw-dialog-ok.tw-dialog-danger { border-color: var(--bad, #b91c1c); background: var(--bad, #b91c1c); color: #fff; }
`;
