// The main view over the page's own element tree: preview mode, loading, parameters,
// start/stop, status rendering, the settings dialog with shortcut capture and the
// driver banner; inside the program through a scripted shell.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { previewCall, resetPreview } from '../src/preview.js';
import { LINUX_TEXTS, WINDOWS_TEXTS, platformTexts } from '../src/platform.js';
import { fillDeviceSelect, startPage } from '../src/view.js';

const here = dirname(fileURLToPath(import.meta.url));
const pageBody = readFileSync(join(here, '..', 'index.html'), 'utf8').match(/<body>([\s\S]*)<\/body>/)[1];

const $ = (id) => document.getElementById(id);
const text = (id) => $(id).textContent;
const optionLabels = (id) => [...$(id).options].map((o) => o.textContent);
const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};
// A status pushed by the program, which the polls then read too. The pill follows a
// status in a frame of its own, 40 ms later.
async function push(shell, status) {
  shell.table.get_status = status;
  shell.emit('engine-status', status);
  await vi.advanceTimersByTimeAsync(40);
}

// A canvas context that keeps what was drawn last.
let strokes;
function fakeContext() {
  let path = [];
  return {
    strokeStyle: '',
    lineWidth: 1,
    clearRect() {},
    beginPath() {
      path = [];
    },
    moveTo(x, y) {
      path.push([x, y]);
    },
    lineTo(x, y) {
      path.push([x, y]);
    },
    stroke() {
      strokes.push({ style: this.strokeStyle, width: this.lineWidth, points: path });
    },
  };
}

let stopPage;
let warn;
beforeEach(() => {
  document.body.innerHTML = pageBody;
  // Inside the program the start-up update check fails (no updater yet) and says so.
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  resetPreview();
  strokes = [];
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(fakeContext);
  vi.useFakeTimers();
});

afterEach(() => {
  stopPage?.();
  stopPage = undefined;
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.__VOXHAVEN__;
});

async function start() {
  stopPage = startPage(document);
  await stopPage.ready;
  await flush();
  return stopPage;
}

const device = (id, isDefault = false, isVirtual = false) => ({
  id,
  name: id,
  is_default: isDefault,
  is_virtual: isVirtual,
  max_channels: 2,
  sample_rate: 48000,
});

const config = (engine = {}, extra = {}) => ({
  engine: {
    priority_input_id: 'Headset Microphone',
    secondary_input_id: 'Desk Microphone',
    output_id: 'CABLE Input',
    threshold: 0.02,
    hold_ms: 150,
    crossfade_ms: 5,
    output_gain: 1,
    exclusive: true,
    priority_volume: 1,
    secondary_volume: 1,
    output_volume: 1,
    priority_boost_db: 0,
    secondary_boost_db: 0,
    output_boost_db: 0,
    ...engine,
  },
  start_minimized: true,
  auto_start_engine: false,
  start_with_windows: true,
  minimize_to_tray: true,
  keybinds: { toggle_engine: 'Ctrl+Alt+Shift+M', show_window: 'Ctrl+Alt+Shift+I' },
  ...extra,
});

const stoppedStatus = {
  running: false,
  active_source: 'stopped',
  priority_level: 0,
  secondary_level: 0,
  output_level: 0,
  priority_gate: false,
  error: null,
  warning: null,
  priority_connected: false,
  secondary_connected: false,
  output_connected: false,
  sample_rate: null,
  frames_processed: 0,
};

// The desktop shell as the page sees it: answers by command name (a value, or a
// function of the arguments that may throw), records every call, delivers events.
function scriptedShell(answers = {}) {
  const table = {
    'plugin:app|version': '0.1.3',
    list_inputs: [device('Headset Microphone', true), device('Desk Microphone')],
    list_outputs: [device('CABLE Input', false, true), device('Speakers', true)],
    get_setup_hints: { has_virtual_output: true, virtual_outputs: [device('CABLE Input', false, true)], tip: 'tip' },
    get_config: config(),
    get_vbcable_status: { installed: true, bundled: false, note: 'VB-CABLE appears to be installed.', next_steps: [], awaiting_reboot: false },
    get_status: stoppedStatus,
    set_app_prefs: (args) => config({}, args),
    'plugin:updater|check': () => {
      throw 'Command plugin:updater|check not found';
    },
    ...answers,
  };
  const calls = [];
  const listeners = new Map();
  window.__VOXHAVEN__ = {
    invoke(command, args) {
      calls.push([command, args]);
      if (!(command in table)) return Promise.reject(`Command ${command} not found`);
      const answer = table[command];
      try {
        return Promise.resolve(typeof answer === 'function' ? answer(args) : structuredClone(answer));
      } catch (err) {
        return Promise.reject(err);
      }
    },
    listen(event, callback) {
      listeners.set(event, callback);
      return () => listeners.delete(event);
    },
  };
  return {
    table,
    calls,
    named: (command) => calls.filter(([c]) => c === command).map(([, args]) => args),
    emit: (event, payload) => listeners.get(event)?.({ event, id: 1, payload }),
    listening: () => [...listeners.keys()],
  };
}

