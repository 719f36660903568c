// The People view in the real window, over a faces index written by the test (two people, one photo
// holding both): the face pictures drawn from the thumbnails, then a rename, a hide and show, a
// merge that asks before a name goes, the correction screen taking faces out, and a person's photos
// in the gallery under a chip that names the person.
import { execFileSync } from 'node:child_process';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { By, until } from 'selenium-webdriver';
import { assetUrl, freshDirs, startVelmora, tid, WAIT_MS } from './harness.mjs';

const MONTH = '2021/07';
const THUMB_W = 320;
const THUMB_H = 240;

// One signature per person: unit vectors on different axes, so faces of one person are alike
// (similarity 1) and the two people are not (similarity 0).
const signature = (axis) => Array.from({ length: 128 }, (_, k) => (k === axis ? 127 : 0));
const ANA = { sig: signature(0), colour: 'orange' };
const BEN = { sig: signature(1), colour: 'teal' };

// Photos and their faces: Ana on four photos, Ben on three, both on duo.jpg (Ana first).
const PHOTOS = [
  { name: 'a1.jpg', faces: [{ who: ANA, box: [120, 60, 80, 100] }] },
  { name: 'a2.jpg', faces: [{ who: ANA, box: [100, 40, 90, 110] }] },
  { name: 'a3.jpg', faces: [{ who: ANA, box: [140, 70, 70, 90] }] },
  { name: 'b1.jpg', faces: [{ who: BEN, box: [110, 50, 100, 100] }] },
  { name: 'b2.jpg', faces: [{ who: BEN, box: [130, 60, 80, 80] }] },
  {
    name: 'duo.jpg',
    faces: [
      { who: ANA, box: [30, 60, 80, 100] },
      { who: BEN, box: [200, 60, 80, 100] },
    ],
  },
];
const BEN_KEYS = [`${MONTH}/b1.jpg#0`, `${MONTH}/b2.jpg#0`, `${MONTH}/duo.jpg#1`];

/** The faces index file: "VLMF1\n", then per photo its key, size, thumbnail size and faces. */
function facesIndex(records) {
  const parts = [Buffer.from('VLMF1\n', 'latin1')];
  for (const r of records) {
    const key = Buffer.from(r.key, 'utf8');
    const head = Buffer.alloc(2 + key.length + 8 + 2 + 2 + 1);
    let at = head.writeUInt16LE(key.length, 0);
    at += key.copy(head, at);
    at = head.writeBigUInt64LE(BigInt(r.size), at);
    at = head.writeUInt16LE(r.tw, at);
    at = head.writeUInt16LE(r.th, at);
    head.writeUInt8(r.faces.length, at);
    parts.push(head);
    for (const f of r.faces) {
      const entry = Buffer.alloc(137);
      f.box.forEach((v, i) => entry.writeUInt16LE(v, i * 2));
      entry.writeUInt8(200, 8);
      f.sig.forEach((v, i) => entry.writeInt8(v, 9 + i));
      parts.push(entry);
    }
  }
  return Buffer.concat(parts);
}

/** The photos, their thumbnails (a disc of each person's colour where the face is) and the index. */
async function makeFaces(dirs) {
  const photos = path.join(dirs.backup, ...MONTH.split('/'));
  const thumbs = path.join(dirs.backup, 'vignettes', ...MONTH.split('/'));
  await mkdir(photos, { recursive: true });
  await mkdir(thumbs, { recursive: true });
  const records = [];
  for (const p of PHOTOS) {
    const draw = p.faces.flatMap(({ who, box: [x, y, w, h] }) => [
      '-fill',
      who.colour,
      '-draw',
      `ellipse ${x + w / 2},${y + h / 2} ${w / 2},${h / 2} 0,360`,
    ]);
    const thumb = path.join(thumbs, p.name);
    execFileSync('convert', ['-size', `${THUMB_W}x${THUMB_H}`, 'xc:#3a4660', ...draw, thumb]);
    const photo = path.join(photos, p.name);
    execFileSync('convert', [thumb, '-resize', '200%', photo]);
    const size = (await readFile(photo)).length;
    records.push({
      key: `${MONTH}/${p.name}`,
      size,
      tw: THUMB_W,
      th: THUMB_H,
      faces: p.faces.map((f) => ({ box: f.box, sig: f.who.sig })),
    });
  }
  await mkdir(path.join(dirs.config, 'faces'), { recursive: true });
  await writeFile(path.join(dirs.config, 'faces', 'index.bin'), facesIndex(records));
}

