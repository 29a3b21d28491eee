import { describe, expect, it } from 'vitest';
import { kBadPort, portOf } from './mock_port';

describe('mock port', () => {
  it.each([['0', null], ['65536', null], ['80.5', null], ['', null], ['  ', null], ['abc', null],
           ['8080', 8080], ['1', 1], ['65535', 65535]])('reads %j as %j', (text, port) => {
    expect(portOf(text)).toBe(port);
  });

  it('says which ports are allowed', () => {
    expect(kBadPort).toBe('Use a port from 1 to 65535.');
  });
});
