// The driver banner: whether the virtual cable is there, the steps that remain, the
// install button and the vendor's page.
import { errorText, escapeHtml } from '../format.js';
import { WINDOWS_TEXTS } from '../platform.js';
import { findElements } from './elements.js';

const IDS = {
  setupBanner: 'setup-banner',
  setupTitle: 'setup-title',
  setupTip: 'setup-tip',
  setupNextSteps: 'setup-next-steps',
  openVb: 'open-vbcable-btn',
  installVb: 'install-vbcable-btn',
  originLink: 'vbcable-origin-link',
};

const RELOAD_AFTER_INSTALL_MS = 4000;

// `callHost` runs program commands, `errors` is the error banner, `reload` runs the
// loading steps again, `texts` are the platform's texts.
export function createDriverBanner(doc, { callHost, errors, reload, texts = WINDOWS_TEXTS }) {
  const win = doc.defaultView;
  const els = findElements(doc, IDS);
  if (els.openVb) els.openVb.textContent = texts.website;

  function render(driver) {
    const installed = !!driver?.installed;
    const bundled = !!driver?.bundled;
    const awaitingReboot = !!driver?.awaiting_reboot;
    const banner = els.setupBanner;
    if (banner) {
      banner.hidden = false;
      banner.classList.toggle('is-ready', installed);
      banner.classList.toggle('is-pending', awaitingReboot && !installed);
    }
    if (els.setupTitle) {
      els.setupTitle.textContent = installed
        ? texts.titleReady
        : awaitingReboot
          ? texts.titlePending
          : bundled
            ? texts.titleBundled
            : texts.titleMissing;
    }
    if (els.setupTip) els.setupTip.textContent = driver?.note ?? '';
    if (els.setupNextSteps) {
      const steps = Array.isArray(driver?.next_steps) ? driver.next_steps : [];
      els.setupNextSteps.innerHTML = steps.length
        ? `<ol class="setup-steps">${steps.map((s) => `<li>${escapeHtml(s ?? '')}</li>`).join('')}</ol>`
        : '';
    }
    if (els.installVb) {
      els.installVb.disabled = installed || !bundled;
      els.installVb.textContent = installed
        ? texts.installReady
        : awaitingReboot
          ? texts.installPending
          : bundled
            ? texts.installBundled
            : texts.installMissing;
    }
  }

  async function onInstallClick() {
    els.installVb.disabled = true;
    els.installVb.textContent = texts.installing;
    try {
      const message = await callHost('install_vbcable');
      errors.show('');
      if (els.setupTip) els.setupTip.textContent = message || texts.installLaunched;
      win.setTimeout(() => reload().catch(() => {}), RELOAD_AFTER_INSTALL_MS);
    } catch (err) {
      errors.show(errorText(err));
      els.installVb.disabled = false;
      els.installVb.textContent = texts.installBundled;
    }
  }

  function openVendorPage(event) {
    event?.preventDefault();
    callHost('open_vb_cable_page').catch((err) => errors.show(errorText(err)));
  }

  els.openVb?.addEventListener('click', openVendorPage);
  els.originLink?.addEventListener('click', openVendorPage);
  els.installVb?.addEventListener('click', onInstallClick);

  return { render };
}
