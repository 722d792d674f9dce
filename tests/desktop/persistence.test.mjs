// The web profile is persistent: what the page stores survives a restart.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { launch, makeHome, removeHome } from './harness.mjs';

test('local storage survives closing the application and opening it again', { timeout: 120000 }, async () => {
  const home = await makeHome();
  let app;
  try {
    app = await launch({ home });
    const first = await app.page('main');
    await first.evaluate(() => localStorage.setItem('kavelt.test', '保留'));
    // Closing "main" takes the other windows along and ends with 0.
    await app.invoke(first, 'plugin:webview|create_webview_window', {
      options: { label: 'widget', url: 'index.html?view=widget', title: 'KAVELTROPellarine' },
    });
    await app.page('widget');
    assert.equal(await app.close(), 0);

    app = await launch({ home });
    const second = await app.page('main');
    assert.equal(await second.evaluate(() => localStorage.getItem('kavelt.test')), '保留');
    assert.equal(await app.close(), 0);
  } finally {
    await app?.stop();
    await removeHome(home);
  }
});
