// The page in the real program, used as a person would: the audio sandbox stands in
// for the desk (with and without the virtual cable), espeak-ng speech plays into its
// microphones, key presses come from WebDriver and, for the global shortcut, xdotool.
// The tests of each desk run in order and build on each other's state.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Key } from 'selenium-webdriver';
import {
  launchProgram, makeSpeech, pageOf, playLoop, playOnce, scratchDir, startSandbox, waitFor,
} from './session.js';

const program = process.env.VOXHAVEN_PROGRAM;
const configFile = (home) => join(home, 'quellora-voxhaven', 'config.json');
const autostartEntry = (home) => join(home, 'autostart', 'quellora-voxhaven.desktop');

// One program on one sandbox; `cleanups` run in reverse order.
async function openDesk({ cable }) {
  assert.ok(program, 'VOXHAVEN_PROGRAM names the program');
  const scratch = scratchDir('voxhaven-page-');
  const desk = { home: join(scratch, 'config'), cleanups: [] };
  desk.sandbox = startSandbox(join(scratch, 'sandbox'), { cable });
  desk.cleanups.push(() => desk.sandbox.stop());
  desk.speech = makeSpeech(join(scratch, 'speech'));
  const session = await launchProgram({ program, env: desk.sandbox.env, home: desk.home });
  desk.cleanups.push(() => session.stop());
  desk.driver = session.driver;
  desk.page = pageOf(session.driver);
  return desk;
}

async function closeDesk(desk) {
  for (const cleanup of (desk?.cleanups ?? []).reverse()) await cleanup();
}

// What the page shows right now, in one round trip.
function snapshot(driver) {
  return driver.executeScript(`
    const el = (id) => document.getElementById(id);
    const shown = (id) => (el(id).hidden ? null : el(id).textContent);
    return {
      pill: el('status-pill-text').textContent,
      pillClass: el('status-pill').className,
      centre: el('active-source-label').textContent,
      priority: parseInt(el('level-priority-val').textContent, 10),
      secondary: parseInt(el('level-secondary-val').textContent, 10),
      output: parseInt(el('level-output-val').textContent, 10),
      priorityState: el('state-priority').textContent,
      secondaryState: el('state-secondary').textContent,
      meta: el('engine-meta').textContent,
      error: shown('error-banner'),
      startDisabled: el('start-btn').disabled,
      stopDisabled: el('stop-btn').disabled,
    };`);
}

// Counts the engine-status answers that reach the page from now on, so a test can wait
// for a number of redraws instead of a stretch of time.
async function countPolls(driver) {
  await driver.executeScript(`
    if (window.__polls === undefined) {
      window.__polls = 0;
      const fetchFn = window.fetch;
      window.fetch = (...args) => {
        const answer = fetchFn(...args);
        if (String(args[0]).endsWith('/get_status')) answer.then(() => { window.__polls++; }, () => {});
        return answer;
      };
    }`);
  return () => driver.executeScript('return window.__polls;');
}

async function driverBanner(driver) {
  return driver.executeScript(`
    const el = (id) => document.getElementById(id);
    return {
      shown: !el('setup-banner').hidden,
      ready: el('setup-banner').classList.contains('is-ready'),
      pending: el('setup-banner').classList.contains('is-pending'),
      title: el('setup-title').textContent,
      tip: el('setup-tip').textContent,
      steps: [...el('setup-next-steps').querySelectorAll('li')].map((li) => li.textContent),
      install: el('install-vbcable-btn').textContent,
      installDisabled: el('install-vbcable-btn').disabled,
    };`);
}

