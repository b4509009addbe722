// Page-side interface to the desktop shell.
//
// The shell injects `window.__VOXHAVEN__` before any page script runs:
//   invoke(command, args) -> Promise   resolves with the answer, rejects with its error text
//   listen(event, callback) -> unlisten function (or a Promise of one)
// Program commands ("get_status", ...) and the shell's own services
// ("plugin:app|version", ...) both go through invoke; the shell checks the latter
// against the window's grants.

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
