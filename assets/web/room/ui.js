// What the room's modules share: elements built with text nodes only (data
// from the daemon is never parsed as markup), and the few words the room
// uses for sizes, times and sync state.

// el('button', { class: 'x', data: { space: a }, on: { click: f } }, 'text', child)
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'data') for (const [k, v] of Object.entries(value)) node.dataset[k] = v;
    else if (key === 'on') for (const [k, f] of Object.entries(value)) node.addEventListener(k, f);
    else if (key === 'text') node.textContent = value;
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

// Replaces everything in `node` with `children`.
export function fill(node, ...children) {
  node.replaceChildren();
  append(node, children);
  return node;
}

export function icon(name, label) {
  const node = el('i', { class: `ph-light ph-${name}` });
  if (label) node.setAttribute('aria-label', label);
  else node.setAttribute('aria-hidden', 'true');
  return node;
}

export function bytes(n) {
  if (!Number.isFinite(n) || n < 0) return '';
  if (n < 1000) return `${n} B`;
  const units = ['kB', 'MB', 'GB', 'TB'];
  let value = n;
  let unit = -1;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit++;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

// How long ago `ms` (milliseconds since the epoch) was, in a few words.
export function ago(ms, now = Date.now()) {
  const seconds = Math.max(0, Math.round((now - ms) / 1000));
  if (seconds < 45) return 'just now';
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return minutes === 1 ? 'a minute ago' : `${minutes} minutes ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return hours === 1 ? 'an hour ago' : `${hours} hours ago`;
  const days = Math.round(hours / 24);
  return days === 1 ? 'yesterday' : `${days} days ago`;
}

export function day(seconds) {
  if (!Number.isFinite(seconds) || seconds <= 0) return '';
  return new Date(seconds * 1000).toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}

function count(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

// Whether the doors of a joined copy no longer let this person in (the
// owner removed them, or made the link new without them): the copy stays
// here as it is, but takes nothing new. The daemon keeps it in the copy's
// status as `lapsed`, the time it found out.
export function removedFrom(space) {
  return !!(space && space.status && typeof space.status === 'object' && Number(space.status.lapsed) > 0);
}

// A sync status in words: { tone: 'good' | 'busy' | 'warn' | 'bad' | 'quiet', headline, details[] }.
export function syncWords(status, now = Date.now()) {
  if (!status || typeof status !== 'object') return { tone: 'quiet', headline: 'Sync state not known', details: [] };
  const details = [];
  const pending = Number(status.pending) || 0;
  const conflicts = Number(status.conflicts) || 0;
  const missing = Number(status.missing) || 0;
  if (pending) details.push(`${count(pending, 'change', 'changes')} to send`);
  if (conflicts) details.push(count(conflicts, 'conflict copy', 'conflict copies'));
  if (missing) details.push(`${count(missing, 'file', 'files')} not here yet`);
  // The daemon counts the last exchange in Unix seconds.
  const synced = Number(status.synced_at) || 0;
  const when = synced ? `Synced ${ago(synced * 1000, now)}` : 'Not synced with another copy yet';
  if (status.lapsed) {
    const last = synced ? [`Last synced ${ago(synced * 1000, now)}`] : [];
    return { tone: 'bad', headline: 'You are no longer in this space', details: ['Nothing is sent or received here any more', ...last] };
  }
  if (status.error) return { tone: 'bad', headline: 'Last sync failed', details: [String(status.error), when, ...details] };
  if (conflicts) return { tone: 'warn', headline: when, details };
  if (pending || missing) return { tone: 'busy', headline: when, details };
  return { tone: synced ? 'good' : 'quiet', headline: when, details: synced ? ['Up to date'] : details };
}

// What the other devices keep of a space, by their own word: whole copies
// and copies read on demand, each a line; none when no other device says.
export function keptWords(keepers) {
  const full = Number(keepers?.full) || 0;
  const onDemand = Number(keepers?.on_demand) || 0;
  const lines = [];
  if (full) lines.push(full === 1 ? 'Kept in full on another device' : `Kept in full on ${full} other devices`);
  if (onDemand) lines.push(`${onDemand} ${onDemand === 1 ? 'device reads' : 'devices read'} it on demand`);
  return lines;
}

// The words to show for a feature this build does not have yet (a 501):
// the daemon's own sentence, unless it only names the route it did not
// serve, which says nothing to a person.
export function notYetLine(text) {
  const said = String(text || '');
  return /^[A-Z]+ \/\S* is not served in this build$/.test(said) ? '' : said;
}

// A refusal shown in a page's own place rather than the error layer:
// { notYet: sentence } for a feature this build does not have, else
// { failed: sentence }. What is not a refusal of the daemon's (the daemon
// away, a sign-in gone, a fault of the page) is thrown on.
export function refusalShown(error) {
  if (!error || typeof error.status !== 'number' || error.status === 0 || error.status === 401) throw error;
  return error.status === 501 ? { notYet: notYetLine(error.text) } : { failed: String(error.text || '') };
}

// A QR drawing of the daemon's as an image address: shown as a picture,
// never parsed into the page.
export function svgImage(svg) {
  return typeof svg === 'string' && svg.startsWith('<svg') ? `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}` : null;
}
