// The engine speaks the application's language, not the system's: under an
// English (or plain C) locale its own texts are still Chinese and the page
// asks servers for Chinese.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { launch, makeHome, removeHome } from './harness.mjs';

test('the engine runs in zh-CN under LANG=C.UTF-8', { timeout: 90000 }, async () => {
  const home = await makeHome();
  const app = await launch({
    home,
    keyring: false,
    env: { LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8', LANGUAGE: 'en_US:en' },
  });
  try {
    const main = await app.page('main');
    const seen = await main.evaluate(() => {
      const field = document.createElement('input');
      field.required = true;
      document.body.append(field);
      const message = field.validationMessage;
      field.remove();
      return { message, language: navigator.language, languages: navigator.languages };
    });
    // the bubble a required field shows when left empty
    assert.match(seen.message, /\p{Script=Han}/u, `validation text "${seen.message}"`);
    assert.equal(seen.language, 'zh-CN');
    assert.equal(seen.languages[0], 'zh-CN');
  } finally {
    await app.stop();
    await removeHome(home);
  }
});
