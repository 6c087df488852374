// The room's live store. One poll builds the graph: the spaces kept here
// (own spaces and copies of other people's), the spaces joined from others
// with their sync status, the sync state of each own space, and the level
// open in the canvas. Reads go through the queue one at a time; a change
// notice from the stream reads again what its topic concerns.

const enc = encodeURIComponent;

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

  function step(key, job) { return queue.run(key, job); }

  async function readSpacesAndState() {
    await step('spaces', readSpaces);
    await Promise.all(graph.own.map(s => step(`sync ${s.address}`, () => readSync(s.address))));
    await step('level', readLevel);
  }

  // Everything again: the one poll the graph is built from.
  async function readAll() {
    await step('joined', readJoined);
    await readSpacesAndState();
    graph.read = true;
    changed();
  }

  // A notice from the change stream: its topic, the text before a blank.
  async function notice(topic) {
    if (topic === '*') return readAll();
    if (topic === 'spaces') {
      await readSpacesAndState();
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
    changed();
  }

  function closeLevel() {
    graph.open = null;
    changed();
  }

  async function makeSpace(name) {
    const made = await queue.run(null, () => call('POST', 'spaces', { name }));
    await readSpacesAndState();
    changed();
    return made;
  }

  async function syncJoined(address) {
    const status = await queue.run(null, () => call('POST', `joined/${enc(address)}/sync`));
    const joined = graph.joined.find(j => j.address === address);
    if (joined && status && typeof status === 'object') joined.status = status;
    changed();
  }

  function find(address) {
    return graph.own.find(s => s.address === address) || graph.copies.find(s => s.address === address) ||
      graph.joined.find(s => s.address === address) || null;
  }

  return {
    graph, readAll, notice, openLevel, closeLevel, makeSpace, syncJoined, find,
    watch(fn) { watchers.add(fn); return () => watchers.delete(fn); },
  };
}
