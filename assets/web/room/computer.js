// This computer: what its Tarnwick spends (the last hour of usage from the
// meter, kept live from the change stream's "usage " lines), the people at
// its door, the counts it holds and publishes, its storage share and log,
// the connections it traced, and a sheet to send feedback with an optional
// report. Everything from the daemon is drawn as text nodes.

import { el, fill, icon, bytes } from './ui.js';
import { saidIn, panelWork, button } from './panels.js';

const k_kept = 720; // one hour at five seconds, as the meter keeps them
const k_connections_shown = 60;
const k_pictures = 4;
const k_picture_edge = 1280; // pictures go as JPEGs no wider or taller than this
const k_kinds = [['bug', 'Something is wrong'], ['idea', 'An idea'], ['other', 'Something else']];
const svgNs = 'http://www.w3.org/2000/svg';

function count(v) { const n = Number(v); return Number.isFinite(n) && n >= 0 ? n : 0; }
function svg(tag, attrs = {}) {
  const node = document.createElementNS(svgNs, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  return node;
}

// `deps`: { call, queue, draw, report, storage, showLog }.
export function computerActions(deps) {
  const ctx = {
    usage: null, samples: [], stats: null, trace: [], report: null,
    said: {}, read: {}, fields: {}, draw: deps.draw, storage: deps.storage, showLog: deps.showLog,
    sheet: null, // the feedback sheet while it is open: { kind, text, report, pictures, number }
    open: false,
  };
  const work = panelWork(ctx, { ...deps, name: 'computer' });
  ctx.openPage = async () => {
    ctx.open = true;
    await Promise.all([
      work.readList('usage', 'usage', got => {
        ctx.usage = got;
        ctx.samples = Array.isArray(got?.samples) ? got.samples.slice(-k_kept) : [];
      }),
      work.readList('stats', 'stats', got => { ctx.stats = got; }),
      ctx.readTrace(),
      deps.storage.open(),
    ]);
    deps.draw();
  };
  ctx.readTrace = async () => {
    try {
      const text = await deps.queue.run('computer trace', () => deps.call('GET', 'trace', undefined, { text: true }));
      ctx.trace = String(text ?? '').split('\n').filter(Boolean).map(line => {
        try { return JSON.parse(line); } catch { return null; }
      }).filter(Boolean);
      delete ctx.said.trace;
    } catch (error) {
      work.refused('trace', error, true);
    }
    ctx.read.trace = true;
  };
  ctx.close = () => { ctx.open = false; ctx.sheet = null; };
  // One line of the change stream: a sample after "usage ".
  ctx.sampleLine = text => {
    let sample = null;
    try { sample = JSON.parse(text); } catch { return; }
    if (!sample || typeof sample !== 'object') return;
    ctx.samples.push(sample);
    if (ctx.samples.length > k_kept) ctx.samples.splice(0, ctx.samples.length - k_kept);
    if (ctx.open) deps.draw();
  };
  ctx.refresh = () => Promise.all([ctx.readTrace(),
    work.readList('stats', 'stats', got => { ctx.stats = got; })]).then(() => deps.draw());

  ctx.openSheet = () => {
    ctx.sheet = { kind: 'bug', text: '', withReport: true, pictures: [], number: null };
    delete ctx.said.feedback;
    deps.draw();
    work.readList('report', 'feedback/report', got => { ctx.report = got; }).then(() => deps.draw());
  };
  ctx.closeSheet = () => { ctx.sheet = null; deps.draw(); };
  ctx.addPictures = async files => {
    for (const file of [...files].slice(0, Math.max(0, k_pictures - ctx.sheet.pictures.length))) {
      try { ctx.sheet.pictures.push(await asJpeg(file)); } catch (error) { work.refused('feedback', error); }
    }
    deps.draw();
  };
  ctx.dropPicture = i => { ctx.sheet.pictures.splice(i, 1); deps.draw(); };
  ctx.send = go => work.change('feedback', async () => {
    const s = ctx.sheet;
    const got = await deps.call('POST', 'feedback', {
      kind: s.kind, text: s.text, images: s.pictures, report: s.withReport,
      page: location.hash || '#/', browser: navigator.userAgent,
    });
    s.number = count(got?.number);
  }, go);
  return ctx;
}

// A picture as a small JPEG data URL, scaled down to fit k_picture_edge.
async function asJpeg(file) {
  const image = await createImageBitmap(file);
  const scale = Math.min(1, k_picture_edge / Math.max(image.width, image.height));
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round(image.width * scale));
  canvas.height = Math.max(1, Math.round(image.height * scale));
  canvas.getContext('2d').drawImage(image, 0, 0, canvas.width, canvas.height);
  return canvas.toDataURL('image/jpeg', 0.8);
}

