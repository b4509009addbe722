// Takes the README's screenshots of the window: the program on the audio sandbox with
// demo speech, the sandbox devices chosen and the engine routing; once at the
// window's default size and once at its minimum size, where the narrow layout shows.
// Run through scripts/screenshots (it provides the X server and session bus).
//   node scripts/screenshots.mjs PROGRAM OUTPUT_DIR
import { writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import {
  launchProgram, makeSpeech, pageOf, playLoop, scratchDir, startSandbox, waitFor,
} from '../tests/shell/e2e/session.js';

const [program, outDir] = process.argv.slice(2).map((p) => resolve(p));
if (!program || !outDir) {
  console.error('usage: node scripts/screenshots.mjs PROGRAM OUTPUT_DIR');
  process.exit(2);
}

const SIZES = {
  default: { width: 980, height: 780 },
  // The window's minimum size: narrower than the 860 px breakpoint, so the route
  // graph is one column with the switch in a row across the top.
  narrow: { width: 820, height: 640 },
};

const cleanups = [];
async function cleanup() {
  for (const step of cleanups.reverse()) {
    try {
      await step();
    } catch (err) {
      console.error(`screenshots: clean-up: ${err}`);
    }
  }
}

async function resizeTo(driver, { width, height }) {
  await driver.manage().window().setRect({ width, height });
  await waitFor(`a ${width}x${height} page`, async () => {
    const [w, h] = await driver.executeScript('return [window.innerWidth, window.innerHeight];');
    return w === width && h === height;
  }, 10000);
}

// True while the engine routes `centre` and the meters are well up.
function routing(driver, centre) {
  return driver.executeScript(`
    const level = (id) => parseInt(document.getElementById(id).textContent, 10);
    return document.getElementById('active-source-label').textContent === arguments[0]
      && level('level-output-val') >= 20
      && level(arguments[0] === 'Priority' ? 'level-priority-val' : 'level-secondary-val') >= 20;`, centre);
}

// A shot of the window while `centre` speaks: speech comes in syllables, so a shot
// counts only when the meters were up both before and after it was taken.
async function shootRoute(driver, centre, name) {
  for (let attempt = 0; attempt < 40; attempt++) {
    await waitFor(`the ${centre} microphone on the output`, () => routing(driver, centre), 30000, 20);
    const shot = await driver.takeScreenshot();
    if (await routing(driver, centre)) {
      const file = join(outDir, name);
      writeFileSync(file, shot, 'base64');
      console.log(`screenshots: ${file}`);
      return;
    }
  }
  throw new Error(`no steady moment of the ${centre} microphone for ${name}`);
}

try {
  const scratch = scratchDir('voxhaven-shots-');
  const sandbox = startSandbox(join(scratch, 'sandbox'));
  cleanups.push(() => sandbox.stop());
  const speech = makeSpeech(join(scratch, 'speech'));
  const stopDesk = playLoop(sandbox.env, 'feed_desk', speech.desk, 300);
  cleanups.push(stopDesk);
  const stopHeadset = playLoop(sandbox.env, 'feed_headset', speech.headset, 2500);
  cleanups.push(stopHeadset);

  const session = await launchProgram({ program, env: sandbox.env, home: join(scratch, 'config') });
  cleanups.push(() => session.stop());
  const { driver } = session;
  const page = pageOf(driver);

  await resizeTo(driver, SIZES.default);
  await page.choose('select-priority', 'Headset Microphone');
  await page.choose('select-secondary', 'Desk Microphone');
  await page.choose('select-output', 'CABLE Input');
  await page.click('start-btn');
  // The start-up update check has no feed to reach here; its banner says so, and a
  // reader of the README needs no reminder.
  await waitFor('the start-up update check', () =>
    driver.executeScript("return !!document.getElementById('app-update-banner').dataset.phase;"), 10000)
    .catch(() => {});
  const dismiss = await page.byId('app-update-banner-dismiss-btn');
  if (await dismiss.isDisplayed()) await dismiss.click();
  await driver.executeScript('window.scrollTo(0, 0); document.activeElement?.blur();');
  // A still picture: meters that jump to each level, so a fill always matches the
  // percentage written under it (live, each fill glides there over one poll).
  await driver.executeScript(`
    const still = document.createElement('style');
    still.textContent = '.meter__fill { transition: none !important; }';
    document.head.append(still);`);

  await shootRoute(driver, 'Priority', 'window-default.png');

  await resizeTo(driver, SIZES.narrow);
  // The route graph, one column at this width, from its heading down.
  await driver.executeScript(`
    const top = document.querySelector('.routing-panel').getBoundingClientRect().top + window.scrollY;
    const header = document.querySelector('.app-header').offsetHeight;
    window.scrollTo(0, top - header - 12);`);
  await shootRoute(driver, 'Fallback', 'window-narrow.png');
} catch (err) {
  console.error(`screenshots: ${err.stack ?? err}`);
  process.exitCode = 1;
} finally {
  await cleanup();
}
