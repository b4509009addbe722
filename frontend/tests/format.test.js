// The page's pure helpers: meter scale, labels, shortcut texts, status views.
import { describe, expect, test } from 'vitest';
import {
  escapeHtml,
  keyComboFromEvent,
  levelPercent,
  shortLabel,
  statusView,
  thresholdMarkPercent,
  thresholdText,
  withoutTags,
} from '../src/format.js';

test.each([
  [0, 0],
  [0.02, 16],
  [0.0625, 50],
  [0.125, 100],
  [0.9, 100],
  [-0.5, 0],
  [0.00062, 0],
  [0.00063, 1],
  [null, 0],
  [undefined, 0],
  [Number.NaN, 0],
])('levelPercent(%s) = %s', (level, percent) => {
  expect(levelPercent(level)).toBe(percent);
});

const name42 = 'Microphone Array (Realtek High Definition)';
const name43 = 'Microphone Array (Realtek High Definition).';
test('the label fixtures are 42 and 43 characters long', () => {
  expect([name42.length, name43.length]).toEqual([42, 43]);
});

test.each([
  ['', '—'],
  [undefined, '—'],
  ['Headset Microphone', 'Headset Microphone'],
  [name42, name42],
  [name43, `${name43.slice(0, 40)}…`],
  ['No virtual cable found — install VB-CABLE first', 'No virtual cable found — install VB-CABL…'],
  // Characters, not UTF-16 units: 41 emoji stay whole.
  ['🎙'.repeat(41), '🎙'.repeat(41)],
])('shortLabel(%j) = %j', (text, label) => {
  expect(shortLabel(text)).toBe(label);
});

test.each([
  ['Headset Microphone · default', 'Headset Microphone'],
  ['CABLE Input · default · virtual', 'CABLE Input'],
  ['Mic·Pro (no spaces around the dot)', 'Mic·Pro (no spaces around the dot)'],
  ['Select device…', 'Select device…'],
])('withoutTags(%j) = %j', (label, name) => {
  expect(withoutTags(label)).toBe(name);
});

test('escapeHtml escapes the four markup characters and nothing else', () => {
  expect(escapeHtml(`<b class="x">Tom & "Jerry"</b> it's`)).toBe(
    '&lt;b class=&quot;x&quot;&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt; it\'s',
  );
  expect(escapeHtml(undefined)).toBe('');
  expect(escapeHtml('&amp;')).toBe('&amp;amp;');
});

test.each([
  [1, '0.1%', 0.8],
  [20, '2.0%', 16],
  [125, '12.5%', 100],
  [200, '20.0%', 100],
])('threshold slider %s reads %s with the mark at %s %%', (value, text, mark) => {
  expect(thresholdText(value)).toBe(text);
  expect(thresholdMarkPercent(value)).toBeCloseTo(mark, 10);
});

describe('keyComboFromEvent', () => {
  const press = (key, mods = '') => ({
    key,
    ctrlKey: mods.includes('c'),
    altKey: mods.includes('a'),
    shiftKey: mods.includes('s'),
    metaKey: mods.includes('m'),
  });

  test.each([
    ['Ctrl+Alt+M', press('m', 'ca'), 'Ctrl+Alt+M'],
    ['modifiers in fixed order', press('M', 'msac'), 'Ctrl+Alt+Shift+Super+M'],
    ['M alone', press('m'), null],
    ['Enter alone', press('Enter'), null],
    ['F9 alone', press('F9'), 'F9'],
    ['F12 alone', press('F12'), 'F12'],
    ['F123 is no function key', press('F123'), null],
    ['Shift+Left', press('ArrowLeft', 's'), 'Shift+Left'],
    ['Ctrl+Space', press(' ', 'c'), 'Ctrl+Space'],
    ['Alt+Enter', press('Enter', 'a'), 'Alt+Enter'],
    ['Ctrl+Home', press('Home', 'c'), 'Ctrl+Home'],
    ['Ctrl+F5', press('F5', 'c'), 'Ctrl+F5'],
    ['Escape whatever the modifiers', press('Escape', 'cas'), 'Escape'],
    ['Control alone', press('Control', 'c'), null],
    ['Shift alone', press('Shift', 's'), null],
    ['Alt alone', press('Alt', 'a'), null],
    ['Meta alone', press('Meta', 'm'), null],
    ['no key at all', press('', 'c'), null],
    ['Super+1', press('1', 'm'), 'Super+1'],
  ])('%s', (_name, event, combo) => {
    expect(keyComboFromEvent(event)).toBe(combo);
  });
});

