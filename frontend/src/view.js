// The main view: devices, parameters, start/stop, live status, the settings dialog
// with shortcut capture, and the driver banner.
import {
  DEFAULT_KEYBINDS,
  STOPPED_STATUS,
  errorText,
  escapeHtml,
  levelPercent,
  shortLabel,
  statusView,
  thresholdMarkPercent,
  thresholdText,
  keyComboFromEvent,
  withoutTags,
} from './format.js';
import { getVersion, hasHost, invoke, listen } from './host.js';
import { previewCall } from './preview.js';
import { createUpdateController } from './updates.js';

const ELEMENT_IDS = {
  statusPill: 'status-pill',
  statusText: 'status-pill-text',
  version: 'app-version',
  setupBanner: 'setup-banner',
  setupTitle: 'setup-title',
  setupTip: 'setup-tip',
  setupNextSteps: 'setup-next-steps',
  openVb: 'open-vbcable-btn',
  installVb: 'install-vbcable-btn',
  originLink: 'vbcable-origin-link',
  refreshSetup: 'refresh-btn-setup',
  routeHint: 'route-hint',
  labelPriority: 'label-priority',
  labelSecondary: 'label-secondary',
  labelOutput: 'label-output',
  meterPriority: 'meter-priority',
  meterSecondary: 'meter-secondary',
  meterOutput: 'meter-output',
  levelPriority: 'level-priority-val',
  levelSecondary: 'level-secondary-val',
  levelOutput: 'level-output-val',
  thresholdMark: 'threshold-mark',
  statePriority: 'state-priority',
  stateSecondary: 'state-secondary',
  cardPriority: 'card-priority',
  cardSecondary: 'card-secondary',
  cardOutput: 'card-output',
  switchCore: 'switch-core',
  activeSourceLabel: 'active-source-label',
  selectPriority: 'select-priority',
  selectSecondary: 'select-secondary',
  selectOutput: 'select-output',
  sliderThreshold: 'slider-threshold',
  sliderHold: 'slider-hold',
  sliderFade: 'slider-fade',
  thresholdVal: 'threshold-val',
  holdVal: 'hold-val',
  fadeVal: 'fade-val',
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
  checkAutostart: 'check-autostart',
  checkStartWindows: 'check-start-windows',
  checkStartMinimized: 'check-start-minimized',
  checkMinimizeTray: 'check-minimize-tray',
  startBtn: 'start-btn',
  stopBtn: 'stop-btn',
  applyBtn: 'apply-btn',
  refreshBtn: 'refresh-devices-btn',
  engineMeta: 'engine-meta',
  errorBanner: 'error-banner',
  waveCanvas: 'wave-canvas',
  keybindToggle: 'keybind-toggle',
  keybindShow: 'keybind-show',
  settingsBtn: 'settings-btn',
  settingsModal: 'settings-modal',
  settingsSaveBtn: 'settings-save-btn',
};

const GAIN_SLIDERS = [
  'sliderPrioVol',
  'sliderPrioBoost',
  'sliderSecVol',
  'sliderSecBoost',
  'sliderOutVol',
  'sliderOutBoost',
];

const POLL_MS = 80;
const GAIN_DEBOUNCE_MS = 180;
const SAVED_LABEL_MS = 1200;
const RELOAD_AFTER_INSTALL_MS = 4000;
const NO_CABLE_HINT = 'No virtual cable found — install VB-CABLE first';
// No elevation prompt on every platform, so the text names none.
const INSTALL_LAUNCHED = 'Installer launched. Complete the setup, reboot if asked, then Refresh.';

export function isInsideHost() {
  try {
    return hasHost();
  } catch {
    return false;
  }
}

// A program command, or its preview answer when the page runs outside the program.
export function callHost(command, args = {}) {
  if (isInsideHost()) return invoke(command, args);
  return new Promise((resolve) => resolve(previewCall(command, args)));
}

