// A space's people: the members with their roles, removing one, and
// making an invitation link with a role (shown as text and as a QR code).

import { el, icon, refusalShown, svgImage, removedFrom } from './ui.js';
import { copyField } from './devices.js';
import { confirm } from '/v/dialog.js';

// The role words as the room says them; the daemon's `admin` is a Manager.
export const k_roles = { viewer: 'Viewer', collaborator: 'Collaborator', admin: 'Manager', owner: 'Owner' };
const k_invitable = ['viewer', 'collaborator', 'admin'];
const k_role_line = {
  viewer: 'sees the space',
  collaborator: 'adds and changes things',
  admin: 'also lets people in',
};

// A did:dht identity cut to something a person can glance at.
export function shortDid(did) {
  const text = String(did || '');
  const key = text.startsWith('did:dht:') ? text.slice(8) : text;
  return key.length > 12 ? `${key.slice(0, 4)}…${key.slice(-4)}` : key;
}

const k_rank = { owner: 0, admin: 1, collaborator: 2, viewer: 3 };

// Owners first, then by role, then by name: who holds the most rights
// reads first. The daemon's order is kept within one role and name.
export function byRole(list) {
  return [...list].sort((a, b) => ((k_rank[a.role] ?? 4) - (k_rank[b.role] ?? 4)) ||
    String(a.name || '').localeCompare(String(b.name || '')));
}

function memberRow(member, space, ctx) {
  const you = ctx.me && member.did === ctx.me;
  const name = you ? (member.name ? `${member.name} (you)` : 'You') : member.name || `Someone (${shortDid(member.did)})`;
  const mayRemove = (space.role === 'owner' || space.role === 'admin') && member.role !== 'owner';
  return el('li', { class: 'member', data: { member: member.did, role: member.role } },
    icon(member.role === 'owner' ? 'crown-simple' : 'user'),
    el('span', { class: 'member-name', title: member.did, text: name }),
    el('span', { class: `role ${member.role}`, text: k_roles[member.role] || member.role }),
    mayRemove ? el('button', { type: 'button', class: 'quiet-danger', data: { remove: member.did },
      on: { click: () => ctx.removeMember(space, member) } }, icon('user-minus'), 'Remove') : null);
}

// What the last invitation asked for this space came to: a link, a feature
// not in this build yet, or the daemon's refusal in its own words.
function inviteResult(invited, say, open) {
  if (!invited) return null;
  if (invited.listed && open && !open.has(invited.id)) {
    return el('div', { class: 'said-block good', role: 'status', data: { invite: invited.role, taken: '1' } }, icon('check-circle'),
      el('div', {}, el('strong', { text: 'This invitation was taken' }),
        el('span', { class: 'muted', text: 'Its link lets no one else in now. Make a new one to invite someone else.' })));
  }
  if (invited.notYet) {
    return el('div', { class: 'not-yet', data: { notYet: 'invite' } }, icon('hourglass'),
      el('div', {}, el('strong', { text: 'Invitations are not in this version yet' }),
        invited.notYet ? el('span', { class: 'muted', text: invited.notYet }) : null));
  }
  if (invited.failed) return el('p', { class: 'said', role: 'alert', data: { said: 'invite' }, text: invited.failed });
  return el('div', { class: 'offer', data: { invite: invited.role } },
    invited.qr ? el('img', { class: 'qr', src: invited.qr, alt: 'QR code of the invitation link', width: 176, height: 176 }) : null,
    el('div', { class: 'offer-words' },
      el('label', { for: 'invite-link', text: `An invitation as ${k_roles[invited.role] || invited.role}: send this link to the person.` }),
      copyField('invite-link', invited.link, say),
      el('p', { class: 'muted', text: 'It works once, for seven days. Whoever takes it first joins.' })));
}