describe('preview mode (no shell)', () => {
  test('loads the preview devices, settings and driver state', async () => {
    await start();
    expect(text('app-version')).toBe('v0.1.3 · preview');
    expect(optionLabels('select-priority')).toEqual(['Select device…', 'Headset Microphone · default', 'Desk Mic (USB)']);
    expect(optionLabels('select-secondary')).toEqual(['Select device…', 'Headset Microphone · default', 'Desk Mic (USB)']);
    expect(optionLabels('select-output')).toEqual(['Select device…', 'CABLE Input (VB-Audio Virtual Cable)']);
    expect([$('select-priority').value, $('select-secondary').value, $('select-output').value]).toEqual([
      'Headset Microphone',
      'Desk Mic (USB)',
      'CABLE Input (VB-Audio Virtual Cable)',
    ]);
    expect([text('label-priority'), text('label-secondary'), text('label-output')]).toEqual([
      'Headset Microphone',
      'Desk Mic (USB)',
      'CABLE Input (VB-Audio Virtual Cable)',
    ]);
    expect([text('threshold-val'), text('hold-val'), text('fade-val')]).toEqual(['2.0%', '350 ms', '40 ms']);
    expect($('threshold-mark').style.left).toBe('16%');
    expect([
      $('check-autostart').checked,
      $('check-start-minimized').checked,
      $('check-start-windows').checked,
      $('check-minimize-tray').checked,
    ]).toEqual([false, true, true, true]);

    expect(text('setup-title')).toBe('VB-CABLE ready');
    expect(text('setup-tip')).toBe('Preview mode — cable treated as installed.');
    expect([...$('setup-next-steps').querySelectorAll('ol.setup-steps > li')].map((li) => li.textContent)).toEqual([
      'Set Virtual Output → CABLE Input',
      'In Discord, set mic → CABLE Output',
      'Press Start',
    ]);
    expect($('setup-banner').classList.contains('is-ready')).toBe(true);
    expect([$('install-vbcable-btn').disabled, text('install-vbcable-btn')]).toEqual([true, 'Installed']);

    expect(text('status-pill-text')).toBe('Stopped');
    expect(strokes.at(-1)).toMatchObject({ style: 'rgba(101,163,13,0.2)', points: [[0, 24], [220, 24]] });
    // The update controls stay unwired outside the program.
    expect($('app-update-banner').hidden).toBe(true);
    expect($('app-version').classList.contains('version--clickable')).toBe(false);
  });

  test('start, live polling and stop', async () => {
    await start();
    $('start-btn').click();
    expect(text('status-pill-text')).toBe('Starting…');
    expect([$('start-btn').disabled, $('stop-btn').disabled]).toEqual([true, true]);
    await flush();

    expect(text('status-pill-text')).toBe('Fallback mic live');
    expect($('status-pill').className).toBe('status-pill status-pill--secondary');
    expect([$('start-btn').disabled, $('stop-btn').disabled]).toEqual([true, false]);
    expect([text('state-secondary'), text('active-source-label'), text('engine-meta')]).toEqual([
      'Passing through',
      'Fallback',
      'Live · 48000 Hz',
    ]);
    expect($('card-secondary').classList.contains('is-active')).toBe(true);
    expect($('switch-core').classList.contains('is-live')).toBe(true);
    expect(text('route-hint')).toBe('Priority wins when it speaks · otherwise fallback passes through');

    // The simulated voice comes in within a couple of seconds of polling.
    const seen = new Set();
    for (let i = 0; i < 40; i++) {
      await vi.advanceTimersByTimeAsync(80);
      seen.add(text('status-pill-text'));
    }
    expect(seen).toEqual(new Set(['Priority mic live', 'Fallback mic live']));
    expect(Number.parseInt(text('level-output-val'), 10)).toBeGreaterThan(0);
    expect($('meter-output').style.width).toBe(text('level-output-val'));
    const wave = strokes.at(-1);
    expect(wave.width).toBe(2);
    expect(wave.points).toHaveLength(220);
    expect(['rgba(132,204,22,0.85)', 'rgba(96,165,250,0.85)']).toContain(wave.style);

    $('stop-btn').click();
    expect(text('status-pill-text')).toBe('Stopped');
    await flush();
    expect([text('status-pill-text'), text('level-priority-val'), text('level-output-val')]).toEqual(['Stopped', '0%', '0%']);
    expect([$('start-btn').disabled, $('stop-btn').disabled]).toEqual([false, true]);
    expect([text('state-priority'), text('state-secondary'), text('engine-meta')]).toEqual(['Idle', 'Idle', 'Ready']);
    expect($('switch-core').classList.contains('is-live')).toBe(false);
  });

  test('gain sliders are sent 180 ms after the last move', async () => {
    await start();
    for (const value of ['120', '140', '150']) {
      $('slider-prio-vol').value = value;
      $('slider-prio-vol').dispatchEvent(new Event('input'));
      await vi.advanceTimersByTimeAsync(100);
    }
    $('slider-out-boost').value = '6';
    $('slider-out-boost').dispatchEvent(new Event('input'));
    expect([text('prio-vol-val'), text('out-boost-val')]).toEqual(['150%', '6 dB']);
    await vi.advanceTimersByTimeAsync(179);
    expect(previewCall('get_config').engine.priority_volume).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(previewCall('get_config').engine).toMatchObject({ priority_volume: 1.5, output_boost_db: 6 });
  });
});

