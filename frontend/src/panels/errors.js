// The error banner below the action bar: command errors, the engine's error while it
// is stopped and its warning while it runs.
import { findElements } from './elements.js';

export function createErrorBanner(doc) {
  const els = findElements(doc, { errorBanner: 'error-banner' });
  // A command's error outlives the status polls, which would otherwise hide it within
  // 80 ms: it stays until the next action clears it, the engine reports a message of
  // its own, or the engine starts or stops.
  let commandError = null;
  let running = false;

  function paint(message) {
    const banner = els.errorBanner;
    if (!banner) return;
    // Unchanged, it is left alone: every status render comes here.
    const text = message || '';
    if (banner.textContent !== text) banner.textContent = text;
    if (banner.hidden !== !message) banner.hidden = !message;
  }

  // A command's error (or the empty text to clear it). The banner sits below the action
  // bar, often out of sight: bring it in.
  function show(message) {
    paint(message);
    commandError = message ? { text: message, running } : null;
    if (message) els.errorBanner?.scrollIntoView?.({ block: 'nearest' });
  }

  // Each status render: the engine's own message wins; a kept command error goes once
  // the engine starts or stops.
  function follow(view) {
    running = view.running;
    if (view.banner || (commandError && commandError.running !== view.running)) commandError = null;
    paint(view.banner ?? commandError?.text ?? null);
  }

  return { show, follow };
}
