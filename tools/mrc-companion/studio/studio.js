// The calibration page: polls the studio for the headset's status, shows
// each new locator picture once it has decoded whole, and turns clicks,
// drags, arrow keys, sliders and buttons into commands (at most one request
// in flight; a newer value of the same action replaces one still waiting).
'use strict';

const POLL_MS = 200;
const STALE_S = 3;  // a picture older than this is marked stale (the headset takes one a second)
const FLOAT_MAX = 3.4028234663852886e38;

const $ = (id) => document.getElementById(id);

const page = {
  profile: null,
  status: null,
  current: {},     // each action's values as last sent (from the studio)
  waiting: new Map(), // action -> values, not sent yet
  sending: null,   // {action, values} on its way
  shownSeq: 0,
  loading: false,
  drag: null,
  checks: [],      // times of status answers, for the rates
  pictures: [],    // times new pictures were shown
  lastHistory: -1,
  replies: 0,      // answers to commands so far: a status asked for before one is older than it
  inputAt: 0,      // wall-clock time (ms) of the last input that sent something
  headsetError: null, // {cycles}: the message shown is the headset's failure, cleared once it answers after it
};

// When the person acted, on the wall clock (the event's own time stamp).
function noteInput(e) {
  page.inputAt = performance.timeOrigin + (e && e.timeStamp ? e.timeStamp : performance.now());
}

// ---- talking to the studio --------------------------------------------------

async function api(path, body) {
  const init = body === undefined
    ? { cache: 'no-store' }
    : {
      method: 'POST',
      cache: 'no-store',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    };
  const res = await fetch(path, init);
  let data = null;
  try { data = await res.json(); } catch (e) { data = { error: 'the studio answered HTTP ' + res.status }; }
  if (!res.ok) {
    const err = new Error(data.error || 'HTTP ' + res.status);
    err.data = data;
    err.status = res.status;
    throw err;
  }
  return data;
}

// ---- values -------------------------------------------------------------------

function fmt(v, digits = 4) {
  return Number(v).toFixed(digits).replace('-', '\u2212');
}

// The same checks the studio makes; nothing goes out that fails them.
function problemWith(action, values) {
  const def = page.profile.actions[action];
  for (const [name, v] of Object.entries(values)) {
    const s = def.values[name];
    if (!s) return `${action} has no value ${name}`;
    if (typeof v !== 'number' || !Number.isFinite(v)) return `${name} is not a finite number`;
    if (Math.abs(v) > FLOAT_MAX) return `${name} lies outside the float range`;
    if (name === 'fov' && !(v > 0 && v < 180)) return `fov ${v} is not above 0 and below 180 degrees`;
    if (v < s.min || v > s.max) return `${name} ${v} lies outside its range ${s.min} to ${s.max}`;
  }
  for (const name of Object.keys(def.values)) {
    if (!(name in values)) return `${action} needs a value for ${name}`;
  }
  return '';
}

function clamp(v, s) { return Math.min(s.max, Math.max(s.min, v)); }
function round4(v) { return Math.round(v * 1e4) / 1e4 + 0; }

// Until the headset has said what it holds (or that it cannot say), a change
// would be made from the profile's values and replace the headset's own.
function calibrationKnown() {
  const s = page.status;
  if (!s) return false;
  if (s.calibration.reported || s.calibration.unsupported) return true;
  return s.headset.known && !s.headset.reachable;  // it fails anyway, and says why
}

// The shift the next change starts from: the newest one asked for.
function baseShift() {
  if (page.waiting.has('shift')) return page.waiting.get('shift');
  if (page.sending && page.sending.action === 'shift') return page.sending.values;
  return page.current.shift || { x: 0, y: 0 };
}

// Moves the picture by (dx, dy) of its width and height on screen (right and
// down positive), in the profile's directions.
function moveShift(dx, dy) {
  const def = page.profile.actions.shift.values;
  const sx = def.x.positive === 'right' ? 1 : -1;
  const sy = def.y.positive === 'up' ? -1 : 1;
  const base = baseShift();
  const next = {
    x: round4(clamp(base.x + sx * dx, def.x)),
    y: round4(clamp(base.y + sy * dy, def.y)),
  };
  // At the end of the range: nothing changes, so nothing goes out.
  if (next.x === round4(base.x) && next.y === round4(base.y)) return;
  send('shift', next);
  showShift(next);
}

