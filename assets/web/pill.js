// The pill: the viewer's one badge on a seated frame. The daemon stamps
// its version into BUILD once, when it first serves this file; a copy
// served without stamping still starts with two underscores.
export const BUILD = '__BUILD__';

// What the pill's connection details say about the program serving it.
export function buildWords(build = BUILD) {
  return build.startsWith('__') ? 'a development build' : build;
}
