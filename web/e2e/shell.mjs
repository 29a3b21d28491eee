// The interface as a person uses it, in headless Chromium against the test host with a
// temporary collection: open a folder through the chooser, browse and filter the tree, open,
// edit, save, rename and delete requests with their confirmations, see an outside edit, keep
// theme and split across a reload (the stored theme already in the first frame); the
// workbench's columns at the tests' 1100 px with a side panel open, and the active request tab
// kept in view there and at 1440 px; hovered primary buttons readable in both themes;
// screenshots of both themes land in the build folder; a folder of 5,000 requests is timed.
// Usage: node e2e/shell.mjs PATH/TO/kestov_test_host BUILD_DIR
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { check, contrastOf, eventually, kPageLimitMs, launch, openApp, openFolder, settled, startHost, stopHost,
         writeFile as write } from './support.mjs';

// Generous bounds for a loaded machine; the goals (300 ms, 30 ms) are printed beside them.
const kTreeLimitMs = 1500;
const kKeystrokeLimitMs = 150;
const kBigFolders = 50;
const kBigPerFolder = 100;

const scratch = mkdtempSync(join(tmpdir(), 'kestov-shell-'));
const build = process.argv[3] ?? scratch;
const { host, address } = startHost(process.argv[2], { XDG_DATA_HOME: join(scratch, 'data') });
let context;

const collection = join(scratch, 'collection');
write(collection, 'users/List-users.kv.yaml', 'name: List users\nmethod: GET\nurl: https://api.test/users\n');
write(collection, 'users/Create-user.kv.yaml', 'name: Create user\nmethod: POST\nurl: https://api.test/users\n');
write(collection, 'admin/Stats.kv.yaml', 'name: Stats\nmethod: GET\nurl: https://api.test/stats\n');
write(collection, 'Health.kv.yaml', 'name: Health\nmethod: DELETE\nurl: https://api.test/health\n');
write(collection, 'environments/dev.env.yaml', 'name: dev\nvariables:\n  - key: host\n    value: localhost\n');