// ---- sending -------------------------------------------------------------------

function send(action, values) {
  if (!calibrationKnown()) {
    say('Waiting for the headset to report its calibration; nothing was sent.');
    return;
  }
  const problem = problemWith(action, values);
  if (problem) {
    say(problem);
    return;
  }
  page.waiting.delete(action);
  page.waiting.set(action, values);
  pump();
}

async function pump() {
  if (page.sending || page.waiting.size === 0) return;
  const [action, values] = page.waiting.entries().next().value;
  page.waiting.delete(action);
  page.sending = { action, values };
  try {
    const r = action === 'undo' ? await api('/api/undo', {}) : await api('/api/send', { action, values });
    page.current = r.current;
    say('');
  } catch (e) {
    if (e.data && e.data.current) page.current = e.data.current;
    // 502: the headset did not take it; that message goes once it answers again.
    say(e.message, e.status === 502 && page.status ? { cycles: page.status.headset.cycles } : null);
  } finally {
    page.sending = null;
    page.replies++;
    if (!page.waiting.has('shift')) showShift(baseShift());
    if (!page.waiting.has('lens') && page.current.lens) showLens(page.current.lens);
    pump();
  }
}

function say(text, headsetError = null) {
  $('message').textContent = text;
  page.headsetError = headsetError;
}

// ---- the picture ------------------------------------------------------------------

async function loadPicture(seq) {
  page.loading = true;
  const img = new Image();
  img.src = '/api/picture?seq=' + seq;
  try {
    // Shown only once it has decoded whole: never a torn or half-loaded one.
    await img.decode();
    const canvas = $('picture');
    const overlay = $('overlay');
    if (canvas.width !== img.naturalWidth || canvas.height !== img.naturalHeight) {
      canvas.width = overlay.width = img.naturalWidth;
      canvas.height = overlay.height = img.naturalHeight;
    }
    canvas.getContext('2d').drawImage(img, 0, 0);
    page.shownSeq = seq;
    page.shown = { seq, width: img.naturalWidth, height: img.naturalHeight };
    page.pictures.push(performance.now());
    $('stage').classList.remove('empty');
    drawOverlay();
  } catch (e) {
    // A picture that does not decode is skipped; the last one stays.
  } finally {
    page.loading = false;
  }
}

function drawOverlay(from, to) {
  const overlay = $('overlay');
  const g = overlay.getContext('2d');
  const w = overlay.width, h = overlay.height;
  g.clearRect(0, 0, w, h);
  g.lineWidth = Math.max(1, w / 360);
  g.strokeStyle = 'rgba(255,255,255,0.55)';
  g.setLineDash([6, 6]);
  g.beginPath();
  g.moveTo(w / 2, 0); g.lineTo(w / 2, h);
  g.moveTo(0, h / 2); g.lineTo(w, h / 2);
  g.stroke();
  if (from && to) {
    g.setLineDash([]);
    g.strokeStyle = '#5fa8ff';
    g.lineWidth = Math.max(2, w / 180);
    g.beginPath();
    g.moveTo(from.x * w, from.y * h);
    g.lineTo(to.x * w, to.y * h);
    g.stroke();
    g.beginPath();
    g.arc(to.x * w, to.y * h, g.lineWidth * 3, 0, 2 * Math.PI);
    g.stroke();
  }
}

// Where on the picture an event is, as fractions of its width and height.
function fraction(e) {
  const r = $('picture').getBoundingClientRect();
  return { x: (e.clientX - r.left) / r.width, y: (e.clientY - r.top) / r.height };
}

function onPointerDown(e) {
  if (!page.shown || !page.profile.actions.shift) return;
  $('stage').setPointerCapture(e.pointerId);
  $('stage').focus();
  page.drag = { start: fraction(e), startPx: { x: e.clientX, y: e.clientY }, moved: false };
}

