// The devices panel: the priority, fallback and output lists, and the device labels
// of the route's cards.
import { shortLabel, withoutTags } from '../format.js';
import { WINDOWS_TEXTS } from '../platform.js';
import { findElements } from './elements.js';

const IDS = {
  selectPriority: 'select-priority',
  selectSecondary: 'select-secondary',
  selectOutput: 'select-output',
  labelPriority: 'label-priority',
  labelSecondary: 'label-secondary',
  labelOutput: 'label-output',
};

// The device a list chooses when no saved id applies: the first default device that is
// not virtual, else the first device that is not virtual. A microphone list never
// chooses the cable on its own: the engine refuses to start on it.
export function firstPhysicalDevice(devices, exceptId) {
  const physical = devices.filter((d) => !d.is_virtual && d.id !== exceptId);
  return physical.find((d) => d.is_default) ?? physical[0];
}

// Fills one device list box and chooses its entry: the saved device when it is still
// there, else the first virtual device (output) or the first physical device, a
// default one first (inputs).
export function fillDeviceSelect(select, devices, savedId, options = {}) {
  const preferVirtual = options.preferVirtual ?? false;
  const emptyHint = options.emptyHint ?? '';
  const doc = select.ownerDocument;
  select.replaceChildren();

  const first = doc.createElement('option');
  first.value = '';
  first.textContent =
    devices.length > 0 ? 'Select device…' : emptyHint !== '' ? emptyHint : 'No devices found';
  select.append(first);

  for (const device of devices) {
    const option = doc.createElement('option');
    option.value = device.id;
    let label = device.name;
    if (device.is_default) label += ' · default';
    if (device.is_virtual && !preferVirtual) label += ' · virtual';
    option.textContent = label;
    select.append(option);
  }

  let chosen;
  if (savedId && devices.some((d) => d.id === savedId)) chosen = savedId;
  else if (preferVirtual) chosen = (devices.find((d) => d.is_virtual) ?? devices[0])?.id;
  else chosen = firstPhysicalDevice(devices)?.id;
  select.selectedIndex = chosen === undefined ? 0 : 1 + devices.findIndex((d) => d.id === chosen);
}

// `texts` are the platform's texts.
export function createDevicesPanel(doc, { texts = WINDOWS_TEXTS } = {}) {
  const els = findElements(doc, IDS);

  // The three lists from the device lists and the saved engine parameters.
  function fill(inputs, outputs, engine) {
    const captures = inputs ?? [];
    fillDeviceSelect(els.selectPriority, captures, engine.priority_input_id);

    // Never offer the priority microphone as its own fallback when another one exists.
    let secondaryId = engine.secondary_input_id ?? '';
    if (!secondaryId || secondaryId === engine.priority_input_id) {
      secondaryId = firstPhysicalDevice(captures, els.selectPriority.value)?.id ?? '';
    }
    fillDeviceSelect(els.selectSecondary, captures, secondaryId);

    fillDeviceSelect(
      els.selectOutput,
      (outputs ?? []).filter((d) => d.is_virtual),
      engine.output_id,
      { preferVirtual: true, emptyHint: texts.noCableHint },
    );
  }

  function renderLabels() {
    const pairs = [
      ['selectPriority', 'labelPriority'],
      ['selectSecondary', 'labelSecondary'],
      ['selectOutput', 'labelOutput'],
    ];
    for (const [selectKey, labelKey] of pairs) {
      const select = els[selectKey];
      const label = els[labelKey];
      if (!label) continue;
      const option = select && select.selectedIndex >= 0 ? select.options[select.selectedIndex] : null;
      label.textContent = shortLabel(option ? withoutTags(option.textContent) : '');
      label.title = option ? withoutTags(option.textContent) : '';
    }
  }

  // The chosen device ids, as the engine parameters name them.
  function read() {
    return {
      priority_input_id: els.selectPriority?.value ?? '',
      secondary_input_id: els.selectSecondary?.value ?? '',
      output_id: els.selectOutput?.value ?? '',
    };
  }

  for (const key of ['selectPriority', 'selectSecondary', 'selectOutput']) {
    els[key]?.addEventListener('change', renderLabels);
  }

  return { fill, renderLabels, read };
}