// The hour drawn as two lines: this program's CPU (and the frames') against
// the cores it may use, and its memory against the highest kept.
function chart(samples, cores) {
  const w = 600, h = 120;
  const box = svg('svg', { viewBox: `0 0 ${w} ${h}`, preserveAspectRatio: 'none', class: 'usage-chart', role: 'img', 'aria-label': 'The last hour' });
  box.append(svg('rect', { x: 0, y: 0, width: w, height: h, class: 'usage-ground' }));
  if (samples.length < 2) return box;
  // The kept stretch fills the width: a program started minutes ago shows
  // those minutes, never less than one, never more than the hour.
  const last = count(samples[samples.length - 1].at);
  const span = Math.min(3600, Math.max(60, last - count(samples[0].at)));
  const x = s => w - ((last - count(s.at)) / span) * w;
  const top = Math.max(100, 100 * count(cores));
  const memTop = Math.max(1, ...samples.map(s => count(s.mem) + count(s.frames_mem)));
  const line = (pick, scale, cls) => {
    const points = samples.filter(s => pick(s) !== null).map(s => `${x(s).toFixed(1)},${(h - (pick(s) / scale) * (h - 4) - 2).toFixed(1)}`);
    if (points.length > 1) box.append(svg('polyline', { points: points.join(' '), class: cls, 'vector-effect': 'non-scaling-stroke' }));
  };
  line(s => (s.cpu === null || s.cpu === undefined ? null : count(s.cpu) + count(s.frames_cpu)), top, 'usage-cpu');
  line(s => count(s.mem) + count(s.frames_mem), memTop, 'usage-mem');
  return box;
}

function plural(n, one, many) { return `${n} ${n === 1 ? one : many}`; }
function percent(v) { return v === null || v === undefined ? '—' : `${Number(v).toFixed(1)} %`; }

function usagePanel(ctx) {
  const latest = ctx.samples[ctx.samples.length - 1];
  const cores = count(ctx.usage?.cores) || 1;
  const people = Array.isArray(latest?.people) ? latest.people.map(count) : [0, 0, 0];
  const doorIn = ctx.samples.reduce((sum, s) => sum + count(s.door_in), 0);
  const doorOut = ctx.samples.reduce((sum, s) => sum + count(s.door_out), 0);
  return el('section', { class: 'panel computer', 'aria-label': 'What it spends', data: { panel: 'usage' } },
    el('header', { class: 'panel-head' }, el('h2', {}, icon('chart-line'), 'The last hour')),
    ctx.samples.length ? null : el('p', { class: 'muted', text: ctx.read.usage ? 'No reading yet.' : 'Reading…' }),
    chart(ctx.samples, cores),
    el('p', { class: 'usage-legend muted' },
      el('span', { class: 'key-cpu', text: 'Processor' }), ' · ', el('span', { class: 'key-mem', text: 'Memory' }),
      ` · ${cores} ${cores === 1 ? 'core' : 'cores'}${ctx.usage?.memory ? `, ${bytes(count(ctx.usage.memory))} in this computer` : ''}`),
    latest ? el('dl', { class: 'computer-facts', data: { usageNow: String(count(latest.at)) } },
      el('dt', { text: 'Processor now' }), el('dd', { text: percent(latest.cpu) }),
      el('dt', { text: 'Memory now' }), el('dd', { text: bytes(count(latest.mem)) }),
      el('dt', { text: 'Frames' }), el('dd', { text: latest.frames_mem === null || latest.frames_mem === undefined
        ? `${count(latest.frames)} running` : `${count(latest.frames)} running, ${percent(latest.frames_cpu)}, ${bytes(count(latest.frames_mem))}` }),
      el('dt', { text: 'People at the door' }),
      el('dd', { data: { people: people.join(',') }, text: `${people[0]} yours, ${people[1]} members, ${people[2]} others` }),
      el('dt', { text: 'Door in the hour' }), el('dd', { text: `${bytes(doorIn)} in, ${bytes(doorOut)} out` }),
      latest.relay ? el('dt', { text: 'Relay budget' }) : null,
      latest.relay ? el('dd', { text: `${count(latest.relay.left)} of ${count(latest.relay.burst)} left` }) : null) : null,
    saidIn(ctx, 'usage'));
}