const big = join(scratch, 'big');
for (let f = 0; f < kBigFolders; f++) {
  for (let r = 0; r < kBigPerFolder; r++) {
    write(big, `group-${String(f).padStart(2, '0')}/req-${r}.kv.yaml`,
          `name: Request ${f}-${r}\nmethod: ${r % 2 ? 'POST' : 'GET'}\nurl: https://api.test/${f}/${r}\n`);
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

try {
  const url = await address;
  context = await launch(join(scratch, 'profile'));
  // Notes when a large answer reaches the page, so the tree's time is counted from there.
  const { page, problems, bridge } = await openApp(context, url, { init: () => {
    // The theme on the document when the frame after the interface's first render is drawn.
    document.addEventListener('DOMContentLoaded', () => requestAnimationFrame(() => {
      window.__firstFrameTheme = document.documentElement.dataset.theme ?? '';
    }));
    const Native = window.WebSocket;
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener('message', (event) => {
          if (String(event.data).length > 100_000) window.__bigAnswerAt = performance.now();
        });
      }
    };
  } });
  const button = (name) => page.getByRole('button', { name, exact: true });
  const row = (text) => page.getByRole('treeitem').filter({ hasText: text });
  const treeTexts = () => page.getByRole('treeitem').allInnerTexts();
  const lastAsked = () => bridge.asked.at(-1);
  const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
  const calls = (cmd) => bridge.log.filter((entry) => entry.cmd === cmd).length;

  // Empty start: the hint and the folder button.
  await page.getByText('Open a folder to browse and save requests.').waitFor({ timeout: kPageLimitMs });
  await eventually(async () => await theme() === 'dark', async () => `the theme starts as ${await theme()}`);
  const firstFrameTheme = () => page.evaluate(() => window.__firstFrameTheme);
  check(await firstFrameTheme() === 'dark',
        `the first frame was drawn in the theme "${await firstFrameTheme()}"`);

  // Open the folder through the chooser; the tree is sorted with folders first.
  await openFolder(page, bridge, collection);
  await row('Health').waitFor();
  check(lastAsked().title === 'Open collection folder' && lastAsked().directory === true,
        `the chooser was asked ${JSON.stringify(lastAsked())}`);
  const tree = (await treeTexts()).map((t) => t.split('\n').filter((s) => s.trim() && !/^[⏱✎✕⚙]$/.test(s.trim())).join(' '));
  check(JSON.stringify(tree) === JSON.stringify(
    ['admin', 'GET Stats', 'users', 'POST Create user', 'GET List users', 'DEL Health']),
    `the tree reads ${JSON.stringify(tree)}`);
  await eventually(async () => await page.getByRole('button', { name: 'collection', exact: true }).count() === 1,
                   'the workspace row does not name the folder');

  // The filter: by method, name or path; folders show open while filtering, and a collapsed
  // folder stays collapsed once the filter is cleared.
  const filter = page.getByPlaceholder('Filter');
  await filter.fill('post');
  await eventually(async () => (await page.getByRole('treeitem').count()) === 2, 'the filter kept other rows');
  check(await row('Create user').isVisible(), 'the POST request was filtered out');
  await filter.fill('');
  await button('users').click();
  await row('List users').waitFor({ state: 'detached' });
  await filter.fill('list');
  await row('List users').waitFor();
  await filter.fill('');
  await row('List users').waitFor({ state: 'detached' });
  await button('users').click();

  // Open a request, edit it, save with Control-S: the file changes and the dirty mark goes.
  await page.getByTitle('users/List-users.kv.yaml').click();
  const urlField = page.getByLabel('URL');
  await eventually(async () => (await urlField.inputValue()) === 'https://api.test/users', 'the request did not open');
  await eventually(async () => await page.getByRole('tab', { name: /List users/ }).count() === 1, 'no tab for the request');
  await urlField.fill('https://api.test/users?page=2');
  await page.getByLabel('unsaved').waitFor();
  await page.keyboard.press('Control+s');
  await page.getByLabel('unsaved').waitFor({ state: 'detached' });
  const listFile = join(collection, 'users/List-users.kv.yaml');
  check(readFileSync(listFile, 'utf8').includes('page=2'), 'the save did not reach the file');

  // Closing an edited tab asks; Cancel keeps it, edits and all.
  await urlField.fill('https://api.test/users?page=3');
  bridge.confirms.push('Cancel');
  await page.getByTitle('Close tab').click();
  await eventually(() => lastAsked()?.message === 'Close this tab and discard its unsaved changes?',
                   'closing an edited tab did not ask');
  check(lastAsked().title === 'Kestov' && lastAsked().buttons === 'OkCancel', 'the box has no title or buttons');
  await settled(page);
  check(await urlField.inputValue() === 'https://api.test/users?page=3', 'Cancel lost the edit');
  await page.keyboard.press('Control+s');
  await page.getByLabel('unsaved').waitFor({ state: 'detached' });
  // The tab that Cancel kept is the one saved, with its edit.
  check(readFileSync(listFile, 'utf8').includes('page=3'), 'the tab kept by Cancel did not save its edit');

  // An outside edit: a clean tab takes it; an edited one is marked and its save asks.
  writeFileSync(listFile, 'name: List users\nmethod: GET\nurl: https://api.test/theirs\n');
  await page.evaluate(() => window.__KESTOV__.changed(['users/List-users.kv.yaml'], 'Ann'));
  await eventually(async () => (await urlField.inputValue()) === 'https://api.test/theirs', 'a clean tab ignored the change');
  await urlField.fill('https://api.test/mine');
  writeFileSync(listFile, 'name: List users\nmethod: GET\nurl: https://api.test/theirs-again\n');
  await page.evaluate(() => window.__KESTOV__.changed(['users/List-users.kv.yaml'], 'Ann'));
  await page.getByText('Ann changed this').waitFor();
  bridge.confirms.push('Cancel');
  const savesBefore = calls('save_request');
  await button('Save').click();
  await eventually(() => lastAsked()?.message ===
    'Ann changed this request while you were editing. Replace their version with yours?', 'the save did not ask');
  await settled(page);
  check(calls('save_request') === savesBefore && readFileSync(listFile, 'utf8').includes('theirs-again'),
        'a refused save wrote the file');
  bridge.confirms.push('Ok');
  await button('Save').click();
  await page.getByText('Ann changed this').waitFor({ state: 'detached' });
  check(readFileSync(listFile, 'utf8').includes('/mine'), 'the confirmed save did not write');
  check(calls('save_request') === savesBefore + 1, 'the refused save was sent after all');

  // The row's History button is drawn as one of the interface's own icons, not as a character
  // that a system without an emoji font draws as an empty box.
  await row('Stats').hover();
  const historyButton = row('Stats').getByTitle('History');
  check(await historyButton.locator('svg').count() === 1 && (await historyButton.innerText()).trim() === '',
        `the History button shows ${JSON.stringify(await historyButton.innerText())}`);
  // So do the buttons that add a request or a tab: the full-width plus sign is missing there too.
  for (const title of ['New request', 'New tab']) {
    const button = page.getByTitle(title, { exact: true }).first();
    check(await button.locator('svg').count() === 1 && (await button.innerText()).trim() === '',
          `the ${title} button shows ${JSON.stringify(await button.innerText())}`);
  }

  // Rename from the row's hover button and the rename dialog.
  await row('Stats').hover();
  await row('Stats').getByTitle('Rename').click();
  const dialog = page.getByRole('dialog', { name: 'Rename request' });
  await dialog.getByLabel('New name').fill('Statistics');
  await dialog.getByRole('button', { name: 'Rename' }).click();
  await row('Statistics').waitFor();
  check(!existsSync(join(collection, 'admin/Stats.kv.yaml')), 'the old file stayed');
  check(readFileSync(join(collection, 'admin/Statistics.kv.yaml'), 'utf8').includes('name: Statistics'),
        'the renamed file is missing');

  // Delete asks first; Cancel leaves the file, Ok moves it to the Trash.
  const health = join(collection, 'Health.kv.yaml');
  const deletesBefore = calls('delete_request');
  for (const answer of ['Cancel', 'Ok']) {
    bridge.confirms.push(answer);
    await row('Health').hover();
    await row('Health').getByTitle('Delete').click();
    await eventually(() => lastAsked()?.message === 'Move “Health” to the Trash?', 'the delete did not ask');
    bridge.asked.push({ kind: 'marker' });
    if (answer === 'Cancel') {
      await settled(page);
      check(calls('delete_request') === deletesBefore && existsSync(health) && await row('Health').count() === 1,
            'a refused delete removed the file');
    }
  }
  await row('Health').waitFor({ state: 'detached' });
  check(!existsSync(health), 'the confirmed delete left the file');
  check(calls('delete_request') === deletesBefore + 1, 'the refused delete was sent after all');

  // The environment bar and the Environments section agree.
  await page.getByLabel('Environment', { exact: true }).selectOption('dev');
  await page.getByRole('tab', { name: 'Environments' }).click();
  await page.getByRole('button', { name: '✓ dev' }).waitFor();
  await page.getByRole('tab', { name: 'Collections' }).click();

  // A send that cannot reach its server answers in words, in the tab (api.test never resolves).
  await button('Send').click();
  await page.getByText(/couldn't resolve host name/).waitFor();

  // Dialogs hold the shortcuts off; Escape closes them.
  await button('Settings').click();
  const settings = page.getByRole('dialog', { name: 'Settings' });
  await settings.waitFor();
  const searchFocused = () => page.evaluate(() => document.activeElement?.id === 'search');
  await page.keyboard.press('Control+k');
  await settled(page);
  check(!(await searchFocused()), 'Control-K worked under a dialog');
  await page.keyboard.press('Escape');
  await settings.waitFor({ state: 'detached' });
  await page.keyboard.press('Control+k');
  await eventually(searchFocused, 'Control-K did not focus the search');

  // Theme and split outlive a reload (measured on a blank tab, as the reload shows one).
  await page.getByTitle('New tab').click();
  await button('Light').click();
  // The theme reaches the document in an effect, after the switch has been drawn.
  await eventually(async () => await theme() === 'light', async () => `the theme did not switch: ${await theme()}`);
  const splitter = page.getByRole('separator');
  // The splitter's place once it has stopped moving: two reads a frame apart that agree.
  const resting = async () => {
    let box;
    await eventually(async () => {
      const first = await splitter.boundingBox();
      await settled(page);
      box = await splitter.boundingBox();
      return Math.abs(box.y - first.y) < 0.5;
    }, 'the splitter did not come to rest');
    return box;
  };
  const before = await resting();
  await page.mouse.move(before.x + 50, before.y + 2);
  await page.mouse.down();
  await page.mouse.move(before.x + 50, before.y + 62, { steps: 4 });
  await page.mouse.up();
  const moved = await resting();
  check(Math.abs(moved.y - before.y - 60) < 3, `the splitter moved by ${moved.y - before.y}`);
  // Far up stops at 80 px of editor: 140 px above where the default 220 px put it.
  await page.mouse.move(before.x + 50, moved.y + 2);
  await page.mouse.down();
  await page.mouse.move(before.x + 50, 5, { steps: 4 });
  await page.mouse.up();
  const back = await resting();
  check(Math.abs(back.y - (before.y - 140)) < 3, `the splitter went up to ${back.y - before.y}`);
  await page.reload({ timeout: kPageLimitMs });
  await row('List users').waitFor();
  await eventually(async () => await theme() === 'light', 'the theme was lost');
  check(await firstFrameTheme() === 'light',
        `after the reload the first frame was drawn in the theme "${await firstFrameTheme()}"`);
  const environment = page.getByLabel('Environment', { exact: true });
  // The chosen environment comes back once the folder's environments are listed again.
  await eventually(async () => await environment.inputValue() === 'dev',
                   async () => `the environment choice was lost: ${await environment.inputValue()}`);
  const after = await resting();
  check(Math.abs(after.y - back.y) < 2, `the split moved from ${back.y} to ${after.y} over the reload`);
  check(await button('Dark').count() === 1, 'the theme switch does not name the other theme');

  // Screenshots of both themes, with a request open.
  await page.getByTitle('users/List-users.kv.yaml').click();
  await eventually(async () => (await urlField.inputValue()).startsWith('https://'), 'no request for the screenshot');

  // At 1100 px with the AI helper open: the sidebar 270 px, the helper 290 px, and the main
  // column between them holds the active request tab whole at its 170 px (the strip scrolls
  // sideways to the next), the environment bar, the editor tabs on one line and the whole URL
  // with the send button.
  await page.getByTitle('New tab').click();
  await page.getByRole('tab', { name: /List users/ }).click();
  await eventually(async () => (await urlField.inputValue()).startsWith('https://'), 'the first tab did not come back');
  const sidebarBox = await page.locator('aside.sidebar').boundingBox();
  check(Math.round(sidebarBox.width) === 300, `without a side panel the sidebar is ${sidebarBox.width} px`);
  await page.getByRole('banner').getByRole('button', { name: 'AI', exact: true }).click();
  const helper = page.getByRole('complementary', { name: 'AI helper' });
  await helper.waitFor();
  await settled(page);
  await page.screenshot({ path: join(build, 'web-shell-side.png') });
  const helperBox = await helper.boundingBox();
  const widths = { sidebar: (await page.locator('aside.sidebar').boundingBox()).width, helper: helperBox.width };
  check(Math.round(widths.sidebar) === 270 && Math.round(widths.helper) === 290,
        `the side columns are ${JSON.stringify(widths)}`);
  const requestTabs = page.getByRole('tablist', { name: 'Request tabs' });
  const strip = await requestTabs.boundingBox();
  const activeTab = await requestTabs.getByRole('tab', { name: /List users/ }).locator('..').boundingBox();
  check(Math.round(activeTab.width) === 170 && activeTab.x >= strip.x &&
        activeTab.x + activeTab.width <= strip.x + strip.width + 0.5,
        `the active tab is drawn ${JSON.stringify(activeTab)} in a strip ${JSON.stringify(strip)}`);
  const editEnvironments = await page.getByTitle('Edit environments').boundingBox();
  check(editEnvironments.x + editEnvironments.width <= helperBox.x, 'the environment bar runs under the AI helper');
  const parts = page.getByRole('tablist', { name: 'Request parts' });
  const partsBox = await parts.boundingBox();
  const partBoxes = await Promise.all((await parts.getByRole('tab').all()).map((part) => part.boundingBox()));
  check(new Set(partBoxes.map((box) => Math.round(box.y))).size === 1, 'the editor tabs take more than one line');
  const lastPart = partBoxes.at(-1);
  check(lastPart.x + lastPart.width <= partsBox.x + partsBox.width,
        `the editor tabs end at ${lastPart.x + lastPart.width}, past their strip's ${partsBox.x + partsBox.width}`);
  const urlCut = await urlField.evaluate((field) => field.scrollWidth > field.clientWidth);
  check(!urlCut, 'the URL is cut');
  const sendBox = await button('Send').boundingBox();
  check(sendBox.x + sendBox.width <= helperBox.x, 'the send button runs under the AI helper');
  // The active tab is always drawn whole, however it became active: a new tab, a request
  // chosen in the tree whose tab is scrolled away, the strip narrowed by a side panel.
  const activeInView = async (what) => {
    const box = await requestTabs.boundingBox();
    const tab = await requestTabs.getByRole('tab', { selected: true }).locator('..').boundingBox();
    check(tab.x >= box.x - 0.5 && tab.x + tab.width <= box.x + box.width + 0.5,
          `${what}: the active tab is drawn ${JSON.stringify(tab)} in a strip ${JSON.stringify(box)}`);
  };
  const helperButton = page.getByRole('banner').getByRole('button', { name: 'AI', exact: true });
  const untitled = requestTabs.getByRole('tab', { name: /Untitled Request/ });
  for (const size of [{ width: 1100, height: 750 }, { width: 1440, height: 900 }]) {
    await page.setViewportSize(size);
    for (let i = 0; i < 4; i++) {
      await page.getByTitle('New tab').click();
      await settled(page);
      await activeInView(`at ${size.width} px with the AI helper open, new tab ${i + 1}`);
    }
    await row('List users').click();
    await settled(page);
    await activeInView(`at ${size.width} px, List users chosen in the tree`);
    await helperButton.click();
    await helper.waitFor({ state: 'detached' });
    await page.getByTitle('New tab').click();
    await helperButton.click();
    await helper.waitFor();
    await settled(page);
    await activeInView(`at ${size.width} px, the AI helper opened beside a new tab`);
    for (let i = 0; i < 10 && await untitled.count() > 0; i++) {
      await untitled.first().locator('..').getByTitle('Close tab').click();
    }
  }
  await page.setViewportSize({ width: 1100, height: 750 });
  await helper.getByRole('button', { name: 'Close AI helper' }).click();
  await helper.waitFor({ state: 'detached' });
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(build, 'web-shell-light.png') });
  await button('Dark').click();
  await eventually(async () => await theme() === 'dark', 'the theme did not switch back');
  await settled(page);
  await page.screenshot({ path: join(build, 'web-shell-dark.png') });

  // A hovered primary button keeps its text readable (WCAG's 4.5 contrast) in both themes.
  for (const name of ['dark', 'light']) {
    for (const primary of [button('Send'), button('Save')]) {
      await primary.hover();
      const ratio = await primary.evaluate(contrastOf);
      check(ratio >= 4.5, `${name} theme: a hovered "${await primary.innerText()}" has a contrast of ${ratio.toFixed(2)}`);
    }
    await button(name === 'dark' ? 'Light' : 'Dark').click();
  }

  // A folder of 5,000 requests: the tree is drawn, then the filter answers each keystroke.
  bridge.folders.push(big);
  await page.evaluate(() => {
    window.__drawn = new Promise((resolve) => {
      const observer = new MutationObserver(() => {
        const rows = [...document.querySelectorAll('[role=treeitem]')];
        if (!rows.some((row) => row.textContent.includes('group-00'))) return;
        observer.disconnect();
        // After the frame that shows the rows.
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0));
      });
      observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    });
  });
  await button('collection').click();
  await row('group-00').waitFor({ timeout: kPageLimitMs });
  const treeMs = Math.round(await page.evaluate(async () => (await window.__drawn) - window.__bigAnswerAt));
  const keystrokes = await page.evaluate(async () => {
    const input = document.querySelector('input[placeholder="Filter"]');
    const times = [];
    let text = '';
    for (const ch of 'request 4') {
      text += ch;
      const start = performance.now();
      input.value = text;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await new Promise((resolve) => requestAnimationFrame(() => resolve()));
      void document.body.offsetHeight;
      times.push(performance.now() - start);
    }
    return times;
  });
  await row('Request 4-0').first().waitFor();
  console.log(`5,000 requests: tree drawn ${treeMs} ms after the listing arrived (goal 300 ms); ` +
              `filter keystroke median ${median(keystrokes).toFixed(1)} ms, max ` +
              `${Math.max(...keystrokes).toFixed(1)} ms (goal 30 ms)`);
  check(treeMs <= kTreeLimitMs, `the tree took ${treeMs} ms`);
  check(median(keystrokes) <= kKeystrokeLimitMs, `a keystroke took ${median(keystrokes)} ms`);

  check(problems.length === 0, `the page reported: ${problems.join('; ')}`);
  console.log(`shell browser test passed; screenshots in ${build}/web-shell-{light,dark,side}.png`);
} catch (error) {
  console.error(`error: ${error.message}`);
  process.exitCode = 1;
} finally {
  await context?.close().catch(() => {});
  stopHost(host);
  rmSync(scratch, { recursive: true, force: true });
}
