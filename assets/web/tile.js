// The tile of a frame or a space, drawn the same in the viewer, the
// control room and inside frames: a picture (a space's face, or a frame's
// glyph on its colour), the name, a line or two about it, and a small word
// for what it is. Built with DOM calls and textContent alone, styled
// through the element's own style, so no name or description can become
// markup and no page's stylesheet rule is needed (a page whose policy
// refuses inline <style> still draws it).
//
// Concatenated with avatar.js and the framelib runtime into the framelib
// module at frame origins: it imports nothing, and its top-level names
// carry a prefix of their own. A space's face comes in as `picture`, a URL
// for an <img> (avatar.js's faceUrl), never as markup.

const TILE_KIND_WORDS = { frame: 'frame', space: 'space' };
const TILE_HEX = /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/;
const TILE_GLYPH = /^[a-z0-9-]{1,64}$/;
const TILE_PICTURE = /^(?:data:image\/|blob:|\.?\/)/;

function tileStyled(el, styles) {
  for (const [name, value] of Object.entries(styles)) el.style.setProperty(name, value);
  return el;
}

// What a tile will show, every field checked: text stays text, a colour is
// a hex colour, a glyph a plain name, a picture a data, blob or own URL.
export function tileFacts(tile) {
  const t = tile || {};
  const kind = TILE_KIND_WORDS[t.kind] ? t.kind : 'frame';
  return {
    kind,
    name: String(t.name ?? '').trim() || (kind === 'space' ? 'Unnamed space' : 'Untitled frame'),
    about: String(t.about ?? ''),
    color: TILE_HEX.test(String(t.color ?? '')) ? String(t.color) : '#0f766e',
    glyph: TILE_GLYPH.test(String(t.icon ?? '')) ? String(t.icon) : kind === 'space' ? 'planet' : 'app-window',
    picture: TILE_PICTURE.test(String(t.picture ?? '')) ? String(t.picture) : '',
    mark: String(t.mark ?? ''),
  };
}

// The tile as an element; `onOpen`, when given, makes it a button.
export function tileElement(doc, tile, onOpen) {
  const f = tileFacts(tile);
  const root = tileStyled(doc.createElement(onOpen ? 'button' : 'div'), {
    display: 'flex',
    'flex-direction': 'column',
    gap: '8px',
    width: '176px',
    padding: '12px',
    'box-sizing': 'border-box',
    'border-radius': '14px',
    border: '1px solid var(--line, #d5dfdd)',
    background: 'var(--paper-raised, #fff)',
    color: 'var(--ink, #0b0f10)',
    font: '14px/1.35 var(--font-ui, system-ui, sans-serif)',
    'text-align': 'left',
    overflow: 'hidden',
  });
  root.className = 'tarnwick-tile';
  root.dataset.kind = f.kind;
  if (onOpen) {
    root.type = 'button';
    root.style.setProperty('cursor', 'pointer');
    root.addEventListener('click', () => onOpen(tile));
  }

  const picture = tileStyled(doc.createElement('div'), {
    width: '56px',
    height: '56px',
    'border-radius': f.kind === 'space' ? '50%' : '12px',
    background: f.color,
    display: 'flex',
    'align-items': 'center',
    'justify-content': 'center',
    overflow: 'hidden',
    'flex-shrink': '0',
  });
  picture.className = 'tarnwick-tile-picture';
  if (f.picture) {
    const img = tileStyled(doc.createElement('img'), { width: '56px', height: '56px', display: 'block' });
    img.alt = '';
    img.src = f.picture;
    picture.append(img);
  } else {
    const glyph = tileStyled(doc.createElement('i'), { 'font-size': '28px', color: '#fff' });
    glyph.className = `ph-light ph-${f.glyph}`;
    glyph.setAttribute('aria-hidden', 'true');
    picture.append(glyph);
  }

  const name = tileStyled(doc.createElement('div'), {
    'font-weight': '600',
    'white-space': 'nowrap',
    overflow: 'hidden',
    'text-overflow': 'ellipsis',
  });
  name.className = 'tarnwick-tile-name';
  name.textContent = f.name;
  name.title = f.name;

  const about = tileStyled(doc.createElement('div'), {
    color: 'var(--ink-soft, #3d4a4c)',
    'font-size': '12.5px',
    display: '-webkit-box',
    '-webkit-line-clamp': '2',
    '-webkit-box-orient': 'vertical',
    overflow: 'hidden',
    'min-height': '2.7em',
  });
  about.className = 'tarnwick-tile-about';
  about.textContent = f.about;

  const foot = tileStyled(doc.createElement('div'), {
    display: 'flex',
    'justify-content': 'space-between',
    color: 'var(--ink-faint, #6b7a7c)',
    'font-size': '11.5px',
  });
  const word = doc.createElement('span');
  word.textContent = f.kind;
  const mark = doc.createElement('span');
  mark.className = 'tarnwick-tile-mark';
  mark.textContent = f.mark;
  foot.append(word, mark);

  root.append(picture, name, about, foot);
  return root;
}
