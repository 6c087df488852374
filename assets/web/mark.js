// The mark of an identity: one emoji from a fixed table and the id's last
// four characters, so that two people can compare an id at a glance ("🦊
// x7qa" on both screens) without reading 52 letters. The same id gives the
// same mark on every device and in every build, so the table and the hash
// below are fixed: reordering or growing the table would change every mark.

const MARK_EMOJI = [
  '🦊', '🐢', '🦉', '🐙', '🦋', '🐝', '🐳', '🦔',
  '🐧', '🦀', '🐌', '🦒', '🦓', '🐘', '🦩', '🦜',
  '🐸', '🐼', '🐨', '🦁', '🐯', '🐻', '🐰', '🦝',
  '🦦', '🦥', '🐿', '🦫', '🐞', '🦂', '🦈', '🐬',
  '🌵', '🌲', '🍄', '🌻', '🌷', '🍁', '🌙', '⭐',
  '🔥', '🌊', '❄', '🌈', '⚡', '🍋', '🍒', '🍇',
  '🥕', '🌽', '🥑', '🍉', '🍓', '🥨', '🧀', '🍩',
  '⚓', '🔔', '🎈', '🧭', '🪁', '🎲', '🔑', '🪐',
];

const markEncoder = new TextEncoder();

// FNV-1a over the id's UTF-8 bytes: small, stable and the same everywhere.
export function markHash(id) {
  let hash = 0x811c9dc5;
  for (const byte of markEncoder.encode(String(id))) {
    hash ^= byte;
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash;
}

// The mark of an id: its emoji, its last four characters, and both as one
// text. An empty id has no mark.
export function markOf(id) {
  const text = String(id ?? '');
  if (text === '') return { emoji: '', tail: '', text: '' };
  const chars = Array.from(text);
  const tail = chars.slice(-4).join('');
  const emoji = MARK_EMOJI[markHash(text) % MARK_EMOJI.length];
  return { emoji, tail, text: `${emoji} ${tail}` };
}

// The mark as an element: text only, so an id can never become markup.
export function markElement(doc, id) {
  const mark = markOf(id);
  const span = doc.createElement('span');
  span.className = 'tarnwick-mark';
  span.textContent = mark.text;
  span.title = String(id ?? '');
  return span;
}
