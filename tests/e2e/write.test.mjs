// The article writer in Chromium against the stand-in: a certified expert
// picks an upcoming match, inserts the platform data (loaded as a script of
// its own), and has the cloud agent write and publish the article.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { chooseOption } from '../desktop/harness.mjs';
import { startHarness } from './harness.mjs';

let h;
before(async () => {
  h = await startHarness({ frozen: true });
});
afterEach(async () => {
  await h.closePages();
  await h.invoke('token_clear', { account: 'llm-config' }).catch(() => {});
});
after(() => h?.close());

const waitForText = (page, text, timeout = 10_000) =>
  page.waitForFunction((t) => document.body.innerText.includes(t), { timeout }, text);

test('an expert picks a match, inserts its data and has the agent write and publish it', async () => {
  await h.seedSession('demo-expert');
  const scripts = [];
  const { page, pageErrors } = await h.openPage('index.html?view=write');
  page.on('request', (r) => {
    if (r.resourceType() === 'script') scripts.push(new URL(r.url()).pathname);
  });

  const picker = await page.waitForSelector('::-p-aria([role="combobox"])', { timeout: 10_000 });
  await picker.click();
  const first = await page.waitForSelector('[role="option"]', { timeout: 10_000 });
  const title = (await first.evaluate((el) => el.textContent)).split('·')[0].trim();
  await first.click();
  assert.equal(await picker.evaluate((el) => el.value), title);
  await page.waitForSelector('::-p-aria([name="盘口参考"])');
  await page.waitForFunction(() => document.querySelector('pre.preview')?.textContent.startsWith('【比赛】'));

  assert.equal(scripts.filter((p) => /\/gather-[^/]+\.js$/.test(p)).length, 0);
  const insert = await page.waitForSelector('::-p-aria([name="插入数据"][role="button"])');
  await insert.click();
  await waitForText(page, '已插入平台数据，可在此基础上改写');
  const article = await page.$eval('textarea[aria-label="分析正文"]', (el) => el.value);
  assert.match(article, /【(近10场硬数据|平台情报（含排名\/伤停）|历史交锋|盘口参考)/);
  assert.equal(scripts.filter((p) => /\/gather-[^/]+\.js$/.test(p)).length, 1);

  await chooseOption(page, '玩法', 'WIN_DRAW_WIN');
  await chooseOption(page, '选项', 'HOME');
  const generate = await page.waitForSelector('::-p-aria([name="一键生成文章"][role="button"])');
  await generate.click();
  // The inserted data is not replaced without asking.
  const question = await page.waitForSelector('::-p-aria([role="alertdialog"])');
  // It opens under the actions: brought into view, its safe answer focused.
  await page.waitForFunction(() => document.activeElement?.textContent.trim() === '取消');
  const bottom = await question.evaluate((el) => el.getBoundingClientRect().bottom);
  assert.ok(bottom <= (await page.evaluate(() => innerHeight)), `question at ${bottom}`);
  assert.equal(await page.$eval('textarea[aria-label="分析正文"]', (el) => el.value), article);
  await (await page.waitForSelector('::-p-aria([name="替换并生成"][role="button"])')).click();
  await waitForText(page, '云端首篇生成完成并已上架（base）');
  // The message line under the actions is brought into view, not left below the fold.
  const line = await page.$eval('p[role="status"]', (el) => el.getBoundingClientRect().bottom);
  assert.ok(line <= (await page.evaluate(() => innerHeight)), `message line at ${line}`);
  const preview = await page.$eval('pre.preview', (el) => el.textContent);
  assert.match(preview, /【推荐】胜平负 · 主胜\n\n/);
  assert.match(preview, /先说结论：这场我的看法是胜平负：主胜。/);
  const done = await page.waitForSelector('::-p-aria([name="本场已写"][role="button"])');
  assert.equal(await done.evaluate((el) => el.disabled), true);
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(await h.cspViolations(h.pages[0]), []);
});

test('a template learnt from past articles is chosen, and a written match found again shows its kept article', async () => {
  await h.seedSession('demo-expert');
  const { page, pageErrors } = await h.openPage('index.html?view=write');
  // The agent's published prompt is fetched by the page itself at mount.
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('mrv-cloud-template') ?? 'null')?.version);

  await (await page.waitForSelector('::-p-aria([name="自定义模版"][role="button"])')).click();
  const pasted = await page.waitForSelector('textarea[aria-label="过往分析原文"]');
  await pasted.type('上一篇：先说结论，主队不败。');
  await (await page.waitForSelector('::-p-aria([name="提炼并生成我的模版"][role="button"])')).click();
  // No chat-completions settings yet: the shell's own words.
  await waitForText(page, '未配置模型：请在设置里填写 API 地址 / 模型 / Key');

  await h.invoke('llm_config_set', {
    config: JSON.stringify({ baseUrl: `${h.origin}/llm/v1`, model: 'standin', platformKey: 'pk' }),
  });
  await (await page.waitForSelector('::-p-aria([name="提炼并生成我的模版"][role="button"])')).click();
  await waitForText(page, '已提炼你的写作风格并生成「我的模版」');
  const chosen = await page.evaluate(() => {
    const select = [...document.querySelectorAll('label')]
      .find((l) => l.textContent.trim().startsWith('生成模版'))
      .querySelector('select');
    return select.selectedOptions[0].textContent;
  });
  assert.equal(chosen, '我的模版');

  // A match this account wrote about is left out of the lists; the server's
  // search still names it, and picking it there brings its article back
  // without a second generation.
  const picker = await page.waitForSelector('::-p-aria([role="combobox"])');
  await picker.click();
  const first = await page.waitForSelector('[role="option"]', { timeout: 10_000 });
  const title = (await first.evaluate((el) => el.textContent)).split('·')[0].trim();
  await first.click();
  await chooseOption(page, '玩法', 'TOTAL_GOALS');
  await chooseOption(page, '选项', 'UNDER');
  await (await page.waitForSelector('::-p-aria([name="一键生成文章"][role="button"])')).click();
  await page.waitForSelector('::-p-aria([name="本场已写"][role="button"])', { timeout: 10_000 });
  const body = await page.$eval('textarea[aria-label="分析正文"]', (el) => el.value);
  assert.match(body, /按设定风格撰写：/);

  // After a reload the kept article is still there.
  await page.reload();
  const again = await page.waitForSelector('::-p-aria([role="combobox"])', { timeout: 10_000 });
  await again.click();
  await again.type(title.split(' vs ')[0]);
  const found = await page.waitForFunction(
    (t) => [...document.querySelectorAll('[role="option"]')].find((o) => o.textContent.trim().startsWith(t)),
    { timeout: 10_000 },
    title,
  );
  await found.asElement().click();
  await waitForText(page, '本场已写过（每账号每场一次）');
  assert.equal(await page.$eval('textarea[aria-label="分析正文"]', (el) => el.value), body);
  const done = await page.waitForSelector('::-p-aria([name="本场已写"][role="button"])');
  assert.equal(await done.evaluate((el) => el.disabled), true);
  assert.deepEqual(pageErrors, []);
});