function onPointerMove(e) {
  if (!page.drag) return;
  const d = page.drag;
  if (Math.hypot(e.clientX - d.startPx.x, e.clientY - d.startPx.y) >= 4) d.moved = true;
  if (d.moved) drawOverlay(d.start, fraction(e));
}

function onPointerUp(e) {
  const d = page.drag;
  if (!d) return;
  page.drag = null;
  noteInput(e);
  const end = fraction(e);
  drawOverlay();
  if (d.moved) {
    // A drag moves the picture with the pointer.
    moveShift(end.x - d.start.x, end.y - d.start.y);
  } else {
    // A click brings that point to the middle.
    moveShift(0.5 - d.start.x, 0.5 - d.start.y);
  }
}

function onKey(e) {
  const tag = e.target && e.target.tagName;
  const typing = tag === 'TEXTAREA' || tag === 'SELECT' || (tag === 'INPUT' && e.target.type !== 'range');
  // Undo wherever the focus is (a slider, a button), but in a text field.
  if ((e.ctrlKey || e.metaKey) && !e.shiftKey && e.key.toLowerCase() === 'z' && !typing) {
    e.preventDefault();
    noteInput(e);
    undo();
    return;
  }
  if (typing || tag === 'INPUT' || tag === 'BUTTON') return;
  const shift = page.profile && page.profile.actions.shift;
  if (!shift) return;
  const moves = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
  const m = moves[e.key];
  if (!m) return;
  e.preventDefault();
  noteInput(e);
  const times = e.shiftKey ? 10 : 1;
  moveShift(m[0] * shift.values.x.step * times, m[1] * shift.values.y.step * times);
}

function undo() {
  if (page.status && page.status.undo) {
    page.waiting.set('undo', {});
    pump();
  }
}

// ---- showing the status -------------------------------------------------------------

function showShift(v) {
  $('shift-x').textContent = fmt(v.x);
  $('shift-y').textContent = fmt(v.y);
}

function showLens(values) {
  for (const [name, v] of Object.entries(values)) {
    const input = $('lens-' + name);
    // Not while the person moves it; a value shown with the slider's own.
    if (input && !(document.activeElement === input && page.sliding)) {
      input.value = v;
      $('lens-' + name + '-out').textContent = fmt(v, 1) + '\u00b0';
    }
  }
}

// Where the values on show come from, said where they are shown.
function showSource(s) {
  const c = s.calibration;
  for (const action of ['shift', 'lens']) {
    const el = $(action + '-source');
    if (!el || !s.source[action]) continue;
    const from = s.source[action];
    let text = '', kind = 'quiet';
    if (from === 'headset') {
      text = 'From the headset' + (c.age !== undefined ? ` (read ${c.age.toFixed(1)} s ago)` : '') + '.';
      kind = 'good';
    } else if (from === 'sent') {
      text = 'As sent; the headset reports it back in a moment.';
    } else if (c.unsupported) {
      text = 'Not the headset\u2019s values: it does not report its calibration (an older application), so ' +
        'these are the profile\u2019s starting values. The first change replaces what the headset holds.';
      kind = 'warn';
    } else if (c.reported && action === 'shift' && !c.reported.shift) {
      text = 'Not the headset\u2019s values: it reports no shift yet (no screen size), so these are the ' +
        'profile\u2019s starting values.';
      kind = 'warn';
    } else {
      text = 'Asking the headset for its calibration\u2026';
    }
    el.textContent = text;
    el.className = 'source ' + kind;
  }
  const box = $('calibration');
  if (c.reported) {
    const r = c.reported;
    const v = (a, d = 4) => a.map((x) => fmt(x, d)).join(', ');
    box.textContent = `yaw ${fmt(r.yaw, 2)}\u00b0, pitch ${fmt(r.pitch, 2)}\u00b0, fov ${fmt(r.fov, 2)}\u00b0; ` +
      `offset (${v(r.offset)}); ` + (r.shift ? `shift (${v(r.shift)}); ` : 'no shift gives it; ') +
      `pose (${v(r.position, 3)}), rotation (${v(r.rotation, 3)}); render size ${r.renderSize[0]} \u00d7 ` +
      `${r.renderSize[1]}` + (c.unsupported ? '' : ` (read ${c.age.toFixed(1)} s ago)`);
  } else if (c.unsupported) {
    box.textContent = 'The headset does not report its calibration (its service has no GetCalibration: an ' +
      'older application).';
  }
}

