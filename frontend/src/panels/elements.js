// Each panel looks up its own elements once, by id, into a table of its own.
export function findElements(doc, ids) {
  const els = {};
  for (const [key, id] of Object.entries(ids)) els[key] = doc.getElementById(id);
  return els;
}
