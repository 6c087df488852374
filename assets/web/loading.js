// The one clock of a load: which phase a space or a frame being opened is
// in, since when, and how long each phase took. Every sign drawn for a load
// reads this clock and nothing else, so a test that moves an injected clock
// moves every sign with it, and the timings a report sends are the ones the
// person saw.

// The phases of a load, in the order a load passes them.
export const PHASES = Object.freeze(['resolving', 'connecting', 'signing-in', 'fetching']);

// How a load can end: it gave way to what it opened, found the door closed,
// or failed.
export const ENDINGS = Object.freeze(['shown', 'closed', 'failed']);

// The browser's own clock: milliseconds from `performance.now()`, timers from
// `setTimeout`.
export const wallClock = Object.freeze({
  now: () => performance.now(),
  later: (ms, work) => setTimeout(work, ms),
  cancel: (timer) => clearTimeout(timer),
});

// Starts the clock of one load. `clock` is { now(), later(ms, work), cancel(timer) }.
export function startLoad({ clock = wallClock } = {}) {
  return new Load(clock);
}

class Load {
  #clock;
  #started;
  #phase = null;
  #since = 0;
  #spent = [];
  #ending = null;
  #sentence = '';
  #endedAt = null;
  #watchers = new Set();
  #timers = new Set();

  constructor(clock) {
    for (const key of ['now', 'later', 'cancel'])
      if (typeof clock?.[key] !== 'function') throw new TypeError(`a load's clock needs ${key}()`);
    this.#clock = clock;
    this.#started = clock.now();
  }

  // Milliseconds since the load started, as its clock reads them.
  now() {
    return (this.#endedAt ?? this.#clock.now()) - this.#started;
  }

  // The phase the load is in, or null before the first and after the end.
  get phase() {
    return this.#ending ? null : this.#phase;
  }

  // Milliseconds spent in the current phase so far (0 when there is none).
  inPhase() {
    return this.phase === null ? 0 : this.#clock.now() - this.#since;
  }

  // How the load ended ('shown', 'closed' or 'failed'), or null while it runs.
  get ending() {
    return this.#ending;
  }

  // The sentence a failed or closed load ended with.
  get sentence() {
    return this.#sentence;
  }

  // Enters phase `name`; the phase before it is finished and its time kept.
  // A phase never comes back: entering one the load has passed is refused.
  enter(name) {
    if (this.#ending) return;
    const at = PHASES.indexOf(name);
    if (at < 0) throw new RangeError(`no load phase ${name}`);
    if (this.#phase !== null && at <= PHASES.indexOf(this.#phase))
      throw new RangeError(`a load in ${this.#phase} cannot go back to ${name}`);
    this.#close();
    this.#phase = name;
    this.#since = this.#clock.now();
    this.#tell();
  }

  // The load gave way to what it opened.
  shown() {
    this.#end('shown', '');
  }

  // The record said the door is closed (or is too old to trust): no
  // connection is tried. `sentence` is what the closed sign says.
  closed(sentence = '') {
    this.#end('closed', String(sentence));
  }

  // The load failed with `sentence` (the door's or the viewer's own words).
  failed(sentence) {
    this.#end('failed', String(sentence ?? ''));
  }

  // Each finished phase and the current one: [{ phase, ms }], in order.
  spent() {
    const out = this.#spent.map((step) => ({ ...step }));
    if (this.phase !== null) out.push({ phase: this.#phase, ms: this.inPhase() });
    return out;
  }

  // What a report says of the load: its phases' times, the whole, the ending.
  timings() {
    return { phases: this.spent(), total_ms: this.now(), ending: this.#ending, sentence: this.#sentence };
  }

  // Calls `watcher(load)` now and at every change of phase or ending; returns
  // the function that stops it.
  watch(watcher) {
    this.#watchers.add(watcher);
    watcher(this);
    return () => this.#watchers.delete(watcher);
  }

  // Runs `work` once the load has been `ms` in its current phase, unless it
  // left that phase or ended first; returns the function that cancels it.
  after(ms, work) {
    const phase = this.phase;
    if (phase === null) return () => {};
    const left = Math.max(0, ms - this.inPhase());
    const timer = this.#clock.later(left, () => {
      this.#timers.delete(timer);
      if (this.phase === phase) work(this);
    });
    this.#timers.add(timer);
    return () => {
      this.#timers.delete(timer);
      this.#clock.cancel(timer);
    };
  }

  // Runs `work` after `ms` of the load's clock, whatever the phase.
  later(ms, work) {
    return this.#clock.later(ms, work);
  }

  #close() {
    if (this.#phase !== null) this.#spent.push({ phase: this.#phase, ms: this.#clock.now() - this.#since });
  }

  #end(ending, sentence) {
    if (this.#ending) return;
    this.#close();
    this.#ending = ending;
    this.#sentence = sentence;
    this.#endedAt = this.#clock.now();
    for (const timer of this.#timers) this.#clock.cancel(timer);
    this.#timers.clear();
    this.#tell();
  }

  #tell() {
    for (const watcher of [...this.#watchers]) watcher(this);
  }
}
