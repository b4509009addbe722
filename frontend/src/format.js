// Pure helpers of the page: numbers and texts shown to the user, shortcut texts from
// key presses. No DOM access here, so the tests can table them.

export const DEFAULT_KEYBINDS = Object.freeze({
  toggle_engine: 'Ctrl+Alt+Shift+M',
  show_window: 'Ctrl+Alt+Shift+I',
});

// Meter scale: a level of 1/8 (about -18 dBFS) already fills the meter.
export function levelPercent(level) {
  const scaled = Math.min(1, Math.max(0, (Number(level) || 0) * 8));
  return Math.round(scaled * 100);
}

// Device names can be long ("CABLE Input (VB-Audio Virtual Cable)" and worse); the
// cards have room for about 42 characters.
export function shortLabel(text) {
  const chars = Array.from(text ?? '');
  if (chars.length === 0) return '—';
  if (chars.length > 42) return chars.slice(0, 40).join('') + '…';
  return chars.join('');
}

// An option label without its " · default" / " · virtual" tags.
export function withoutTags(label) {
  const at = label.indexOf(' · ');
  return at < 0 ? label : label.slice(0, at);
}

export function escapeHtml(text) {
  return String(text ?? '')
    .replaceAll('&', '&amp;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;')
    .replaceAll('"', '&quot;');
}

// Rejections carry the command's error text; anything else is shown as best we can.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

export function thresholdText(sliderValue) {
  return (Number(sliderValue) / 10).toFixed(1) + '%';
}

// Left edge of the threshold mark, on the meter's scale (slider 20 = level 0.02 = 16 %).
export function thresholdMarkPercent(sliderValue) {
  return Math.min(100, (Number(sliderValue) / 1000) * 8 * 100);
}

const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta']);
const FUNCTION_KEY = /^F\d{1,2}$/;

// The shortcut text of one key press ("Ctrl+Alt+Shift+M"), or null when the press
// cannot be a global shortcut on its own (a bare modifier, a plain letter).
export function keyComboFromEvent(event) {
  const key = event.key;
  if (!key || MODIFIER_KEYS.has(key)) return null;
  if (key === 'Escape') return 'Escape';

  const parts = [];
  if (event.ctrlKey) parts.push('Ctrl');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  if (event.metaKey) parts.push('Super');

  let name;
  if (key === ' ' || key === 'Spacebar') name = 'Space';
  else if (Array.from(key).length === 1) name = key.toUpperCase();
  else if (key.startsWith('Arrow')) name = key.slice('Arrow'.length);
  else name = key;

  // Without a modifier only function keys make sense: a bare letter would be taken
  // from every other program.
  if (parts.length === 0 && !FUNCTION_KEY.test(name)) return null;
  parts.push(name);
  return parts.join('+');
}

export const ACTIVE_SOURCE_LABELS = Object.freeze({
  priority: 'Priority',
  secondary: 'Fallback',
  silence: 'Silence',
  stopped: 'Idle',
});

// What a status record looks like on the page; the route panel applies it. While the
// engine runs with a warning (a microphone or the output lost), the pill shows the
// warning; with the output lost nothing is routed, so no card passes anything through,
// the output meter is empty and the wave lies flat.
export function statusView(status) {
  const s = status ?? {};
  const running = !!s.running;
  const source = s.active_source ?? 'stopped';
  const warning = s.warning || null;
  const error = s.error || null;
  const outputLost = running && warning !== null && s.output_connected === false;

  let pill;
  let banner = null;
  if (error && !running) {
    pill = ['status-pill--error', 'Error'];
    banner = error;
  } else if (running) {
    if (warning) pill = ['status-pill--warning', warning];
    else if (source === 'priority') pill = ['status-pill--priority', 'Priority mic live'];
    else if (source === 'secondary') pill = ['status-pill--secondary', 'Fallback mic live'];
    else pill = ['status-pill--running', 'Running'];
    banner = warning;
  } else {
    pill = ['status-pill--stopped', 'Stopped'];
  }

  const levels = {
    priority: levelPercent(s.priority_level),
    secondary: levelPercent(s.secondary_level),
    output: outputLost ? 0 : levelPercent(s.output_level),
  };
  const routing = running && !outputLost;
  const priorityActive = routing && (source === 'priority' || !!s.priority_gate);
  const secondaryActive = routing && source === 'secondary';

  const cardState = (connected, active, quiet) => {
    if (!running) return 'Idle';
    if (connected === false) return 'Disconnected';
    if (outputLost) return 'Not routed';
    return active ? 'Passing through' : quiet;
  };

  let meta = 'Ready';
  if (running) {
    if (warning) meta = warning;
    else if (s.sample_rate) meta = `Live · ${s.sample_rate} Hz`;
    else meta = 'Live';
  }

  let hint = 'Configure devices, then press Start';
  if (running) {
    hint = warning
      ? 'Engine stays running — devices will reconnect automatically'
      : 'Priority wins when it speaks · otherwise fallback passes through';
  }

  return {
    running,
    routing,
    warning,
    outputLost,
    source,
    pillClass: pill[0],
    pillText: pill[1],
    banner,
    levels,
    outputLevel: outputLost ? 0 : Number(s.output_level) || 0,
    priorityActive,
    secondaryActive,
    outputActive: routing && levels.output > 1,
    priorityState: cardState(s.priority_connected, priorityActive, 'Quiet'),
    secondaryState: cardState(s.secondary_connected, secondaryActive, 'Standby'),
    centre: outputLost ? 'Reconnecting' : (ACTIVE_SOURCE_LABELS[source] ?? 'Idle'),
    meta,
    hint,
  };
}

export const STOPPED_STATUS = Object.freeze({
  running: false,
  active_source: 'stopped',
  priority_level: 0,
  secondary_level: 0,
  output_level: 0,
  priority_gate: false,
  error: null,
  warning: null,
  sample_rate: null,
});
