// The article writer's style extraction in the real executable. The pasted
// articles are cut to the model's limit; an emoji at the cut must reach the
// shell's JSON reader whole, which only the real shell checks (the browser
// stand-in of the bridge takes a lone half without complaint).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { startStandin } from '../../tools/standin/server.mjs';
import { clickText, launch, makeHome, removeHome, signIn, waitFor } from './harness.mjs';

const statusText = (page) => page.$eval('[role="status"]', (el) => el.textContent.trim()).catch(() => '');

test('style extraction with an emoji at the cut makes "我的模版"', { timeout: 120000 }, async () => {
  // A port of its own: the shell's API base follows KAVELT_API_BASE and the
  // chat-completions address comes from the stored settings.
  const standin = await startStandin({ port: 0, quiet: true });
  const home = await makeHome();
  let app;
  try {
    app = await launch({ home, env: { KAVELT_API_BASE: standin.apiBase } });
    const main = await app.page('main');
    await signIn(main, 'demo-expert');
    await clickText(main, '写分析');

    // Provisioned as the README says: the default consent extracts with the platform key.
    const provisioned = await app.invoke(main, 'llm_config_set', {
      config: JSON.stringify({
        baseUrl: `${standin.origin}/llm/v1`,
        model: 'standin',
        platformKey: 'pk',
        userKey: 'uk',
      }),
    });
    assert.deepEqual(provisioned, { ok: true, value: null });

    await clickText(main, '自定义模版');
    const pasted = await main.waitForSelector('textarea[aria-label="过往分析原文"]');
    // 11,999 units, then an emoji across the 12,000-unit limit. Typing that
    // much would take minutes: the text goes in as one input event.
    await pasted.evaluate(
      (el, text) => {
        el.value = text;
        el.dispatchEvent(new Event('input', { bubbles: true }));
      },
      `${'往'.repeat(11_999)}😀之后的文字`,
    );
    await clickText(main, '提炼并生成我的模版');
    await waitFor(async () => (await statusText(main)) !== '', { what: 'the extraction to answer' });
    assert.equal(await statusText(main), '已提炼你的写作风格并生成「我的模版」');

    const [template] = await main.evaluate(() => JSON.parse(localStorage.getItem('mrv-custom-templates')));
    assert.equal(template.name, '我的模版');
    // The stand-in's model reports the length of the prompt it read: the
    // heading line (8 units) and the 11,999 units before the emoji.
    assert.match(template.style, /参考文本 12007 字/);
  } finally {
    await app?.stop();
    await removeHome(home);
    await standin.close();
  }
});