describe('statusView', () => {
  const running = (extra) => ({
    running: true,
    active_source: 'secondary',
    priority_level: 0,
    secondary_level: 0.02,
    output_level: 0.02,
    priority_gate: false,
    error: null,
    warning: null,
    priority_connected: true,
    secondary_connected: true,
    output_connected: true,
    sample_rate: 48000,
    ...extra,
  });

  // [name, status, pill class, pill text, banner, priority state, fallback state, centre, meta]
  test.each([
    ['stopped', { running: false, active_source: 'stopped' },
      'status-pill--stopped', 'Stopped', null, 'Idle', 'Idle', 'Idle', 'Ready'],
    ['empty record', {}, 'status-pill--stopped', 'Stopped', null, 'Idle', 'Idle', 'Idle', 'Ready'],
    ['stopped with an error', { running: false, error: 'Output device not found: CABLE Input' },
      'status-pill--error', 'Error', 'Output device not found: CABLE Input', 'Idle', 'Idle', 'Idle', 'Ready'],
    ['priority live', running({ active_source: 'priority', priority_gate: true }),
      'status-pill--priority', 'Priority mic live', null, 'Passing through', 'Standby', 'Priority', 'Live · 48000 Hz'],
    ['fallback live', running(),
      'status-pill--secondary', 'Fallback mic live', null, 'Quiet', 'Passing through', 'Fallback', 'Live · 48000 Hz'],
    ['silence', running({ active_source: 'silence' }),
      'status-pill--running', 'Running', null, 'Quiet', 'Standby', 'Silence', 'Live · 48000 Hz'],
    ['silence while reconnecting', running({
      active_source: 'silence', warning: 'Priority mic disconnected — waiting for it to return', priority_connected: false,
    }), 'status-pill--warning', 'Priority mic disconnected — waiting for it to return',
    'Priority mic disconnected — waiting for it to return',
    'Disconnected', 'Standby', 'Silence', 'Priority mic disconnected — waiting for it to return'],
    ['fallback live with the other mic lost', running({ warning: 'w', priority_connected: false }),
      'status-pill--warning', 'w', 'w', 'Disconnected', 'Passing through', 'Fallback', 'w'],
    ['output lost while the fallback was live', running({ warning: 'Virtual output disconnected', output_connected: false }),
      'status-pill--warning', 'Virtual output disconnected', 'Virtual output disconnected',
      'Not routed', 'Not routed', 'Reconnecting', 'Virtual output disconnected'],
    ['output and a mic lost', running({ warning: 'w', output_connected: false, secondary_connected: false }),
      'status-pill--warning', 'w', 'w', 'Not routed', 'Disconnected', 'Reconnecting', 'w'],
    // Streams not open yet, nothing lost: no warning, so nothing to show as lost.
    ['just started', running({ active_source: 'silence', output_connected: false }),
      'status-pill--running', 'Running', null, 'Quiet', 'Standby', 'Silence', 'Live · 48000 Hz'],
    ['running, no sample rate, unknown source', running({ active_source: 'other', sample_rate: null }),
      'status-pill--running', 'Running', null, 'Quiet', 'Standby', 'Idle', 'Live'],
    ['an error while running shows as running', running({ error: 'old error' }),
      'status-pill--secondary', 'Fallback mic live', null, 'Quiet', 'Passing through', 'Fallback', 'Live · 48000 Hz'],
    ['gate open on the fallback source lights the priority card', running({ priority_gate: true }),
      'status-pill--secondary', 'Fallback mic live', null, 'Passing through', 'Passing through', 'Fallback', 'Live · 48000 Hz'],
  ])('%s', (_name, status, pillClass, pillText, banner, prio, sec, centre, meta) => {
    const view = statusView(status);
    expect([view.pillClass, view.pillText, view.banner]).toEqual([pillClass, pillText, banner]);
    expect([view.priorityState, view.secondaryState, view.centre, view.meta]).toEqual([prio, sec, centre, meta]);
  });

  test.each([
    [{ running: false }, 'Configure devices, then press Start'],
    [running({ warning: 'w' }), 'Engine stays running — devices will reconnect automatically'],
    [running(), 'Priority wins when it speaks · otherwise fallback passes through'],
  ])('route hint %#', (status, hint) => {
    expect(statusView(status).hint).toBe(hint);
  });

  test('the output strip lights above 1 % and only while running', () => {
    expect(statusView(running({ output_level: 0.00125 })).outputActive).toBe(false); // 1 %
    expect(statusView(running({ output_level: 0.0025 })).outputActive).toBe(true); // 2 %
    expect(statusView({ running: false, output_level: 0.1 }).outputActive).toBe(false);
    // A stale output level of a lost output shows as nothing routed.
    const lost = statusView(running({ output_level: 0.1, warning: 'w', output_connected: false }));
    expect([lost.outputActive, lost.levels.output, lost.outputLevel, lost.routing]).toEqual([false, 0, 0, false]);
    expect(statusView(running({ priority_level: 0.3, secondary_level: 0.02, output_level: 0.0625 })).levels)
      .toEqual({ priority: 100, secondary: 16, output: 50 });
  });
});
