// A line to the person's own home, signed in as them: what the home's door
// answers of its person verbs (who they follow, their tools, their card,
// the pointers left for them). Verbs this build's door does not serve yet
// answer 501 and are left out; whatever answers is drawn as text.

// The verbs asked, in the order their parts are drawn, with their titles.
export const PARTS = Object.freeze([
  { verb: 'FOLLOWED', title: 'Following' },
  { verb: 'TOOLS', title: 'Tools' },
  { verb: 'CARD', title: 'Your card' },
  { verb: 'POINTERS', title: 'Left for you' },
]);

// (door) -> [{verb, title, status, value}] for every part the door
// answered with JSON; the rest (501, a refusal, a body that is not JSON)
// is left out.
export async function readHome(door) {
  const out = [];
  for (const part of PARTS) {
    let reply;
    try {
      reply = await door.ask(part.verb);
    } catch {
      continue;
    }
    if (!reply.ok) continue;
    let value;
    try {
      value = reply.json();
    } catch {
      continue;
    }
    out.push({ ...part, status: reply.status, value });
  }
  return out;
}

// One value as lines of text: a list's items, an object's pairs.
export function linesOf(value) {
  if (value === null || value === undefined) return [];
  if (Array.isArray(value)) return value.map((item) => (typeof item === 'object' ? labelOf(item) : String(item)));
  if (typeof value === 'object') return Object.entries(value).map(([k, v]) => `${k}: ${typeof v === 'object' ? JSON.stringify(v) : v}`);
  return [String(value)];
}

function labelOf(item) {
  if (item === null) return '';
  for (const key of ['name', 'title', 'did', 'id']) if (typeof item[key] === 'string') return item[key];
  return JSON.stringify(item);
}

// Draws the parts that answered into `host`, as text only.
export async function drawHome(host, door) {
  const parts = await readHome(door);
  if (!parts.length) return parts;
  const doc = host.ownerDocument;
  const section = doc.createElement('section');
  section.className = 'viewer-home';
  for (const part of parts) {
    const h = doc.createElement('h2');
    h.textContent = part.title;
    const list = doc.createElement('ul');
    for (const line of linesOf(part.value)) {
      const li = doc.createElement('li');
      li.textContent = line;
      list.append(li);
    }
    section.append(h, list);
  }
  host.append(section);
  return parts;
}