function describe(action, values) {
  const parts = Object.entries(values).map(([k, v]) => `${k} ${fmt(v)}`);
  return parts.length ? `${action} ${parts.join(', ')}` : action;
}

function rate(times, now) {
  while (times.length && now - times[0] > 5000) times.shift();
  if (times.length < 2) return 0;
  return (times.length - 1) * 1000 / (times[times.length - 1] - times[0]);
}

// fresh: no command was answered while the status was on its way, so its
// values are not older than the page's own.
function render(s, fresh) {
  const link = $('link');
  $('address').textContent = s.headset.address;
  link.classList.remove('unknown', 'up', 'down', 'busy');
  if (!s.headset.known) {
    link.classList.add('unknown');
    $('reach').textContent = 'asking…';
  } else if (s.headset.reachable) {
    link.classList.add('up');
    $('reach').textContent = s.headset.problem ? 'answers; ' + s.headset.problem : 'answers';
  } else {
    link.classList.add(/busy/.test(s.headset.problem) ? 'busy' : 'down');
    $('reach').textContent = 'does not answer (' + s.headset.problem + '); trying again';
  }
  $('page-state').textContent = s.pageState === null ? '\u2013' : String(s.pageState);
  if (s.picture) {
    const p = s.picture;
    $('picture-info').textContent = `${p.width} \u00d7 ${p.height} px ` +
      `(locator texture ${p.texture[0]} \u00d7 ${p.texture[1]}), ` +
      `${Math.round(p.bytes / 1024)} KiB, ${p.age.toFixed(1)} s old`;
    const stale = p.age > STALE_S;
    $('stage').classList.toggle('stale', stale);
    $('stale').hidden = !stale;
    if (stale) {
      $('stale').textContent = `Stale: this picture is ${Math.round(p.age)} s old` +
        (s.headset.reachable ? ' (no new one from the headset)' : ' (the headset does not answer)');
    }
  }
  if (page.headsetError && s.headset.reachable && s.headset.cycles > page.headsetError.cycles) say('');
  const now = performance.now();
  $('rates').textContent =
    `${rate(page.checks, now).toFixed(1)} checks/s, ${rate(page.pictures, now).toFixed(1)} new pictures/s`;

  if (fresh && !page.sending && page.waiting.size === 0) {
    page.current = s.current;
    if (s.current.shift) showShift(s.current.shift);
    if (s.current.lens) showLens(s.current.lens);
    showSource(s);
  }
  if (fresh) {
    const undoButton = $('undo');
    undoButton.disabled = !s.undo;
    undoButton.textContent = s.undo ? 'Undo: back to ' + describe(s.undo.action, s.undo.values) : 'Undo';
  }

  const newest = s.history.length ? s.history[0].n : 0;
  if (newest !== page.lastHistory) {
    page.lastHistory = newest;
    const list = $('history');
    list.replaceChildren(...s.history.map((h) => {
      const li = document.createElement('li');
      li.value = h.n;
      if (!h.ok) li.className = 'failed';
      const what = (h.undo ? 'undo: ' : '') + describe(h.action, h.values);
      li.append(`${h.clock} ${what}${h.ok ? '' : ': not sent, ' + h.message}`);
      const wire = document.createElement('span');
      wire.className = 'wire';
      const f = h.floats;
      wire.textContent = `command ${h.code}: offset ${f['offset.x']}, ${f['offset.y']}; ` +
        `fov ${f['camera.fov']}, pitch ${f['camera.pitch']}`;
      li.append(wire);
      return li;
    }));
  }
}

async function poll() {
  const replies = page.replies;
  try {
    const s = await api('/api/status');
    const fresh = replies === page.replies;
    if (fresh || !page.status) page.status = s;
    page.checks.push(performance.now());
    render(s, fresh);
    if (s.picture && s.picture.seq !== page.shownSeq && !page.loading) loadPicture(s.picture.seq);
  } catch (e) {
    const link = $('link');
    link.classList.remove('unknown', 'up', 'busy');
    link.classList.add('down');
    $('reach').textContent = 'the studio itself does not answer (' + e.message + '); trying again';
  }
  setTimeout(poll, POLL_MS);
}

