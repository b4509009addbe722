// The built page's element tree as it is delivered, before any script runs.
import { readFileSync, existsSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { beforeAll, describe, expect, test } from 'vitest';

const here = dirname(fileURLToPath(import.meta.url));
const dist = process.env.VOXHAVEN_PAGE_DIST || join(here, '..', 'dist');

let doc;
beforeAll(() => {
  const file = join(dist, 'index.html');
  if (!existsSync(file)) throw new Error(`no built page at ${file}: set VOXHAVEN_PAGE_DIST`);
  doc = new DOMParser().parseFromString(readFileSync(file, 'utf8'), 'text/html');
});

const byId = (id) => {
  const el = doc.getElementById(id);
  if (!el) throw new Error(`#${id} missing`);
  return el;
};
const textOf = (el) => el.textContent.replace(/\s+/g, ' ').trim();
const cls = (el) => el.getAttribute('class');

describe('head', () => {
  test('language, metadata, title and icon', () => {
    expect(doc.documentElement.lang).toBe('en');
    expect(doc.querySelector('meta[charset]').getAttribute('charset')).toBe('UTF-8');
    expect(doc.querySelector('meta[name=viewport]').content).toBe('width=device-width, initial-scale=1.0');
    expect(doc.title).toBe('Quellora Voxhaven');
    const icon = doc.querySelector('link[rel=icon]');
    expect([icon.type, icon.getAttribute('href')]).toEqual(['image/png', '/icon.png']);
  });

  test('one module script and one style sheet, both from the build and cross-origin', () => {
    const scripts = [...doc.querySelectorAll('script')];
    expect(scripts).toHaveLength(1);
    expect(scripts[0].parentElement).toBe(doc.head);
    expect(scripts[0].type).toBe('module');
    expect(scripts[0].hasAttribute('crossorigin')).toBe(true);
    expect(scripts[0].getAttribute('src')).toMatch(/^\/assets\/index-[\w-]{8}\.js$/);
    const sheets = [...doc.querySelectorAll('link[rel=stylesheet]')];
    expect(sheets).toHaveLength(1);
    expect(sheets[0].hasAttribute('crossorigin')).toBe(true);
    expect(sheets[0].getAttribute('href')).toMatch(/^\/assets\/index-[\w-]{8}\.css$/);
  });

  test('no inline script, no inline handler, no style element', () => {
    for (const s of doc.querySelectorAll('script')) expect(s.textContent.trim()).toBe('');
    expect(doc.querySelectorAll('style')).toHaveLength(0);
    const handlers = [...doc.querySelectorAll('*')].flatMap((el) =>
      [...el.attributes].filter((a) => a.name.startsWith('on')).map((a) => `${el.tagName}@${a.name}`),
    );
    expect(handlers).toEqual([]);
  });
});

describe('regions', () => {
  test('#app holds the layers, header, update banner, main column and dialog in order', () => {
    expect(doc.body.children).toHaveLength(1);
    const parts = [...byId('app').children].map((el) => `${el.tagName.toLowerCase()}.${cls(el)}`);
    expect(parts).toEqual([
      'div.bg-glow bg-glow-a',
      'div.bg-glow bg-glow-b',
      'div.bg-grid',
      'header.app-header',
      'div.app-update-banner',
      'main.main',
      'div.modal',
    ]);
    for (const el of [...byId('app').children].slice(0, 3)) {
      expect(el.getAttribute('aria-hidden')).toBe('true');
      expect(el.childNodes).toHaveLength(0);
    }
  });

  test('the main column in order', () => {
    const main = doc.querySelector('main.main');
    expect([...main.children].map(cls)).toEqual([
      'setup-banner',
      'panel routing-panel',
      'controls-grid',
      'action-bar',
      'error-banner',
      'app-footer',
    ]);
    const route = doc.querySelector('.routing-panel');
    expect([...route.children].map(cls)).toEqual(['panel-head', 'route-graph', 'output-strip']);
    expect([...doc.querySelector('.route-graph').children].map((el) => el.id || cls(el))).toEqual([
      'card-priority',
      'route-center',
      'card-secondary',
    ]);
    expect([...doc.querySelector('.route-center').children].map(cls)).toEqual([
      'route-arrow route-arrow--in',
      'switch-core',
      'route-arrow route-arrow--out',
      'wave-canvas',
    ]);
  });

  test('state at load: what is hidden, shown, enabled and checked', () => {
    for (const id of ['app-update-banner', 'app-update-progress', 'error-banner', 'settings-modal']) {
      expect(byId(id).hidden, id).toBe(true);
    }
    expect(byId('setup-banner').hidden).toBe(false);
    expect(byId('start-btn').disabled).toBe(false);
    expect(byId('stop-btn').disabled).toBe(true);
    for (const id of ['check-start-windows', 'check-start-minimized', 'check-minimize-tray', 'check-autostart']) {
      expect(byId(id).type, id).toBe('checkbox');
      expect(byId(id).checked, id).toBe(false);
    }
  });

  test('ids are unique', () => {
    const ids = [...doc.querySelectorAll('[id]')].map((el) => el.id);
    expect(ids.filter((id, i) => ids.indexOf(id) !== i)).toEqual([]);
  });
});

// [id, tag, whole class attribute (null: none), initial text]
const elements = [
  ['status-pill', 'div', 'status-pill status-pill--stopped', 'Stopped'],
  ['status-pill-text', 'span', null, 'Stopped'],
  ['settings-btn', 'button', 'btn btn-secondary btn-sm', 'Settings'],
  ['app-version', 'span', 'version', 'v0.1.3'],
  ['app-update-banner', 'div', 'app-update-banner', 'Update available Update now Dismiss'],
  ['app-update-banner-text', 'span', 'app-update-banner__text', 'Update available'],
  ['app-update-progress', 'div', 'app-update-progress', ''],
  ['app-update-progress-bar', 'div', 'app-update-progress__bar', ''],
  ['app-update-banner-update-btn', 'button', 'btn btn-primary btn-sm', 'Update now'],
  ['app-update-banner-dismiss-btn', 'button', 'btn btn-ghost btn-sm', 'Dismiss'],
  ['setup-banner', 'section', 'setup-banner', null],
  ['setup-title', 'h2', null, 'Virtual cable (VB-CABLE)'],
  ['setup-tip', 'p', null, 'Bundled VB-Audio Virtual Cable lets Discord, Zoom, and games hear the switched mic.'],
  ['setup-next-steps', 'div', 'setup-banner__steps', ''],
  ['setup-attr', 'p', 'setup-banner__attr',
    'VB-CABLE is a product of VB-Audio Software · vb-audio.com · donationware — all participations are welcome.'],
  ['vbcable-origin-link', 'a', null, 'vb-audio.com'],
  ['install-vbcable-btn', 'button', 'btn btn-primary', 'Install VB-CABLE'],
  ['refresh-btn-setup', 'button', 'btn btn-secondary', 'Refresh devices'],
  ['open-vbcable-btn', 'button', 'btn btn-secondary', 'Website'],
  ['route-hint', 'span', 'panel-hint', 'Configure devices, then press Start'],
  ['card-priority', 'div', 'mic-card', null],
  ['label-priority', 'div', 'mic-card__device', '—'],
  ['meter-priority', 'div', 'meter__fill', ''],
  ['threshold-mark', 'div', 'meter__threshold', ''],
  ['level-priority-val', 'span', null, '0%'],
  ['prio-vol-val', 'b', null, '100%'],
  ['prio-boost-val', 'b', null, '0 dB'],
  ['state-priority', 'div', 'mic-card__state', 'Listening'],
  ['switch-core', 'div', 'switch-core', 'Idle'],
  ['active-source-label', 'span', 'switch-core__label', 'Idle'],
  ['wave-canvas', 'canvas', 'wave-canvas', ''],
  ['card-secondary', 'div', 'mic-card', null],
  ['label-secondary', 'div', 'mic-card__device', '—'],
  ['meter-secondary', 'div', 'meter__fill meter__fill--alt', ''],
  ['level-secondary-val', 'span', null, '0%'],
  ['sec-vol-val', 'b', null, '100%'],
  ['sec-boost-val', 'b', null, '0 dB'],
  ['state-secondary', 'div', 'mic-card__state', 'Standby'],
  ['card-output', 'div', 'output-strip', null],
  ['label-output', 'span', 'output-strip__device', '—'],
  ['meter-output', 'div', 'meter__fill meter__fill--out', ''],
  ['out-vol-val', 'b', null, '100%'],
  ['out-boost-val', 'b', null, '0 dB'],
  ['level-output-val', 'span', 'output-strip__level', '0%'],
  ['refresh-devices-btn', 'button', 'btn btn-ghost btn-sm', 'Refresh'],
  ['select-priority', 'select', 'select', ''],
  ['select-secondary', 'select', 'select', ''],
  ['select-output', 'select', 'select', ''],
  ['threshold-val', 'span', 'field__value', '2.0%'],
  ['hold-val', 'span', 'field__value', '150 ms'],
  ['fade-val', 'span', 'field__value', '5 ms'],
  ['engine-meta', 'span', null, 'Ready'],
  ['apply-btn', 'button', 'btn btn-secondary', 'Save settings'],
  ['stop-btn', 'button', 'btn btn-danger', 'Stop'],
  ['start-btn', 'button', 'btn btn-primary btn-lg', 'Start switcher'],
  ['error-banner', 'p', 'error-banner', ''],
  ['settings-modal', 'div', 'modal', null],
  ['settings-title', 'h2', null, 'Settings'],
  ['check-updates-btn', 'button', 'btn btn-secondary btn-sm', 'Check for updates'],
  ['keybind-toggle', 'button', 'keybind-btn', 'Ctrl+Alt+Shift+M'],
  ['keybind-show', 'button', 'keybind-btn', 'Ctrl+Alt+Shift+I'],
  ['settings-save-btn', 'button', 'btn btn-primary', 'Save settings'],
];

test.each(elements)('#%s is <%s class="%s"> reading "%s"', (id, tag, className, text) => {
  const el = byId(id);
  expect(el.tagName.toLowerCase()).toBe(tag);
  expect(cls(el)).toBe(className);
  if (text !== null) expect(textOf(el)).toBe(text);
});

// [id, min, max, step (null: none given), value]
const sliders = [
  ['slider-prio-vol', '0', '200', null, '100'],
  ['slider-prio-boost', '0', '24', null, '0'],
  ['slider-sec-vol', '0', '200', null, '100'],
  ['slider-sec-boost', '0', '24', null, '0'],
  ['slider-out-vol', '0', '200', null, '100'],
  ['slider-out-boost', '0', '24', null, '0'],
  ['slider-threshold', '1', '200', '1', '20'],
  ['slider-hold', '50', '2000', '50', '150'],
  ['slider-fade', '0', '300', '5', '5'],
];

test.each(sliders)('slider #%s: %s to %s, step %s, value %s', (id, min, max, step, value) => {
  const el = byId(id);
  expect(el.type).toBe('range');
  expect([el.getAttribute('min'), el.getAttribute('max'), el.getAttribute('step'), el.getAttribute('value')])
    .toEqual([min, max, step, value]);
  expect(cls(el)).toBe(id.startsWith('slider-threshold') || id === 'slider-hold' || id === 'slider-fade'
    ? 'slider' : 'slider slider-sm');
});

test('range inputs clamp as the controls promise', () => {
  const threshold = byId('slider-threshold');
  threshold.value = '0';
  expect(threshold.value).toBe('1');
  const hold = byId('slider-hold');
  hold.value = '10';
  expect(hold.value).toBe('50');
  const fade = byId('slider-fade');
  fade.value = '999';
  expect(fade.value).toBe('300');
});

describe('header and cards', () => {
  test('brand block', () => {
    const logo = doc.querySelector('.brand > img.brand-logo');
    expect([logo.getAttribute('src'), logo.alt]).toEqual(['/quellora.png', 'Quellora']);
    expect(textOf(doc.querySelector('.brand-text > h1.brand-title'))).toBe('Voxhaven');
    expect(textOf(doc.querySelector('.brand-text > .brand-sub'))).toBe('Priority voice routing · Quellora');
    expect(byId('status-pill').getAttribute('role')).toBe('status');
    expect(cls(byId('status-pill').firstElementChild)).toBe('status-dot');
    expect(byId('settings-btn').title).toBe('Settings');
    expect(byId('settings-btn').parentElement.className).toBe('header-right');
  });

  test.each([
    ['card-priority', 'mic-card__badge', 'Priority', 'Headset / Priority', ['rect', 'M5 11a7 7 0 0 0 14 0', 'M12 18v3M8 21h8']],
    ['card-secondary', 'mic-card__badge mic-card__badge--alt', 'Fallback', 'Desk / Fallback',
      ['M12 3a4 4 0 0 1 4 4v5a4 4 0 0 1-8 0V7a4 4 0 0 1 4-4z', 'M4 11v1a8 8 0 0 0 16 0v-1', 'M12 20v2']],
  ])('#%s badge, icon and title', (id, badgeClass, badge, title, shapes) => {
    const card = byId(id);
    expect(cls(card.querySelector('.mic-card__badge'))).toBe(badgeClass);
    expect(textOf(card.querySelector('.mic-card__badge'))).toBe(badge);
    expect(textOf(card.querySelector('h3.mic-card__title'))).toBe(title);
    const svg = card.querySelector('.mic-card__icon svg');
    expect([svg.getAttribute('viewBox'), svg.getAttribute('stroke'), svg.getAttribute('stroke-width')])
      .toEqual(['0 0 24 24', 'currentColor', '1.6']);
    expect([...svg.children].map((s) => (s.tagName === 'rect' ? 'rect' : s.getAttribute('d')))).toEqual(shapes);
    expect([...card.querySelectorAll('.meter__labels > *')].map(textOf)).toEqual(['Quiet', '0%', 'Hot']);
    expect([...card.querySelectorAll('.gain-row > .gain-field')].map(textOf)).toEqual(['Vol 100%', 'Boost 0 dB']);
  });

  test('headset capsule and the threshold mark only on the priority card', () => {
    const rect = byId('card-priority').querySelector('rect');
    expect(['x', 'y', 'width', 'height', 'rx'].map((a) => rect.getAttribute(a))).toEqual(['9', '2', '6', '11', '3']);
    expect(byId('card-secondary').querySelector('.meter__threshold')).toBeNull();
  });

  test('switch core and wave canvas', () => {
    expect(byId('switch-core').querySelector('.switch-core__ring')).not.toBeNull();
    const logo = byId('switch-core').querySelector('img.switch-core__logo');
    expect([logo.getAttribute('src'), logo.getAttribute('alt')]).toEqual(['/quellora.png', '']);
    expect([byId('wave-canvas').width, byId('wave-canvas').height]).toEqual([220, 48]);
  });

  test('output strip', () => {
    const strip = byId('card-output');
    expect([...strip.children].map(cls)).toEqual(['output-strip__left', 'meter meter--wide', 'output-strip__gains', 'output-strip__level']);
    expect(textOf(strip.querySelector('.output-strip__icon'))).toBe('◎');
    expect(textOf(strip.querySelector('.output-strip__title'))).toBe('Virtual output');
    expect([...strip.querySelectorAll('.gain-field.gain-field--inline')].map(textOf)).toEqual(['Vol 100%', 'Boost 0 dB']);
  });

  test('start button carries its sheen before its text', () => {
    const start = byId('start-btn');
    expect(cls(start.firstElementChild)).toBe('btn-primary__glow');
    expect(start.firstChild).toBe(start.firstElementChild);
    expect([...doc.querySelector('.action-bar__btns').children].map((b) => b.id)).toEqual(['apply-btn', 'stop-btn', 'start-btn']);
  });
});

describe('fields', () => {
  test.each([
    ['select-priority', 'Priority microphone', 'Takes over whenever it hears you'],
    ['select-secondary', 'Fallback microphone', 'Used when the priority mic is quiet'],
    ['select-output', 'Virtual output', 'Usually “CABLE Input” (VB-Cable)'],
  ])('device list #%s: "%s"', (id, name, hint) => {
    const field = byId(id).parentElement;
    expect(cls(field)).toBe('field');
    const label = field.querySelector('.field__label');
    expect(textOf(label.querySelector('.field__hint'))).toBe(hint);
    expect(textOf(label)).toBe(`${name} ${hint}`);
    expect(byId(id).options).toHaveLength(0);
  });

  test.each([
    ['slider-threshold', 'Voice threshold', '2.0%', 'Lower = more sensitive · raise if it false-triggers'],
    ['slider-hold', 'Hold time', '150 ms', 'Stay on priority after you stop speaking'],
    ['slider-fade', 'Crossfade', '5 ms', 'Smooth blend when switching mics · 0 = instant cut, higher = softer transition'],
  ])('switching field #%s: "%s"', (id, name, value, hint) => {
    const field = byId(id).parentElement;
    expect(cls(field)).toBe('field');
    expect(textOf(field.querySelector('.field__label'))).toBe(`${name} ${value}`);
    expect(textOf(field.querySelector('.field__hint-row'))).toBe(hint);
  });

  test('panel heads', () => {
    expect([...doc.querySelectorAll('.panel-head > h2')].map(textOf)).toEqual(['Live route', 'Devices', 'Switching']);
  });

  test('footer', () => {
    const footer = doc.querySelector('.app-footer');
    expect([...footer.children].map(textOf)).toEqual([
      'Quellora · Voxhaven',
      '·',
      'In other apps, pick CABLE Output as your mic',
      '·',
      'Virtual driver by VB-Audio (donationware · vb-audio.com)',
    ]);
    expect([...footer.querySelectorAll('strong, b')].map(textOf)).toEqual(['CABLE Output', 'VB-Audio']);
    expect(footer.querySelectorAll('.footer-dot')).toHaveLength(2);
  });

  test('setup banner icon and link', () => {
    expect(textOf(doc.querySelector('.setup-banner__icon'))).toBe('🔌');
    expect(byId('vbcable-origin-link').getAttribute('href')).toBe('#');
    expect(byId('setup-next-steps').getAttribute('aria-live')).toBe('polite');
  });
});

describe('settings dialog', () => {
  test('backdrop, panel and the three closers', () => {
    const modal = byId('settings-modal');
    expect([...modal.children].map(cls)).toEqual(['modal__backdrop', 'modal__panel']);
    const panel = modal.querySelector('.modal__panel');
    expect(panel.getAttribute('role')).toBe('dialog');
    expect(panel.getAttribute('aria-labelledby')).toBe('settings-title');
    const closers = [...modal.querySelectorAll('[data-close-settings]')];
    expect(closers.map((el) => `${cls(el)}:${textOf(el)}`)).toEqual([
      'modal__backdrop:',
      'btn btn-ghost btn-sm:✕',
      'btn btn-secondary:Cancel',
    ]);
    expect(closers[1].getAttribute('aria-label')).toBe('Close');
  });

  test('sections', () => {
    const sections = [...doc.querySelectorAll('.modal__body > .modal-section')];
    expect(sections.map((s) => textOf(s.querySelector('h3')))).toEqual(['Startup & tray', 'Updates', 'Keyboard shortcuts']);
    expect([...sections[0].querySelectorAll('.check-row')].map((row) => [row.querySelector('input').id, textOf(row)])).toEqual([
      ['check-start-windows', 'Start with Windows'],
      ['check-start-minimized', 'Start minimized to system tray'],
      ['check-minimize-tray', 'Close button hides to tray (quit from tray menu)'],
      ['check-autostart', 'Auto-start switcher engine when the app opens'],
    ]);
    expect([...doc.querySelectorAll('.modal-hint')].map(textOf)).toEqual([
      'Checks the Quellora update feed and installs signed releases.',
      'Global · work even when the window is hidden. Defaults use Ctrl+Alt+Shift.',
    ]);
    expect([...doc.querySelector('.modal__foot').children].map(textOf)).toEqual(['Cancel', 'Save settings']);
    // The answer of a check, under its button: empty and hidden until there is one.
    const answer = doc.getElementById('update-answer');
    expect([answer.previousElementSibling.id, answer.getAttribute('role'), answer.hidden, textOf(answer)]).toEqual([
      'check-updates-btn', 'status', true, '',
    ]);
  });

  test('shortcut rows', () => {
    const rows = [...doc.querySelectorAll('.keybinds-grid > .keybind-row')].map((row) => [
      textOf(row.querySelector('.keybind-row__meta > .keybind-row__title')),
      textOf(row.querySelector('.keybind-row__meta > .keybind-row__hint')),
      row.querySelector('.keybind-btn').id,
      row.querySelector('.keybind-btn').dataset.bind,
      textOf(row.querySelector('.keybind-btn')),
      cls(row.querySelector('[data-clear]')),
      row.querySelector('[data-clear]').dataset.clear,
      textOf(row.querySelector('[data-clear]')),
    ]);
    expect(rows).toEqual([
      ['Toggle switcher', 'Start or stop the mic router', 'keybind-toggle', 'toggle_engine', 'Ctrl+Alt+Shift+M',
        'btn btn-ghost btn-sm keybind-clear', 'toggle_engine', '✕'],
      ['Show window', 'Bring Quellora to the front', 'keybind-show', 'show_window', 'Ctrl+Alt+Shift+I',
        'btn btn-ghost btn-sm keybind-clear', 'show_window', '✕'],
    ]);
  });
});

test('the ampersand stands escaped in the page source', () => {
  expect(readFileSync(join(dist, 'index.html'), 'utf8')).toContain('<h3>Startup &amp; tray</h3>');
});