describe('a desk without the virtual cable', () => {
  let desk;
  before(async () => {
    desk = await openDesk({ cable: false });
  });
  after(() => closeDesk(desk));

  test('the banner offers to create the cable and the output list says there is none', async () => {
    const { driver, page } = desk;
    const banner = await driverBanner(driver);
    assert.deepEqual(
      { ...banner, tip: banner.tip.slice(0, 34) },
      {
        shown: true, ready: false, pending: false,
        title: 'Create the virtual cable',
        tip: 'A virtual cable can be created in ',
        steps: ['Click Install to create the cable', 'Set Virtual Output → CABLE Input',
          'In Discord/Zoom/games, set mic → CABLE Output'],
        install: 'Install cable', installDisabled: false,
      });
    assert.deepEqual(await page.options('select-output'),
      [['', 'No virtual cable found — install the cable first', true]]);
    assert.equal(await page.text('label-output'), 'No virtual cable found — install the cab…');
  });

  test('a start the engine refuses shows its error, and it stays while the page polls', async () => {
    const { driver, page } = desk;
    const polls = await countPolls(driver);
    await page.choose('select-priority', 'Headset Microphone');
    await page.choose('select-secondary', 'Desk Microphone');
    await page.click('start-btn');
    const failed = await waitFor('the start error', async () => {
      const now = await snapshot(driver);
      return now.error !== null && now;
    });
    assert.equal(failed.error, 'Select a virtual output device');
    assert.ok(await driver.executeScript(`
      const box = document.getElementById('error-banner').getBoundingClientRect();
      return box.top >= 0 && box.bottom <= window.innerHeight;`), 'the banner was scrolled into sight');
    assert.deepEqual([failed.startDisabled, failed.stopDisabled], [false, true]);
    const seenAt = await polls();
    await waitFor('five more status polls', async () => (await polls()) >= seenAt + 5);
    const later = await snapshot(driver);
    assert.equal(later.error, 'Select a virtual output device', 'the next redraws keep the error');
    assert.equal(later.pill, 'Stopped');
    assert.equal((await page.invoke('get_status')).ok.running, false);
    // What was chosen was saved all the same.
    assert.equal(JSON.parse(readFileSync(configFile(desk.home), 'utf8')).engine.priority_input_id,
      'Headset Microphone');
  });

  test('the banner creates the cable; after a refresh it is ready and offered as output', async () => {
    const { driver, page } = desk;
    await page.click('install-vbcable-btn');
    const tip = await waitFor('the install answer', async () => {
      const banner = await driverBanner(driver);
      return banner.tip.startsWith('Virtual cable created') && banner.tip;
    });
    assert.match(tip, /CABLE Input/);
    assert.equal(await (await page.byId('error-banner')).isDisplayed(), false, 'the old error is gone');
    await page.click('refresh-btn-setup');
    const banner = await waitFor('the ready banner', async () => {
      const now = await driverBanner(driver);
      return now.ready && now;
    });
    assert.deepEqual(
      [banner.title, banner.install, banner.installDisabled, banner.steps.at(-1)],
      ['Virtual cable ready', 'Installed', true, 'Press Start in this app']);
    assert.deepEqual(await page.options('select-output'), [
      ['', 'Select device…', false],
      ['CABLE Input', 'CABLE Input', true],
    ]);
    assert.equal(await page.text('label-output'), 'CABLE Input');
    // The chosen microphones survive the reload: they were saved with the failed start.
    assert.equal((await page.options('select-priority')).find((o) => o[2])[0], 'Headset Microphone');
  });
});

// What the page shows right now of the things that differ by platform.
function platformTexts(driver) {
  return driver.executeScript(`
    const el = (id) => document.getElementById(id);
    return {
      title: el('setup-title').textContent,
      attribution: el('setup-attr').textContent,
      install: el('install-vbcable-btn').textContent,
      website: el('open-vbcable-btn').textContent,
      outputHint: document.querySelector('label[for="select-output"] .field__hint').textContent,
      startAtLogin: document.querySelector('#check-start-windows + span').textContent,
      footer: document.querySelector('.app-footer > span:last-child').textContent,
      all: el('app').textContent,
    };`);
}