/** The cards of the grid as the page shows them. */
async function cards(app) {
  return app.driver.executeScript(`
    return [...document.querySelectorAll('[data-testid="person-card"]')].map((c) => ({
      id: c.dataset.id,
      name: c.querySelector('[data-testid="person-name"]')?.textContent ?? null,
      count: c.querySelector('.person-count').textContent,
      hidden: c.classList.contains('hidden-person'),
    }));`);
}

/** Waits until the cards satisfy `check`; a timeout says what the page showed last. */
async function waitForCards(app, check, what) {
  let last = [];
  try {
    await app.driver.wait(async () => check((last = await cards(app))), WAIT_MS);
  } catch (e) {
    e.message += ` — waiting for ${what}; the cards were ${JSON.stringify(last)}`;
    throw e;
  }
  return last;
}

/** The first element the locator finds, once the page has drawn it. */
async function find(app, locator) {
  return app.driver.wait(until.elementLocated(locator), WAIT_MS);
}

async function clickIn(app, cardId, testId) {
  await (await find(app, By.css(`${tid('person-card')}[data-id="${cardId}"] ${testId}`))).click();
}

/** Waits until the element's text is `text`. */
async function waitForElementText(app, element, text) {
  await app.driver.wait(async () => (await element.getText()) === text, WAIT_MS);
}

/** Types a name into a person's name field in one step and ends the editing with Enter. */
async function rename(app, cardId, text) {
  await clickIn(app, cardId, tid('person-name'));
  const field = await find(app, By.css(tid('person-name-field')));
  assert.equal(await field.getAttribute('placeholder'), 'Name');
  // Typed in one step: the end-to-end files share one display, so another file's window may take the
  // focus during key-by-key typing, and leaving the field saves what it holds so far.
  // The field is looked up again in the same step: a re-render may have replaced the element found above.
  await app.driver.executeScript(
    `const [selector, text] = arguments;
     const input = document.querySelector(selector);
     input.value = text;
     input.dispatchEvent(new Event('input', { bubbles: true }));
     input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`,
    tid('person-name-field'),
    text,
  );
}

async function peopleFile(dirs) {
  return JSON.parse(await readFile(path.join(dirs.config, 'faces', 'people.json'), 'utf8'));
}

