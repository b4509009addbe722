// The live route and the engine's status: the pill, the cards' meters and states, the
// switch core, the wave, the meta text and hint, and the Start and Stop buttons.
import { STOPPED_STATUS, errorText, statusView } from '../format.js';
import { findElements, setDisabled, setText, setWidth } from './elements.js';

const IDS = {
  statusPill: 'status-pill',
  statusText: 'status-pill-text',
  routeHint: 'route-hint',
  meterPriority: 'meter-priority',
  meterSecondary: 'meter-secondary',
  meterOutput: 'meter-output',
  levelPriority: 'level-priority-val',
  levelSecondary: 'level-secondary-val',
  levelOutput: 'level-output-val',
  statePriority: 'state-priority',
  stateSecondary: 'state-secondary',
  cardPriority: 'card-priority',
  cardSecondary: 'card-secondary',
  cardOutput: 'card-output',
  switchCore: 'switch-core',
  activeSourceLabel: 'active-source-label',
  startBtn: 'start-btn',
  stopBtn: 'stop-btn',
  engineMeta: 'engine-meta',
  waveCanvas: 'wave-canvas',
};

// The header's pill, the switch's ring and the live dot move half a poll (40 ms) after
// the rest of a render, in a frame of their own, with every second render or as soon as
// the pill has something new to say.
const SIDE_FRAME_DELAY_MS = 40;
const SIDE_EVERY = 2;
// The ring's dashes, in the circle's path length of 360: a dash and a gap every 22.5°.
// Moved 9.6° per side frame (once in 6 s), they are seen to run forwards.
const RING_PERIOD = 22.5;
const RING_TURN_S = 6;

const PILL_CLASSES = [
  'status-pill--stopped',
  'status-pill--priority',
  'status-pill--secondary',
  'status-pill--running',
  'status-pill--error',
  'status-pill--warning',
];