// ---- setting up from the profile ------------------------------------------------------

function buildControls(profile) {
  $('profile-name').textContent = 'profile: ' + profile.name;
  const a = profile.actions;
  if (a.shift) {
    $('shift-box').hidden = false;
    $('shift-label').textContent = a.shift.label + ` (command ${a.shift.code})`;
    const x = a.shift.values.x, y = a.shift.values.y;
    $('shift-help').textContent =
      `x in ${x.unit}, + moves the picture ${x.positive}; y in ${y.unit}, + moves it ${y.positive}. ` +
      'Click the point that belongs in the middle, or drag the picture; ' +
      `arrow keys nudge by ${x.step} (Shift: ten times).`;
    showShift({ x: x.start, y: y.start });
  }
  if (a.lens) {
    $('lens-box').hidden = false;
    $('lens-label').textContent = a.lens.label + ` (command ${a.lens.code})`;
    const box = $('sliders');
    for (const [name, s] of Object.entries(a.lens.values)) {
      const row = document.createElement('label');
      row.className = 'slider';
      const input = Object.assign(document.createElement('input'),
        { type: 'range', id: 'lens-' + name, min: s.min, max: s.max, step: s.step, value: s.start });
      const out = Object.assign(document.createElement('output'), { id: 'lens-' + name + '-out' });
      out.textContent = fmt(s.start, 1) + '\u00b0';
      input.addEventListener('input', () => { out.textContent = fmt(Number(input.value), 1) + '\u00b0'; });
      input.addEventListener('pointerdown', () => { page.sliding = true; });
      input.addEventListener('pointerup', () => { page.sliding = false; });
      input.addEventListener('change', (e) => {
        page.sliding = false;
        noteInput(e);
        const values = {};
        for (const n of Object.keys(a.lens.values)) values[n] = Number($('lens-' + n).value);
        // A key at the end of the range: nothing changes, nothing goes out.
        const now = page.waiting.get('lens') || (page.sending && page.sending.action === 'lens' &&
          page.sending.values) || page.current.lens || {};
        if (Object.keys(values).every((n) => values[n] === now[n])) return;
        send('lens', values);
      });
      row.append(name, input, out);
      box.append(row);
    }
  }
  if (a.pose) {
    $('pose-box').hidden = false;
    $('pose').textContent = a.pose.label + ` (command ${a.pose.code})`;
    $('pose').addEventListener('click', (e) => {
      // It replaces the calibrated pose, and no undo brings the old one back.
      if (!window.confirm(a.pose.label + '? It replaces the calibrated pose and cannot be undone.')) return;
      noteInput(e);
      send('pose', {});
    });
    const sets = Object.entries(a.pose.sets || {}).map(([other, v]) => describe(other, v));
    $('pose-note').textContent = (sets.length ? 'It also sets ' + sets.join('; ') + '. ' : '') + 'It cannot be undone.';
  }
  $('start-note').textContent = 'Values start from what the headset reports (the profile\u2019s, where it ' +
    'reports nothing).';
}

async function start() {
  try {
    page.profile = await api('/api/profile');
  } catch (e) {
    say('cannot read the profile: ' + e.message);
    setTimeout(start, 1000);
    return;
  }
  buildControls(page.profile);
  const stage = $('stage');
  stage.addEventListener('pointerdown', onPointerDown);
  stage.addEventListener('pointermove', onPointerMove);
  stage.addEventListener('pointerup', onPointerUp);
  stage.addEventListener('pointercancel', () => { page.drag = null; drawOverlay(); });
  document.addEventListener('keydown', onKey);
  $('undo').addEventListener('click', (e) => { noteInput(e); undo(); });
  poll();
}

// For scripts that look at the page (the browser test): what is on show.
window.studio = {
  shown: () => page.shown || null,
  rates: () => ({ checks: rate(page.checks, performance.now()), pictures: rate(page.pictures, performance.now()) }),
  idle: () => !page.sending && page.waiting.size === 0,
  inputAt: () => page.inputAt,
};

start();
