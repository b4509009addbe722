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
// update found in the feed: { version, currentVersion, date, body, rawJson }. The shell
// keeps that offer for the download that follows.
export function checkUpdate() {
  return invoke('plugin:updater|check').then((update) => update ?? null);
}

// Downloads, verifies and installs the update of the last check. A function among the
// arguments becomes a channel: the shell sends the download's progress to onEvent, in
// order, as { event: 'Started', data: { contentLength } } (total bytes, may be null),
// { event: 'Progress', data: { chunkLength } } per chunk, then { event: 'Finished' }.
// Resolves once the update is installed.
export function downloadAndInstall(_update, onEvent) {
  return invoke('plugin:updater|download_and_install', {
    onEvent: (message) => {
      if (message && typeof message === 'object') onEvent(message);
    },
  }).then(() => undefined);
}

// Starts the program afresh (after an update); the answer may never arrive.
export function restartApp() {
  return invoke('plugin:process|restart');
}