// `callHost` runs program commands, `errors` is the error banner, `sendEngineConfig`
// sends the parameters before a start, `onOutputChange` hears when the output is lost
// and when it comes back.
export function createRoutePanel(doc, { callHost, errors, sendEngineConfig, onOutputChange = () => {} }) {
  const els = findElements(doc, IDS);
  const win = doc.defaultView;
  const canvas = els.waveCanvas;
  let wave = null;
  try {
    wave = canvas && typeof canvas.getContext === 'function' ? canvas.getContext('2d') : null;
  } catch {
    wave = null;
  }
  let wavePhase = 0;
  const ring = els.switchCore?.querySelector('.switch-core__ring circle') ?? null;
  const dot = els.statusPill?.querySelector('.status-dot') ?? null;
  const clock = () => (win.performance?.now() ?? Date.now()) / 1000;
  // What the canvas shows while it does not move ('flat', 'lost'), so that it is drawn
  // once; null while the wave moves or before the first drawing.
  let stillWave = null;
  let outputLost = false;
  // The latest view for the side frame, that frame while one is on its way, and the
  // renders so far.
  let sideView = null;
  let sideTimer = null;
  let renders = 0;

  function pillDiffers(className, text) {
    return !!els.statusPill && (!els.statusPill.classList.contains(className) || els.statusText?.textContent !== text);
  }

  function setPill(className, text) {
    if (els.statusPill && !els.statusPill.classList.contains(className)) {
      els.statusPill.classList.remove(...PILL_CLASSES);
      els.statusPill.classList.add(className);
    }
    setText(els.statusText, text);
    if (els.statusPill) {
      // A long warning is cut in the pill; its whole text is the tooltip.
      const title = className === 'status-pill--warning' ? text : '';
      if (els.statusPill.title !== title) els.statusPill.title = title;
    }
  }

  // `now` moves the pill at once too: after a click on Start or Stop the pill answers
  // in the same frame as the buttons.
  function render(status, { now = false } = {}) {
    const view = statusView(status);
    errors.follow(view);

    const meters = [
      ['meterPriority', 'levelPriority', view.levels.priority],
      ['meterSecondary', 'levelSecondary', view.levels.secondary],
      ['meterOutput', 'levelOutput', view.levels.output],
    ];
    for (const [meter, label, percent] of meters) {
      setWidth(els[meter], `${percent}%`);
      setText(els[label], `${percent}%`);
    }

    els.cardPriority?.classList.toggle('is-active', view.priorityActive);
    els.cardSecondary?.classList.toggle('is-active', view.secondaryActive);
    els.cardOutput?.classList.toggle('is-active', view.outputActive);
    els.switchCore?.classList.toggle('is-live', view.routing);
    els.switchCore?.classList.toggle('is-warning', view.running && view.warning !== null);

    setText(els.statePriority, view.priorityState);
    setText(els.stateSecondary, view.secondaryState);
    setText(els.activeSourceLabel, view.centre);
    setDisabled(els.startBtn, view.running);
    setDisabled(els.stopBtn, !view.running);
    setText(els.engineMeta, view.meta);
    setText(els.routeHint, view.hint);

    drawWave(view);
    sideView = view;
    renders += 1;
    if (now) {
      win.clearTimeout(sideTimer);
      renderSide();
    } else if (sideTimer === null && (renders % SIDE_EVERY === 0 || pillDiffers(view.pillClass, view.pillText))) {
      sideTimer = win.setTimeout(renderSide, SIDE_FRAME_DELAY_MS);
    }

    if (view.outputLost !== outputLost) {
      outputLost = view.outputLost;
      onOutputChange(outputLost);
    }
  }

  // WebKit paints on the CPU here: what changed in one frame is painted piece by piece
  // while there are at most ten pieces, else as one rectangle around them all. The ring
  // sits between the cards' meters and the pill in the header: moved in the meters'
  // frame they would cut it into more pieces than that and stretch its repaint over
  // most of the window, so they move in a small frame of their own, at half the
  // status rate.
  // The ring's dashes run along the circle (its box stays put, so only the circle
  // repaints) and the live dot pulses every 1.4 s, moved by the script rather than by
  // endless style animations: the page then repaints per status, not once per display
  // frame.
  function renderSide() {
    sideTimer = null;
    const view = sideView;
    setPill(view.pillClass, view.pillText);
    const t = clock();
    if (ring && view.routing) {
      const run = ((t / RING_TURN_S) * 360) % RING_PERIOD;
      ring.style.strokeDashoffset = (-run).toFixed(2);
    }
    if (!dot) return;
    if (view.routing && (view.source === 'priority' || view.source === 'secondary') && !view.warning) {
      const k = (1 - Math.cos((2 * Math.PI * t) / 1.4)) / 2;
      dot.style.transform = `scale(${(1 + 0.25 * k).toFixed(3)})`;
      dot.style.opacity = (1 - 0.25 * k).toFixed(3);
    } else if (dot.style.transform !== '') {
      dot.style.transform = '';
      dot.style.opacity = '';
    }
  }

  function drawStill(kind, colour) {
    if (stillWave === kind) return;
    stillWave = kind;
    const { width, height } = canvas;
    wave.clearRect(0, 0, width, height);
    wave.beginPath();
    wave.strokeStyle = colour;
    wave.lineWidth = 1;
    wave.moveTo(0, height / 2);
    wave.lineTo(width, height / 2);
    wave.stroke();
  }

  function drawWave(view) {
    if (!wave || !canvas) return;
    if (!view.running) return drawStill('flat', 'rgba(101,163,13,0.2)');
    if (view.outputLost) return drawStill('lost', 'rgba(250,204,21,0.45)');
    stillWave = null;
    const { width, height } = canvas;
    const outputLevel = view.outputLevel;
    wave.clearRect(0, 0, width, height);
    wave.beginPath();
    wavePhase += 0.18 + outputLevel * 4;
    const phase = wavePhase;
    const amplitude = Math.min(4 + outputLevel * 80, height / 2 - 2);
    wave.strokeStyle = view.source === 'priority' ? 'rgba(132,204,22,0.85)' : 'rgba(96,165,250,0.85)';
    wave.lineWidth = 2;
    for (let x = 0; x < width; x++) {
      const y =
        height / 2 + (Math.sin(0.08 * x + phase) * 0.6 + Math.sin(0.03 * x + 0.7 * phase) * 0.4) * amplitude;
      if (x === 0) wave.moveTo(x, y);
      else wave.lineTo(x, y);
    }
    wave.stroke();
  }

  function poll() {
    return callHost('get_status').then(render, () => {});
  }

  async function onStartClick() {
    errors.show('');
    els.startBtn.disabled = true;
    els.stopBtn.disabled = true;
    if (els.statusText) els.statusText.textContent = 'Starting…';
    try {
      await sendEngineConfig();
      render(await callHost('start_engine'), { now: true });
    } catch (err) {
      errors.show(errorText(err));
      setPill('status-pill--error', 'Error');
      els.startBtn.disabled = false;
      els.stopBtn.disabled = true;
    }
  }

  async function onStopClick() {
    els.startBtn.disabled = true;
    els.stopBtn.disabled = true;
    render(STOPPED_STATUS, { now: true });
    try {
      render(await callHost('stop_engine'), { now: true });
    } catch (err) {
      errors.show(errorText(err));
    }
  }

  els.startBtn?.addEventListener('click', onStartClick);
  els.stopBtn?.addEventListener('click', onStopClick);

  return { render, poll };
}
