import { describe, expect, it } from 'vitest';
import { importVariables, installLine, launchVariables, summaryLine } from './rules';

describe('dialog rules', () => {
  it('write the install line, quoting single quotes for the shell', () => {
    const cases: [string, string][] = [
      ['/opt/Kestov/kestov', "sudo ln -sf '/opt/Kestov/kestov' /usr/local/bin/kestov"],
      ["/home/o'brien/kestov", "sudo ln -sf '/home/o'\\''brien/kestov' /usr/local/bin/kestov"],
      ['C:\\Kestov\\kestov.exe', '"C:\\Kestov\\kestov.exe" help'],
    ];
    for (const [path, line] of cases) expect(installLine(path)).toBe(line);
  });

  it('sum up an import with or without a count', () => {
    const summary = { name: 'Shop', count: 3, variables: [], warnings: [] };
    expect(summaryLine(summary)).toBe('Imported 3 requests from “Shop”.');
    expect(summaryLine({ ...summary, count: 0 })).toBe('Imported “Shop”.');
  });

  it('add imported variables to the globals except known names and secret ones, and say so', () => {
    const { vars, notes } = importVariables([{ key: 'host', value: 'old' }], [
      ['host', 'new'], ['base', 'https://a.test'], ['api_key', 'k-1'], ['token', '<redacted>'],
      ['base', 'again'], ['Password', 'pw'],
    ]);
    expect(vars).toEqual([{ key: 'host', value: 'old' }, { key: 'base', value: 'https://a.test' }]);
    expect(notes).toEqual([
      'Not added to the global variables: token. Their values went to your keychain with the environment the import made.',
      'Not added to the global variables, which are stored unencrypted: api_key, Password. Add them as secret values under Environments.',
    ]);
    expect(JSON.stringify(vars)).not.toContain('k-1');
  });

  it('hide the values of secret-named launch variables', () => {
    expect(launchVariables({ command: ['npx', 'srv'], key: 'k',
                             env: [['API_KEY', 'sk-1'], ['MODE', 'dev']] }))
      .toEqual(['API_KEY=(hidden)', 'MODE=dev']);
  });
});