// The people section of a space's page. `ctx`: { removeMember(space,
// member), invite(space, role, button), invited (the last answer asked
// for), me (the person's identity, when known), say(text), openInvites
// (the ids of the invitations that still work, null while not read) }.
export function membersBlock(space, members, ctx) {
  const body = el('section', { class: 'panel', 'aria-label': 'People' },
    el('header', { class: 'panel-head' }, el('h2', {}, icon('users'), 'People')));
  if (!members || members.address !== space.address || !members.read) {
    body.append(el('p', { class: 'muted', text: 'Reading who is in this space…' }));
  } else if (!members.list.length) {
    body.append(el('p', { class: 'muted', text: 'Nobody is listed in this space here.' }));
  } else {
    body.append(el('ul', { class: 'members' }, byRole(members.list).map(m => memberRow(m, space, ctx))));
  }
  // The copy hears no more of the space: its list stands as it was.
  if (removedFrom(space)) body.append(el('p', { class: 'muted', data: { stale: 'people' }, text: 'As this copy last heard, before you were removed.' }));
  if (space.home) {
    body.append(el('p', { class: 'muted', text: 'Your home is yours alone: invite people to another space.' }));
    return body;
  }
  if (space.role !== 'owner' && space.role !== 'admin') return body;
  const select = el('select', { id: 'invite-role', 'aria-label': 'Role' },
    k_invitable.map(r => el('option', { value: r, text: `${k_roles[r]}: ${k_role_line[r]}` })));
  // The choice survives the page being drawn again by a notice.
  select.value = ctx.role || 'collaborator';
  select.addEventListener('change', () => { ctx.role = select.value; });
  const form = el('form', { class: 'invite', autocomplete: 'off' },
    el('label', { for: 'invite-role', text: 'Invite someone as' }), select,
    el('button', { type: 'submit', class: 'primary' }, icon('user-plus'), 'Make an invitation link'));
  form.addEventListener('submit', event => {
    event.preventDefault();
    ctx.invite(space, select.value, form.querySelector('button'));
  });
  body.append(form);
  const shown = ctx.invited && ctx.invited.address === space.address ? ctx.invited : null;
  if (shown) body.append(inviteResult(shown, ctx.say, ctx.openInvites));
  return body;
}

function askRemoveMember(space, member) {
  const who = member.name || 'this person';
  return confirm(`${who} loses their place in ${space.name || 'this space'}. What they already copied stays with them, and the space’s link is made new.`, {
    title: `Remove ${who}?`, ok: 'Remove', danger: true,
  });
}

// What the people section does, and the last invitation it showed.
// `deps`: { model, draw(), report(error), say(text) }.
export function peopleActions({ model, draw, report, say }) {
  const ctx = {
    role: 'collaborator',
    invited: null, // the last invitation asked for, with its space's address
    say,
    get openInvites() { return model.graph.invites; },
    // The person: the Owner of their home (a kept copy of it on another
    // of the person's computers).
    get me() {
      const home = model.graph.own.find(s => s.home) || model.graph.joined.find(s => s.home && s.role === 'owner');
      const owner = home && Array.isArray(home.members) ? home.members.find(m => m.role === 'owner') : null;
      return owner ? owner.did : null;
    },
    async removeMember(space, member) {
      if (!await askRemoveMember(space, member)) return;
      await model.removeMember(space.address, member.did).catch(report);
    },
    async invite(space, role, button) {
      button.disabled = true;
      try {
        const made = await model.invite(space.address, role);
        // Listed open once made: gone from the list later, it was taken.
        const open = model.graph.invites;
        const listed = !!(made.id && open && open.has(made.id));
        const invited = { address: space.address, role: made.role, link: made.link, id: made.id, listed, qr: null };
        ctx.invited = invited;
        draw();
        // The link stands without its picture when the drawing fails.
        const drawn = await model.qr(made.link).catch(() => null);
        invited.qr = svgImage(drawn && drawn.svg);
      } catch (error) {
        try { ctx.invited = { address: space.address, ...refusalShown(error) }; } catch (other) { report(other); }
      } finally {
        button.disabled = false;
        draw();
      }
    },
  };
  return ctx;
}
