// node generate.mjs <Natural Earth folder> <output file>: writes the base map, through a temporary
// file renamed over the output, so a stopped run never leaves half a file.
import { renameSync, writeFileSync } from 'node:fs';
import { buildMapBase, mapBaseText, readLayers } from './map-base.mjs';

const [dir, out] = process.argv.slice(2);
if (!dir || !out) {
  console.error('usage: node generate.mjs <natural-earth folder> <output file>');
  process.exit(2);
}
const text = mapBaseText(buildMapBase(readLayers(dir)));
writeFileSync(`${out}.tmp`, text);
renameSync(`${out}.tmp`, out);
console.log(`map-base.json: ${text.length} characters`);
