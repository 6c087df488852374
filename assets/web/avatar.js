// The generated face of an identity or a space: two graphemes (initials of
// the name, else of the id), a hue and a seed taken from the id, and one of
// a few styles, drawn as one SVG. Nothing is fetched and nothing is random:
// the same id and name give the same picture on every device.
//
// The picture is SVG text meant for an <img> (faceUrl, faceElement), where
// no script of it can run; names are escaped as XML text all the same.
//
// This file is also concatenated with tile.js and the framelib runtime into
// the framelib module served at frame origins, so its top-level names carry
// a prefix of their own.

export const FACE_STYLES = ['orbit', 'petals', 'tiles', 'waves'];

const avatarEncoder = new TextEncoder();

// FNV-1a over UTF-8 bytes.
function avatarHash(text) {
  let hash = 0x811c9dc5;
  for (const byte of avatarEncoder.encode(text)) {
    hash ^= byte;
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash;
}

// A small seeded generator (mulberry32): the shapes of one face.
function avatarRandom(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function avatarGraphemes(text) {
  if (typeof Intl !== 'undefined' && Intl.Segmenter) {
    return Array.from(new Intl.Segmenter('en', { granularity: 'grapheme' }).segment(text), (s) => s.segment);
  }
  return Array.from(text);
}

// Two graphemes for a name: the first of its first two words, or the first
// two of a single word; for an id, the first two letters after its method.
export function faceLetters(id, name) {
  const words = String(name ?? '').trim().split(/\s+/).filter(Boolean);
  let picked;
  if (words.length >= 2) picked = [avatarGraphemes(words[0])[0], avatarGraphemes(words[1])[0]];
  else if (words.length === 1) picked = avatarGraphemes(words[0]).slice(0, 2);
  else picked = avatarGraphemes(String(id ?? '').split(':').pop()).slice(0, 2);
  return picked.map((g) => g.toUpperCase()).join('');
}

// What a face is made of; equal inputs give equal faces.
export function faceOf(id, name) {
  const seed = avatarHash(String(id ?? ''));
  return {
    letters: faceLetters(id, name),
    hue: seed % 360,
    seed,
    style: FACE_STYLES[(seed >>> 9) % FACE_STYLES.length],
  };
}

function avatarXml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function avatarFixed(n) {
  return Math.round(n * 10) / 10;
}

// The shapes behind the letters, in the face's hue, by its style.
function avatarShapes(face, rand) {
  const h = face.hue;
  const out = [];
  switch (face.style) {
    case 'orbit':
      for (let i = 0; i < 3; i++) {
        const r = 10 + rand() * 14;
        const a = rand() * Math.PI * 2;
        out.push(
          `<circle cx="${avatarFixed(32 + Math.cos(a) * 22)}" cy="${avatarFixed(32 + Math.sin(a) * 22)}" ` +
            `r="${avatarFixed(r)}" fill="hsl(${(h + 30 * (i + 1)) % 360} 70% ${60 + i * 8}%)" fill-opacity="0.55"/>`,
        );
      }
      break;
    case 'petals':
      for (let i = 0; i < 6; i++) {
        const turn = i * 60 + rand() * 20;
        out.push(
          `<ellipse cx="32" cy="14" rx="${avatarFixed(6 + rand() * 4)}" ry="14" ` +
            `fill="hsl(${(h + 20 * i) % 360} 65% 65%)" fill-opacity="0.45" transform="rotate(${avatarFixed(turn)} 32 32)"/>`,
        );
      }
      break;
    case 'tiles':
      for (let y = 0; y < 4; y++) {
        for (let x = 0; x < 4; x++) {
          if (rand() < 0.45) {
            out.push(
              `<rect x="${x * 16}" y="${y * 16}" width="16" height="16" ` +
                `fill="hsl(${(h + 40) % 360} 60% ${55 + Math.floor(rand() * 20)}%)" fill-opacity="0.6"/>`,
            );
          }
        }
      }
      break;
    default: // waves
      for (let i = 0; i < 3; i++) {
        const y = 16 + i * 14 + rand() * 6;
        const bend = 8 + rand() * 10;
        out.push(
          `<path d="M0 ${avatarFixed(y)} Q16 ${avatarFixed(y - bend)} 32 ${avatarFixed(y)} T64 ${avatarFixed(y)} V64 H0 Z" ` +
            `fill="hsl(${(h + 25 * (i + 1)) % 360} 60% ${58 + i * 7}%)" fill-opacity="0.4"/>`,
        );
      }
  }
  return out.join('');
}

// The face as SVG text, `size` pixels square (its view box is 64).
export function faceSvg(face, size = 64) {
  const rand = avatarRandom(face.seed);
  const letters = avatarXml(face.letters);
  const fontSize = Array.from(face.letters).length > 1 ? 24 : 30;
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 64 64" ` +
    `role="img" data-style="${face.style}">` +
    `<clipPath id="c"><circle cx="32" cy="32" r="32"/></clipPath>` +
    `<g clip-path="url(#c)"><rect width="64" height="64" fill="hsl(${face.hue} 55% 42%)"/>` +
    avatarShapes(face, rand) +
    `</g><text x="32" y="33" text-anchor="middle" dominant-baseline="central" ` +
    `font-family="Inter, system-ui, sans-serif" font-weight="600" font-size="${fontSize}" fill="#fff">` +
    `${letters}</text></svg>`
  );
}

// The face of an id and name as SVG text.
export function faceFor(id, name, size = 64) {
  return faceSvg(faceOf(id, name), size);
}

// The face as a data URL for an <img>.
export function faceUrl(id, name, size = 64) {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(faceFor(id, name, size))}`;
}

// The face as an <img>; the name goes in as its alternative text only.
export function faceElement(doc, id, name, size = 64) {
  const img = doc.createElement('img');
  img.className = 'tarnwick-face';
  img.width = size;
  img.height = size;
  img.alt = String(name ?? '');
  img.src = faceUrl(id, name, size);
  return img;
}
