// Page-side interface to the desktop shell.
//
// The shell injects `window.__VOXHAVEN__` before any page script runs:
//   invoke(command, args) -> Promise   resolves with the answer, rejects with its error text
//   listen(event, callback) -> unlisten function (or a Promise of one)
// Program commands ("get_status", ...) and the shell's own services
// ("plugin:app|version", "plugin:updater|check", ...) both go through invoke; the
// shell checks the latter against the window's grants.

const NO_HOST = 'Not running inside Quellora Voxhaven';

function host() {
  return typeof window !== 'undefined' ? window.__VOXHAVEN__ : undefined;
}

export function hasHost() {
  const h = host();
  return !!h && typeof h.invoke === 'function';
}

export function invoke(command, args = {}) {
  const h = host();
  if (!h || typeof h.invoke !== 'function') return Promise.reject(NO_HOST);
  try {
    return Promise.resolve(h.invoke(command, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

// Resolves with a function that stops the listening.
export function listen(event, callback) {
  const h = host();
  if (!h || typeof h.listen !== 'function') return Promise.reject(NO_HOST);
  try {
    return Promise.resolve(h.listen(event, callback)).then((unlisten) =>
      typeof unlisten === 'function' ? unlisten : () => {},
    );
  } catch (err) {
    return Promise.reject(err);
  }
}

export function getVersion() {
  return invoke('plugin:app|version');
}

// The updater. "plugin:updater|check" answers null when no update is offered, or the
// update found in the feed: { rid, version, currentVersion, date, body, rawJson }.
export function checkUpdate() {
  return invoke('plugin:updater|check').then((update) => update ?? null);
}

// Progress of a download arrives as this page event while
// "plugin:updater|download_and_install" runs, in order:
//   { event: 'Started', data: { contentLength } }   (total bytes; may be missing)
//   { event: 'Progress', data: { chunkLength } }    (once per chunk)
//   { event: 'Finished' }
export const UPDATE_PROGRESS_EVENT = 'updater-download-progress';

// Downloads, verifies and installs `update` (an answer of checkUpdate), calling
// onEvent with each progress event. Resolves once the update is installed.
export async function downloadAndInstall(update, onEvent) {
  const stop = await listen(UPDATE_PROGRESS_EVENT, (event) => {
    if (event && event.payload) onEvent(event.payload);
  });
  try {
    const args = update && update.rid !== undefined ? { rid: update.rid } : {};
    await invoke('plugin:updater|download_and_install', args);
  } finally {
    stop();
  }
}

// Starts the program afresh (after an update); the answer may never arrive.
export function restartApp() {
  return invoke('plugin:process|restart');
}
