import { describe, expect, it } from 'vitest';
import { folderHint, folderTitle, settingsToSave, workingRequest } from './folder_settings';

describe('folder settings', () => {
  it('titles and hints the folder or the whole collection', () => {
    expect([folderTitle(''), folderTitle('users')]).toEqual(['Every request', 'Folder: users']);
    expect(folderHint('')).toBe("Used by every request here. A request's own settings come first.");
    expect(folderHint('users')).toBe("Used by every request in this folder. A request's own settings come first.");
  });

  it('drops blank header rows and saves a blank description as the empty text', () => {
    const request = workingRequest({ description: 'old', auth: { type: 'bearer', token: 't' },
                                     headers: [{ key: 'X-A', value: '1' }], tests: 'pm.test()' });
    expect(request).toMatchObject({ name: '', method: 'GET', url: '', auth: { type: 'bearer', token: 't' } });
    expect(request).not.toHaveProperty('description');
    const saved = settingsToSave('   ', { ...request, headers: [...request.headers!, { key: '  ', value: 'v' }] });
    expect(saved).toEqual({ description: '', auth: { type: 'bearer', token: 't' },
                            headers: [{ key: 'X-A', value: '1' }], tests: 'pm.test()' });
  });
});
