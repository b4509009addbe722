// The program's commands called from its own page, with the audio sandbox started
// without the virtual cable, so that the page can have the program create it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { invoke as call, launchProgram, scratchDir, startSandbox, waitFor } from './session.js';

const program = process.env.VOXHAVEN_PROGRAM;
let session;
let driver;
let sandbox;
let home;
let opened;

const invoke = (command, args) => call(driver, command, args);

const names = (devices) => devices.map((d) => d.name);

before(async () => {
  assert.ok(program, 'VOXHAVEN_PROGRAM names the program');
  const scratch = scratchDir('voxhaven-commands-');
  home = join(scratch, 'config');
  sandbox = startSandbox(join(scratch, 'sandbox'), { cable: false });
  // A browser opener that only notes what it was asked to open.
  const bin = join(scratch, 'bin');
  opened = join(scratch, 'opened');
  mkdirSync(bin);
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  session = await launchProgram({
    program, home, env: { ...sandbox.env, PATH: `${bin}:${process.env.PATH}` },
  });
  driver = session.driver;
  await driver.wait(async () => (await driver.getTitle()) === 'Quellora Voxhaven', 10000);
});

after(async () => {
  if (session) await session.stop();
  if (sandbox) sandbox.stop();
});

test('settings, status and fixed answers', async () => {
  const config = (await invoke('get_config')).ok;
  assert.equal(config.start_minimized, true);
  assert.equal(config.start_with_windows, true, 'start-up wrote the autostart entry');
  assert.deepEqual(config.keybinds, { toggle_engine: 'Ctrl+Alt+Shift+M', show_window: 'Ctrl+Alt+Shift+I' });
  assert.equal((await invoke('get_status')).ok.running, false);
  assert.deepEqual(await invoke('get_default_keybinds'),
    { ok: { toggle_engine: 'Ctrl+Alt+Shift+M', show_window: 'Ctrl+Alt+Shift+I' } });
  assert.deepEqual(await invoke('get_active_source_label', { source: 'secondary' }), { ok: 'Fallback mic' });
  assert.deepEqual(await invoke('get_active_source_label', { source: 'Secondary' }), {
    err: 'invalid args `source` for command `get_active_source_label`: unknown variant `Secondary`, '
      + 'expected one of `priority`, `secondary`, `silence`, `stopped`',
  });
  assert.deepEqual(await invoke('getConfig'), { err: 'Command getConfig not found' });
});

test('the cable is created from the page and then reported', async () => {
  const outputs = names((await invoke('list_outputs')).ok);
  assert.ok(outputs.includes('Speakers'));
  assert.ok(!outputs.includes('CABLE Input'));
  const hints = (await invoke('get_setup_hints')).ok;
  assert.equal(hints.has_virtual_output, false);
  assert.ok(hints.tip.startsWith('Linux has no virtual microphone'), hints.tip);

  let status = (await invoke('get_vbcable_status')).ok;
  assert.equal(status.installed, false);
  assert.equal(status.bundled, true, 'pactl is at hand');
  assert.ok(status.note.startsWith('A virtual cable can be created'), status.note);

  const installed = await invoke('install_vbcable');
  assert.ok(installed.ok?.startsWith('Virtual cable created'), JSON.stringify(installed));
  status = (await invoke('get_vbcable_status')).ok;
  assert.equal(status.installed, true);
  assert.equal(status.awaiting_reboot, false);
  assert.ok(status.detected_devices.includes('CABLE Input'), status.detected_devices.join());
  assert.ok(status.detected_devices.includes('CABLE Output'), status.detected_devices.join());
  assert.ok(names((await invoke('list_outputs')).ok).includes('CABLE Input'));
  assert.ok(names((await invoke('list_inputs')).ok).includes('CABLE Output'));
  assert.equal((await invoke('get_setup_hints')).ok.has_virtual_output, true);
  // Kept for the next login, in this session's own configuration folder.
  assert.match(readFileSync(join(home, 'pulse', 'default.pa'), 'utf8'), /CABLE Output/);
  assert.ok(existsSync(join(home, 'pipewire', 'pipewire-pulse.conf.d', 'quellora-voxhaven-cable.conf')));
  assert.ok(!existsSync(join(home, 'quellora-voxhaven', 'vbcable-install-pending')));
});

test('the engine runs on the chosen devices', async () => {
  const config = (await invoke('get_config')).ok;
  const engine = {
    ...config.engine,
    priority_input_id: 'Headset Microphone',
    secondary_input_id: 'Desk Microphone',
    output_id: 'CABLE Input',
    threshold: 0.05,
  };
  const saved = await invoke('set_engine_config', { engine });
  assert.equal(saved.ok?.engine.output_id, 'CABLE Input', JSON.stringify(saved));
  assert.equal(saved.ok.engine.threshold, 0.05);
  const started = await invoke('start_engine');
  assert.equal(started.ok?.running, true, JSON.stringify(started));
  assert.equal((await invoke('get_status')).ok.running, true);
  const stopped = await invoke('stop_engine');
  assert.equal(stopped.ok.running, false);
  const file = JSON.parse(readFileSync(join(home, 'quellora-voxhaven', 'config.json'), 'utf8'));
  assert.equal(file.engine.priority_input_id, 'Headset Microphone');
});

test('preferences, their errors and the vendor page', async () => {
  assert.deepEqual(await invoke('set_engine_config', {}), {
    err: 'invalid args `engine` for command `set_engine_config`: command set_engine_config missing required key engine',
  });
  assert.deepEqual(await invoke('set_app_prefs', { start_minimized: 'yes', minimize_to_tray: false }), {
    err: 'invalid args `start_minimized` for command `set_app_prefs`: invalid type: string "yes", expected a boolean',
  });
  assert.equal((await invoke('get_config')).ok.minimize_to_tray, true, 'nothing of a failed call is kept');
  const prefs = await invoke('set_app_prefs', { start_with_windows: false, auto_start_engine: true });
  assert.equal(prefs.ok?.start_with_windows, false, JSON.stringify(prefs));
  assert.equal(prefs.ok.auto_start_engine, true);
  assert.ok(!existsSync(join(home, 'autostart', 'quellora-voxhaven.desktop')));
  assert.equal((await invoke('get_config')).ok.start_with_windows, false);

  assert.deepEqual(await invoke('open_vb_cable_page'), { ok: null });
  // The opener runs on its own: its file may exist a moment before its line is in it.
  const line = await waitFor('the opened address', () => {
    const text = existsSync(opened) ? readFileSync(opened, 'utf8') : '';
    return text.endsWith('\n') && text;
  });
  assert.equal(line, 'https://vb-audio.com/Cable/\n');
});
