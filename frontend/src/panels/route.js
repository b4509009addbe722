// The live route and the engine's status: the pill, the cards' meters and states, the
// switch core, the wave, the meta text and hint, and the Start and Stop buttons.
import { STOPPED_STATUS, errorText, statusView } from '../format.js';
import { findElements } from './elements.js';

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

const PILL_CLASSES = [
  'status-pill--stopped',
  'status-pill--priority',
  'status-pill--secondary',
  'status-pill--running',
  'status-pill--error',
];

// `callHost` runs program commands, `errors` is the error banner, `sendEngineConfig`
// sends the parameters before a start.
export function createRoutePanel(doc, { callHost, errors, sendEngineConfig }) {
  const els = findElements(doc, IDS);
  const canvas = els.waveCanvas;
  let wave = null;
  try {
    wave = canvas && typeof canvas.getContext === 'function' ? canvas.getContext('2d') : null;
  } catch {
    wave = null;
  }
  let wavePhase = 0;

  function setPill(className, text) {
    if (els.statusPill) {
      els.statusPill.classList.remove(...PILL_CLASSES);
      els.statusPill.classList.add(className);
    }
    if (els.statusText) els.statusText.textContent = text;
  }

  function render(status) {
    const view = statusView(status);
    setPill(view.pillClass, view.pillText);
    errors.follow(view);

    const meters = [
      ['meterPriority', 'levelPriority', view.levels.priority],
      ['meterSecondary', 'levelSecondary', view.levels.secondary],
      ['meterOutput', 'levelOutput', view.levels.output],
    ];
    for (const [meter, label, percent] of meters) {
      if (els[meter]) els[meter].style.width = `${percent}%`;
      if (els[label]) els[label].textContent = `${percent}%`;
    }

    els.cardPriority?.classList.toggle('is-active', view.priorityActive);
    els.cardSecondary?.classList.toggle('is-active', view.secondaryActive);
    els.cardOutput?.classList.toggle('is-active', view.outputActive);
    els.switchCore?.classList.toggle('is-live', view.running);

    if (els.statePriority) els.statePriority.textContent = view.priorityState;
    if (els.stateSecondary) els.stateSecondary.textContent = view.secondaryState;
    if (els.activeSourceLabel) els.activeSourceLabel.textContent = view.centre;
    if (els.startBtn) els.startBtn.disabled = view.running;
    if (els.stopBtn) els.stopBtn.disabled = !view.running;
    if (els.engineMeta) els.engineMeta.textContent = view.meta;
    if (els.routeHint) els.routeHint.textContent = view.hint;

    drawWave(view.running, view.source, Number(status?.output_level) || 0);
  }

  function drawWave(running, source, outputLevel) {
    if (!wave || !canvas) return;
    const { width, height } = canvas;
    wave.clearRect(0, 0, width, height);
    wave.beginPath();
    if (!running) {
      wave.strokeStyle = 'rgba(101,163,13,0.2)';
      wave.lineWidth = 1;
      wave.moveTo(0, height / 2);
      wave.lineTo(width, height / 2);
      wave.stroke();
      return;
    }
    wavePhase += 0.18 + outputLevel * 4;
    const phase = wavePhase;
    const amplitude = Math.min(4 + outputLevel * 80, height / 2 - 2);
    wave.strokeStyle = source === 'priority' ? 'rgba(132,204,22,0.85)' : 'rgba(96,165,250,0.85)';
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
      render(await callHost('start_engine'));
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
    render(STOPPED_STATUS);
    try {
      render(await callHost('stop_engine'));
    } catch (err) {
      errors.show(errorText(err));
    }
  }

  els.startBtn?.addEventListener('click', onStartClick);
  els.stopBtn?.addEventListener('click', onStopClick);

  return { render, poll };
}