describe('inside the program', () => {
  test('with the cable listed first, the microphone lists choose physical devices', async () => {
    const cable = device('CABLE Output', false, true);
    const shell = scriptedShell({
      list_inputs: [cable, device('Desk Microphone'), device('Headset Microphone', true)],
      get_config: config({ priority_input_id: '', secondary_input_id: '' }),
    });
    await start();
    expect([$('select-priority').value, $('select-secondary').value]).toEqual(['Headset Microphone', 'Desk Microphone']);

    // One physical microphone: the fallback repeats it rather than take the cable.
    shell.table.list_inputs = [cable, device('Headset Microphone', true)];
    shell.emit('config-changed', null);
    await flush();
    expect([$('select-priority').value, $('select-secondary').value]).toEqual(['Headset Microphone', 'Headset Microphone']);

    // Saved choices stay, the cable too.
    shell.table.get_config = config({ priority_input_id: 'Headset Microphone', secondary_input_id: 'CABLE Output' });
    shell.emit('config-changed', null);
    await flush();
    expect($('select-secondary').value).toBe('CABLE Output');
  });

  test('version, events and the start-up update check that fails until the updater exists', async () => {
    const shell = scriptedShell();
    await start();
    expect(text('app-version')).toBe('v0.1.3');
    expect(shell.listening()).toEqual(['config-changed', 'engine-status']);
    expect($('app-version').classList.contains('version--clickable')).toBe(true);
    expect($('app-version').title).toBe('Click to check for updates');
    expect($('app-update-banner').hidden).toBe(false);
    expect(text('app-update-banner-text')).toBe('Update check failed: Command plugin:updater|check not found');
    expect($('app-update-banner').dataset.phase).toBe('error');
    expect([text('app-update-banner-update-btn'), $('app-update-banner-update-btn').disabled]).toEqual(['Update', false]);
    expect(warn).toHaveBeenCalledWith('[App Update] check failed:', 'Command plugin:updater|check not found');

    await push(shell, {
      ...stoppedStatus, running: true, active_source: 'priority', priority_gate: true, priority_level: 0.05,
      priority_connected: true, secondary_connected: true, sample_rate: 44100,
    });
    expect(text('status-pill-text')).toBe('Priority mic live');
    expect([text('level-priority-val'), text('engine-meta'), text('state-priority')]).toEqual(['40%', 'Live · 44100 Hz', 'Passing through']);

    shell.table.get_config = config({ hold_ms: 600 });
    shell.emit('config-changed', config({ hold_ms: 600 }));
    await flush();
    expect(text('hold-val')).toBe('600 ms');
  });

  test('a shell without a version answer still delivers events', async () => {
    const shell = scriptedShell({
      'plugin:app|version': () => {
        throw 'plugin:app|version not allowed';
      },
    });
    await start();
    expect(text('app-version')).toBe('v0.1.3');
    expect(shell.listening()).toEqual(['config-changed', 'engine-status']);
    expect(optionLabels('select-priority')).toEqual(['Select device…', 'Headset Microphone · default', 'Desk Microphone']);
  });

  test('the engine parameters read from the controls', async () => {
    const shell = scriptedShell({ set_engine_config: (args) => config(args.engine) });
    await start();
    $('slider-threshold').value = '35';
    $('slider-hold').value = '400';
    $('slider-fade').value = '25';
    $('slider-sec-vol').value = '80';
    $('slider-sec-boost').value = '12';
    $('select-secondary').value = 'Headset Microphone';
    $('apply-btn').click();
    await flush();
    const [args] = shell.named('set_engine_config');
    expect(Object.keys(args.engine)).toEqual([
      'priority_input_id', 'secondary_input_id', 'output_id', 'threshold', 'hold_ms', 'crossfade_ms',
      'output_gain', 'exclusive', 'priority_volume', 'secondary_volume', 'output_volume',
      'priority_boost_db', 'secondary_boost_db', 'output_boost_db',
    ]);
    expect(args.engine).toEqual({
      priority_input_id: 'Headset Microphone',
      secondary_input_id: 'Headset Microphone',
      output_id: 'CABLE Input',
      threshold: 0.035,
      hold_ms: 400,
      crossfade_ms: 25,
      output_gain: 1,
      exclusive: true,
      priority_volume: 1,
      secondary_volume: 0.8,
      output_volume: 1,
      priority_boost_db: 0,
      secondary_boost_db: 12,
      output_boost_db: 0,
    });
    // Save sends the preferences after the parameters.
    expect(shell.calls.map(([c]) => c).filter((c) => c.startsWith('set_'))).toEqual(['set_engine_config', 'set_app_prefs']);
    expect(text('apply-btn')).toBe('Saved ✓');
    await vi.advanceTimersByTimeAsync(1200);
    expect(text('apply-btn')).toBe('Save settings');
  });

  test('one send per burst of gain moves; a failed send stays quiet', async () => {
    const shell = scriptedShell({
      set_engine_config: () => {
        throw 'Write config: No space left on device (os error 28)';
      },
    });
    await start();
    shell.table.get_status = () => new Promise(() => {});
    for (const value of ['3', '4', '5']) {
      $('slider-sec-boost').value = value;
      $('slider-sec-boost').dispatchEvent(new Event('input'));
      await vi.advanceTimersByTimeAsync(150);
    }
    await vi.advanceTimersByTimeAsync(180);
    expect(shell.named('set_engine_config').map((a) => a.engine.secondary_boost_db)).toEqual([5]);
    expect($('error-banner').hidden).toBe(true);
    // The switching sliders are only redrawn; they go out with Save or Start.
    $('slider-hold').value = '900';
    $('slider-hold').dispatchEvent(new Event('input'));
    await vi.advanceTimersByTimeAsync(1000);
    expect(text('hold-val')).toBe('900 ms');
    expect(shell.named('set_engine_config')).toHaveLength(1);
  });

  test('no virtual output device', async () => {
    scriptedShell({
      list_outputs: [device('Speakers', true)],
      get_config: config({ output_id: '' }),
      set_engine_config: (args) => config(args.engine),
    });
    await start();
    expect(optionLabels('select-output')).toEqual(['No virtual cable found — install VB-CABLE first']);
    expect(text('label-output')).toBe('No virtual cable found — install VB-CABL…');
    const shell = scriptedShell({ set_engine_config: (args) => config(args.engine) });
    $('apply-btn').click();
    await flush();
    expect(shell.named('set_engine_config')[0].engine.output_id).toBe('');
  });

  test('saved settings applied to the controls', async () => {
    scriptedShell({
      get_config: {
        engine: { ...config().engine, threshold: 0.35, hold_ms: undefined, output_volume: undefined, output_gain: 0.5, priority_boost_db: 5.6 },
        auto_start_engine: true,
        start_with_windows: false,
        keybinds: { toggle_engine: '', show_window: 'Ctrl+F5' },
      },
    });
    await start();
    expect([$('slider-threshold').value, text('threshold-val'), $('threshold-mark').style.left]).toEqual(['200', '20.0%', '100%']);
    expect([text('hold-val'), text('out-vol-val'), text('prio-boost-val')]).toEqual(['350 ms', '50%', '6 dB']);
    expect([$('check-autostart').checked, $('check-start-windows').checked, $('check-start-minimized').checked]).toEqual([true, false, true]);
    expect([text('keybind-toggle'), text('keybind-show')]).toEqual(['Click to bind', 'Ctrl+F5']);
    expect($('keybind-toggle').classList.contains('is-empty')).toBe(true);
  });

  test('a zero threshold counts as the default', async () => {
    scriptedShell({ get_config: config({ threshold: 0 }) });
    await start();
    expect(text('threshold-val')).toBe('2.0%');
  });

  test('the fallback list never repeats the priority device when another exists', async () => {
    scriptedShell({ get_config: config({ secondary_input_id: 'Headset Microphone' }) });
    await start();
    expect([$('select-priority').value, $('select-secondary').value]).toEqual(['Headset Microphone', 'Desk Microphone']);
  });

  test('with one microphone the fallback is that microphone', async () => {
    scriptedShell({ list_inputs: [device('Headset Microphone', true)], get_config: config({ secondary_input_id: '' }) });
    await start();
    expect([$('select-priority').value, $('select-secondary').value]).toEqual(['Headset Microphone', 'Headset Microphone']);
  });

  test('a load failure at start and from the refresh button', async () => {
    const shell = scriptedShell({
      list_inputs: () => {
        throw 'Audio server is not reachable';
      },
      // A status render would hide the banner again.
      get_status: () => new Promise(() => {}),
    });
    await start();
    expect($('error-banner').hidden).toBe(false);
    expect(text('error-banner')).toBe('Failed to load devices: Audio server is not reachable');
    expect($('select-priority').options).toHaveLength(0);

    $('refresh-devices-btn').click();
    await flush();
    expect(text('error-banner')).toBe('Audio server is not reachable');
  });

  test('a start failure shows its text and gives Start back', async () => {
    const shell = scriptedShell({
      set_engine_config: (args) => config(args.engine),
      start_engine: () => {
        throw 'Priority microphone not found: Headset Microphone';
      },
    });
    await start();
    shell.table.get_status = () => new Promise(() => {});
    $('start-btn').click();
    await flush();
    expect([text('status-pill-text'), $('status-pill').className]).toEqual(['Error', 'status-pill status-pill--error']);
    expect([$('error-banner').hidden, text('error-banner')]).toEqual([false, 'Priority microphone not found: Headset Microphone']);
    expect([$('start-btn').disabled, $('stop-btn').disabled]).toEqual([false, true]);
  });

  test('a command error outlives the polls until the engine changes state or the next action', async () => {
    const refusal = 'Select a virtual output device';
    const shell = scriptedShell({
      set_engine_config: (args) => config(args.engine),
      start_engine: () => {
        throw refusal;
      },
    });
    await start();
    const banner = () => ($('error-banner').hidden ? null : text('error-banner'));
    const scrolled = [];
    Element.prototype.scrollIntoView = function (options) {
      scrolled.push([this.id, options]);
    };

    $('start-btn').click();
    await flush();
    await vi.advanceTimersByTimeAsync(800);
    expect([banner(), text('status-pill-text')]).toEqual([refusal, 'Stopped']);
    // Brought into sight once, not again by every poll that keeps it.
    expect(scrolled).toEqual([['error-banner', { block: 'nearest' }]]);
    delete Element.prototype.scrollIntoView;

    // Started elsewhere (tray, shortcut): the refusal is over.
    shell.emit('engine-status', { ...stoppedStatus, running: true, active_source: 'secondary' });
    expect(banner()).toBe(null);
    shell.emit('engine-status', stoppedStatus);
    expect(banner()).toBe(null);

    // An engine message replaces it for good; so does the next Start.
    $('start-btn').click();
    await flush();
    shell.emit('engine-status', { ...stoppedStatus, error: 'Output device lost' });
    shell.emit('engine-status', stoppedStatus);
    expect(banner()).toBe(null);
    $('start-btn').click();
    await flush();
    expect(banner()).toBe(refusal);
    shell.table.start_engine = { ...stoppedStatus, running: true, active_source: 'secondary' };
    shell.table.get_status = () => new Promise(() => {});
    $('start-btn').click();
    await flush();
    expect([banner(), text('status-pill-text')]).toEqual([null, 'Fallback mic live']);
  });

  test('an engine error while stopped and a warning while running reach the error banner', async () => {
    const shell = scriptedShell();
    await start();
    await push(shell, { ...stoppedStatus, error: 'Output device lost' });
    expect([text('status-pill-text'), text('error-banner'), $('error-banner').hidden]).toEqual(['Error', 'Output device lost', false]);
    await push(shell, { ...stoppedStatus, running: true, active_source: 'silence', warning: 'Priority mic disconnected' });
    expect([text('status-pill-text'), text('error-banner'), text('route-hint')]).toEqual([
      'Priority mic disconnected', 'Priority mic disconnected', 'Engine stays running — devices will reconnect automatically',
    ]);
    expect($('status-pill').className).toBe('status-pill status-pill--warning');
    await push(shell, { ...stoppedStatus, running: true, active_source: 'silence', sample_rate: 48000 });
    expect([text('status-pill-text'), $('error-banner').hidden, text('error-banner')]).toEqual(['Running', true, '']);
  });

  test('with the output lost nothing shows as routed, and the driver banner is read again', async () => {
    const shell = scriptedShell();
    await start();
    const live = { ...stoppedStatus, running: true, active_source: 'secondary', secondary_level: 0.05, output_level: 0.05,
      priority_connected: true, secondary_connected: true, output_connected: true, sample_rate: 48000 };
    await push(shell, live);
    expect([text('status-pill-text'), text('state-secondary')]).toEqual(['Fallback mic live', 'Passing through']);
    const driverReads = () => shell.named('get_vbcable_status').length;
    const readsBefore = driverReads();

    shell.table.get_vbcable_status = { installed: false, bundled: true, note: 'gone', next_steps: [] };
    const lost = { ...live, output_connected: false, warning: 'Virtual output disconnected — waiting to reconnect' };
    strokes.length = 0;
    shell.emit('engine-status', lost);
    await push(shell, lost);
    expect([text('status-pill-text'), $('status-pill').className, $('status-pill').title]).toEqual([
      'Virtual output disconnected — waiting to reconnect', 'status-pill status-pill--warning',
      'Virtual output disconnected — waiting to reconnect',
    ]);
    expect([text('state-priority'), text('state-secondary'), text('active-source-label'), text('level-output-val')]).toEqual([
      'Not routed', 'Not routed', 'Reconnecting', '0%',
    ]);
    expect(['card-secondary', 'card-output'].map((id) => $(id).classList.contains('is-active'))).toEqual([false, false]);
    expect([...$('switch-core').classList]).toEqual(['switch-core', 'is-warning']);
    // One still line for both renders: a lost output does not move the wave.
    expect(strokes).toEqual([{ style: 'rgba(250,204,21,0.45)', width: 1, points: [[0, 24], [220, 24]] }]);
    expect(driverReads()).toBe(readsBefore + 1);
    expect(text('setup-tip')).toBe('gone');

    shell.table.get_vbcable_status = { installed: true, bundled: true, note: 'back', next_steps: [] };
    await push(shell, live);
    expect([text('status-pill-text'), text('state-secondary'), $('switch-core').className]).toEqual([
      'Fallback mic live', 'Passing through', 'switch-core is-live',
    ]);
    expect(driverReads()).toBe(readsBefore + 2);
    expect(text('setup-tip')).toBe('back');
  });

  test('the answer of a manual update check stays through the polls until the next action', async () => {
    const shell = scriptedShell();
    await start();
    shell.table['plugin:updater|check'] = null;
    $('settings-btn').click();
    $('check-updates-btn').click();
    await flush();
    await vi.advanceTimersByTimeAsync(800);
    expect([$('update-answer').hidden, text('update-answer')]).toEqual([false, 'You are on the latest version.']);
    expect([$('app-update-banner').hidden, text('app-update-banner-text')]).toEqual([false, 'You are on the latest version.']);
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', bubbles: true }));
    expect([$('update-answer').hidden, $('app-update-banner').hidden]).toEqual([true, true]);

    // A click on the version: the banner under the header answers.
    $('settings-modal').querySelector('[data-close-settings]').click();
    $('app-version').click();
    await flush();
    await vi.advanceTimersByTimeAsync(800);
    expect([$('app-update-banner').hidden, text('app-update-banner-text')]).toEqual([false, 'You are on the latest version.']);
    $('refresh-devices-btn').dispatchEvent(new Event('pointerdown', { bubbles: true }));
    expect($('app-update-banner').hidden).toBe(true);
  });

  test('a hidden window asks for no status; shown again, it asks at once', async () => {
    const shell = scriptedShell();
    await start();
    const polls = () => shell.named('get_status').length;
    await vi.advanceTimersByTimeAsync(400);
    expect(polls()).toBeGreaterThanOrEqual(5);

    let hidden = true;
    vi.spyOn(document, 'hidden', 'get').mockImplementation(() => hidden);
    document.dispatchEvent(new Event('visibilitychange'));
    const whenHidden = polls();
    await vi.advanceTimersByTimeAsync(2000);
    expect(polls()).toBe(whenHidden);

    hidden = false;
    document.dispatchEvent(new Event('visibilitychange'));
    expect(polls()).toBe(whenHidden + 1);
    await vi.advanceTimersByTimeAsync(800);
    expect(polls()).toBeGreaterThanOrEqual(whenHidden + 10);
  });

  test('an unchanged status touches nothing on the page', async () => {
    const live = { ...stoppedStatus, running: true, active_source: 'secondary', secondary_level: 0.05,
      priority_connected: true, secondary_connected: true, output_connected: true, sample_rate: 48000 };
    const shell = scriptedShell();
    await start();
    for (const status of [stoppedStatus, live]) {
      await push(shell, status);
      await vi.advanceTimersByTimeAsync(200);
      const changes = [];
      const observer = new MutationObserver((records) => changes.push(...records));
      observer.observe(document.getElementById('app'), { subtree: true, childList: true, attributes: true, characterData: true });
      strokes.length = 0;
      await push(shell, status);
      await vi.advanceTimersByTimeAsync(400);
      observer.disconnect();
      // Running, only the turning ring and the pulsing dot move between equal records.
      const moved = changes.map((r) => `${r.type} ${r.target.id || r.target.getAttribute?.('class') || r.target.tagName} ${r.attributeName ?? ''}`);
      expect(moved.filter((m) => m !== 'attributes circle style' && m !== 'attributes status-dot style')).toEqual([]);
      expect(document.querySelector('.switch-core__ring circle').style.strokeDashoffset).toMatch(status.running ? /^-?\d/ : /^$/);
      // Stopped, the still line is not drawn again; running, the wave moves with each record.
      if (status.running) expect(strokes.length).toBeGreaterThanOrEqual(5);
      else expect(strokes).toEqual([]);
    }
  });

  test('the pill, the ring and the live dot move in frames of their own at half the status rate, and the dot rests when the engine stops', async () => {
    const live = { ...stoppedStatus, running: true, active_source: 'priority', priority_gate: true,
      priority_level: 0.05, priority_connected: true, secondary_connected: true, output_connected: true,
      sample_rate: 48000 };
    let current = live;
    scriptedShell({ get_status: () => structuredClone(current) });
    await start();
    await vi.advanceTimersByTimeAsync(100);
    const dot = document.querySelector('.status-dot');
    const side = (cls) => cls === 'circle' || cls === 'status-dot' || cls.startsWith('status-pill');
    const frames = [];
    const observer = new MutationObserver((records) => {
      frames.push(records.map((r) => r.target.getAttribute?.('class') ?? r.target.tagName ?? ''));
    });
    observer.observe(document.getElementById('app'), { subtree: true, attributes: true });
    // Twenty live renders, then the microphones take turns.
    await vi.advanceTimersByTimeAsync(1600);
    for (const source of ['secondary', 'priority', 'secondary']) {
      current = { ...live, active_source: source, priority_gate: source === 'priority', secondary_level: 0.07 };
      await vi.advanceTimersByTimeAsync(400);
    }
    const pillFrames = frames.filter((f) => f.some((cls) => cls.startsWith('status-pill')));
    expect(frames.filter((f) => f.some(side) && !f.every(side))).toEqual([]);
    // About 35 renders: the ring turns and the dot pulses with every second one, and
    // with each that brings the pill something new.
    const ringFrames = frames.filter((f) => f.includes('circle')).length;
    const dotFrames = frames.filter((f) => f.includes('status-dot')).length;
    expect(ringFrames).toBeGreaterThanOrEqual(15);
    expect(ringFrames).toBeLessThanOrEqual(22);
    expect(dotFrames).toBe(ringFrames);
    expect(pillFrames).toHaveLength(3);
    // The dashes run round by their offset along the circle, within one dash and gap.
    const offset = Number(document.querySelector('.switch-core__ring circle').style.strokeDashoffset);
    expect(offset).toBeLessThanOrEqual(0);
    expect(offset).toBeGreaterThan(-22.5);
    expect(dot.style.transform).toMatch(/^scale\(/);
    // A pulse on its way when the engine stops never arrives: the dot rests.
    frames.length = 0;
    current = stoppedStatus;
    await vi.advanceTimersByTimeAsync(400);
    observer.disconnect();
    expect([dot.style.transform, dot.style.opacity]).toEqual(['', '']);
    expect(frames.filter((f) => f.some(side) && !f.every(side))).toEqual([]);
  });

  test('a changed device list redraws the card labels without sending anything', async () => {
    const shell = scriptedShell();
    await start();
    $('select-priority').value = '';
    $('select-priority').dispatchEvent(new Event('change'));
    expect(text('label-priority')).toBe('Select device…');
    expect(shell.named('set_engine_config')).toHaveLength(0);
  });

  test('Website and the attribution link open the vendor page through the program', async () => {
    const shell = scriptedShell({ open_vb_cable_page: null });
    await start();
    $('open-vbcable-btn').click();
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    $('vbcable-origin-link').dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await flush();
    expect(shell.named('open_vb_cable_page')).toHaveLength(2);
  });
});

describe('settings dialog and shortcut capture', () => {
  const key = (k, mods = {}) => {
    const event = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...mods });
    document.activeElement.dispatchEvent(event);
    return event;
  };

  test('capture, cancel, clear and save', async () => {
    const shell = scriptedShell({ set_app_prefs: (args) => config({}, { keybinds: args.keybinds }) });
    await start();
    $('settings-btn').click();
    expect($('settings-modal').hidden).toBe(false);

    $('keybind-show').click();
    expect([text('keybind-show'), $('keybind-show').className]).toEqual(['Press keys… (Esc cancel)', 'keybind-btn is-listening']);
    const plain = key('m');
    expect(plain.defaultPrevented).toBe(true);
    expect(text('keybind-show')).toBe('Press keys… (Esc cancel)');
    key('Control', { ctrlKey: true });
    key('k', { ctrlKey: true, altKey: true });
    expect([text('keybind-show'), $('keybind-show').className]).toEqual(['Ctrl+Alt+K', 'keybind-btn']);

    // Escape ends a capture without change and leaves the dialog open.
    $('keybind-toggle').click();
    key('Escape');
    expect([text('keybind-toggle'), $('settings-modal').hidden]).toEqual(['Ctrl+Alt+Shift+M', false]);

    // A second capture replaces the first; clearing the captured name ends it.
    $('keybind-toggle').click();
    $('keybind-show').click();
    expect([text('keybind-toggle'), text('keybind-show')]).toEqual(['Ctrl+Alt+Shift+M', 'Press keys… (Esc cancel)']);
    document.querySelector('[data-clear="show_window"]').click();
    expect([text('keybind-show'), $('keybind-show').className]).toEqual(['Click to bind', 'keybind-btn is-empty']);
    key('F9');
    expect(text('keybind-show')).toBe('Click to bind');

    $('check-autostart').checked = true;
    $('settings-save-btn').click();
    await flush();
    expect(shell.named('set_app_prefs')).toEqual([
      {
        auto_start_engine: true,
        start_minimized: true,
        start_with_windows: true,
        minimize_to_tray: true,
        keybinds: { toggle_engine: 'Ctrl+Alt+Shift+M', show_window: '' },
      },
    ]);
    expect(Object.keys(shell.named('set_app_prefs')[0])).toEqual([
      'auto_start_engine', 'start_minimized', 'start_with_windows', 'minimize_to_tray', 'keybinds',
    ]);
    expect($('settings-modal').hidden).toBe(true);
    expect(text('apply-btn')).toBe('Settings saved ✓');
    await vi.advanceTimersByTimeAsync(1200);
    expect(text('apply-btn')).toBe('Save settings');
  });

  test('Escape without a capture closes the dialog; closing ends a capture; edits stay', async () => {
    scriptedShell();
    await start();
    $('settings-btn').click();
    key('Escape');
    expect($('settings-modal').hidden).toBe(true);

    $('settings-btn').click();
    $('keybind-toggle').click();
    document.querySelector('.modal__backdrop').click();
    expect([$('settings-modal').hidden, text('keybind-toggle')]).toEqual([true, 'Ctrl+Alt+Shift+M']);
    // Keys go their normal way again.
    expect(key('m').defaultPrevented).toBe(false);

    $('settings-btn').click();
    document.querySelector('[data-clear="toggle_engine"]').click();
    document.querySelector('.modal__foot [data-close-settings]').click();
    $('settings-btn').click();
    expect(text('keybind-toggle')).toBe('Click to bind');
  });

  test('a failed save keeps the dialog open and shows the error', async () => {
    const shell = scriptedShell({
      set_app_prefs: () => {
        throw "Invalid toggle hotkey 'Ctrl+Alt+Nope': unknown key";
      },
    });
    await start();
    shell.table.get_status = () => new Promise(() => {});
    $('settings-btn').click();
    $('settings-save-btn').click();
    await flush();
    expect($('settings-modal').hidden).toBe(false);
    expect(text('error-banner')).toBe("Invalid toggle hotkey 'Ctrl+Alt+Nope': unknown key");
  });
});

