// The program's tray and shortcuts on a desktop: its tray item driven over D-Bus by a
// test panel (the StatusNotifier watcher and host of this session's bus), the shortcuts
// pressed with xdotool, and what reaches the page, read through WebKitWebDriver.
// Runs on its own X server and bus: the panel must not show other tests' programs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  deskSettings, invoke as call, launchProgram, scratchDir, startPanel, startSandbox, waitFor,
} from './session.js';

const program = process.env.VOXHAVEN_PROGRAM;
const panelProgram = process.env.VOXHAVEN_TEST_PANEL;
const IDLE = '255,107,114,128';
const LIVE = '255,132,204,22';
let session;
let driver;
let sandbox;
let home;
let panel;

const settings = deskSettings();

const invoke = (command, args) => call(driver, command, args);

// Events the page has received since it started listening: [name, payload] pairs.
const pageEvents = () => driver.executeScript('return window.__trayTestEvents.slice();');
const clearPageEvents = () => driver.executeScript('window.__trayTestEvents.length = 0;');

const press = (keys) => execFileSync('xdotool', ['key', keys]);
const windowShown = () => {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Quellora Voxhaven$'],
      { encoding: 'utf8' }).trim() !== '';
  } catch {
    return false;  // xdotool search fails when nothing matches
  }
};
const running = async () => (await invoke('get_status')).ok.running;

