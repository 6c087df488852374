// One call at a time for the room's model: the daemon sees the room's reads
// in the order they were asked, never a burst. A job asked again under the
// same key while it still waits is not queued twice; the caller gets the
// waiting one's promise.

export function createQueue() {
  let tail = Promise.resolve();
  const waiting = new Map();

  function run(key, job) {
    if (key && waiting.has(key)) return waiting.get(key);
    const done = tail.then(() => {
      if (key) waiting.delete(key);
      return job();
    });
    // A failed job must not stop the ones after it.
    tail = done.catch(() => {});
    if (key) waiting.set(key, done);
    return done;
  }

  return { run };
}