describe('driver banner', () => {
  // [status, title, install text, install disabled, is-ready, is-pending]
  test.each([
    [{ installed: true, bundled: true }, 'VB-CABLE ready', 'Installed', true, true, false],
    [{ installed: false, bundled: true, awaiting_reboot: true }, 'Finish install / reboot', 'Re-launch installer', false, false, true],
    [{ installed: false, bundled: false, awaiting_reboot: true }, 'Finish install / reboot', 'Re-launch installer', true, false, true],
    [{ installed: false, bundled: true }, 'Install bundled VB-CABLE', 'Install VB-CABLE', false, false, false],
    [{ installed: false, bundled: false }, 'VB-CABLE required', 'Package missing', true, false, false],
    [{ installed: true, bundled: false, awaiting_reboot: true }, 'VB-CABLE ready', 'Installed', true, true, false],
  ])('%j', async (driver, title, installText, disabled, ready, pending) => {
    scriptedShell({ get_vbcable_status: { note: 'n', next_steps: [], ...driver } });
    await start();
    expect($('setup-banner').hidden).toBe(false);
    expect([text('setup-title'), text('install-vbcable-btn'), $('install-vbcable-btn').disabled]).toEqual([title, installText, disabled]);
    expect([$('setup-banner').classList.contains('is-ready'), $('setup-banner').classList.contains('is-pending')]).toEqual([ready, pending]);
    expect($('setup-next-steps').innerHTML).toBe('');
  });

  test('steps are escaped; without a driver status the hints stand in', async () => {
    const shell = scriptedShell({
      get_vbcable_status: { installed: false, bundled: false, note: 'n', next_steps: ['Open <Sound> & "Recording"', null] },
    });
    await start();
    expect($('setup-next-steps').innerHTML).toBe(
      '<ol class="setup-steps"><li>Open &lt;Sound&gt; &amp; "Recording"</li><li></li></ol>',
    );
    shell.table.get_vbcable_status = null;
    shell.table.get_setup_hints = { has_virtual_output: false, virtual_outputs: [], tip: 'Install the cable.' };
    $('refresh-btn-setup').click();
    await flush();
    expect([text('setup-title'), text('setup-tip'), text('install-vbcable-btn')]).toEqual([
      'VB-CABLE required', 'Install the cable.', 'Package missing',
    ]);
  });

  test('install launches, shows the answer and reloads 4 s later', async () => {
    const shell = scriptedShell({
      get_vbcable_status: { installed: false, bundled: true, note: 'n', next_steps: [] },
      install_vbcable: 'Setting up the virtual cable…',
    });
    await start();
    $('install-vbcable-btn').click();
    expect([text('install-vbcable-btn'), $('install-vbcable-btn').disabled]).toEqual(['Launching…', true]);
    await flush();
    expect(text('setup-tip')).toBe('Setting up the virtual cable…');
    const loads = shell.named('get_vbcable_status').length;
    await vi.advanceTimersByTimeAsync(3999);
    expect(shell.named('get_vbcable_status')).toHaveLength(loads);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.named('get_vbcable_status')).toHaveLength(loads + 1);
  });

  test('an empty install answer and a failed install', async () => {
    const shell = scriptedShell({
      get_vbcable_status: { installed: false, bundled: true, note: 'n', next_steps: [] },
      install_vbcable: '',
    });
    await start();
    $('install-vbcable-btn').click();
    await flush();
    expect(text('setup-tip')).toBe('Installer launched. Complete the setup, reboot if asked, then Refresh.');

    await vi.advanceTimersByTimeAsync(4000);
    expect([text('install-vbcable-btn'), $('install-vbcable-btn').disabled]).toEqual(['Install VB-CABLE', false]);
    shell.table.install_vbcable = () => {
      throw 'Failed to launch installer: permission denied';
    };
    shell.table.get_status = () => new Promise(() => {});
    $('install-vbcable-btn').click();
    await flush();
    expect([text('install-vbcable-btn'), $('install-vbcable-btn').disabled]).toEqual(['Install VB-CABLE', false]);
    expect(text('error-banner')).toBe('Failed to launch installer: permission denied');
  });
});

