// The console's notification section in headless Chromium against the real binary, with the recording
// endpoint that plays the chat robots as the target.
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { describe, test, before, after } = require('node:test');

const h = require('./harness');

// Starts the recorder with the signing secret; resolves with its base address and a stop function.
function startRecorder(secret) {
  const script = path.join(__dirname, '..', 'fixtures', 'notify-sim', 'recorder.js');
  const child = spawn(process.execPath, [script, secret], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('recorder did not start')), 15000);
    readline.createInterface({ input: child.stdout }).once('line', (port) => {
      clearTimeout(t);
      resolve({
        base: 'http://127.0.0.1:' + port.trim(),
        async log() { return (await (await fetch(this.base + '/__log')).json()).map((l) => JSON.parse(l)); },
        stop() { child.stdin.end(); child.kill('SIGTERM'); },
      });
    });
  });
}

describe('console notifications', () => {
  const SECRET = 'SECconsole-secret-7';
  let plugin;
  let browser;
  let recorder;

  before(async () => {
    plugin = await h.startPlugin();
    browser = await h.launchBrowser();
    recorder = await startRecorder(SECRET);
  });

  after(async () => {
    if (browser) await browser.close();
    if (plugin) await plugin.stop();
    if (recorder) recorder.stop();
  });

  test('save a signed DingTalk robot, secrets blank afterwards and kept, test message, clear', async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('dialog', (d) => d.accept());
    await page.goto(plugin.base + '/');
    await page.waitForFunction(() => document.getElementById('nt-current').textContent === '未配置');

    await page.selectOption('#nt-kind', 'dingtalk');
    assert.equal(await page.$eval('#nt-f-token', (e) => e.hidden), true);
    assert.equal(await page.$eval('#nt-f-secret label', (e) => e.textContent), '加签密钥（可选）');
    // A robot's address is typed and checked by eye: plain text, labelled for its kind.
    assert.equal(await page.$eval('#nt-url', (e) => e.type), 'text');
    assert.equal(await page.$eval('#nt-f-url label', (e) => e.textContent), '钉钉机器人Webhook地址');
    const url = recorder.base + '/robot/send?access_token=ding-console-token';
    await page.fill('#nt-url', url);
    await page.fill('#nt-secret', SECRET);
    await page.click('#nt-save');
    await page.waitForFunction(() => document.getElementById('nt-msg').textContent === '已保存');
    const current = await page.textContent('#nt-current');
    assert.equal(current, '当前：钉钉机器人（' + recorder.base.slice(7) + '），已设置签名密钥');
    assert.equal(await page.inputValue('#nt-url'), '');
    assert.equal(await page.inputValue('#nt-secret'), '');
    assert.equal(await page.$eval('#nt-url', (e) => e.placeholder), '留空表示保留原配置');
    assert.equal(await page.$eval('#nt-url', (e) => e.required), false);

    // The API never gives the address or the secret back.
    const got = await h.api(plugin, 'GET', '/api/v1/acme/notify');
    assert.ok(!got.text.includes('ding-console-token') && !got.text.includes(SECRET), got.text);

    // Saving again with blank fields keeps both: the signed test message still passes the robot's check.
    await page.reload();
    await page.waitForFunction(() => document.getElementById('nt-current').textContent.startsWith('当前'));
    await page.click('#nt-save');
    await page.waitForFunction(() => document.getElementById('nt-msg').textContent === '已保存');
    await page.click('#nt-test');
    await page.waitForFunction(() => document.getElementById('nt-msg').textContent.startsWith('测试消息已送达'));
    assert.equal(await page.textContent('#nt-msg'), '测试消息已送达（HTTP 200）');
    const log = await recorder.log();
    assert.equal(log.length, 1);
    assert.equal(log[0].kind, 'dingtalk');
    assert.equal(log[0].sig, 'ok');
    assert.deepEqual(log[0].problems, []);
    // With a configuration, the test message names its domain.
    await h.createFailed(plugin, { domain: 'named.example.com' });
    await page.click('#nt-test');
    await page.waitForFunction(() => document.getElementById('nt-msg').textContent.startsWith('测试消息已送达'));
    const named = (await recorder.log()).map((l) => JSON.stringify(l.body));
    assert.ok(named.some((b) => b.includes('测试消息') && b.includes('named.example.com')), named.join('\n'));

    // Another kind needs its own address.
    await page.selectOption('#nt-kind', 'telegram');
    assert.equal(await page.$eval('#nt-f-url', (e) => e.hidden), true);
    assert.equal(await page.$eval('#nt-token', (e) => e.required), true);

    await page.click('#nt-clear');
    await page.waitForFunction(() => document.getElementById('nt-msg').textContent === '已清除');
    assert.equal(await page.textContent('#nt-current'), '未配置');
    await page.click('#nt-test');
    await page.waitForFunction(() => document.getElementById('nt-msg').textContent === '未配置通知目标');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