before(async () => {
  assert.ok(program, 'VOXHAVEN_PROGRAM names the program');
  assert.ok(panelProgram, 'VOXHAVEN_TEST_PANEL names the test panel');
  const scratch = scratchDir('voxhaven-tray-');
  home = join(scratch, 'config');
  mkdirSync(join(home, 'quellora-voxhaven'), { recursive: true });
  writeFileSync(join(home, 'quellora-voxhaven', 'config.json'), JSON.stringify(settings, null, 2));
  sandbox = startSandbox(join(scratch, 'sandbox'));

  panel = startPanel(panelProgram);
  assert.equal(await panel.ready, 'ready');

  session = await launchProgram({ program, env: sandbox.env, home });
  driver = session.driver;
  await driver.wait(async () => (await driver.getTitle()) === 'Quellora Voxhaven', 10000);
  await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__trayTestEvents = [];
     Promise.all(['engine-status', 'config-changed'].map((name) => window.__VOXHAVEN__.listen(name,
       (e) => window.__trayTestEvents.push([e.event, e.payload])))).then(() => done(true));`);
});

after(async () => {
  if (session) await session.stop();
  if (panel) panel.stop();
  if (sandbox) sandbox.stop();
});

test('the item is on the panel, stopped, with the grey dot', async () => {
  await waitFor('the item registers', async () => (await panel.ask('items')).startsWith('org.kde.StatusNotifierItem-'));
  assert.equal(await panel.ask('tooltip'), 'Quellora Voxhaven · Stopped');
  assert.equal(await panel.ask('pixel 12 12'), IDLE);
  const menu = await panel.ask('layout');
  assert.ok(menu.startsWith('(off) "Status: Stopped"|---|"Show window"|"Start switcher"|'
    + '> "Priority mic · Headset Microphone"|'), menu);
  assert.ok(menu.includes('> "Virtual output · CABLE Input"|  [x] "CABLE Input  [virtual]"|'), menu);
  assert.ok(menu.endsWith('---|[ ] "Start at login"|"Refresh devices"|"Quit"|'), menu);
});

test('starting from the tray menu runs the engine, and the icon and the page follow', async () => {
  await clearPageEvents();
  assert.equal(await panel.ask('click Start switcher'), 'ok');
  await waitFor('the engine runs', running);
  await waitFor('the tooltip goes live', async () => (await panel.ask('tooltip')).startsWith('Quellora Voxhaven · LIVE ('));
  assert.equal(await panel.ask('pixel 12 12'), LIVE);
  const events = await waitFor('engine-status reaches the page',
    async () => (await pageEvents()).filter(([name, s]) => name === 'engine-status' && s.running));
  assert.ok(events.length >= 1);

  // The menu says what its entry now does.
  const menu = await waitFor('the menu follows', async () => {
    const layout = await panel.ask('layout');
    return layout.includes('"Stop switcher"') ? layout : null;
  });
  assert.ok(menu.startsWith('(off) "Status: ● '), menu);
  assert.ok(!menu.includes('"Start switcher"'), menu);
  assert.equal(await panel.ask('click Stop switcher'), 'ok');
  await waitFor('the engine stops', async () => !(await running()));
  await waitFor('the tooltip goes back', async () => (await panel.ask('tooltip')) === 'Quellora Voxhaven · Stopped');
  assert.equal(await panel.ask('pixel 12 12'), IDLE);
  await waitFor('the menu offers a start again', async () =>
    (await panel.ask('layout')).startsWith('(off) "Status: Stopped"|---|"Show window"|"Start switcher"|'));
});

test('choosing a device saves the settings and tells the page', async () => {
  await clearPageEvents();
  assert.equal(await panel.ask('click Fallback mic · Desk Microphone > CABLE Output'), 'ok');
  const file = join(home, 'quellora-voxhaven', 'config.json');
  await waitFor('config.json holds the choice', () =>
    existsSync(file) && JSON.parse(readFileSync(file, 'utf8')).engine.secondary_input_id === 'CABLE Output');
  const events = await waitFor('both events reach the page', async () => {
    const seen = await pageEvents();
    return seen.length >= 2 ? seen : null;
  });
  assert.equal(events[0][0], 'config-changed');
  assert.equal(events[0][1].engine.secondary_input_id, 'CABLE Output');
  assert.equal(events[1][0], 'engine-status');
  assert.equal(events[1][1].running, false);
  const menu = await waitFor('the menu is rebuilt', async () => {
    const layout = await panel.ask('layout');
    return layout.includes('> "Fallback mic · CABLE Output"|') ? layout : null;
  });
  const fallback = menu.slice(menu.indexOf('> "Fallback mic'), menu.indexOf('> "Virtual output'));
  assert.ok(fallback.includes('[x] "CABLE Output"|'), menu);
  assert.equal(fallback.match(/\[x\]/g).length, 1, menu);
  assert.equal((await invoke('get_config')).ok.engine.secondary_input_id, 'CABLE Output');

  // And back, for the tests that follow.
  assert.equal(await panel.ask('click Fallback mic · CABLE Output > Desk Microphone'), 'ok');
  await waitFor('the choice is back', async () =>
    (await invoke('get_config')).ok.engine.secondary_input_id === 'Desk Microphone');
});

test('the toggle shortcut starts and stops the engine', async () => {
  await clearPageEvents();
  press('ctrl+alt+shift+m');
  await waitFor('the engine runs', running);
  await waitFor('engine-status reaches the page',
    async () => (await pageEvents()).some(([name, s]) => name === 'engine-status' && s.running));
  await waitFor('the tooltip goes live', async () => (await panel.ask('tooltip')).startsWith('Quellora Voxhaven · LIVE ('));
  await waitFor('the menu offers a stop', async () => (await panel.ask('layout')).includes('"Stop switcher"'));
  press('ctrl+alt+shift+m');
  await waitFor('the engine stops', async () => !(await running()));
  await waitFor('the menu offers a start', async () => (await panel.ask('layout')).includes('"Start switcher"'));
});

test('a start from the page shows in the menu', async () => {
  await invoke('start_engine');
  await waitFor('the menu offers a stop', async () => (await panel.ask('layout')).includes('"Stop switcher"'));
  await invoke('stop_engine');
  await waitFor('the menu offers a start', async () =>
    (await panel.ask('layout')).startsWith('(off) "Status: Stopped"|---|"Show window"|"Start switcher"|'));
});

// WebDriver shows the window it drives, so these run the program on its own.
function startProgram() {
  const child = spawn(program, [], {
    stdio: ['ignore', 'pipe', 'ignore'],
    env: { ...process.env, ...sandbox.env, XDG_CONFIG_HOME: home, NO_COLOR: '1' },
  });
  let log = '';
  child.stdout.on('data', (chunk) => { log += chunk; });
  const ended = new Promise((done) => child.on('exit', (code) => done(code)));
  return { child, ended, log: () => log };
}

test('a panel that starts 3 s after a program started minimised gets its icon, and no window shows', async () => {
  await driver.quit();
  driver = null;
  await waitFor('the driven program has ended', () => !windowShown());
  panel.stop();
  const { ended, log } = startProgram();
  // As at login: the panel comes up a few seconds after the program.
  await new Promise((r) => setTimeout(r, 3000));
  panel = startPanel(panelProgram);
  assert.equal(await panel.ready, 'ready');
  await waitFor('its item registers with the late panel',
    async () => (await panel.ask('items')).startsWith('org.kde.StatusNotifierItem-'));
  assert.equal(await panel.ask('tooltip'), 'Quellora Voxhaven · Stopped');
  // The grace ends when the panel came: the program says which tray it took, and the
  // window stays hidden, in the tray.
  await waitFor('the program chose its tray', () => log().includes('Tray in use:'), 30000);
  assert.match(log(), /Tray in use: StatusNotifier host/);
  assert.equal(windowShown(), false);
  assert.equal(await panel.ask('click Quit'), 'ok');
  assert.equal(await ended, 0);
});

test('a desktop that never gets a tray shows the window once the grace is over', async () => {
  panel.stop();
  panel = null;
  const { child, ended } = startProgram();
  try {
    await waitFor('the window shows', windowShown, 30000);
  } finally {
    child.kill();
    await ended;
  }
});