describe('platform texts', () => {
  const linuxNavigator = { platform: 'Linux x86_64' };
  test.each([
    ['WebKitGTK on Linux', { platform: 'Linux x86_64' }, LINUX_TEXTS],
    ['Windows', { platform: 'Win32' }, WINDOWS_TEXTS],
    ['nothing reported', {}, WINDOWS_TEXTS],
  ])('%s', (_name, nav, texts) => {
    expect(platformTexts(nav)).toBe(texts);
  });

  test('on Linux the page speaks of the cable in the sound server, not of the vendor driver', async () => {
    scriptedShell({
      list_outputs: [device('Speakers', true)],
      get_vbcable_status: { installed: false, bundled: true, note: 'n', next_steps: [], awaiting_reboot: false },
    });
    stopPage = startPage(document, { texts: platformTexts(linuxNavigator) });
    await stopPage.ready;
    await flush();
    expect([text('setup-title'), text('install-vbcable-btn'), text('open-vbcable-btn')]).toEqual([
      'Create the virtual cable', 'Install cable', 'VB-Audio website',
    ]);
    expect(text('setup-attr')).toBe(
      'On Linux the cable is a virtual device of your own sound server (PulseAudio or PipeWire). ' +
        'VB-CABLE, its Windows counterpart, is a product of VB-Audio Software · vb-audio.com',
    );
    expect(optionLabels('select-output')).toEqual(['No virtual cable found — install the cable first']);
    expect(document.querySelector('#check-start-windows + span').textContent).toBe('Start at login');
    expect(document.querySelector('.app-footer > span:last-child').textContent).toBe(
      'Virtual cable by your sound server (PulseAudio or PipeWire)',
    );
    // The page's words name no Windows driver, installer or reboot.
    const shown = document.getElementById('app').textContent;
    expect(shown).not.toMatch(/Start with Windows|Install VB-CABLE|donationware|\(VB-Cable\)|Bundled VB-Audio/);
  });
});