describe('a new user on Linux: no cable, nothing saved', () => {
  let desk;
  let stopDeskVoice;
  const chosen = async (id) => (await desk.page.options(id)).find((o) => o[2])?.[0];
  const pactl = (...args) =>
    execFileSync('pactl', args, { env: { ...process.env, ...desk.sandbox.env }, encoding: 'utf8' });
  before(async () => {
    desk = await openDesk({ cable: false });
    stopDeskVoice = playLoop(desk.sandbox.env, 'feed_desk', desk.speech.desk);
    desk.cleanups.push(() => stopDeskVoice());
  });
  after(() => closeDesk(desk));

  test('the page speaks of the cable in the sound server, in the words of the Linux driver texts', async () => {
    const texts = await platformTexts(desk.driver);
    assert.deepEqual({ ...texts, all: undefined }, {
      title: 'Create the virtual cable',
      attribution: 'On Linux the cable is a virtual device of your own sound server (PulseAudio or PipeWire). '
        + 'VB-CABLE, its Windows counterpart, is a product of VB-Audio Software · vb-audio.com',
      install: 'Install cable',
      website: 'VB-Audio website',
      outputHint: 'Usually “CABLE Input” (the virtual cable)',
      startAtLogin: 'Start at login',
      footer: 'Virtual cable by your sound server (PulseAudio or PipeWire)',
      all: undefined,
    });
    assert.doesNotMatch(texts.all, /Start with Windows|Install VB-CABLE|VB-CABLE required|donationware|Bundled VB-Audio|reboot/i);
    assert.deepEqual([await chosen('select-priority'), await chosen('select-secondary')],
      ['Desk Microphone', 'Headset Microphone']);
  });

  test('after Install creates the cable, the reload keeps physical microphones and offers the cable as output', async () => {
    const { driver, page } = desk;
    await page.click('install-vbcable-btn');
    // The page loads the devices again by itself after the install.
    await waitFor('the cable in the output list', async () =>
      (await page.options('select-output')).some((o) => o[0] !== '' && o[2]));
    assert.deepEqual([await chosen('select-priority'), await chosen('select-secondary')],
      ['Desk Microphone', 'Headset Microphone']);
    assert.ok((await page.options('select-secondary')).some((o) => o[1] === 'CABLE Output · virtual'),
      'the cable is listed, only not chosen');
    assert.equal((await driverBanner(driver)).title, 'Virtual cable ready');
    // And the engine starts on them as they are.
    await page.click('start-btn');
    await waitFor('the desk voice on the output', async () => {
      const now = await snapshot(driver);
      return /mic live$/.test(now.pill) && now.output > 0 && now;
    });
  });

  test('with the cable unloaded nothing shows as live; it shows live again once the cable is back', async () => {
    const { driver, page } = desk;
    const cableModules = pactl('list', 'short', 'modules').split('\n')
      .filter((line) => /(sink|source)_name=voxhaven_cable/.test(line)).map((line) => line.split('\t')[0]);
    assert.equal(cableModules.length, 2, 'the cable is two modules');
    for (const id of cableModules.reverse()) pactl('unload-module', id);

    const lost = await waitFor('the warning state', async () => {
      const now = await snapshot(driver);
      return now.pillClass.includes('status-pill--warning') && now;
    });
    assert.equal(lost.pill, 'Virtual output disconnected — waiting to reconnect');
    assert.deepEqual([lost.centre, lost.output, lost.secondaryState], ['Reconnecting', 0, 'Not routed']);
    assert.equal(await page.text('route-hint'), 'Engine stays running — devices will reconnect automatically');
    const wasLive = await driver.executeScript(
      "return document.getElementById('switch-core').classList.contains('is-live');");
    assert.equal(wasLive, false);
    // The driver banner read the driver status again by itself.
    const banner = await waitFor('the banner without the cable', async () => {
      const now = await driverBanner(driver);
      return !now.ready && now;
    });
    assert.deepEqual([banner.title, banner.install, banner.installDisabled], ['Create the virtual cable', 'Install cable', false]);

    // A few more polls do not bring back "live".
    const polls = await countPolls(driver);
    const seenAt = await polls();
    await waitFor('five more status polls', async () => (await polls()) >= seenAt + 5);
    assert.equal((await snapshot(driver)).pill, 'Virtual output disconnected — waiting to reconnect');

    await page.click('install-vbcable-btn');
    await waitFor('the route live again', async () => {
      const now = await snapshot(driver);
      return /mic live$/.test(now.pill) && now;
    });
    await waitFor('the banner ready again', async () => (await driverBanner(driver)).ready);
  });

  test('the answer of an update check stays in sight while the page polls', async () => {
    const { driver, page } = desk;
    const polls = await countPolls(driver);
    const answerOf = () => driver.executeScript(`
      const el = (id) => document.getElementById(id);
      return {
        banner: el('app-update-banner').hidden ? null : el('app-update-banner-text').textContent,
        dialog: el('update-answer').hidden ? null : el('update-answer').textContent,
      };`);
    const answered = (text) => text !== null && text !== 'Checking for updates…';

    await page.click('app-version');
    const first = await waitFor('the answer in the banner', async () => {
      const now = await answerOf();
      return answered(now.banner) && now;
    });
    let seenAt = await polls();
    await waitFor('five more status polls', async () => (await polls()) >= seenAt + 5);
    assert.equal((await answerOf()).banner, first.banner);

    await page.click('settings-btn');
    await page.click('check-updates-btn');
    const second = await waitFor('the answer in the dialog', async () => {
      const now = await answerOf();
      return answered(now.dialog) && now;
    });
    seenAt = await polls();
    await waitFor('five more status polls', async () => (await polls()) >= seenAt + 5);
    assert.equal((await answerOf()).dialog, second.dialog);
    assert.ok(await (await page.byId('update-answer')).isDisplayed(), 'the answer is in sight in the dialog');
    await driver.executeScript("document.querySelector('[data-close-settings].btn-secondary').click();");
  });
});

