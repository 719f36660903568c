// Every French text that the code translates must have its English text in the table.

import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import * as sites from '../platform/sites';
import { english } from './en';

const SRC = join(__dirname, '..');

function sourceFiles(dir: string): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...sourceFiles(path));
    else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !path.includes(`${join('src', 'test')}`))
      out.push(path);
  }
  return out;
}

const constants: Record<string, string> = {
  SITE_HOST: sites.SITE_HOST,
  TAKEOUT_HOST: sites.TAKEOUT_HOST,
  CLOUD_CONSOLE_HOST: sites.CLOUD_CONSOLE_HOST,
};

function unquote(quote: string, body: string): string {
  if (quote === '`') {
    body = body.replace(/\$\{([A-Z_]+)\}/g, (whole, name: string) => constants[name] ?? whole);
  }
  return body.replace(/\\(.)/g, '$1');
}

/** The French texts passed as literals to `t(…)` and `tk(…)`, with the file that uses each. */
export function usedKeys(): Map<string, string> {
  const keys = new Map<string, string>();
  const call = /\btk?\(\s*(['"`])((?:\\.|(?!\1)[^\\])*)\1/g;
  const counted = /\btn\(\s*(['"`])((?:\\.|(?!\1)[^\\])*)\1\s*,\s*(['"`])((?:\\.|(?!\3)[^\\])*)\3/g;
  for (const file of sourceFiles(SRC)) {
    const text = readFileSync(file, 'utf8');
    for (const m of text.matchAll(call)) keys.set(unquote(m[1], m[2]), file);
    for (const m of text.matchAll(counted)) {
      keys.set(unquote(m[1], m[2]), file);
      keys.set(unquote(m[3], m[4]), file);
    }
  }
  return keys;
}

describe('text table', () => {
  it('holds every French text used in the code', () => {
    const missing = [...usedKeys()].filter(([key]) => !(key in english)).map(([key, file]) => `${key}  (${file})`);
    expect(missing).toEqual([]);
  });

  it('has the same placeholders on both sides', () => {
    const names = (s: string) => [...s.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();
    const wrong = Object.entries(english).filter(([fr, en]) => names(fr).join() !== names(en).join());
    expect(wrong).toEqual([]);
  });

  // The English side uses one spelling throughout (US, as in "Analyze" on the import page).
  it('spells the English texts one way', () => {
    const british = /\banalys(e|ed|es|ing)\b|recognis|minimis|organis(e|ed|ing)\b/i;
    expect(Object.values(english).filter((en) => british.test(en))).toEqual([]);
  });

  // A count is written in the form its number takes: "1 fichier", "2 fichiers", never "fichier(s)".
  it('holds no count text with a bracketed plural', () => {
    const bracketed = /\((s|x|es|ies)\)/;
    expect(Object.entries(english).filter(([fr, en]) => bracketed.test(fr) || bracketed.test(en))).toEqual([]);
  });

  it('holds no text that no screen uses', () => {
    const used = usedKeys();
    const unused = Object.keys(english).filter((key) => !used.has(key));
    expect(unused).toEqual([]);
  });
});
