// The update controller: checks the update feed through the shell's updater, shows
// the update banner, downloads and installs a signed update with progress, and
// restarts the program. One controller lives as long as the page.
import * as shell from './host.js';
import { errorText } from './format.js';

const LATEST = 'You are on the latest version.';
const BUSY = new Set(['checking', 'downloading', 'installing', 'relaunching']);

// `updater` (check, downloadAndInstall, restart) defaults to the shell's updater;
// tests hand in their own.
export function createUpdateController(doc = document, updater = {}) {
  const check = updater.check ?? shell.checkUpdate;
  const downloadAndInstall = updater.downloadAndInstall ?? shell.downloadAndInstall;
  const restart = updater.restart ?? shell.restartApp;

  // `answered`: the banner holds the answer of a manual check that found nothing, with
  // no update button, until the user's next action (`clearAnswer`).
  const state = { dismissed: false, update: null, phase: 'idle', lastError: null, answered: false };
  const el = {
    banner: doc.getElementById('app-update-banner'),
    text: doc.getElementById('app-update-banner-text'),
    progress: doc.getElementById('app-update-progress'),
    bar: doc.getElementById('app-update-progress-bar'),
    updateBtn: doc.getElementById('app-update-banner-update-btn'),
    dismissBtn: doc.getElementById('app-update-banner-dismiss-btn'),
    checkBtn: doc.getElementById('check-updates-btn'),
    version: doc.getElementById('app-version'),
  };

  function showUpdateBanner(show, text) {
    if (!el.banner) return;
    if (text != null && el.text) el.text.textContent = text;
    el.banner.hidden = !show;
    el.banner.dataset.phase = state.phase;
  }

  function setUpdateProgress(percent) {
    if (!el.progress) return;
    if (percent == null) {
      el.progress.hidden = true;
      return;
    }
    el.progress.hidden = false;
    if (el.bar) el.bar.style.width = `${Math.min(100, Math.max(0, percent))}%`;
  }

  function renderUpdateButtons() {
    const busy = BUSY.has(state.phase);
    const working = state.phase === 'downloading' || state.phase === 'installing';
    if (el.updateBtn) {
      el.updateBtn.hidden = state.answered;
      el.updateBtn.disabled = busy;
      el.updateBtn.textContent = working ? 'Working…' : state.phase === 'available' ? 'Update now' : 'Update';
    }
    if (el.dismissBtn) el.dismissBtn.disabled = busy;
    if (el.checkBtn) {
      el.checkBtn.disabled = busy;
      el.checkBtn.textContent =
        state.phase === 'checking' ? 'Checking…' : working ? 'Updating…' : 'Check for updates';
    }
  }

  function setUpdatePhase(phase, text) {
    state.phase = phase;
    state.answered = false;
    renderUpdateButtons();
    if (text != null) showUpdateBanner(true, text);
  }

  async function checkForUpdate(options = {}) {
    const manual = options.manual === true;
    const showBanner = options.showBanner !== false;
    const onMessage = options.onMessage ?? (() => {});

    setUpdatePhase('checking', manual && showBanner ? 'Checking for updates…' : undefined);
    let update;
    try {
      update = await check();
    } catch (err) {
      const text = errorText(err);
      state.lastError = text;
      const message = `Update check failed: ${text}`;
      setUpdatePhase('error', showBanner ? message : undefined);
      if (manual) onMessage(message, 'error');
      console.warn('[App Update] check failed:', err);
      return { available: false, error: text };
    }

    if (update) {
      state.update = update;
      if (manual) state.dismissed = false;
      if (showBanner && !state.dismissed) {
        let text = `Update available: v${update.version}`;
        if (update.currentVersion) text += ` (you have v${update.currentVersion})`;
        setUpdatePhase('available', text);
      } else {
        setUpdatePhase('available');
      }
      if (manual) onMessage(`Update available: v${update.version}`, 'ok');
      return { available: true, version: update.version };
    }

    state.update = null;
    setUpdatePhase('idle');
    setUpdateProgress(null);
    if (manual && showBanner) {
      // The user asked: the answer stays where they look, not only in a message that
      // the next status render replaces.
      state.answered = true;
      showUpdateBanner(true, LATEST);
    } else if (manual || showBanner) {
      showUpdateBanner(false);
    }
    renderUpdateButtons();
    if (manual) onMessage(LATEST, 'ok');
    return { available: false };
  }

  async function installUpdate(onMessage = () => {}) {
    try {
      if (!state.update) {
        const found = await checkForUpdate({ showBanner: true, manual: false });
        if (!state.update) throw found.error ?? 'No update available.';
      }
      const { version } = state.update;
      const downloading = `Downloading v${version}…`;
      setUpdatePhase('downloading', downloading);
      setUpdateProgress(0);

      let total = 0;
      let received = 0;
      await downloadAndInstall(state.update, (event) => {
        const data = event.data ?? {};
        if (event.event === 'Started') {
          total = typeof data.contentLength === 'number' && Number.isFinite(data.contentLength)
            ? data.contentLength
            : 0;
          received = 0;
          showUpdateBanner(true, downloading);
        } else if (event.event === 'Progress') {
          received += Number(data.chunkLength) || 0;
          if (total > 0) {
            // 100 % is kept for "Finished": the bytes are in, the install is not.
            const percent = Math.min(99, Math.round((received / total) * 100));
            setUpdateProgress(percent);
            showUpdateBanner(true, `${downloading} ${percent}%`);
          }
        } else if (event.event === 'Finished') {
          setUpdateProgress(100);
          setUpdatePhase('installing', 'Installing update…');
        }
      });

      const done = 'Update installed — relaunching…';
      setUpdatePhase('relaunching', done);
      onMessage(done, 'ok');
      await restart();
    } catch (err) {
      const text = errorText(err);
      state.lastError = text;
      setUpdateProgress(null);
      const message = `Update failed: ${text}`;
      setUpdatePhase('error', message);
      onMessage(message, 'error');
      throw err;
    }
  }

  // The user's next action after a "latest version" answer takes it away.
  function clearAnswer() {
    if (!state.answered) return;
    state.answered = false;
    showUpdateBanner(false);
    renderUpdateButtons();
  }

  function dismiss() {
    state.dismissed = true;
    setUpdatePhase('idle');
    setUpdateProgress(null);
    showUpdateBanner(false);
    renderUpdateButtons();
  }

  function wireOnce(control, event, handler) {
    if (!control || control.dataset.wired === '1') return;
    control.addEventListener(event, handler);
    control.dataset.wired = '1';
  }

  function wireUpdateControls(onMessage) {
    const manualCheck = () => checkForUpdate({ manual: true, showBanner: true, onMessage });
    wireOnce(el.updateBtn, 'click', () => {
      installUpdate(onMessage).catch((err) => console.error('[App Update] install failed:', err));
    });
    wireOnce(el.dismissBtn, 'click', dismiss);
    wireOnce(el.checkBtn, 'click', manualCheck);
    if (el.version && el.version.dataset.wired !== '1') {
      el.version.classList.add('version--clickable');
      el.version.title = 'Click to check for updates';
      wireOnce(el.version, 'click', manualCheck);
    }
  }

  function startupUpdateCheck(onMessage) {
    return checkForUpdate({ showBanner: true, manual: false, onMessage }).catch((err) =>
      console.warn('[App Update] startup check failed:', err),
    );
  }

  return {
    state,
    checkForUpdate,
    installUpdate,
    dismiss,
    clearAnswer,
    wireUpdateControls,
    startupUpdateCheck,
    renderUpdateButtons,
  };
}