function statsPanel(ctx) {
  const s = ctx.stats;
  const r = s?.records ?? {};
  const rows = s ? [
    ['Spaces here', count(s.spaces)], ['Your spaces open', count(s.open)], ['Still opening', count(s.opening)],
    ['Owner sessions', count(s.owner_sessions)], ['Frame runtime', s.arbiter ? 'running' : 'not running'],
    ['Data kept', bytes(count(s.data_bytes))], ['Records published', `${count(r.total)} (${plural(count(r.spaces), 'space', 'spaces')}, ${plural(count(r.files), 'file', 'files')}, ${plural(count(r.frames), 'frame', 'frames')}, ${count(r.computer) ? 'this computer, ' : ''}you${r.person_public ? ', public' : ''})`],
    ['Running for', `${Math.floor(count(s.uptime_secs) / 60)} min`],
  ] : [];
  return el('section', { class: 'panel computer', 'aria-label': 'What it holds', data: { panel: 'stats' } },
    el('header', { class: 'panel-head' }, el('h2', {}, icon('list-numbers'), 'What it holds'),
      button('Show the log', 'scroll', { showLog: '' }, () => ctx.showLog())),
    s ? el('dl', { class: 'computer-facts', data: { stats: '' } }, rows.flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: String(v) })]))
      : el('p', { class: 'muted', text: 'Counting…' }),
    saidIn(ctx, 'stats'));
}

function connection(r) {
  const at = new Date(count(r.at));
  const where = [r.way, r.wire].filter(Boolean).join(' over ');
  return el('li', { class: `trace-row ${String(r.outcome)}`, data: { trace: String(r.kind ?? '') } },
    el('span', { class: 'muted', text: at.toLocaleTimeString() }),
    el('strong', { text: ` ${String(r.kind ?? '')} ${String(r.outcome ?? '')}` }),
    el('span', { text: ` ${String(r.host ?? r.address ?? '')}${where ? ` (${where})` : ''}${r.line ? ` ${String(r.line)}` : ''}${r.status !== null && r.status !== undefined ? ` → ${count(r.status)}` : ''}` }),
    r.reason ? el('span', { class: 'muted', text: ` ${String(r.reason)}` }) : null,
    el('span', { class: 'muted', text: ` ${count(r.ms)} ms` }));
}

function tracePanel(ctx) {
  const shown = ctx.trace.slice(-k_connections_shown).reverse();
  return el('section', { class: 'panel computer', 'aria-label': 'Connections', data: { panel: 'trace' } },
    el('header', { class: 'panel-head' }, el('h2', {}, icon('plugs-connected'), 'Connections'),
      button('Read again', 'arrows-clockwise', { traceAgain: '' }, () => ctx.refresh())),
    shown.length ? el('ul', { class: 'trace' }, shown.map(connection))
      : el('p', { class: 'muted', text: ctx.read.trace ? 'No connections since Tarnwick started.' : 'Reading…' }),
    saidIn(ctx, 'trace'));
}

