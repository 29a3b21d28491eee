// The run, flow, load test, OpenAPI, catalog, folder settings and mock server panels as a
// person uses them, in headless Chromium against the test host, with a temporary collection
// whose requests go to a small HTTP server of this test on 127.0.0.1: a folder run with a CSV
// data file and its JUnit report saved, a run held back by a file upload until it is allowed
// in the approval prompt, a flow edited, saved (asking before it replaces another), run and
// deleted, a load test started and stopped, the OpenAPI editor's check after an edit and
// requests created from a description, the catalog's search, a folder's headers saved with the
// request editor's panels, and the mock server answering on loopback.
// With KESTOV_WEB_BENCH=1 it also times a run of 1,000 requests and a 200-user load test.
// Usage: node e2e/runs.mjs PATH/TO/kestov_test_host
import { createServer } from 'node:http';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { check, eventually, freePort, kPageLimitMs, launch, openApp, openFolder, settled, startHost, stopHost,
         watchTyping, writeFile as write } from './support.mjs';

const kBench = process.env.KESTOV_WEB_BENCH === '1';
const kBenchRequests = 1000;
const kBenchUsers = 200;
// The page counts as responsive while no task runs longer than this; generous for a loaded
// machine, the goal (50 ms) is printed beside the measured figure.
const kLongTaskLimitMs = 250;
// The OpenAPI editor's wait before it checks the text (web/src/openapi/spec.ts).
const kCheckDelayMs = 300;

const scratch = mkdtempSync(join(tmpdir(), 'kestov-runs-'));