describe('a desk with the cable and two speaking microphones', () => {
  let desk;
  let stopDeskVoice;
  before(async () => {
    desk = await openDesk({ cable: true });
    stopDeskVoice = playLoop(desk.sandbox.env, 'feed_desk', desk.speech.desk);
    desk.cleanups.push(() => stopDeskVoice());
  });
  after(() => closeDesk(desk));

  test('the page lists the sandbox devices and the banner says the cable is ready', async () => {
    const { driver, page } = desk;
    const labels = async (id) => (await page.options(id)).map((o) => o[1]);
    // In the order the program lists them: the default first. The feeds' monitors
    // are capture devices too.
    const captures = ['Select device…', 'Desk Microphone · default', 'CABLE Output · virtual', 'Headset Microphone',
      'Monitor of Desk Feed', 'Monitor of Headset Feed', 'Monitor of Speakers'];
    assert.deepEqual(await labels('select-priority'), captures);
    assert.deepEqual(await labels('select-secondary'), captures);
    // Only virtual render devices are outputs; the speakers are not offered.
    assert.deepEqual(await page.options('select-output'),
      [['', 'Select device…', false], ['CABLE Input', 'CABLE Input', true]]);
    const banner = await driverBanner(driver);
    assert.deepEqual([banner.title, banner.ready, banner.install, banner.installDisabled],
      ['Virtual cable ready', true, 'Installed', true]);
    assert.equal(await page.text('status-pill-text'), 'Stopped');
    // Nothing saved yet: the default microphone leads, and the fallback is the next
    // physical one, not the cable listed before it.
    const chosen = async (id) => (await page.options(id)).find((o) => o[2])[0];
    assert.deepEqual([await chosen('select-priority'), await chosen('select-secondary')],
      ['Desk Microphone', 'Headset Microphone']);
  });

  test('Start routes the microphones: the meters move and the speaking headset takes over', async () => {
    const { driver, page } = desk;
    await page.choose('select-priority', 'Headset Microphone');
    await page.choose('select-secondary', 'Desk Microphone');
    await page.choose('select-output', 'CABLE Input');
    assert.deepEqual(
      [await page.text('label-priority'), await page.text('label-secondary'), await page.text('label-output')],
      ['Headset Microphone', 'Desk Microphone', 'CABLE Input']);
    await page.click('start-btn');

    // The pill follows the rest of the route a moment later, in a frame of its own.
    const fallback = await waitFor('the desk voice on the output', async () => {
      const now = await snapshot(driver);
      return now.centre === 'Fallback' && now.pill === 'Fallback mic live' && now.secondary > 0 && now.output > 0
        && now;
    });
    assert.match(fallback.meta, /^Live · \d+ Hz$/);
    assert.deepEqual([fallback.secondaryState, fallback.startDisabled, fallback.stopDisabled],
      ['Passing through', true, false]);
    const status = (await page.invoke('get_status')).ok;
    assert.equal(status.running, true);

    const speaking = playOnce(desk.sandbox.env, 'feed_headset', desk.speech.headset);
    const priority = await waitFor('the headset to take over', async () => {
      const now = await snapshot(driver);
      return now.centre === 'Priority' && now.pill === 'Priority mic live' && now.priority > 0 && now;
    });
    assert.equal(priority.priorityState, 'Passing through');
    await speaking;
    const back = await waitFor('the desk to return after the hold', async () => {
      const now = await snapshot(driver);
      return now.centre === 'Fallback' && now.pill === 'Fallback mic live' && now;
    });
    assert.equal(back.priorityState, 'Quiet');
  });

  test('the route graph: two equal cards with the switch column between them, one column when narrow', async () => {
    const { driver } = desk;
    const layout = () => driver.executeScript(`
      const box = (el) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
      return [box(document.querySelector('.route-graph')), box(document.getElementById('card-priority')),
        box(document.querySelector('.route-center')), box(document.getElementById('card-secondary')),
        box(document.querySelector('#card-secondary .mic-card__badge'))];`);
    const resize = async (width, height) => {
      await driver.manage().window().setRect({ width, height });
      await waitFor(`a ${width} px wide page`, async () =>
        (await driver.executeScript('return window.innerWidth;')) === width);
    };
    // Edges equal to the half pixel, as boxes are laid out in fractions.
    const near = (a, b, what) => assert.ok(Math.abs(a - b) <= 0.5, `${what}: ${a} against ${b}`);
    // The fallback badge sits in its card's top right corner, 10 px inside the border.
    const badgeInCorner = (badge, card) => {
      near(card[2] - badge[2], 11, 'badge right inset');
      near(badge[1] - card[1], 11, 'badge top inset');
    };
    const [width, height] = await driver.executeScript('return [window.innerWidth, window.innerHeight];');
    try {
      let [graph, priority, centre, fallback, badge] = await layout();
      for (const [name, box] of [['priority card', priority], ['switch column', centre], ['fallback card', fallback]]) {
        near(box[1], graph[1], `${name} top`);
        near(box[3], graph[3], `${name} bottom`);
      }
      near(priority[0], graph[0], 'priority card left');
      near(fallback[2], graph[2], 'fallback card right');
      near(priority[2] - priority[0], fallback[2] - fallback[0], 'card widths');
      near(centre[0] - priority[2], 14, 'gap before the switch column');
      near(fallback[0] - centre[2], 14, 'gap after the switch column');
      assert.ok(centre[2] - centre[0] >= 160, 'the switch column is at least 160 px wide');
      badgeInCorner(badge, fallback);

      await resize(820, 640);
      [graph, priority, centre, fallback, badge] = await layout();
      near(centre[1], graph[1], 'switch row on top');
      near(priority[1] - centre[3], 14, 'gap below the switch row');
      near(fallback[1] - priority[3], 14, 'gap between the cards');
      for (const [name, box] of [['priority card', priority], ['fallback card', fallback]]) {
        near(box[0], graph[0], `${name} left`);
        near(box[2], graph[2], `${name} right`);
      }
      badgeInCorner(badge, fallback);
    } finally {
      await resize(width, height);
    }
  });

  test('the volume and boost sliders reach the running engine', async () => {
    const { driver, page } = desk;
    const slider = await page.byId('slider-out-vol');
    await slider.sendKeys(Key.HOME);
    assert.equal(await page.text('out-vol-val'), '0%');
    await waitFor('the saved volume', async () =>
      (await page.invoke('get_config')).ok.engine.output_volume === 0);
    // The desk still speaks into the engine, and nothing of it leaves.
    const muted = await waitFor('a muted output with the desk speaking', async () => {
      const now = await snapshot(driver);
      return now.secondary > 0 && now.output === 0 && now;
    });
    assert.equal(muted.centre, 'Fallback');

    await slider.sendKeys(Key.END);
    assert.equal(await page.text('out-vol-val'), '200%');
    await waitFor('the output to come back', async () => (await snapshot(driver)).output > 0);
    const engine = (await page.invoke('get_config')).ok.engine;
    assert.equal(engine.output_volume, 2);
    assert.equal(JSON.parse(readFileSync(configFile(desk.home), 'utf8')).engine.output_volume, 2);

    // A boost slider goes the same way, in dB.
    await (await page.byId('slider-sec-boost')).sendKeys(Key.END);
    assert.equal(await page.text('sec-boost-val'), '24 dB');
    await waitFor('the saved boost', async () =>
      (await page.invoke('get_config')).ok.engine.secondary_boost_db === 24);
    await (await page.byId('slider-sec-boost')).sendKeys(Key.HOME);
    await waitFor('the boost back at 0 dB', async () =>
      (await page.invoke('get_config')).ok.engine.secondary_boost_db === 0);
  });

  test('the settings dialog saves its choices to config.json', async () => {
    const { driver, page } = desk;
    assert.ok(existsSync(autostartEntry(desk.home)), 'start at login is on at first start');
    await page.click('settings-btn');
    const modal = await page.byId('settings-modal');
    await waitFor('the dialog', () => modal.isDisplayed());
    const startAtLogin = await page.byId('check-start-windows');
    const autoStart = await page.byId('check-autostart');
    assert.deepEqual([await startAtLogin.isSelected(), await autoStart.isSelected()], [true, false]);
    await startAtLogin.click();
    await autoStart.click();
    await page.click('settings-save-btn');
    await waitFor('the dialog to close', async () => !(await modal.isDisplayed()));
    assert.equal(await page.text('apply-btn'), 'Settings saved ✓');

    const saved = JSON.parse(readFileSync(configFile(desk.home), 'utf8'));
    assert.deepEqual([saved.start_with_windows, saved.auto_start_engine, saved.start_minimized, saved.minimize_to_tray],
      [false, true, true, true]);
    assert.equal(existsSync(autostartEntry(desk.home)), false, 'the autostart entry is gone');
    await waitFor('the label to return', async () => (await page.text('apply-btn')) === 'Save settings', 5000);
  });

  test('a shortcut captured in the dialog is saved and toggles the engine from the keyboard', async () => {
    const { driver, page } = desk;
    const running = async () => (await page.invoke('get_status')).ok.running;
    // The engine runs from the routing test; the new shortcut will stop and start it.
    assert.equal(await running(), true);

    await page.click('settings-btn');
    await page.click('keybind-toggle');
    assert.equal(await page.text('keybind-toggle'), 'Press keys… (Esc cancel)');
    // A plain letter is no global shortcut: the capture goes on.
    await driver.actions().sendKeys('k').perform();
    assert.equal(await page.text('keybind-toggle'), 'Press keys… (Esc cancel)');
    await driver.actions().keyDown(Key.CONTROL).keyDown(Key.ALT).sendKeys('k')
      .keyUp(Key.ALT).keyUp(Key.CONTROL).perform();
    await waitFor('the captured shortcut', async () => (await page.text('keybind-toggle')) === 'Ctrl+Alt+K');
    assert.equal(await (await page.byId('settings-modal')).isDisplayed(), true, 'the capture kept the dialog');
    await page.click('settings-save-btn');
    await waitFor('the saved shortcut', async () =>
      JSON.parse(readFileSync(configFile(desk.home), 'utf8')).keybinds.toggle_engine === 'Ctrl+Alt+K');

    execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+alt+k']);
    const stopped = await waitFor('the shortcut to stop the engine', async () => {
      const now = await snapshot(driver);
      return now.pill === 'Stopped' && now;
    });
    assert.deepEqual([stopped.startDisabled, stopped.stopDisabled, stopped.centre], [false, true, 'Idle']);
    assert.equal(await running(), false);

    execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+alt+k']);
    const started = await waitFor('the shortcut to start the engine', async () => {
      const now = await snapshot(driver);
      return now.pill.endsWith('mic live') && now;
    });
    assert.deepEqual([started.startDisabled, started.stopDisabled], [true, false]);
    assert.equal(await running(), true);

    // Stop from the page: the button and the engine agree.
    await page.click('stop-btn');
    await waitFor('the stop', async () => (await snapshot(driver)).pill === 'Stopped');
    assert.equal(await running(), false);
  });
});