function feedbackSheet(ctx) {
  const s = ctx.sheet;
  if (s.number !== null) {
    return el('section', { class: 'panel feedback', 'aria-label': 'Feedback', data: { panel: 'feedback' } },
      el('header', { class: 'panel-head' }, el('h2', {}, icon('chat-centered-text'), 'Feedback')),
      el('p', { data: { issue: String(s.number) }, text: `Thank you. It was filed as issue ${s.number}.` }),
      button('Close', 'x', { closeSheet: '' }, () => ctx.closeSheet()));
  }
  const kind = el('select', { id: 'feedback-kind', 'aria-label': 'What it is' },
    k_kinds.map(([value, label]) => el('option', { value, selected: s.kind === value, text: label })));
  kind.addEventListener('change', () => { s.kind = kind.value; });
  const text = el('textarea', { id: 'feedback-text', rows: 6, 'aria-label': 'Your message', placeholder: 'What happened, or what would help?' });
  text.value = s.text;
  text.addEventListener('input', () => { s.text = text.value; });
  const pictures = el('input', { id: 'feedback-pictures', type: 'file', accept: 'image/*', multiple: true, 'aria-label': 'Pictures',
    disabled: s.pictures.length >= k_pictures });
  pictures.addEventListener('change', () => ctx.addPictures(pictures.files));
  const withReport = el('input', { id: 'feedback-report', type: 'checkbox', checked: s.withReport });
  withReport.addEventListener('change', () => { s.withReport = withReport.checked; ctx.draw(); });
  const go = el('button', { type: 'submit', class: 'primary', data: { sendFeedback: '' } }, icon('paper-plane-tilt'), 'Send');
  const form = el('form', { class: 'feedback-form', novalidate: true },
    el('label', { for: 'feedback-kind', text: 'It is' }), kind,
    el('label', { for: 'feedback-text', text: 'Your message' }), text,
    el('label', { for: 'feedback-pictures', text: `Pictures (at most ${k_pictures})` }), pictures,
    s.pictures.length ? el('ul', { class: 'pictures' }, s.pictures.map((src, i) => el('li', {},
      el('img', { src, alt: `Picture ${i + 1}`, height: 64 }), button('Remove', 'trash', { dropPicture: String(i) }, () => ctx.dropPicture(i))))) : null,
    el('label', { class: 'check' }, withReport, ' Add a report of this computer'),
    s.withReport ? el('pre', { class: 'report-preview', data: { reportPreview: '' },
      text: ctx.report ? JSON.stringify(ctx.report, null, 2) : 'Reading the report…' }) : null,
    el('div', { class: 'row' }, go, button('Cancel', 'x', { closeSheet: '' }, () => ctx.closeSheet())));
  form.addEventListener('submit', event => { event.preventDefault(); ctx.send(go); });
  return el('section', { class: 'panel feedback', 'aria-label': 'Feedback', data: { panel: 'feedback' } },
    el('header', { class: 'panel-head' }, el('h2', {}, icon('chat-centered-text'), 'Feedback')),
    el('p', { class: 'muted', text: 'Tell the makers of Tarnwick. The report shows what goes with it; nothing is sent until you press Send.' }),
    form, saidIn(ctx, 'feedback'), saidIn(ctx, 'report'));
}

export function computerPage(ctx, storageSection) {
  const head = el('header', { class: 'space-head' }, el('h1', { text: 'This computer' }),
    el('p', { class: 'muted', text: 'What Tarnwick does and spends here.' }),
    ctx.sheet ? null : button('Send feedback', 'chat-centered-text', { openSheet: '' }, () => ctx.openSheet()));
  return [head, ctx.sheet ? feedbackSheet(ctx) : null, usagePanel(ctx), statsPanel(ctx), storageSection(ctx.storage), tracePanel(ctx)];
}
