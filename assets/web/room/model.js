// The room's live store. One poll builds the graph: the spaces kept here
// (own spaces and copies of other people's), the spaces joined from others
// with their sync status, the sync state of each own space, the level open
// in the canvas, the person's devices (read while their page is open), a
// claim waiting for the person's answer and the person's tools (once a
// level was opened). Reads go through the queue one at a time; a change
// notice from the stream reads again what its topic concerns.

const enc = encodeURIComponent;

function filePath(address, path) {
  return `spaces/${enc(address)}/files/${path.split('/').map(enc).join('/')}`;
}

function levelPath(address, path) {
  const base = `spaces/${enc(address)}/level`;
  return path ? `${base}/${path.split('/').map(enc).join('/')}` : base;
}

export function createModel({ call, queue }) {
  const graph = {
    read: false,     // the first full read has landed
    own: [],         // SpaceInfo of this profile's spaces
    copies: [],      // SpaceInfo of copies kept here that were not joined as a member
    joined: [],      // joined-space objects, each with its `status`
    sync: new Map(), // address -> { replicas, status } of an own space
    open: null,      // { address, path, entries, read }
    members: null,   // { address, list, read } of the space shown
    devices: null,   // { list, status, read, statusRead } while the devices page is open
    claim: null,     // the claim waiting for an answer, or null
    invites: null,   // ids of the invitations that still work, once one was made here
    tools: null,     // the person's tools (from the me view), once a level was opened
  };
  const watchers = new Set();
  const changed = () => { for (const watch of watchers) watch(graph); };

  async function readJoined() {
    const joined = await call('GET', 'joined');
    graph.joined = Array.isArray(joined) ? joined : [];
  }

  async function readSpaces() {
    const spaces = await call('GET', 'spaces');
    const joined = new Set(graph.joined.map(j => j.address));
    const list = Array.isArray(spaces) ? spaces.filter(s => !joined.has(s.address)) : [];
    graph.own = list.filter(s => s.role === 'owner');
    graph.copies = list.filter(s => s.role !== 'owner');
    const kept = new Set(graph.own.map(s => s.address));
    for (const address of graph.sync.keys()) if (!kept.has(address)) graph.sync.delete(address);
  }

  async function readSync(address) {
    try {
      graph.sync.set(address, await call('GET', `spaces/${enc(address)}/sync`));
    } catch (error) {
      // One space's state failing says nothing of the others'.
      if (error.status === 401 || error.status === 0) throw error;
      graph.sync.set(address, { status: { error: error.text } });
    }
  }

  async function readLevel() {
    const open = graph.open;
    if (!open) return;
    const entries = await call('GET', levelPath(open.address, open.path));
    // Another level may have been opened while this one was read.
    if (graph.open !== open) return;
    open.entries = Array.isArray(entries) ? entries : [];
    open.read = true;
  }

  async function readMembers() {
    const members = graph.members;
    if (!members) return;
    const list = await call('GET', `spaces/${enc(members.address)}/members`);
    if (graph.members !== members) return;
    members.list = Array.isArray(list) ? list : [];
    members.read = true;
  }

  async function readDevices() {
    const devices = graph.devices;
    if (!devices) return;
    const list = await call('GET', 'devices');
    if (graph.devices !== devices) return;
    devices.list = Array.isArray(list) ? list : [];
    devices.read = true;
  }

  // The other devices are asked over their doors: this read may take some
  // seconds, so the list is drawn before it lands.
  async function readStatus() {
    const devices = graph.devices;
    if (!devices) return;
    const status = await call('GET', 'devices/status');
    if (graph.devices !== devices) return;
    devices.status = status && typeof status === 'object' ? status : {};
    devices.statusRead = true;
  }

  // Read once an invitation was made here, and again on each notice of
  // the invitations: one made here and gone from the list was taken.
  async function readInvites() {
    const list = await call('GET', 'invites');
    graph.invites = new Set(Array.isArray(list) ? list.map(i => i && i.id) : []);
  }

  // The tools offer "Open with" on a level's rows. A refused me view
  // offers none: the level stands without them.
  async function readTools() {
    try {
      const me = await call('GET', 'me');
      graph.tools = Array.isArray(me?.tools) ? me.tools.filter(t => t && typeof t === 'object' && typeof t.id === 'string') : [];
    } catch (error) {
      if (error.status === 401 || error.status === 0) throw error;
      graph.tools = [];
    }
  }

  async function readClaim() {
    const claim = await call('GET', 'claim');
    graph.claim = claim && typeof claim === 'object' && typeof claim.did === 'string' ? claim : null;
  }

  function step(key, job) { return queue.run(key, job); }

  async function readDevicesAndStatus() {
    await step('devices', readDevices);
    changed();
    await step('status', readStatus);
  }

  async function readSpacesAndState() {
    await step('spaces', readSpaces);
    await Promise.all(graph.own.map(s => step(`sync ${s.address}`, () => readSync(s.address))));
    await step('level', readLevel);
  }

  // Everything again: the one poll the graph is built from.
  async function readAll() {
    await step('joined', readJoined);
    await readSpacesAndState();
    await step('claim', readClaim);
    await step('members', readMembers);
    if (graph.tools) await step('tools', readTools);
    if (graph.devices) await readDevicesAndStatus();
    graph.read = true;
    changed();
  }

  // A notice from the change stream: its topic, the text before a blank.
  async function notice(topic) {
    if (topic === '*') return readAll();
    if (topic === 'spaces') {
      await readSpacesAndState();
      await step('members', readMembers);
    } else if (topic === 'waiting') {
      await step('claim', readClaim);
    } else if (topic === 'devices' || topic === 'removed') {
      await readDevicesAndStatus();
    } else if (topic === 'invites' && graph.invites) {
      await step('invites', readInvites);
    } else if ((topic === 'tools' || topic === 'frames') && graph.tools) {
      await step('tools', readTools);
    } else if (topic === 'joined') {
      await step('joined', readJoined);
      await readSpacesAndState();
    } else {
      return;
    }
    changed();
  }

  async function openLevel(address, path = '') {
    graph.open = { address, path, entries: [], read: false };
    changed();
    await step('level', readLevel);
    if (!graph.tools) await step('tools', readTools);
    changed();
  }

  function closeLevel() {
    graph.open = null;
    graph.members = null;
    changed();
  }

  async function openMembers(address) {
    graph.members = { address, list: [], read: false };
    await step('members', readMembers);
    changed();
  }

  // Gives `did` no place in the space; the daemon answers the roster after.
  async function removeMember(address, did) {
    const list = await queue.run(null, () => call('POST', `spaces/${enc(address)}/members`, { did, member: false }));
    if (graph.members && graph.members.address === address && Array.isArray(list)) graph.members.list = list;
    changed();
  }

  async function invite(address, role) {
    const made = await queue.run(null, () => call('POST', `spaces/${enc(address)}/invite`, { role }));
    // Without the list the link just reads as open.
    await step('invites', readInvites).catch(() => {});
    return made;
  }

  function qr(url) {
    return queue.run(null, () => call('GET', `qr?url=${enc(url)}`));
  }

  async function openDevices() {
    graph.devices = { list: [], status: {}, read: false, statusRead: false };
    changed();
    await readDevicesAndStatus();
    changed();
  }

  function closeDevices() {
    graph.devices = null;
  }

  function offerPairing() {
    return queue.run(null, () => call('POST', 'remote-pair'));
  }

  // The offer on the local network (`lan` true: a link another computer
  // there takes with no relay).
  function offerLocalPairing() {
    return queue.run(null, () => call('POST', 'pair?go=home'));
  }

  // The person's answer to the waiting claim: { accept, mine }.
  async function answerClaim(answer) {
    try {
      return await queue.run(null, () => call('POST', 'claim', answer));
    } finally {
      await step('claim', readClaim);
      changed();
    }
  }

  async function removeDevice(id) {
    await queue.run(null, () => call('DELETE', `devices/${enc(id)}`));
    if (graph.devices) await readDevicesAndStatus();
    changed();
  }

  async function takeLink(link) {
    const taken = await queue.run(null, () => call('POST', 'join', { link }));
    await readAll();
    return taken;
  }

  // Looks into an invitation link, spending nothing: who it is from and
  // what it offers.
  function peekLink(link) {
    return queue.run(null, () => call('POST', 'invitation', { link }));
  }

  async function makeSpace(name) {
    const made = await queue.run(null, () => call('POST', 'spaces', { name }));
    await readSpacesAndState();
    changed();
    return made;
  }

  // Puts one file at `path` (slash-separated, within the space), telling
  // `progress(sent, total)` as its bytes go, and reads the space again.
  async function putFile(address, path, file, progress) {
    await queue.run(null, () => call('PUT', filePath(address, path), file, { progress }));
    await readSpacesAndState();
    changed();
  }

  // The bytes of the file at `path`, as a Blob.
  function readFile(address, path) {
    return queue.run(null, () => call('GET', filePath(address, path), undefined, { blob: true }));
  }

  // Moves (or renames) a file or folder from one path of the space to another.
  async function movePath(address, from, to) {
    await queue.run(null, () => call('POST', `spaces/${enc(address)}/move`, { from, to }));
    await readSpacesAndState();
    changed();
  }

  // Deletes a file, or a folder with everything in it.
  async function dropFile(address, path) {
    await queue.run(null, () => call('DELETE', filePath(address, path)));
    await readSpacesAndState();
    changed();
  }

  // Opens the space's files with one of the person's tools: the tool's
  // session in the home, { home, fragment, id }.
  function toolFor(address, tool) {
    return queue.run(null, () => call('POST', `spaces/${enc(address)}/tool`, { tool }));
  }

  async function syncJoined(address) {
    let status;
    try {
      status = await queue.run(null, () => call('POST', `joined/${enc(address)}/sync`));
    } catch (error) {
      // A refusal may have marked the copy (its person removed): what the
      // page shows comes from the list read again.
      if (error && error.status > 0 && error.status !== 401) {
        await queue.run('joined', readJoined).catch(() => {});
        changed();
      }
      throw error;
    }
    const joined = graph.joined.find(j => j.address === address);
    if (joined && status && typeof status === 'object') joined.status = status;
    changed();
  }

  function find(address) {
    return graph.own.find(s => s.address === address) || graph.copies.find(s => s.address === address) ||
      graph.joined.find(s => s.address === address) || null;
  }

  return {
    graph, readAll, notice, openLevel, closeLevel, makeSpace, putFile, readFile, movePath, dropFile, syncJoined, find, toolFor,
    openMembers, removeMember, invite, qr, openDevices, closeDevices, offerPairing, offerLocalPairing, answerClaim, removeDevice, takeLink, peekLink,
    watch(fn) { watchers.add(fn); return () => watchers.delete(fn); },
  };
}