describe('fillDeviceSelect', () => {
  const inputs = [device('USB Mic'), device('Headset', true), device('Webcam Mic')];
  const outputs = [device('Speakers', true), device('CABLE Input', false, true), device('CABLE In 16ch', false, true)];
  const cable = device('CABLE Output', false, true);

  // [devices, saved id, options, labels, selected value]
  test.each([
    ['saved device present', inputs, 'Webcam Mic', {}, 'Webcam Mic'],
    ['saved device gone: the default', inputs, 'Old Mic', {}, 'Headset'],
    ['nothing saved: the default', inputs, '', {}, 'Headset'],
    ['no default: the first', [device('A'), device('B')], '', {}, 'A'],
    ['virtual preferred: the first virtual', outputs, 'Gone', { preferVirtual: true }, 'CABLE Input'],
    ['virtual preferred, none virtual: the first', [device('Speakers', true)], '', { preferVirtual: true }, 'Speakers'],
    ['empty list', [], 'x', {}, ''],
    ['cable listed first, nothing saved: the physical default', [cable, device('A'), device('B', true)], '', {}, 'B'],
    ['cable listed first, no default: the first physical', [cable, device('A'), device('B')], '', {}, 'A'],
    ['saved device gone, cable marked default: the physical one', [device('CABLE Output', true, true), device('A')], 'Old', {}, 'A'],
    ['only the cable: nothing chosen', [cable], '', {}, ''],
    ['a saved cable stays', [cable, device('A', true)], 'CABLE Output', {}, 'CABLE Output'],
  ])('%s', (_name, devices, saved, options, selected) => {
    const select = document.createElement('select');
    fillDeviceSelect(select, devices, saved, options);
    expect(select.value).toBe(selected);
    expect(select.options).toHaveLength(devices.length + 1);
  });

  test.each([
    [outputs, {}, ['Select device…', 'Speakers · default', 'CABLE Input · virtual', 'CABLE In 16ch · virtual']],
    [outputs, { preferVirtual: true }, ['Select device…', 'Speakers · default', 'CABLE Input', 'CABLE In 16ch']],
    [[device('Both', true, true)], {}, ['Select device…', 'Both · default · virtual']],
    [[], {}, ['No devices found']],
    [[], { emptyHint: 'Install the cable' }, ['Install the cable']],
  ])('labels %#', (devices, options, labels) => {
    const select = document.createElement('select');
    fillDeviceSelect(select, devices, '', options);
    expect([...select.options].map((o) => o.textContent)).toEqual(labels);
    expect(select.options[0].value).toBe('');
  });
});
