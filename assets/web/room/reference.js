// The frame reference page: the two reference texts the daemon serves, shown
// as they are written. They are Markdown, kept as text: each goes into a
// <pre> as one text node, never parsed into markup.

import { el } from './ui.js';

export function referencePage(ctx) {
  const head = el('header', { class: 'space-head' },
    el('h1', { text: 'Frame reference' }),
    el('p', { class: 'muted', text: 'What a frame may use in this build of Tarnwick: its page library, its backend, frame.json and the theme.' }));
  if (ctx.failed) return [head, el('p', { class: 'error', text: ctx.failed })];
  if (!ctx.texts) return [head, el('p', { class: 'muted', text: 'Reading the reference…' })];
  return [head,
    el('section', { class: 'reference', 'aria-label': 'The frame API' }, el('pre', { class: 'reference-text', data: { text: 'api' }, text: ctx.texts.api })),
    el('section', { class: 'reference', 'aria-label': 'The rest' }, el('pre', { class: 'reference-text', data: { text: 'more' }, text: ctx.texts.more }))];
}

// Read once per opening; the texts are the build's own and do not change.
export function referenceActions({ call, queue, draw }) {
  const ctx = {
    texts: null,
    failed: '',
    async open() {
      if (ctx.texts) return draw();
      ctx.failed = '';
      try {
        const got = await queue.run('reference', () => call('GET', 'reference'));
        ctx.texts = { api: String(got?.api ?? ''), more: String(got?.more ?? '') };
      } catch (error) {
        ctx.failed = error instanceof Error ? error.message : String(error);
      }
      draw();
    },
  };
  return ctx;
}