// Fills one device list box and chooses its entry: the saved device when it is still
// there, else the first virtual device (output) or the default device (inputs).
export function fillDeviceSelect(select, devices, savedId, options = {}) {
  const preferVirtual = options.preferVirtual ?? false;
  const emptyHint = options.emptyHint ?? '';
  const doc = select.ownerDocument;
  select.replaceChildren();

  const first = doc.createElement('option');
  first.value = '';
  first.textContent =
    devices.length > 0 ? 'Select device…' : emptyHint !== '' ? emptyHint : 'No devices found';
  select.append(first);

  for (const device of devices) {
    const option = doc.createElement('option');
    option.value = device.id;
    let label = device.name;
    if (device.is_default) label += ' · default';
    if (device.is_virtual && !preferVirtual) label += ' · virtual';
    option.textContent = label;
    select.append(option);
  }

  let chosen;
  if (savedId && devices.some((d) => d.id === savedId)) chosen = savedId;
  else if (preferVirtual) chosen = (devices.find((d) => d.is_virtual) ?? devices[0])?.id;
  else chosen = (devices.find((d) => d.is_default) ?? devices[0])?.id;
  select.selectedIndex = chosen === undefined ? 0 : 1 + devices.findIndex((d) => d.id === chosen);
}

// Starts the page: wires the controls, loads devices and settings, polls the engine.
// Returns a function that stops the polling and the page-wide key handlers (tests).
export function startPage(doc = document) {
  const win = doc.defaultView;
  const els = {};
  for (const [key, id] of Object.entries(ELEMENT_IDS)) els[key] = doc.getElementById(id);

  const page = {
    lastConfig: null,
    wavePhase: 0,
    capturingKey: null,
    keybinds: { ...DEFAULT_KEYBINDS },
    gainTimer: null,
    savedLabelTimer: null,
    running: false,
    commandError: null,
  };
  const inside = isInsideHost();
  const updates = createUpdateController(doc);
  const canvas = els.waveCanvas;
  let wave = null;
  try {
    wave = canvas && typeof canvas.getContext === 'function' ? canvas.getContext('2d') : null;
  } catch {
    wave = null;
  }

  // ---- texts and controls -------------------------------------------------

  function paintBanner(message) {
    const banner = els.errorBanner;
    if (!banner) return;
    if (!message) {
      banner.hidden = true;
      banner.textContent = '';
    } else {
      banner.textContent = message;
      banner.hidden = false;
    }
  }

  // A command's error (or the empty text to clear it). It outlives the status polls,
  // which would otherwise hide it within 80 ms: it stays until the next action clears
  // it, the engine reports a message of its own, or the engine starts or stops.
  // The banner sits below the action bar, often out of sight: bring it in.
  function showError(message) {
    paintBanner(message);
    page.commandError = message ? { text: message, running: page.running } : null;
    if (message) els.errorBanner?.scrollIntoView?.({ block: 'nearest' });
  }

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

  function renderDeviceLabels() {
    const pairs = [
      ['selectPriority', 'labelPriority'],
      ['selectSecondary', 'labelSecondary'],
      ['selectOutput', 'labelOutput'],
    ];
    for (const [selectKey, labelKey] of pairs) {
      const select = els[selectKey];
      const label = els[labelKey];
      if (!label) continue;
      const option = select && select.selectedIndex >= 0 ? select.options[select.selectedIndex] : null;
      label.textContent = shortLabel(option ? withoutTags(option.textContent) : '');
      label.title = option ? withoutTags(option.textContent) : '';
    }
  }

  function setSlider(key, value) {
    // The range input keeps the value within its bounds and step by itself.
    if (els[key]) els[key].value = String(value);
  }

  function applyConfig(config) {
    const engine = config?.engine ?? {};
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

    if (els.checkAutostart) els.checkAutostart.checked = config?.auto_start_engine === true;
    if (els.checkStartWindows) els.checkStartWindows.checked = config?.start_with_windows !== false;
    if (els.checkStartMinimized) els.checkStartMinimized.checked = config?.start_minimized !== false;
    if (els.checkMinimizeTray) els.checkMinimizeTray.checked = config?.minimize_to_tray !== false;

    const saved = config?.keybinds ?? {};
    for (const name of Object.keys(DEFAULT_KEYBINDS)) {
      page.keybinds[name] = typeof saved[name] === 'string' ? saved[name] : DEFAULT_KEYBINDS[name];
    }
    renderKeybinds();
    renderValueTexts();
    placeThresholdMark();
    renderDeviceLabels();
  }

  function readEngineControls() {
    return {
      priority_input_id: els.selectPriority?.value ?? '',
      secondary_input_id: els.selectSecondary?.value ?? '',
      output_id: els.selectOutput?.value ?? '',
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

  async function sendEngineConfig() {
    const config = await callHost('set_engine_config', { engine: readEngineControls() });
    page.lastConfig = config;
    renderDeviceLabels();
    return config;
  }

  async function sendAppPrefs() {
    const checked = (key, missing) => (els[key] ? els[key].checked : missing);
    const config = await callHost('set_app_prefs', {
      auto_start_engine: checked('checkAutostart', false),
      start_minimized: checked('checkStartMinimized', true),
      start_with_windows: checked('checkStartWindows', true),
      minimize_to_tray: checked('checkMinimizeTray', true),
      keybinds: { toggle_engine: page.keybinds.toggle_engine, show_window: page.keybinds.show_window },
    });
    page.lastConfig = config;
    if (config && config.keybinds) {
      Object.assign(page.keybinds, config.keybinds);
      renderKeybinds();
    }
    return config;
  }

  function flashApplyLabel(text) {
    if (!els.applyBtn) return;
    els.applyBtn.textContent = text;
    win.clearTimeout(page.savedLabelTimer);
    page.savedLabelTimer = win.setTimeout(() => {
      els.applyBtn.textContent = 'Save settings';
    }, SAVED_LABEL_MS);
  }

  // ---- loading ------------------------------------------------------------

  async function loadDevices() {
    const [inputs, outputs, hints, config, driver] = await Promise.all([
      callHost('list_inputs'),
      callHost('list_outputs'),
      callHost('get_setup_hints'),
      callHost('get_config'),
      callHost('get_vbcable_status'),
    ]);
    page.lastConfig = config;
    const engine = config?.engine ?? {};
    const captures = inputs ?? [];

    fillDeviceSelect(els.selectPriority, captures, engine.priority_input_id);

    // Never offer the priority microphone as its own fallback when another one exists.
    let secondaryId = engine.secondary_input_id ?? '';
    if (!secondaryId || secondaryId === engine.priority_input_id) {
      secondaryId = captures.find((d) => d.id !== els.selectPriority.value)?.id ?? '';
    }
    fillDeviceSelect(els.selectSecondary, captures, secondaryId);

    fillDeviceSelect(
      els.selectOutput,
      (outputs ?? []).filter((d) => d.is_virtual),
      engine.output_id,
      { preferVirtual: true, emptyHint: NO_CABLE_HINT },
    );

    applyConfig(config);
    renderDriverBanner(
      driver || { installed: !!hints?.has_virtual_output, bundled: false, note: hints?.tip ?? '' },
    );
  }

  function reload() {
    return loadDevices().catch((err) => showError(errorText(err)));
  }

  // ---- status -------------------------------------------------------------

  const PILL_CLASSES = [
    'status-pill--stopped',
    'status-pill--priority',
    'status-pill--secondary',
    'status-pill--running',
    'status-pill--error',
  ];

  function setPill(className, text) {
    if (els.statusPill) {
      els.statusPill.classList.remove(...PILL_CLASSES);
      els.statusPill.classList.add(className);
    }
    if (els.statusText) els.statusText.textContent = text;
  }

  function renderStatus(status) {
    const view = statusView(status);
    page.running = view.running;
    setPill(view.pillClass, view.pillText);
    const kept = page.commandError;
    if (view.banner || (kept && kept.running !== view.running)) page.commandError = null;
    paintBanner(view.banner ?? page.commandError?.text ?? null);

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
    page.wavePhase += 0.18 + outputLevel * 4;
    const phase = page.wavePhase;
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

  function pollStatus() {
    return callHost('get_status').then(renderStatus, () => {});
  }

  async function onStartClick() {
    showError('');
    els.startBtn.disabled = true;
    els.stopBtn.disabled = true;
    if (els.statusText) els.statusText.textContent = 'Starting…';
    try {
      await sendEngineConfig();
      renderStatus(await callHost('start_engine'));
    } catch (err) {
      showError(errorText(err));
      setPill('status-pill--error', 'Error');
      els.startBtn.disabled = false;
      els.stopBtn.disabled = true;
    }
  }

  async function onStopClick() {
    els.startBtn.disabled = true;
    els.stopBtn.disabled = true;
    renderStatus(STOPPED_STATUS);
    try {
      renderStatus(await callHost('stop_engine'));
    } catch (err) {
      showError(errorText(err));
    }
  }

  async function onApplyClick() {
    try {
      await sendEngineConfig();
      await sendAppPrefs();
      flashApplyLabel('Saved ✓');
    } catch (err) {
      showError(errorText(err));
    }
  }

  // ---- settings dialog and shortcuts ---------------------------------------

  function renderKeybinds() {
    for (const button of doc.querySelectorAll('.keybind-btn[data-bind]')) {
      const name = button.dataset.bind;
      const value = page.keybinds[name] ?? '';
      const listening = page.capturingKey === name;
      button.classList.toggle('is-listening', listening);
      button.classList.toggle('is-empty', value === '');
      button.textContent = listening ? 'Press keys… (Esc cancel)' : value || 'Click to bind';
    }
  }

  function beginCapture(name) {
    page.capturingKey = name;
    renderKeybinds();
  }

  function endCapture() {
    page.capturingKey = null;
    renderKeybinds();
  }

  // Runs before every other key handler of the page while a shortcut is captured.
  function onCaptureKey(event) {
    if (!page.capturingKey) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    if (event.key === 'Escape') {
      endCapture();
      return;
    }
    const combo = keyComboFromEvent(event);
    if (!combo || combo === 'Escape') return;
    page.keybinds[page.capturingKey] = combo;
    endCapture();
  }

  function openSettings() {
    if (els.settingsModal) els.settingsModal.hidden = false;
  }

  function closeSettings() {
    if (els.settingsModal) els.settingsModal.hidden = true;
    if (page.capturingKey) endCapture();
  }

  function onPageKey(event) {
    if (event.key === 'Escape' && els.settingsModal && !els.settingsModal.hidden && !page.capturingKey) {
      closeSettings();
    }
  }

  async function onSettingsSave() {
    try {
      await sendAppPrefs();
      closeSettings();
      flashApplyLabel('Settings saved ✓');
    } catch (err) {
      showError(errorText(err));
    }
  }

  // ---- driver banner --------------------------------------------------------

  function renderDriverBanner(driver) {
    const installed = !!driver?.installed;
    const bundled = !!driver?.bundled;
    const awaitingReboot = !!driver?.awaiting_reboot;
    const banner = els.setupBanner;
    if (banner) {
      banner.hidden = false;
      banner.classList.toggle('is-ready', installed);
      banner.classList.toggle('is-pending', awaitingReboot && !installed);
    }
    if (els.setupTitle) {
      els.setupTitle.textContent = installed
        ? 'VB-CABLE ready'
        : awaitingReboot
          ? 'Finish install / reboot'
          : bundled
            ? 'Install bundled VB-CABLE'
            : 'VB-CABLE required';
    }
    if (els.setupTip) els.setupTip.textContent = driver?.note ?? '';
    if (els.setupNextSteps) {
      const steps = Array.isArray(driver?.next_steps) ? driver.next_steps : [];
      els.setupNextSteps.innerHTML = steps.length
        ? `<ol class="setup-steps">${steps.map((s) => `<li>${escapeHtml(s ?? '')}</li>`).join('')}</ol>`
        : '';
    }
    if (els.installVb) {
      els.installVb.disabled = installed || !bundled;
      els.installVb.textContent = installed
        ? 'Installed'
        : awaitingReboot
          ? 'Re-launch installer'
          : bundled
            ? 'Install VB-CABLE'
            : 'Package missing';
    }
  }

  async function onInstallClick() {
    els.installVb.disabled = true;
    els.installVb.textContent = 'Launching…';
    try {
      const message = await callHost('install_vbcable');
      showError('');
      if (els.setupTip) els.setupTip.textContent = message || INSTALL_LAUNCHED;
      win.setTimeout(() => loadDevices().catch(() => {}), RELOAD_AFTER_INSTALL_MS);
    } catch (err) {
      showError(errorText(err));
      els.installVb.disabled = false;
      els.installVb.textContent = 'Install VB-CABLE';
    }
  }

  function openVendorPage(event) {
    event?.preventDefault();
    callHost('open_vb_cable_page').catch((err) => showError(errorText(err)));
  }

  // ---- wiring ---------------------------------------------------------------

  const on = (key, type, handler) => els[key]?.addEventListener(type, handler);

  on('startBtn', 'click', onStartClick);
  on('stopBtn', 'click', onStopClick);
  on('applyBtn', 'click', onApplyClick);
  on('refreshBtn', 'click', reload);
  on('refreshSetup', 'click', reload);
  on('openVb', 'click', openVendorPage);
  on('originLink', 'click', openVendorPage);
  on('installVb', 'click', onInstallClick);
  for (const key of ['sliderThreshold', 'sliderHold', 'sliderFade']) {
    on(key, 'input', () => {
      renderValueTexts();
      placeThresholdMark();
    });
  }
  for (const key of GAIN_SLIDERS) {
    on(key, 'input', () => {
      renderValueTexts();
      win.clearTimeout(page.gainTimer);
      page.gainTimer = win.setTimeout(() => {
        page.gainTimer = null;
        sendEngineConfig().catch(() => {});
      }, GAIN_DEBOUNCE_MS);
    });
  }
  for (const key of ['selectPriority', 'selectSecondary', 'selectOutput']) on(key, 'change', renderDeviceLabels);

  on('settingsBtn', 'click', openSettings);
  on('settingsSaveBtn', 'click', onSettingsSave);
  for (const closer of doc.querySelectorAll('[data-close-settings]')) closer.addEventListener('click', closeSettings);
  for (const button of doc.querySelectorAll('.keybind-btn[data-bind]')) {
    button.addEventListener('click', () => beginCapture(button.dataset.bind));
  }
  for (const button of doc.querySelectorAll('[data-clear]')) {
    button.addEventListener('click', () => {
      const name = button.dataset.clear;
      if (!(name in DEFAULT_KEYBINDS)) return;
      page.keybinds[name] = '';
      if (page.capturingKey === name) endCapture();
      else renderKeybinds();
    });
  }
  win.addEventListener('keydown', onCaptureKey, true);
  doc.addEventListener('keydown', onPageKey);

  // The threshold mark sits where the slider says even when loading fails.
  renderValueTexts();
  placeThresholdMark();

  const onMessage = (text, kind) => {
    if (kind === 'error') showError(text);
    else if (els.engineMeta) els.engineMeta.textContent = text;
  };
  if (inside) updates.wireUpdateControls(onMessage);

  // ---- start ----------------------------------------------------------------

  let pollTimer = null;
  let stopped = false;
  const ready = (async () => {
    // The page works without the version label and the pushed events, so each of
    // these may fail on its own.
    if (inside) {
      await Promise.allSettled([
        getVersion().then((version) => {
          if (els.version) els.version.textContent = `v${version}`;
        }),
        listen('config-changed', () => {
          loadDevices().catch(() => {});
        }),
        listen('engine-status', (event) => {
          if (event && event.payload) renderStatus(event.payload);
        }),
      ]);
    } else if (els.version) {
      els.version.textContent = 'v0.1.3 · preview';
    }

    try {
      await loadDevices();
    } catch (err) {
      showError(`Failed to load devices: ${errorText(err)}`);
    }

    if (stopped) return;
    pollStatus();
    pollTimer = win.setInterval(pollStatus, POLL_MS);
    if (inside) await updates.startupUpdateCheck(onMessage);
  })();

  const stop = () => {
    stopped = true;
    win.clearInterval(pollTimer);
    win.removeEventListener('keydown', onCaptureKey, true);
    doc.removeEventListener('keydown', onPageKey);
  };
  stop.ready = ready;
  stop.page = page;
  stop.updates = updates;
  return stop;
}
