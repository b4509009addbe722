// The settings dialog: the start-up and tray preferences, capture of the two global
// shortcuts, and sending the preferences.
import { DEFAULT_KEYBINDS, errorText, keyComboFromEvent } from '../format.js';
import { findElements } from './elements.js';

const IDS = {
  checkAutostart: 'check-autostart',
  checkStartWindows: 'check-start-windows',
  checkStartMinimized: 'check-start-minimized',
  checkMinimizeTray: 'check-minimize-tray',
  keybindToggle: 'keybind-toggle',
  keybindShow: 'keybind-show',
  settingsBtn: 'settings-btn',
  settingsModal: 'settings-modal',
  settingsSaveBtn: 'settings-save-btn',
};

// `callHost` runs program commands, `errors` is the error banner, `onConfig` keeps each
// settings record the program answers, `onSaved` tells the user the dialog saved.
export function createSettingsPanel(doc, { callHost, errors, onConfig, onSaved }) {
  const win = doc.defaultView;
  const els = findElements(doc, IDS);
  const keybinds = { ...DEFAULT_KEYBINDS };
  let capturingKey = null;

  function renderKeybinds() {
    for (const button of doc.querySelectorAll('.keybind-btn[data-bind]')) {
      const name = button.dataset.bind;
      const value = keybinds[name] ?? '';
      const listening = capturingKey === name;
      button.classList.toggle('is-listening', listening);
      button.classList.toggle('is-empty', value === '');
      button.textContent = listening ? 'Press keys… (Esc cancel)' : value || 'Click to bind';
    }
  }

  // The preferences of a settings record onto the check boxes and shortcut buttons.
  function apply(config) {
    if (els.checkAutostart) els.checkAutostart.checked = config?.auto_start_engine === true;
    if (els.checkStartWindows) els.checkStartWindows.checked = config?.start_with_windows !== false;
    if (els.checkStartMinimized) els.checkStartMinimized.checked = config?.start_minimized !== false;
    if (els.checkMinimizeTray) els.checkMinimizeTray.checked = config?.minimize_to_tray !== false;

    const saved = config?.keybinds ?? {};
    for (const name of Object.keys(DEFAULT_KEYBINDS)) {
      keybinds[name] = typeof saved[name] === 'string' ? saved[name] : DEFAULT_KEYBINDS[name];
    }
    renderKeybinds();
  }

  async function sendAppPrefs() {
    const checked = (key, missing) => (els[key] ? els[key].checked : missing);
    const config = await callHost('set_app_prefs', {
      auto_start_engine: checked('checkAutostart', false),
      start_minimized: checked('checkStartMinimized', true),
      start_with_windows: checked('checkStartWindows', true),
      minimize_to_tray: checked('checkMinimizeTray', true),
      keybinds: { toggle_engine: keybinds.toggle_engine, show_window: keybinds.show_window },
    });
    onConfig(config);
    if (config && config.keybinds) {
      Object.assign(keybinds, config.keybinds);
      renderKeybinds();
    }
    return config;
  }

  function beginCapture(name) {
    capturingKey = name;
    renderKeybinds();
  }

  function endCapture() {
    capturingKey = null;
    renderKeybinds();
  }

  // Runs before every other key handler of the page while a shortcut is captured.
  function onCaptureKey(event) {
    if (!capturingKey) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    if (event.key === 'Escape') {
      endCapture();
      return;
    }
    const combo = keyComboFromEvent(event);
    if (!combo || combo === 'Escape') return;
    keybinds[capturingKey] = combo;
    endCapture();
  }

  function openSettings() {
    if (els.settingsModal) els.settingsModal.hidden = false;
  }

  function closeSettings() {
    if (els.settingsModal) els.settingsModal.hidden = true;
    if (capturingKey) endCapture();
  }

  function onPageKey(event) {
    if (event.key === 'Escape' && els.settingsModal && !els.settingsModal.hidden && !capturingKey) {
      closeSettings();
    }
  }

  async function onSettingsSave() {
    try {
      await sendAppPrefs();
      closeSettings();
      onSaved();
    } catch (err) {
      errors.show(errorText(err));
    }
  }

  els.settingsBtn?.addEventListener('click', openSettings);
  els.settingsSaveBtn?.addEventListener('click', onSettingsSave);
  for (const closer of doc.querySelectorAll('[data-close-settings]')) closer.addEventListener('click', closeSettings);
  for (const button of doc.querySelectorAll('.keybind-btn[data-bind]')) {
    button.addEventListener('click', () => beginCapture(button.dataset.bind));
  }
  for (const button of doc.querySelectorAll('[data-clear]')) {
    button.addEventListener('click', () => {
      const name = button.dataset.clear;
      if (!(name in DEFAULT_KEYBINDS)) return;
      keybinds[name] = '';
      if (capturingKey === name) endCapture();
      else renderKeybinds();
    });
  }
  win.addEventListener('keydown', onCaptureKey, true);
  doc.addEventListener('keydown', onPageKey);

  // Removes the page-wide key handlers.
  function stop() {
    win.removeEventListener('keydown', onCaptureKey, true);
    doc.removeEventListener('keydown', onPageKey);
  }

  return { apply, sendAppPrefs, stop };
}
