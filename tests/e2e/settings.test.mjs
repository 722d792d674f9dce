// The settings view in Chromium against the stand-in: a user applies to
// become an expert and binds an e-mail address with the code the server
// mailed; once approved, the same view offers the host application and a
// cross-edition activation code.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';

let h;
before(async () => {
  h = await startHarness({ frozen: true });
});
afterEach(async () => {
  await h.closePages();
  await h.invoke('token_clear', { account: 'session' }).catch(() => {});
  await h.control('reset', {});
});
after(() => h?.close());

async function openSettings(account) {
  await h.seedSession(account);
  const opened = await h.openPage('index.html');
  const { page } = opened;
  await (await byRole(page, '设置')).click();
  await page.waitForSelector('[data-view="settings"]');
  return opened;
}

function byRole(page, name, role = 'button') {
  return page.waitForSelector(`::-p-aria([name="${name}"][role="${role}"])`, { timeout: 10_000 });
}

function waitForText(page, text) {
  return page.waitForFunction(
    (t) => document.querySelector('[data-view="settings"]')?.innerText.includes(t),
    {
      timeout: 10_000,
    },
    text,
  );
}

test('a user applies to become an expert and binds an e-mail address', async () => {
  const opened = await openSettings('demo-user');
  const { page } = opened;
  await waitForText(page, '当前账号：demo-user（普通用户）');
  await waitForText(page, '状态：未申请');

  await (await byRole(page, '申请说明（至少 5 字）', 'textbox')).type('专注英超与欧冠的亚盘分析');
  await (await byRole(page, '提交专家申请')).click();
  await waitForText(page, '已提交，等待平台审核');
  await waitForText(page, '状态：审核中');

  await (await byRole(page, '邮箱', 'textbox')).type('fan@example.com');
  await (await byRole(page, '获取验证码')).click();
  await waitForText(page, '60s');
  const [mail] = await h.control('mail?email=fan@example.com');
  await (await byRole(page, '验证码', 'textbox')).type(mail.code);
  await (await byRole(page, '换绑')).click();
  await waitForText(page, '绑定成功');
  await waitForText(page, '已绑定：fan@example.com（已验证）');
  assert.deepEqual(opened.pageErrors, []);
});

test('an approved expert gets the host application and an activation code', async () => {
  await h.control('applications', { username: 'demo-user', kind: 'expert', status: 'APPROVED' });
  const { page } = await openSettings('demo-user');
  // The stored session still says USER; the profile read at mount makes it an expert's.
  await waitForText(page, '当前账号：demo-user（认证专家（分析师））');
  await page.waitForSelector('[data-settings-section="host-apply"]');
  assert.equal(await page.$('[data-settings-section="expert-apply"]'), null);

  await (await byRole(page, '生成激活码')).click();
  const code = await page.waitForSelector('::-p-aria([name="激活码"])');
  assert.match(await code.evaluate((e) => e.textContent), /^\d{8}$/);
  const left = await page.waitForSelector('::-p-aria([name="剩余有效时间"])');
  assert.match(await left.evaluate((e) => e.textContent), /^(10:00|9:5\d)$/);

  await page.select('#settings-tz', 'Asia/Tokyo');
  await (await byRole(page, '保存时区')).click();
  await waitForText(page, '当前生效：日本 (UTC+9)（手动选择）');
  assert.equal(await page.evaluate(() => localStorage.getItem('kavelt.tz')), 'Asia/Tokyo');
});

test('a rejected host application shows the review and is resubmitted; the automatic zone comes back', async () => {
  await h.control('applications', {
    username: 'demo-expert',
    kind: 'host',
    status: 'REJECTED',
    reviewComment: '推流时段未说明',
  });
  const { page, pageErrors } = await openSettings('demo-expert');
  await waitForText(page, '审核意见：推流时段未说明');
  await (await byRole(page, '开播申请说明（至少 5 字）', 'textbox')).type('  四个字啊  ');
  await (await byRole(page, '重新申请开播')).click();
  await waitForText(page, '申请说明至少 5 个字');

  await (await byRole(page, '开播申请说明（至少 5 字）', 'textbox')).type('每晚八点解说英超');
  await (await byRole(page, '重新申请开播')).click();
  await waitForText(page, '已提交，等待平台审核');
  await waitForText(page, '开播申请正在审核，通过后将自动解锁推流，无需重复提交。');

  await page.select('#settings-tz', 'Asia/Tokyo');
  await (await byRole(page, '保存时区')).click();
  await waitForText(page, '（手动选择）');
  await page.select('#settings-tz', '');
  await (await byRole(page, '保存时区')).click();
  await page.waitForFunction(
    () => /（(跟随系统|按界面语言|兜底)）· /.test(document.querySelector('[data-view="settings"]').innerText),
    { timeout: 10_000 },
  );
  assert.equal(await page.evaluate(() => localStorage.getItem('kavelt.tz')), null);
  assert.deepEqual(pageErrors, []);
});

test('a found update adds its bar without pushing the foot of the view out of the window', async () => {
  await h.control('update', { version: '9.9.9', notes: '修复若干问题' });
  const { page, pageErrors } = await openSettings('demo-user');
  await page.setViewport({ width: 1280, height: 820 });
  await (await byRole(page, '检查更新')).click();
  await page.waitForFunction(() => document.body.innerText.includes('新版本 v9.9.9 可用'), {
    timeout: 10_000,
  });
  const fit = await page.evaluate(() => {
    const view = document.querySelector('[data-view="settings"]');
    view.scrollTop = view.scrollHeight;
    return {
      viewBottom: view.getBoundingClientRect().bottom,
      pageHeight: document.documentElement.scrollHeight,
      height: innerHeight,
    };
  });
  assert.ok(fit.viewBottom <= fit.height, `view ends at ${fit.viewBottom} of ${fit.height}`);
  assert.ok(fit.pageHeight <= fit.height, `page is ${fit.pageHeight} high in a ${fit.height} window`);
  assert.deepEqual(pageErrors, []);
});
