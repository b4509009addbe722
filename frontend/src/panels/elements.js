// Each panel looks up its own elements once, by id, into a table of its own.
export function findElements(doc, ids) {
  const els = {};
  for (const [key, id] of Object.entries(ids)) els[key] = doc.getElementById(id);
  return els;
}

// Writes that touch the page only when the value changed: an unchanged status costs
// no style recalculation and no repaint.
export function setText(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}

export function setWidth(el, width) {
  if (el && el.style.width !== width) el.style.width = width;
}

export function setDisabled(el, disabled) {
  if (el && el.disabled !== disabled) el.disabled = disabled;
}
