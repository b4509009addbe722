// Quitting the real program, over and over, while its engine routes in the audio
// sandbox: the tray's Quit (clicked over D-Bus by the test panel) and closing the
// window on a desktop without a tray (minimise to tray off). Each exiting process is
// held after main has returned (VOXHAVEN_EXIT_HOLD, a preloaded library), as on a
// slow machine: a thread of ours still running then would touch freed objects. Every
// quit must end with exit code 0 and leave no crash report. The quit times are
// printed, not asserted. Last, an engine thread that hangs in a device call at quit
// must not hold the process.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deskSettings, scratchDir, startPanel, startSandbox, waitFor } from './session.js';

const program = process.env.VOXHAVEN_PROGRAM;
const panelProgram = process.env.VOXHAVEN_TEST_PANEL;
const holdLibrary = process.env.VOXHAVEN_EXIT_HOLD;
const closeWindow = process.env.VOXHAVEN_CLOSE_WINDOW;
const lsanSuppressions = join(dirname(fileURLToPath(import.meta.url)), 'lsan.supp');
const quits = Number(process.env.VOXHAVEN_QUITS || 50);
const HOLD_MS = 2000;
// Generous: a sanitizer build on a loaded machine. Nothing here is a speed check.
const DEADLINE_MS = 60000;

let sandbox;
let scratch;
// Every program started, so that one left running by a failed test is stopped at the
// end: its open pipes would otherwise keep this process alive until ctest's timeout.
const started = [];

const settings = (minimizeToTray) =>
  deskSettings({ start_minimized: false, auto_start_engine: true, minimize_to_tray: minimizeToTray });


// A config home of its own per run, so each run's crash reports are its own.
function configHome(name, minimizeToTray) {
  const home = join(scratch, name);
  mkdirSync(join(home, 'quellora-voxhaven'), { recursive: true });
  writeFileSync(join(home, 'quellora-voxhaven', 'config.json'), JSON.stringify(settings(minimizeToTray)));
  return home;
}

const crashReports = (home) => {
  const folder = join(home, 'quellora-voxhaven', 'crash-reports');
  return existsSync(folder) ? readdirSync(folder) : [];
};

// Starts the program and collects its output (log and standard error).
function startProgram(home, extraEnv = {}) {
  const child = spawn(program, [], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env, ...sandbox.env, ...extraEnv,
      XDG_CONFIG_HOME: home, NO_COLOR: '1', VOXHAVEN_LOG: 'info',
      WEBKIT_DISABLE_DMABUF_RENDERER: '1',
      LD_PRELOAD: holdLibrary, VOXHAVEN_EXIT_HOLD_MS: String(HOLD_MS),
      // The hold library is not instrumented; the program's own runtime is linked in.
      // The desktop libraries keep caches they never free (fontconfig, JavaScriptCore):
      // only their leaks are suppressed.
      ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:verify_asan_link_order=0`,
      LSAN_OPTIONS: `${process.env.LSAN_OPTIONS ?? ''}:suppressions=${lsanSuppressions}`,
    },
  });
  const run = { child, stderr: '', mainReturned: null, exited: null, code: null, signal: null };
  started.push(run);
  // The log goes to standard output, the exit hold's line to standard error.
  for (const stream of [child.stdout, child.stderr]) {
    stream.setEncoding('utf8');
    stream.on('data', (text) => {
      run.stderr += text;
      if (run.mainReturned === null && run.stderr.includes(`exit-hold: main has returned (pid ${child.pid})`)) {
        run.mainReturned = Date.now();
      }
    });
  }
  run.ended = new Promise((done) => child.on('exit', (code, signal) => {
    run.exited = Date.now();
    run.code = code;
    run.signal = signal;
    done();
  }));
  return run;
}

const routing = (run) =>
  run.stderr.includes('Output: connected') && (run.stderr.match(/mic: connected/g) || []).length >= 2;

async function quitOnce(run, home, quit) {
  let asked;
  try {
    await waitFor('the engine routes', () => routing(run) || run.exited !== null, DEADLINE_MS);
    assert.equal(run.exited, null, `the program ended before quit:\n${run.stderr}`);
    asked = Date.now();
    await quit();
    await waitFor('the program ends', () => run.exited !== null, DEADLINE_MS);
  } catch (error) {
    // A program that did not quit is stopped now: the next test must not find its window.
    if (run.exited === null) run.child.kill('SIGKILL');
    throw new Error(`${error.message}\n${run.stderr.slice(-4000)}`);
  }
  await run.ended;
  const failure = `code ${run.code}, signal ${run.signal}\n${run.stderr.slice(-4000)}`;
  assert.equal(run.signal, null, failure);
  assert.equal(run.code, 0, failure);
  assert.deepEqual(crashReports(home), [], failure);
  assert.doesNotMatch(run.stderr, /AddressSanitizer|runtime error:|Crash report/, failure);
  return { quit: (run.mainReturned ?? run.exited) - asked, exit: run.exited - asked };
}

function figures(name, times) {
  const sorted = times.map((t) => t.quit).sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  console.log(`${name}: ${times.length} quits, exit code 0 and no crash report each; ` +
    `until main returned: median ${median} ms, max ${sorted[sorted.length - 1]} ms; ` +
    `until the process ended (with the ${HOLD_MS} ms hold): max ${Math.max(...times.map((t) => t.exit))} ms`);
}

before(() => {
  scratch = scratchDir('voxhaven-quit-');
  sandbox = startSandbox(join(scratch, 'sandbox'));
});

after(() => {
  for (const run of started) if (run.exited === null) run.child.kill('SIGKILL');
  sandbox?.stop();
});

test('the tray Quit ends the routing program cleanly, every time', async () => {
  const panel = startPanel(panelProgram);
  assert.equal(await panel.ready, 'ready');
  const times = [];
  try {
    for (let i = 0; i < Math.ceil(quits / 2); ++i) {
      const home = configHome(`tray-${i}`, true);
      const items = async () => (await panel.ask('items')).split(' ').filter(Boolean).length;
      const before = await items();
      const run = startProgram(home);
      // The panel's newest item is this program's.
      await waitFor('its item registers', async () => run.exited !== null || (await items()) > before,
        DEADLINE_MS);
      times.push(await quitOnce(run, home, async () => {
        assert.equal(await panel.ask('click Quit'), 'ok');
      }));
    }
  } finally {
    panel.stop();
  }
  figures('tray Quit', times);
});

test('closing the window on a desktop without a tray ends the routing program cleanly', async () => {
  const times = [];
  for (let i = 0; i < Math.floor(quits / 2); ++i) {
    const home = configHome(`window-${i}`, false);
    const run = startProgram(home);
    times.push(await quitOnce(run, home, async () => {
      await waitFor('the window can be closed', () => {
        try {
          execFileSync(closeWindow, ['Quellora Voxhaven']);
          return true;
        } catch {
          return run.exited !== null;
        }
      }, DEADLINE_MS);
    }));
  }
  figures('window close', times);
});

test('an engine thread hanging in a device call does not hold the quit', async () => {
  const home = configHome('hang', false);
  const run = startProgram(home, { VOXHAVEN_TEST_HANG_STREAM_CLOSE: '1' });
  const time = await quitOnce(run, home, async () => {
    execFileSync(closeWindow, ['Quellora Voxhaven']);
  });
  assert.match(run.stderr, /the audio engine did not stop within \d+ ms/);
  console.log(`hanging engine thread: exit code 0, no crash report, ended ${time.exit} ms after the close`);
});
