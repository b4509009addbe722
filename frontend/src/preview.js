// Preview mode: the page opened in a plain browser (no desktop shell) answers every
// command itself, with two microphones, a virtual cable and a simulated voice, so the
// page can be looked at and worked on without the program.
import { DEFAULT_KEYBINDS } from './format.js';

export const VENDOR_ORIGIN = 'https://vb-audio.com';
export const VENDOR_PAGE = 'https://vb-audio.com/Cable/';
export const VENDOR_LICENSING = 'https://vb-audio.com/Services/licensing.htm';

const device = (name, isDefault, isVirtual) => ({
  id: name,
  name,
  is_default: isDefault,
  is_virtual: isVirtual,
  max_channels: isVirtual ? 2 : 1,
  sample_rate: 48000,
});

export const PREVIEW_INPUTS = Object.freeze([
  device('Headset Microphone', true, false),
  device('Desk Mic (USB)', false, false),
]);

export const PREVIEW_OUTPUTS = Object.freeze([
  device('CABLE Input (VB-Audio Virtual Cable)', false, true),
  device('Speakers', true, false),
]);

const GAIN_KEYS = [
  'priority_volume',
  'secondary_volume',
  'output_volume',
  'priority_boost_db',
  'secondary_boost_db',
  'output_boost_db',
];
const PREF_KEYS = ['auto_start_engine', 'start_minimized', 'start_with_windows', 'minimize_to_tray'];

let state;

export function resetPreview() {
  state = {
    running: false,
    priority_level: 0,
    secondary_level: 0,
    output_level: 0,
    active_source: 'stopped',
    priority_gate: false,
    frames_processed: 0,
    t: 0,
    keybinds: { ...DEFAULT_KEYBINDS },
    auto_start_engine: false,
    start_minimized: true,
    start_with_windows: true,
    minimize_to_tray: true,
    gains: {
      priority_volume: 1,
      secondary_volume: 1,
      output_volume: 1,
      priority_boost_db: 0,
      secondary_boost_db: 0,
      output_boost_db: 0,
    },
  };
}
resetPreview();

function previewConfig() {
  return {
    engine: {
      priority_input_id: 'Headset Microphone',
      secondary_input_id: 'Desk Mic (USB)',
      output_id: 'CABLE Input (VB-Audio Virtual Cable)',
      threshold: 0.02,
      hold_ms: 350,
      crossfade_ms: 40,
      output_gain: 1,
      exclusive: true,
      ...state.gains,
    },
    auto_start_engine: state.auto_start_engine,
    start_minimized: state.start_minimized,
    start_with_windows: state.start_with_windows,
    minimize_to_tray: state.minimize_to_tray,
    keybinds: { ...state.keybinds },
  };
}

// A voice on the priority microphone that comes and goes with sin(t), over a steady
// murmur on the fallback one.
function previewStatus() {
  state.t += 0.08;
  if (state.running) {
    const on = Math.sin(state.t) > 0.35;
    state.priority_level = on ? 0.04 + Math.random() * 0.08 : Math.random() * 0.008;
    state.secondary_level = 0.015 + Math.random() * 0.03;
    state.priority_gate = on;
    state.active_source = on ? 'priority' : 'secondary';
    state.output_level = on ? state.priority_level : state.secondary_level;
  }
  return {
    running: state.running,
    active_source: state.active_source,
    priority_level: state.priority_level,
    secondary_level: state.secondary_level,
    output_level: state.output_level,
    priority_gate: state.priority_gate,
    error: null,
    warning: null,
    priority_connected: true,
    secondary_connected: true,
    output_connected: true,
    sample_rate: 48000,
    frames_processed: state.frames_processed,
  };
}

function previewDriverStatus() {
  return {
    installed: true,
    bundled: true,
    setup_path: 'preview',
    detected_devices: [PREVIEW_OUTPUTS[0].name],
    attribution: 'VB-CABLE donationware',
    license_url: VENDOR_LICENSING,
    origin_url: VENDOR_ORIGIN,
    note: 'Preview mode — cable treated as installed.',
    next_steps: ['Set Virtual Output → CABLE Input', 'In Discord, set mic → CABLE Output', 'Press Start'],
    awaiting_reboot: false,
  };
}

export function previewCall(command, args = {}) {
  switch (command) {
    case 'list_inputs':
      return PREVIEW_INPUTS.map((d) => ({ ...d }));
    case 'list_outputs':
      return PREVIEW_OUTPUTS.map((d) => ({ ...d }));
    case 'get_setup_hints':
      return {
        has_virtual_output: true,
        virtual_outputs: [{ ...PREVIEW_OUTPUTS[0] }],
        tip: 'Virtual cable detected (preview mode).',
      };
    case 'get_config':
      return previewConfig();
    case 'get_status':
      return previewStatus();
    case 'start_engine':
      state.running = true;
      state.active_source = 'secondary';
      return previewStatus();
    case 'stop_engine':
      state.running = false;
      state.active_source = 'stopped';
      state.priority_level = 0;
      state.secondary_level = 0;
      state.output_level = 0;
      return previewStatus();
    case 'set_engine_config': {
      const engine = args?.engine ?? {};
      for (const key of GAIN_KEYS) if (key in engine) state.gains[key] = engine[key];
      return previewConfig();
    }
    case 'set_app_prefs':
      if (args?.keybinds) state.keybinds = { ...state.keybinds, ...args.keybinds };
      for (const key of PREF_KEYS) if (args?.[key] != null) state[key] = args[key];
      return previewConfig();
    case 'open_vb_cable_page':
      window.open(VENDOR_PAGE, '_blank', 'noopener');
      return null;
    case 'get_vbcable_status':
      return previewDriverStatus();
    case 'install_vbcable':
      return 'Preview: would launch the virtual cable setup.';
    case 'get_default_keybinds':
      return { ...DEFAULT_KEYBINDS };
    default:
      return null;
  }
}