test('the People view names, hides, merges and corrects people from a faces index', async (t) => {
  const dirs = await freshDirs();
  await makeFaces(dirs);
  const app = await startVelmora(t, { dirs });
  const saved = await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } });
  assert.equal(saved.ok, true, saved.error);

  // Gallery, then its People view (the test program speaks English).
  await (await find(app, By.xpath(`//button[contains(@class,'nav-entry')][contains(.,'Gallery')]`))).click();
  await (await find(app, By.xpath(`//button[contains(@class,'segment')][.='People']`))).click();
  let shown = await waitForCards(app, (c) => c.length === 2, 'the two groups');
  assert.deepEqual(
    shown.map((c) => [c.name, c.count]),
    [
      ['Add a name', '4 photos'],
      ['Add a name', '3 photos'],
    ],
  );
  const [anaGroup, benGroup] = shown.map((c) => c.id);
  assert.match(anaGroup, /^c\d+$/);
  assert.match(benGroup, /^c\d+$/);
  assert.match(
    await (await find(app, By.css(tid('faces-intro')))).getText(),
    /^6 photos analyzed\. New photos are analyzed when you run detection again\.$/,
  );

  // The face pictures: the thumbnails through their asset addresses, each one loaded.
  const covers = await app.driver.executeScript(
    `return [...document.querySelectorAll('[data-testid="person-card"] .face-pic')].map((e) => e.style.backgroundImage)`,
  );
  assert.equal(covers.length, 2);
  for (const css of covers) {
    const url = /^url\("(.*)"\)$/.exec(css)?.[1];
    assert.ok(url?.startsWith(`${assetUrl(path.join(dirs.backup, 'vignettes', ...MONTH.split('/')))}/`), css);
    const width = await app.driver.executeAsyncScript(
      `const [src, done] = arguments; const img = new Image();
       img.onload = () => done(img.naturalWidth); img.onerror = () => done(-1); img.src = src;`,
      url,
    );
    assert.equal(width, THUMB_W, url);
  }
  await app.screenshot('people-grid');

  // Rename the first group: it becomes a saved person, named.
  await rename(app, anaGroup, '  Ana <b>Lima</b>');
  shown = await waitForCards(app, (c) => c.some((x) => x.name === 'Ana <b>Lima</b>'), 'the new name');
  const ana = shown.find((c) => c.name === 'Ana <b>Lima</b>');
  assert.match(ana.id, /^p\d+$/);
  assert.equal(ana.count, '4 photos');
  assert.equal((await peopleFile(dirs)).people[0].name, 'Ana <b>Lima</b>');

  // Hide the second group, show the hidden ones, then show it again.
  await clickIn(app, benGroup, tid('person-hide'));
  await waitForCards(app, (c) => c.length === 1, 'the hidden group gone');
  const showHidden = await find(app, By.css(tid('show-hidden')));
  assert.equal(await showHidden.findElement(By.xpath('..')).getText(), 'Show hidden people (1)');
  await showHidden.click();
  shown = await waitForCards(app, (c) => c.length === 2, 'the hidden person shown');
  const ben = shown.find((c) => c.id !== ana.id);
  assert.equal(ben.hidden, true);
  assert.match(ben.id, /^p\d+$/);
  await clickIn(app, ben.id, tid('person-hide'));
  await waitForCards(app, (c) => c.length === 2 && c.every((x) => !x.hidden), 'both people visible');
  assert.equal((await app.driver.findElements(By.css(tid('show-hidden')))).length, 0);
  await rename(app, ben.id, 'Ben');
  await waitForCards(app, (c) => c.some((x) => x.id === ben.id && x.name === 'Ben'), 'the second name');

  // Merge the two: the first one chosen keeps its name, after a question that says which name goes.
  await app.driver.executeScript(`window.__asked = []; window.confirm = (text) => (window.__asked.push(text), true);`);
  await (await find(app, By.css(tid('merge-start')))).click();
  const merge = await find(app, By.css(tid('merge-confirm')));
  await clickIn(app, ana.id, '.person-face');
  await waitForElementText(app, merge, 'Merge (1)');
  assert.equal(await merge.isEnabled(), false);
  await clickIn(app, ben.id, '.person-face');
  await waitForElementText(app, merge, 'Merge (2)');
  assert.equal(await merge.isEnabled(), true);
  // Whose name stays is said while choosing, and another named person can be made the one.
  const hint = await find(app, By.css(tid('merge-hint')));
  await waitForElementText(app, hint, 'The name “Ana <b>Lima</b>” will be kept.');
  await clickIn(app, ben.id, tid('person-keep'));
  await waitForElementText(app, hint, 'The name “Ben” will be kept.');
  await app.screenshot('people-merge-keeper');
  await clickIn(app, ana.id, tid('person-keep'));
  await waitForElementText(app, hint, 'The name “Ana <b>Lima</b>” will be kept.');
  await app.screenshot('people-merge');
  await merge.click();
  shown = await waitForCards(app, (c) => c.length === 1, 'one person after the merge');
  assert.deepEqual(shown[0], { id: ana.id, name: 'Ana <b>Lima</b>', count: '6 photos', hidden: false });
  assert.deepEqual(await app.driver.executeScript(`return window.__asked`), [
    'Merge under the name “Ana <b>Lima</b>”? The name “Ben” will be erased.',
  ]);

  // Correct the merged person: Ben's three faces taken out.
  await clickIn(app, ana.id, tid('person-fix'));
  const choiceKeys = () =>
    app.driver.executeScript(`return [...document.querySelectorAll('[data-testid="face-choice"]')].map((e) => e.dataset.key)`);
  await app.driver.wait(async () => (await choiceKeys()).length === 7, WAIT_MS);
  assert.equal(await app.driver.findElement(By.css(tid('person-title'))).getText(), 'Ana <b>Lima</b>');
  // The faces are clicked, not ticked: there is no box.
  assert.equal(
    await app.driver.findElement(By.css(tid('person-hint'))).getText(),
    'Click the faces that are not this person (a cross marks them), then remove them.',
  );
  for (const key of BEN_KEYS) await (await find(app, By.css(`${tid('face-choice')}[data-key="${key}"]`))).click();
  const remove = await find(app, By.css(tid('faces-remove')));
  await waitForElementText(app, remove, 'Remove from this person (3)');
  await app.screenshot('people-correction');
  await remove.click();
  await app.driver.wait(async () => (await choiceKeys()).length === 4, WAIT_MS);
  assert.deepEqual(
    (await choiceKeys()).sort(),
    ['a1.jpg#0', 'a2.jpg#0', 'a3.jpg#0', 'duo.jpg#0'].map((k) => `${MONTH}/${k}`),
  );
  const person = (await peopleFile(dirs)).people.find((p) => `p${p.id}` === ana.id);
  assert.deepEqual([...person.removed].sort(), [...BEN_KEYS].sort());

  // Back to the list: Ana on her four photos, and Ben's faces, which no person holds any more, a
  // group of their own again.
  await (await find(app, By.css(tid('people-back')))).click();
  shown = await waitForCards(app, (c) => c.length === 2 && c[0].count === '4 photos', 'the corrected person');
  assert.deepEqual(
    shown.map((c) => [c.name, c.count]),
    [
      ['Ana <b>Lima</b>', '4 photos'],
      ['Add a name', '3 photos'],
    ],
  );
  assert.equal(shown[0].id, ana.id);
  assert.match(shown[1].id, /^c\d+$/);
  await app.screenshot('people-after');

  // The person's photos in the gallery.
  await clickIn(app, ana.id, '.person-face');
  await app.driver.wait(
    () => app.driver.executeScript(`return document.querySelector('main').dataset.view === 'gallery/photos'`),
    WAIT_MS,
  );
  await app.driver.wait(() => app.driver.executeScript(`return document.querySelectorAll('.tile').length === 4`), WAIT_MS);
  // The chip names the person.
  assert.equal(await (await find(app, By.css('.chip'))).getText(), 'Ana <b>Lima</b>: 4 photos ✕');
});

