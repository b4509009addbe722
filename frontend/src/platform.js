// The texts that depend on the platform the program runs on. The page as delivered
// carries the Windows texts (the vendor's VB-CABLE driver and its setup); on Linux the
// cable is a pair of virtual devices that the program creates in the user's own sound
// server, and the page says so in the words of the Linux driver texts.

export const WINDOWS_TEXTS = Object.freeze({
  platform: 'windows',
  setupTitle: 'Virtual cable (VB-CABLE)',
  setupTip: 'Bundled VB-Audio Virtual Cable lets Discord, Zoom, and games hear the switched mic.',
  attributionBefore: 'VB-CABLE is a product of VB-Audio Software · ',
  attributionAfter: ' · donationware — all participations are welcome.',
  titleReady: 'VB-CABLE ready',
  titlePending: 'Finish install / reboot',
  titleBundled: 'Install bundled VB-CABLE',
  titleMissing: 'VB-CABLE required',
  installReady: 'Installed',
  installPending: 'Re-launch installer',
  installBundled: 'Install VB-CABLE',
  installMissing: 'Package missing',
  installing: 'Launching…',
  // No elevation prompt on every platform, so the text names none.
  installLaunched: 'Installer launched. Complete the setup, reboot if asked, then Refresh.',
  website: 'Website',
  noCableHint: 'No virtual cable found — install VB-CABLE first',
  outputHint: 'Usually “CABLE Input” (VB-Cable)',
  startAtLogin: 'Start with Windows',
  footerDriver: ['Virtual driver by ', 'VB-Audio', ' (donationware · vb-audio.com)'],
});

export const LINUX_TEXTS = Object.freeze({
  platform: 'linux',
  setupTitle: 'Virtual cable',
  setupTip: 'A virtual cable in your sound server lets Discord, Zoom, and games hear the switched mic.',
  attributionBefore:
    'On Linux the cable is a virtual device of your own sound server (PulseAudio or PipeWire). ' +
    'VB-CABLE, its Windows counterpart, is a product of VB-Audio Software · ',
  attributionAfter: '',
  titleReady: 'Virtual cable ready',
  titlePending: 'Virtual cable not loaded',
  titleBundled: 'Create the virtual cable',
  titleMissing: 'Virtual cable cannot be created',
  installReady: 'Installed',
  installPending: 'Install again',
  installBundled: 'Install cable',
  installMissing: 'pactl missing',
  installing: 'Creating…',
  installLaunched: 'Virtual cable created. Click Refresh and pick CABLE Input as Virtual Output.',
  website: 'VB-Audio website',
  noCableHint: 'No virtual cable found — install the cable first',
  outputHint: 'Usually “CABLE Input” (the virtual cable)',
  startAtLogin: 'Start at login',
  footerDriver: ['Virtual cable by ', 'your sound server', ' (PulseAudio or PipeWire)'],
});

// The platform the page runs on, from the web view's own report ("Linux x86_64" in
// WebKitGTK). Anything not Linux keeps the page's own Windows texts.
export function platformTexts(nav = globalThis.navigator) {
  const reported = `${nav?.userAgentData?.platform ?? ''} ${nav?.platform ?? ''}`;
  return /linux/i.test(reported) ? LINUX_TEXTS : WINDOWS_TEXTS;
}

// The texts of the page as delivered that are not any panel's own.
export function applyPageTexts(doc, texts) {
  if (texts === WINDOWS_TEXTS) return;
  const set = (el, text) => {
    if (el) el.textContent = text;
  };
  set(doc.getElementById('setup-title'), texts.setupTitle);
  set(doc.getElementById('setup-tip'), texts.setupTip);
  set(doc.querySelector('label[for="select-output"] .field__hint'), texts.outputHint);
  set(doc.querySelector('#check-start-windows + span'), texts.startAtLogin);
  const link = doc.getElementById('vbcable-origin-link');
  const attribution = link?.parentElement;
  if (attribution) {
    attribution.replaceChildren(texts.attributionBefore, link);
    if (texts.attributionAfter) attribution.append(texts.attributionAfter);
  }
  const footer = doc.querySelector('.app-footer > span:last-child');
  if (footer) {
    const [before, bold, after] = texts.footerDriver;
    const strong = doc.createElement('strong');
    strong.textContent = bold;
    footer.replaceChildren(before, strong, after);
  }
}
