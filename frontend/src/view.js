// The main view: brings the panels together (devices, live route and status,
// switching, settings dialog, driver banner), loads devices and settings, and polls
// the engine.
import { errorText } from './format.js';
import { getVersion, hasHost, invoke, listen } from './host.js';
import { previewCall } from './preview.js';
import { applyPageTexts, platformTexts } from './platform.js';
import { createUpdateController } from './updates.js';
import { createDevicesPanel } from './panels/devices.js';
import { createDriverBanner } from './panels/driver.js';
import { findElements } from './panels/elements.js';
import { createErrorBanner } from './panels/errors.js';
import { createRoutePanel } from './panels/route.js';
import { createSettingsPanel } from './panels/settings.js';
import { createSwitchingPanel } from './panels/switching.js';
import { version as PAGE_VERSION } from '../package.json';

export { fillDeviceSelect } from './panels/devices.js';

const POLL_MS = 80;
const SAVED_LABEL_MS = 1200;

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

// Starts the page: wires the controls, loads devices and settings, polls the engine.
// Returns a function that stops the polling and the page-wide key handlers (tests).
// `options.texts` replaces the texts of the platform the page runs on (tests).
export function startPage(doc = document, options = {}) {
  const win = doc.defaultView;
  const texts = options.texts ?? platformTexts(win.navigator);
  applyPageTexts(doc, texts);
  const els = findElements(doc, {
    version: 'app-version',
    applyBtn: 'apply-btn',
    refreshBtn: 'refresh-devices-btn',
    refreshSetup: 'refresh-btn-setup',
    updateAnswer: 'update-answer',
  });
  const inside = isInsideHost();
  const updates = createUpdateController(doc);
  const page = { lastConfig: null };
  const keepConfig = (config) => {
    page.lastConfig = config;
  };

  const errors = createErrorBanner(doc);
  const devices = createDevicesPanel(doc, { texts });
  const switching = createSwitchingPanel(doc, {
    sendGains: () => sendEngineConfig().catch(() => {}),
  });
  const route = createRoutePanel(doc, {
    callHost,
    errors,
    sendEngineConfig: () => sendEngineConfig(),
    // The cable may have gone with the output, or come back: the banner says which.
    onOutputChange: () => {
      callHost('get_vbcable_status').then((status) => status && driver.render(status), () => {});
    },
  });
  const settings = createSettingsPanel(doc, {
    callHost,
    errors,
    onConfig: keepConfig,
    onSaved: () => flashApplyLabel('Settings saved ✓'),
  });
  const driver = createDriverBanner(doc, { callHost, errors, reload: () => loadDevices(), texts });

  async function sendEngineConfig() {
    const config = await callHost('set_engine_config', { engine: { ...devices.read(), ...switching.read() } });
    keepConfig(config);
    devices.renderLabels();
    return config;
  }

  let savedLabelTimer = null;
  function flashApplyLabel(text) {
    if (!els.applyBtn) return;
    els.applyBtn.textContent = text;
    win.clearTimeout(savedLabelTimer);
    savedLabelTimer = win.setTimeout(() => {
      els.applyBtn.textContent = 'Save settings';
    }, SAVED_LABEL_MS);
  }

  function applyConfig(config) {
    switching.apply(config?.engine ?? {});
    settings.apply(config);
    switching.render();
    devices.renderLabels();
  }

  async function loadDevices() {
    const [inputs, outputs, hints, config, status] = await Promise.all([
      callHost('list_inputs'),
      callHost('list_outputs'),
      callHost('get_setup_hints'),
      callHost('get_config'),
      callHost('get_vbcable_status'),
    ]);
    keepConfig(config);
    devices.fill(inputs, outputs, config?.engine ?? {});
    applyConfig(config);
    driver.render(
      status || { installed: !!hints?.has_virtual_output, bundled: false, note: hints?.tip ?? '' },
    );
  }

  function reload() {
    return loadDevices().catch((err) => errors.show(errorText(err)));
  }

  async function onApplyClick() {
    try {
      await sendEngineConfig();
      await settings.sendAppPrefs();
      flashApplyLabel('Saved ✓');
    } catch (err) {
      errors.show(errorText(err));
    }
  }

  els.applyBtn?.addEventListener('click', onApplyClick);
  els.refreshBtn?.addEventListener('click', reload);
  els.refreshSetup?.addEventListener('click', reload);

  // The threshold mark sits where the slider says even when loading fails.
  switching.render();

  // The update controller's answers: in the settings dialog under its button, errors
  // also in the error banner. They stay until the user's next action (a status render
  // would overwrite the meta text within 80 ms).
  let answerShown = false;
  function clearAnswers() {
    answerShown = false;
    doc.removeEventListener('pointerdown', clearAnswers, true);
    doc.removeEventListener('keydown', clearAnswers, true);
    updates.clearAnswer();
    if (els.updateAnswer) {
      els.updateAnswer.hidden = true;
      els.updateAnswer.textContent = '';
    }
  }
  const onMessage = (text, kind) => {
    if (kind === 'error') errors.show(text);
    if (els.updateAnswer) {
      els.updateAnswer.textContent = text;
      els.updateAnswer.hidden = false;
    }
    if (answerShown) return;
    answerShown = true;
    doc.addEventListener('pointerdown', clearAnswers, true);
    doc.addEventListener('keydown', clearAnswers, true);
  };
  if (inside) updates.wireUpdateControls(onMessage);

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
          if (event && event.payload) route.render(event.payload);
        }),
      ]);
    } else if (els.version) {
      els.version.textContent = `v${PAGE_VERSION} · preview`;
    }

    try {
      await loadDevices();
    } catch (err) {
      errors.show(`Failed to load devices: ${errorText(err)}`);
    }

    if (stopped) return;
    if (!doc.hidden) startPolling();
    doc.addEventListener('visibilitychange', onVisibility);
    if (inside) await updates.startupUpdateCheck(onMessage);
  })();

  function startPolling() {
    if (pollTimer !== null) return;
    route.poll();
    pollTimer = win.setInterval(route.poll, POLL_MS);
  }

  // A window hidden in the tray shows nothing: it asks for no status until it is shown
  // again, and then at once.
  function onVisibility() {
    if (stopped) return;
    if (doc.hidden) {
      win.clearInterval(pollTimer);
      pollTimer = null;
    } else {
      startPolling();
    }
  }

  const stop = () => {
    stopped = true;
    win.clearInterval(pollTimer);
    doc.removeEventListener('visibilitychange', onVisibility);
    settings.stop();
  };
  stop.ready = ready;
  stop.page = page;
  stop.updates = updates;
  return stop;
}