test('a damaged people file is said with its reason, then set aside by the first change', async (t) => {
  const dirs = await freshDirs();
  await makeFaces(dirs);
  const file = path.join(dirs.config, 'faces', 'people.json');
  const cut = '{"next": 3, "people": [';
  await writeFile(file, cut);
  const app = await startVelmora(t, { dirs });
  const saved = await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } });
  assert.equal(saved.ok, true, saved.error);

  await (await find(app, By.xpath(`//button[contains(@class,'nav-entry')][contains(.,'Gallery')]`))).click();
  await (await find(app, By.xpath(`//button[contains(@class,'segment')][.='People']`))).click();
  // Read as no people: the two groups, under the file, its reason and what the next change does.
  const shown = await waitForCards(app, (c) => c.length === 2, 'the two groups');
  const said = await find(app, By.css(`${tid('people-file-damaged')} .warn`));
  await waitForElementText(app, said, `The people file is damaged and could not be read: ${file}`);
  assert.notEqual(await (await find(app, By.css(tid('people-file-reason')))).getText(), '');
  assert.equal(
    await (await find(app, By.css(`${tid('people-file-damaged')} .hint`))).getText(),
    'The names and corrections it held are not shown. Your next change starts from no saved people; the old file will be kept aside under another name, not erased.',
  );
  await app.screenshot('people-damaged-file');

  await rename(app, shown[0].id, 'Ana');
  await waitForCards(app, (c) => c.some((x) => x.name === 'Ana'), 'the new name');
  const went = await find(app, By.css(tid('people-file-set-aside')));
  await waitForElementText(app, went, `The old, damaged people file was kept aside as ${file}.bad-1.`);
  assert.equal((await app.driver.findElements(By.css(tid('people-file-damaged')))).length, 0);
  assert.equal(await readFile(`${file}.bad-1`, 'utf8'), cut);
  assert.deepEqual(
    (await peopleFile(dirs)).people.map((p) => p.name),
    ['Ana'],
  );
});