// The API the requests go to: every path answers 200 with a small JSON body; /users/new
// answers an id under "data" for the flow to keep.
const hits = [];
const server = createServer((req, res) => {
  hits.push(req.url);
  req.resume();
  req.on('end', () => {
    res.setHeader('content-type', 'application/json');
    res.end(req.url === '/users/new' ? '{"data":{"id":7}}' : `{"path":${JSON.stringify(req.url)}}`);
  });
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const api = `http://127.0.0.1:${server.address().port}`;

const collection = join(scratch, 'collection');
const okTest = 'tests: |\n  pm.test("status is 200", () => pm.response.to.have.status(200));\n';
write(collection, 'users/Get-user.kv.yaml', `name: Get user\nmethod: GET\nurl: ${api}/users/{{who}}\n${okTest}`);
write(collection, 'users/Create-user.kv.yaml', `name: Create user\nmethod: POST\nurl: ${api}/users/new\n${okTest}`);
// Without a kept id this one fails its test, so a run shows failed items too.
write(collection, 'users/Show-kept.kv.yaml', `name: Show kept\nmethod: GET\nurl: ${api}/kept/{{id}}\n` +
  'tests: |\n  pm.test("has an id", () => pm.expect(pm.response.json().path).to.eql("/kept/7"));\n');
write(collection, 'Ping.kv.yaml', `name: Ping\nmethod: GET\nurl: ${api}/ping\n` +
  'example:\n  status: 200\n  content_type: application/json\n  body: \'{"pong":true}\'\n');
const outside = join(scratch, 'outside.txt');
writeFileSync(outside, 'a file from outside the folder\n');
write(collection, 'uploads/Send-file.kv.yaml', `name: Send file\nmethod: POST\nurl: ${api}/upload\nbody_file: ${outside}\n`);
const rows = join(scratch, 'people.csv');
writeFileSync(rows, 'who\nana\nbo\ncy\n');

const big = join(scratch, 'big');
if (kBench) {
  for (let i = 0; i < kBenchRequests; i++) {
    write(big, `many/req-${String(i).padStart(4, '0')}.kv.yaml`,
          `name: Request ${i}\nmethod: GET\nurl: ${api}/many/${i}\n${okTest}`);
  }
}

const { host, address } = startHost(process.argv[2], { XDG_DATA_HOME: join(scratch, 'data') });
let context;
try {
  const url = await address;
  context = await launch(join(scratch, 'profile'));
  // Long tasks are collected from the start, so a case can read those of its own span.
  const { page, problems, bridge } = await openApp(context, url, { init: () => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longTasks.push({ at: entry.startTime, ms: entry.duration });
    }).observe({ type: 'longtask', buffered: true });
  } });
  const button = (scope, name) => scope.getByRole('button', { name, exact: true });
  const row = (text) => page.getByRole('treeitem').filter({ hasText: text });
  const footer = page.getByRole('contentinfo');
  const calls = (cmd) => bridge.log.filter((e) => e.cmd === cmd);
  const lastAsked = () => bridge.asked.at(-1);

  await openFolder(page, bridge, collection);
  await row('Get user').waitFor({ timeout: kPageLimitMs });

  // --- Collection run: a sub-folder with three data rows, the JUnit report saved.
  await button(footer, 'Runner').click();
  const runner = page.getByRole('dialog', { name: 'Run collection' });
  const folders = () => runner.getByLabel('Folder').getByRole('option').allInnerTexts();
  await eventually(async () => JSON.stringify(await folders()) === JSON.stringify(['All requests', 'uploads', 'users']),
                   async () => `the folder choices read ${JSON.stringify(await folders())}`);
  await runner.getByText('Runs the saved requests with no environment.', { exact: false }).waitFor();

  // A run of every request meets the upload nobody allowed yet: the window's approval prompt
  // asks (no message box), Cancel stops the run, and a second run goes out once allowed.
  const boxes = bridge.asked.length;
  const approval = page.getByRole('dialog', { name: 'Send a file from your computer?' });
  await button(runner, 'Run').click();
  await approval.waitFor();
  const listed = await approval.getByText(outside).innerText();
  check(listed === `${outside}\n  to ${api}`, `the run's prompt lists ${JSON.stringify(listed)}`);
  await button(approval, 'Cancel').click();
  await approval.waitFor({ state: 'detached' });
  await runner.getByText('Not started.').waitFor();
  check(bridge.asked.length === boxes, `the run asked in a message box: ${JSON.stringify(lastAsked())}`);
  check(calls('run_collection').length === 0, 'the run started without the approval');
  check(!hits.includes('/upload'), 'the file went out without the approval');

  await button(runner, 'Run').click();
  await approval.waitFor();
  // A script's click is no answer; only a real press of Allow lets the file go.
  await button(approval, 'Allow').evaluate((b) => b.click());
  await settled(page);
  check(await approval.isVisible() && calls('run_collection').length === 0, 'a script click allowed the upload');
  await button(approval, 'Allow').click();
  await approval.waitFor({ state: 'detached' });
  await eventually(async () => hits.includes('/upload'), 'the allowed file never went out');
  await runner.getByText(/^\d+ passed$/).waitFor({ timeout: kPageLimitMs });

  await runner.getByLabel('Folder').selectOption('users');
  bridge.folders.push(rows);
  await button(runner, 'Choose…').click();
  await runner.getByTitle(rows).waitFor();
  check(await runner.getByTitle(rows).innerText() === 'people.csv', 'the data file is not named by its file name');
  check(lastAsked().title === 'Choose a data file' && lastAsked().filters?.[0]?.name === 'CSV or JSON',
        `the data chooser was asked ${JSON.stringify(lastAsked())}`);
  await button(runner, 'Run').click();
  await runner.getByText('6 passed').waitFor({ timeout: kPageLimitMs });
  await runner.getByText('3 failed').waitFor();
  // Read as text: rows out of view are not laid out, so they have no drawn text.
  // Each item is a group that unfolds from the line that sums it up.
  const items = runner.getByRole('group');
  const summaries = () => items.locator('summary').allTextContents();
  await eventually(async () => (await summaries()).length === 9,
                   async () => `the run shows ${(await summaries()).length} items`);
  check((await summaries()).some((s) => /^PASS #3 GET Get user 200 · \d+ ms$/.test(s.replace(/\s+/g, ' ').trim())),
        `no item of the third row: ${JSON.stringify(await summaries())}`);
  // Unfolded is the group's own open state, which the locators do not filter on.
  const unfolded = () => items.evaluateAll((nodes) => nodes.filter((n) => n.open).map((n) => n.textContent));
  await eventually(async () => (await unfolded()).length === 3,
                   'the failed items are not unfolded');
  check((await unfolded())[0].includes('FAIL has an id'),
        'a failed item does not show its failed test');
  check(['/users/ana', '/users/bo', '/users/cy'].every((p) => hits.includes(p)), `the server saw ${hits.join(' ')}`);
  bridge.saves.push(join(scratch, 'report.xml'));
  await button(runner, 'Save report…').click();
  await eventually(async () => existsSync(join(scratch, 'report.xml')), 'the report was not written');
  const junit = readFileSync(join(scratch, 'report.xml'), 'utf8');
  check(junit.includes('<testsuites tests="9" failures="3"') && junit.includes('users/Get-user.kv.yaml'), `the report reads ${junit.slice(0, 200)}`);
  check(lastAsked().title === 'Save the report' && lastAsked().defaultPath === 'report.html',
        `the report chooser was asked ${JSON.stringify(lastAsked())}`);
  await button(runner, 'Close').click();
  await runner.waitFor({ state: 'detached' });

  // --- Flows: two steps keeping an id, saved, run, kept from replacing another, deleted.
  await button(footer, 'Flows').click();
  const flows = page.getByRole('dialog', { name: 'Flows' });
  await button(flows, 'Add step').click();
  await flows.getByLabel('Request of step 1').selectOption({ label: 'POST Create user' });
  await button(flows, 'Keep a value').click();
  await flows.getByLabel('Variable name').fill('id');
  await flows.getByLabel('Value path').fill('data.id');
  await button(flows, 'Add step').click();
  await flows.getByLabel('Request of step 2').selectOption({ label: 'GET Show kept' });
  const outcomes = () => flows.getByLabel('When passed').first().getByRole('option').allInnerTexts();
  await eventually(async () => JSON.stringify(await outcomes()) === JSON.stringify(['Next step', 'Stop', 'Go to 2']),
                   async () => `the first step offers ${JSON.stringify(await outcomes())}`);

  // Unsaved step edits are asked about before the dialog closes.
  bridge.confirms.push('Cancel');
  await button(flows, 'Close').click();
  await eventually(async () => lastAsked().message === 'Discard the unsaved changes to this flow?', 'closing did not ask');
  await settled(page);
  check(await flows.isVisible(), 'the dialog closed on Cancel');

  await flows.getByLabel('Flow name').fill('signup');
  await button(flows, 'Save').click();
  await flows.getByText('Saved.').waitFor();
  check(existsSync(join(collection, 'flows/signup.flow.yaml')), 'the flow file was not written');
  await button(flows, 'Run flow').click();
  await flows.getByText('The flow passed').waitFor({ timeout: kPageLimitMs });
  await flows.getByText('id = 7').waitFor();
  check(hits.includes('/kept/7'), 'the second step did not use the kept value');
  const passedCards = flows.getByRole('region', { name: /^Step \d+$/ })
    .filter({ has: page.getByText('PASS', { exact: true }) });
  await eventually(async () => await passedCards.count() === 2, 'the cards are not marked passed');

  // Saved as a second flow, then renamed back onto the first: that asks, and Cancel keeps both.
  await flows.getByLabel('Flow name').fill('other');
  await button(flows, 'Save').click();
  await eventually(async () => (await flows.getByLabel('Saved flows').getByRole('option').allInnerTexts()).includes('other'),
                   'the second flow is not listed');
  await flows.getByLabel('Flow name').fill('signup');
  bridge.confirms.push('Cancel');
  const saves = calls('flow_save').length;
  await button(flows, 'Save').click();
  await eventually(async () => lastAsked().message === 'Replace the saved flow signup?', 'replacing did not ask');
  await settled(page);
  check(calls('flow_save').length === saves, 'the other flow was replaced without asking');

  await flows.getByLabel('Flow name').fill('other');
  bridge.confirms.push('Ok');
  await button(flows, 'Delete').click();
  await eventually(async () => !(await flows.getByLabel('Saved flows').getByRole('option').allInnerTexts()).includes('other'),
                   'the deleted flow is still listed');
  check(lastAsked().message === 'Delete the flow other?', `delete asked ${lastAsked().message}`);
  check(!existsSync(join(collection, 'flows/other.flow.yaml')), 'the flow file is still there');
  await eventually(async () => await flows.getByLabel('Flow name').inputValue() === '', 'the name stayed after the delete');
  await button(flows, 'Close').click();
  await flows.waitFor({ state: 'detached' });

  // --- Load test: started, stopped from the dialog, then stopped by closing it.
  await row('Ping').click();
  await eventually(async () => (await page.getByLabel('URL').inputValue()) === `${api}/ping`, 'Ping did not open');
  await button(footer, 'Load test').click();
  const load = page.getByRole('dialog', { name: 'Load test' });
  await load.getByText(`Sends ${api}/ping again and again.`, { exact: false }).waitFor();
  await load.getByLabel('Users', { exact: true }).fill('4');
  await load.getByLabel('Seconds', { exact: true }).fill('60');
  const before = hits.length;
  await button(load, 'Start').click();
  await load.getByText('Running…', { exact: true }).waitFor();
  await eventually(async () => hits.length > before + 20, 'the load test sent nothing');
  await button(load, 'Stop').click();
  await load.getByText(/^\d+ requests$/).waitFor({ timeout: kPageLimitMs });
  const status = await load.getByText(/^Status 200: \d+$/).innerText();
  check(Number(status.split(': ')[1]) > 20, `the statuses read ${status}`);
  await load.getByText('0 failed').waitFor();
  // An error line reads "COUNT × TEXT".
  check(await load.getByText(/^\d+ × /).count() === 0, 'a run without errors shows error lines');

  await button(load, 'Start').click();
  await load.getByText('Running…', { exact: true }).waitFor();
  const stops = calls('load_stop').length;
  await page.keyboard.press('Escape');
  await load.waitFor({ state: 'detached' });
  await eventually(async () => calls('load_stop').length > stops, 'closing did not stop the test');
  await eventually(async () => calls('load_start').length === bridge.log.filter((e) => e.answer === 'load_start').length,
                   'the stopped test never answered');

  // --- OpenAPI editor: checked after the opening and once after quick typing.
  await button(footer, 'OpenAPI').click();
  const spec = page.getByRole('dialog', { name: 'OpenAPI editor' });
  await spec.getByText('Valid · 1 operation', { exact: true }).waitFor();
  await spec.getByText('Not saved yet', { exact: true }).waitFor();
  const text = spec.getByLabel('OpenAPI description');
  const checks = calls('openapi_check').length;
  await text.press('Control+End');
  const typing = await watchTyping(page);
  await text.pressSequentially('oops: [', { delay: 15 });
  await spec.getByText(/^\d+ problems?$/).waitFor();
  // Every wait the typing started has run out; only a pause as long as the wait (which a loaded
  // machine may make between two keys) lets a check out before the typing ends.
  await typing.quiet(2 * kCheckDelayMs + 300);
  await settled(page);
  const pauses = await typing.pauses(kCheckDelayMs * 0.8);
  const sent = calls('openapi_check').length - checks;
  check(sent >= 1 && sent <= 1 + pauses, `typing sent ${sent} checks (it paused ${pauses} times)`);
  await spec.getByText(/^\d+ problems?$/).waitFor();
  await spec.getByText('Not saved yet •').waitFor();
  await eventually(async () => await button(spec, 'Save and create requests').isDisabled(),
                   'creating is enabled while the check has problems');

  const corpus = process.env.KESTOV_CORPUS_DIR;
  const description = corpus && join(corpus, 'openapi', 'oai--v3.0-uspto.yaml');
  if (description && existsSync(description)) {
    bridge.confirms.push('Ok');
    await button(spec, 'Start from this folder').click();
    await eventually(async () => (await text.inputValue()).includes('/ping'), 'the folder gave no description');
    check(lastAsked().message === 'Discard the unsaved changes?', `starting asked ${lastAsked().message}`);
    await text.fill(readFileSync(description, 'utf8'));
    await spec.getByText(/^Valid · \d+ operations$/).waitFor();
    const saved = join(scratch, 'uspto.yaml');
    bridge.saves.push(saved);
    await button(spec, 'Save and create requests').click();
    await spec.waitFor({ state: 'detached' });
    check(lastAsked().title === 'Save the description' && lastAsked().defaultPath === 'openapi.yaml',
          `saving asked ${JSON.stringify(lastAsked())}`);
    check(readFileSync(saved, 'utf8') === readFileSync(description, 'utf8'), 'the saved description differs');
    await page.getByText(/^Imported \d+ requests from “/).waitFor();
    await eventually(async () => (await page.getByRole('treeitem').count()) > 8, 'no requests were created');
  } else {
    console.log('skipped creating requests from a description: no corpus');
    bridge.confirms.push('Ok');
    await button(spec, 'Close').click();
    await spec.waitFor({ state: 'detached' });
  }

  // --- API catalog: a search by method, and opening a request from it.
  await button(footer, 'APIs').click();
  const catalog = page.getByRole('dialog', { name: 'API catalog' });
  await catalog.getByText('General', { exact: true }).waitFor();
  await settled(page);
  check(!(await catalog.getByText('Get user').isVisible()), 'the groups are unfolded without a search');
  await catalog.getByLabel('Search APIs').fill('post');
  await catalog.getByText('Create user').waitFor();
  check(await catalog.getByText('Get user').count() === 0, 'the search by method kept a GET request');
  await catalog.getByRole('button', { name: /Create user/ }).click();
  await catalog.waitFor({ state: 'detached' });
  await eventually(async () => (await page.getByLabel('URL').inputValue()) === `${api}/users/new`, 'the request did not open');

  // --- Folder settings: a header saved, the blank row dropped.
  await row('users').hover();
  await row('users').getByTitle('Auth and scripts for users').click();
  const folder = page.getByRole('dialog', { name: 'Folder: users' });
  await folder.getByText('Used by every request in this folder.', { exact: false }).waitFor();
  // The editor's Authorization panel, without a browser login of its own.
  await folder.getByLabel('Auth type').selectOption({ label: 'OAuth 2.0 (browser login)' });
  await button(folder, 'Log in').click();
  await folder.getByText('Log in from a request in this folder.', { exact: true }).waitFor();
  await folder.getByLabel('Auth type').selectOption({ label: 'From folder, if it has one' });
  // The editor's header grid: one row typed, a second with a value but no name.
  await folder.getByRole('tab', { name: 'Headers' }).click();
  await folder.getByLabel('Header', { exact: true }).first().fill('X-Team');
  await folder.getByLabel('Header value').first().fill('blue');
  await folder.getByLabel('Header value').last().fill('stray');
  await folder.getByLabel('Description').fill('   ');
  await button(folder, 'Save').click();
  await folder.waitFor({ state: 'detached' });
  const settings = readdirSync(join(collection, 'users')).filter((f) => !f.endsWith('.kv.yaml'));
  const saved = settings.map((f) => readFileSync(join(collection, 'users', f), 'utf8')).join('\n');
  check(saved.includes('X-Team') && saved.includes('blue') && (saved.match(/key:/g) ?? []).length === 1,
        `the folder settings read ${saved}`);

  // --- Mock server: the saved example answers on loopback; a bad port is refused first.
  await page.getByRole('tab', { name: 'Mock server' }).click();
  const mock = page.getByRole('complementary').filter({ has: page.getByLabel('Port') });
  await mock.getByText('/ping', { exact: true }).waitFor();
  await mock.getByLabel('Port').fill('65536');
  await button(mock, 'Start').click();
  await mock.getByText('Use a port from 1 to 65535.').waitFor();
  const port = await freePort();
  await mock.getByLabel('Port').fill(String(port));
  await button(mock, 'Start').click();
  await mock.getByText(`http://127.0.0.1:${port}`).waitFor();
  await eventually(async () => await mock.getByLabel('Port').isDisabled(), 'the port stays editable while running');
  const answer = await fetch(`http://127.0.0.1:${port}/ping`);
  check(answer.status === 200 && (await answer.text()) === '{"pong":true}', 'the mock server answered otherwise');
  await button(mock, 'Stop').click();
  await button(mock, 'Start').waitFor();
  check(await fetch(`http://127.0.0.1:${port}/ping`).then(() => false, () => true), 'the mock server still answers');

  if (kBench) {
    // A run of 1,000 requests: the longest task from the click until every item is drawn.
    await page.getByRole('tab', { name: 'Collections' }).click();
    bridge.folders.push(big);
    await page.getByTitle(collection, { exact: true }).click();
    await row('many').waitFor({ timeout: kPageLimitMs });
    await button(footer, 'Runner').click();
    const dialog = page.getByRole('dialog', { name: 'Run collection' });
    const from = await page.evaluate(() => performance.now());
    const started = Date.now();
    await button(dialog, 'Run').click();
    // Waited for with a plain query: the locators' role walks would be the longest tasks.
    await page.waitForFunction((n) => document.querySelectorAll('details.item').length === n, kBenchRequests,
                               { polling: 500, timeout: 180_000 });
    const drawn = Date.now() - started;
    const longest = await page.evaluate((t) => Math.max(0, ...window.__longTasks.filter((l) => l.at >= t).map((l) => l.ms)), from);
    const runCall = bridge.log.find((e) => e.cmd === 'run_collection' && e.at >= started);
    const runAnswer = bridge.log.find((e) => e.answer === 'run_collection' && e.at >= started);
    console.log(`bench: approvals read in ${runCall.at - started} ms, the run took ${runAnswer.at - runCall.at} ms, ` +
                `drawn ${Date.now() - runAnswer.at - (Date.now() - started - drawn)} ms after its answer; long tasks ` +
                JSON.stringify(await page.evaluate((t) => window.__longTasks.filter((l) => l.at >= t).map((l) => Math.round(l.ms)), from)));
    console.log(`bench: ${kBenchRequests}-request run shown in ${drawn} ms; longest task ${Math.round(longest)} ms (goal 50)`);
    check(longest < kLongTaskLimitMs, `a task took ${longest} ms`);
    await dialog.getByText(`${kBenchRequests} passed`).waitFor();
    await button(dialog, 'Close').click();

    // A 200-user test: how often the dialog's running figures change, and the longest task.
    await row('Request 0').first().click();
    await button(footer, 'Load test').click();
    const test = page.getByRole('dialog', { name: 'Load test' });
    await test.getByLabel('Users', { exact: true }).fill(String(kBenchUsers));
    await test.getByLabel('Seconds', { exact: true }).fill('5');
    const loadFrom = await page.evaluate(() => performance.now());
    await button(test, 'Start').click();
    const changes = [];
    let last = '';
    for (let i = 0; i < 200 && changes.length < 6; i++) {
      const shown = await test.getByLabel('Running for').innerText().catch(() => '');
      if (shown !== last) { changes.push(Date.now()); last = shown; }
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    await test.getByText(/^\d+ requests$/).waitFor({ timeout: 60_000 });
    const gaps = changes.slice(1).map((at, i) => at - changes[i]);
    const loadLongest = await page.evaluate((t) => Math.max(0, ...window.__longTasks.filter((l) => l.at >= t).map((l) => l.ms)), loadFrom);
    console.log(`bench: ${kBenchUsers}-user test: running figure changed every ${gaps.join(', ')} ms; ` +
                `longest task ${Math.round(loadLongest)} ms; ${await test.getByText(/^\d+ requests$/).innerText()}`);
  }

  check(problems.length === 0, `the page reported: ${problems.join('; ')}`);
  console.log('runs browser test passed');
} catch (error) {
  console.error(`error: ${error.message}`);
  process.exitCode = 1;
} finally {
  await context?.close().catch(() => {});
  stopHost(host);
  server.close();
  server.closeAllConnections?.();
  rmSync(scratch, { recursive: true, force: true });
}
