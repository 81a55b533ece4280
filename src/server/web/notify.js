// The notification section of the console: one target per device, its secrets never shown (only whether
// set; a blank field keeps the stored value while the kind stays), save, clear and a test message.
'use strict';

(function () {
  const PATH = '/api/v1/acme/notify';
  const KIND_LABEL = {
    webhook: '通用Webhook', wecom: '企业微信群机器人', dingtalk: '钉钉机器人', feishu: '飞书/Lark机器人', telegram: 'Telegram机器人',
  };
  const URL_LABEL = {
    webhook: 'Webhook地址', wecom: '企业微信群机器人Webhook地址', dingtalk: '钉钉机器人Webhook地址', feishu: '飞书/Lark机器人Webhook地址',
  };
  const SECRET_LABEL = { webhook: '签名密钥（可选）', dingtalk: '加签密钥（可选）', feishu: '签名校验密钥（可选）' };
  const KEEP = '留空表示保留原配置';
  let stored = null; // the target as the API shows it, or null

  const $ = (id) => document.getElementById(id);

  async function call(method, path) {
    const opts = { method, headers: { 'Content-Type': 'application/json' } };
    if (arguments.length > 2) opts.body = JSON.stringify(arguments[2]);
    const res = await fetch(path, opts);
    let data = null;
    try { data = await res.json(); } catch (e) { data = null; }
    if (!data || typeof data !== 'object') data = {};
    if (!res.ok) throw new Error(typeof data.error === 'string' && data.error ? data.error : 'HTTP ' + res.status);
    return data;
  }

  function say(text, isError) {
    const line = $('nt-msg');
    line.textContent = text;
    line.style.color = isError ? '' : 'var(--green)';
  }

  // Which inputs the chosen kind uses; stored secrets of the same kind may stay blank.
  function sync() {
    const kind = $('nt-kind').value;
    const same = stored && stored.kind === kind;
    const robot = kind !== 'telegram';
    $('nt-f-url').hidden = !robot;
    $('nt-f-secret').hidden = !(kind in SECRET_LABEL);
    $('nt-f-token').hidden = robot;
    $('nt-f-chat').hidden = robot;
    $('nt-f-secret').querySelector('label').textContent = SECRET_LABEL[kind] || '';
    $('nt-f-url').querySelector('label').textContent = URL_LABEL[kind] || '';
    $('nt-url').required = robot && !(same && stored.url_set);
    $('nt-url').placeholder = same && stored.url_set ? KEEP : '机器人或Webhook的完整地址';
    $('nt-secret').placeholder = same && stored.secret_set ? KEEP : '';
    $('nt-token').required = !robot && !(same && stored.token_set);
    $('nt-token').placeholder = same && stored.token_set ? KEEP : '';
    $('nt-chat').required = !robot;
  }

  function show(target) {
    stored = target || null;
    for (const id of ['nt-url', 'nt-secret', 'nt-token']) $(id).value = '';
    if (stored) {
      $('nt-kind').value = stored.kind;
      $('nt-chat').value = stored.chat_id || '';
      let text = '当前：' + (KIND_LABEL[stored.kind] || stored.kind);
      if (stored.host) text += '（' + stored.host + '）';
      if (stored.secret_set) text += '，已设置签名密钥';
      $('nt-current').textContent = text;
    } else {
      $('nt-chat').value = '';
      $('nt-current').textContent = '未配置';
    }
    sync();
  }

  async function load() {
    try {
      show((await call('GET', PATH)).target);
    } catch (e) {
      console.error(e);
    }
  }

  async function save(ev) {
    ev.preventDefault();
    const body = {
      kind: $('nt-kind').value, url: $('nt-url').value, secret: $('nt-secret').value,
      token: $('nt-token').value, chat_id: $('nt-chat').value,
    };
    $('nt-save').disabled = true;
    try {
      show((await call('PUT', PATH, body)).target);
      say('已保存', false);
    } catch (e) {
      say(e.message, true);
    } finally {
      $('nt-save').disabled = false;
    }
  }

  async function test() {
    $('nt-test').disabled = true;
    say('发送中…', false);
    try {
      const r = await call('POST', PATH + '/test');
      if (r.ok) say('测试消息已送达（HTTP ' + r.status + '）', false);
      else say('对方未接受（HTTP ' + r.status + '）：' + (r.reply || ''), true);
    } catch (e) {
      say(e.message, true);
    } finally {
      $('nt-test').disabled = false;
    }
  }

  async function clear() {
    if (!window.confirm('确定清除通知配置？')) return;
    try {
      await call('DELETE', PATH);
      show(null);
      say('已清除', false);
    } catch (e) {
      say(e.message, true);
    }
  }

  function start() {
    $('nt-kind').addEventListener('change', sync);
    $('notify-form').addEventListener('submit', save);
    $('nt-test').addEventListener('click', test);
    $('nt-clear').addEventListener('click', clear);
    load();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
