// The switching parameters: threshold, hold and crossfade sliders with their value
// texts and the threshold mark, and the six volume and boost sliders of the cards,
// whose moves reach the running engine after a short pause.
import { thresholdMarkPercent, thresholdText } from '../format.js';
import { findElements } from './elements.js';

const IDS = {
  sliderThreshold: 'slider-threshold',
  sliderHold: 'slider-hold',
  sliderFade: 'slider-fade',
  thresholdVal: 'threshold-val',
  holdVal: 'hold-val',
  fadeVal: 'fade-val',
  thresholdMark: 'threshold-mark',
  sliderPrioVol: 'slider-prio-vol',
  sliderPrioBoost: 'slider-prio-boost',
  sliderSecVol: 'slider-sec-vol',
  sliderSecBoost: 'slider-sec-boost',
  sliderOutVol: 'slider-out-vol',
  sliderOutBoost: 'slider-out-boost',
  prioVolVal: 'prio-vol-val',
  prioBoostVal: 'prio-boost-val',
  secVolVal: 'sec-vol-val',
  secBoostVal: 'sec-boost-val',
  outVolVal: 'out-vol-val',
  outBoostVal: 'out-boost-val',
};

const GAIN_SLIDERS = [
  'sliderPrioVol',
  'sliderPrioBoost',
  'sliderSecVol',
  'sliderSecBoost',
  'sliderOutVol',
  'sliderOutBoost',
];

const GAIN_DEBOUNCE_MS = 180;

// `sendGains` sends the engine parameters after the gain sliders came to rest.
export function createSwitchingPanel(doc, { sendGains }) {
  const win = doc.defaultView;
  const els = findElements(doc, IDS);
  let gainTimer = null;

  const number = (key) => Number(els[key]?.value ?? 0);

  function renderValueTexts() {
    const set = (key, text) => {
      if (els[key]) els[key].textContent = text;
    };
    set('thresholdVal', thresholdText(number('sliderThreshold')));
    set('holdVal', `${number('sliderHold')} ms`);
    set('fadeVal', `${number('sliderFade')} ms`);
    set('prioVolVal', `${number('sliderPrioVol')}%`);
    set('secVolVal', `${number('sliderSecVol')}%`);
    set('outVolVal', `${number('sliderOutVol')}%`);
    set('prioBoostVal', `${number('sliderPrioBoost')} dB`);
    set('secBoostVal', `${number('sliderSecBoost')} dB`);
    set('outBoostVal', `${number('sliderOutBoost')} dB`);
  }

  function placeThresholdMark() {
    if (els.thresholdMark) els.thresholdMark.style.left = `${thresholdMarkPercent(number('sliderThreshold'))}%`;
  }

  function setSlider(key, value) {
    // The range input keeps the value within its bounds and step by itself.
    if (els[key]) els[key].value = String(value);
  }

  // The engine member of a settings record onto the sliders.
  function apply(engine) {
    setSlider('sliderThreshold', Math.round((engine.threshold || 0.02) * 1000));
    setSlider('sliderHold', engine.hold_ms ?? 350);
    setSlider('sliderFade', engine.crossfade_ms ?? 40);
    const volume = (v) => Math.round((v ?? 1) * 100);
    setSlider('sliderPrioVol', volume(engine.priority_volume));
    setSlider('sliderSecVol', volume(engine.secondary_volume));
    setSlider('sliderOutVol', volume(engine.output_volume ?? engine.output_gain));
    const boost = (b) => Math.round(b ?? 0);
    setSlider('sliderPrioBoost', boost(engine.priority_boost_db));
    setSlider('sliderSecBoost', boost(engine.secondary_boost_db));
    setSlider('sliderOutBoost', boost(engine.output_boost_db));
  }

  function render() {
    renderValueTexts();
    placeThresholdMark();
  }

  // The engine parameters after the device ids, in the order they are sent.
  function read() {
    return {
      threshold: number('sliderThreshold') / 1000,
      hold_ms: number('sliderHold'),
      crossfade_ms: number('sliderFade'),
      output_gain: 1,
      exclusive: true,
      priority_volume: number('sliderPrioVol') / 100,
      secondary_volume: number('sliderSecVol') / 100,
      output_volume: number('sliderOutVol') / 100,
      priority_boost_db: number('sliderPrioBoost'),
      secondary_boost_db: number('sliderSecBoost'),
      output_boost_db: number('sliderOutBoost'),
    };
  }

  const on = (key, type, handler) => els[key]?.addEventListener(type, handler);
  for (const key of ['sliderThreshold', 'sliderHold', 'sliderFade']) on(key, 'input', render);
  for (const key of GAIN_SLIDERS) {
    on(key, 'input', () => {
      renderValueTexts();
      win.clearTimeout(gainTimer);
      gainTimer = win.setTimeout(() => {
        gainTimer = null;
        sendGains();
      }, GAIN_DEBOUNCE_MS);
    });
  }

  return { apply, render, read };
}
