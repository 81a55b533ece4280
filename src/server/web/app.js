// Console of the certificate plug-in. Plain browser script: the router serves it as is, no build step.
// Every value that comes from the API reaches the page through textContent or an attribute value, never
// through markup, so a domain or an error message can never inject anything.
'use strict';

let PROVIDERS = [];
let CAS = [];
let EDITING_ID = null;
// The CA of the configuration being edited: its account is bound already, another CA that binds needs keys.
let EDITING_CA = null;
// The stored credential members of the configuration being edited ("credentials_set"), and its provider.
let EDITING_CREDS = [];
let EDITING_PROVIDER = null;
// The summary of the configuration (GET .../certificate/summary), null until loaded or without one.
let SUMMARY = null;
// The credentials the owner chose to save although the check at the DNS host failed (their JSON text).
let SAVE_UNCHECKED = null;

const CHALLENGE_LABEL = { dns01: 'DNS', http01: 'HTTP' };
const CA_DISPLAY = { letsencrypt: "Let's Encrypt", zerossl: 'ZeroSSL', google: 'Google Trust' };
const PROVIDER_GROUPS = [['cn', '国内'], ['overseas', '海外'], ['custom', '自定义']];
const REFRESH_MS = 30000;
const DEFAULT_DAYS = 30;
const IP_DAYS = 2;
const KEEP_PLACEHOLDER = '留空表示保留原配置';
const BUSY_NOTE = '证书申请可能需要几分钟，请稍候';
const DAY_SECONDS = 86400;
const FAIL_PREFIX = '申请失败: ';
const LOG_SHOWN = 10;

// The activity log's words in the owner's language; the stored word stays as the cell's title. One entry per
// action word the program writes (a unit test holds this list to the program's own); a word from a later
// version shows as written.
const ACTION_WORDS = {
  issue: '申请/续期',
  renew: '自动续期',
  update: '修改配置',
  issue_cancelled: '取消申请',
  disk_space: '空间不足',
  preclean: '预清理',
  challenge_ledger_write: '记录验证信息',
  challenge_cleanup: '清理验证记录',
  account_key_reset: '重置账户密钥',
  order_pending: '订单待完成',
  order_resumed: '继续订单',
  order_dropped: '放弃订单',
  cert_kept: '保留新证书',
  cert_kept_write: '保存待装证书',
  cert_kept_reuse: '安装保留证书',
  cert_kept_drop: '丢弃保留证书',
  install_cleanup: '安装清理',
  rollback: '回滚',
  archive_write: '归档证书',
  record_write: '写入记录',
  record_repair: '修复记录',
  startup_cleanup: '启动清理',
  startup_keep_served: '启动时保留在用证书',
  startup_restore: '启动恢复',
  notify: '通知',
  notify_state: '通知状态',
  notify_dropped: '通知未发送',
  store_install: '证书入库',
  journal_mode: '数据库日志模式',
  revoke: '吊销',
  revoked_skip: '跳过已吊销证书',
};
const STATUS_WORDS = { started: '开始', success: '成功', failed: '失败' };

// Where each DNS host's key is made and what it must be allowed to do, for the first-run block.
const PROVIDER_KEY_HELP = {
  alidns: '阿里云控制台 → AccessKey管理（建议RAM子用户），授予AliyunDNSFullAccess权限',
  dnspod: 'DNSPod控制台 → 账号中心 → API密钥 → DNSPod Token，账号需有该域名的管理权限',
  huaweicloud: '华为云控制台 → 我的凭证 → 访问密钥（建议IAM用户），授予DNS Administrator权限',
  volcengine: '火山引擎控制台 → 密钥管理 → 访问密钥（建议子用户），授予TrafficRoute DNS的读写权限',
  cloudflare: 'Cloudflare → My Profile → API Tokens，用“Edit zone DNS”模板，Zone DNS Edit权限',
  godaddy: 'developer.godaddy.com → API Keys，生产环境（Production）密钥',
  cloudns: 'ClouDNS控制台 → API & Resellers → 新建API用户，允许修改该区域',
  route53: 'AWS IAM → 用户 → 安全凭证 → 访问密钥，授予该托管区域的route53:ChangeResourceRecordSets与ListHostedZones权限',
  azuredns: 'Azure门户 → 应用注册 → 证书和密码，在DNS区域上授予“DNS Zone Contributor”角色',
  bunny: 'bunny.net控制台 → Account Settings → API Key',
  httpreq: '自建接口：需接受present/cleanup请求并写入或删除TXT记录',
};

// Requests that run an order, and when they began (ms): a renewal per configuration id, and the dialog's
// creation. Kept here rather than in the buttons because the periodic refresh rebuilds the rows, and a
// renewal that is still running must not come back as a clickable "续期" while it does.
const RENEWING = new Map();
let CREATING_SINCE = null;
let TICKER = null;

const $ = (id) => document.getElementById(id);

// One request function for every call: a reply that is not JSON counts as an empty object, and a failure
// status becomes an error carrying the server's own message.
async function api(method, path, body) {
  const opts = { method, headers: { 'Content-Type': 'application/json' } };
  if (body !== undefined) opts.body = JSON.stringify(body);
  const res = await fetch(path, opts);
  let data = {};
  try {
    data = await res.json();
  } catch (e) {
    data = {};
  }
  if (data === null || typeof data !== 'object') data = {};
  if (!res.ok) {
    const msg = typeof data.error === 'string' && data.error !== '' ? data.error : 'HTTP ' + res.status;
    const err = new Error(msg);
    // What the owner can do about a failed issuance, when the server says (creation and renewal).
    if (data.hint && typeof data.hint === 'object') err.hint = data.hint;
    if (typeof data.reason === 'string') err.reason = data.reason;
    throw err;
  }
  return data;
}

function el(tag, opts, children) {
  const node = document.createElement(tag);
  if (opts) {
    if (opts.cls) node.className = opts.cls;
    if (opts.text !== undefined) node.textContent = String(opts.text);
    if (opts.title !== undefined) node.title = String(opts.title);
    if (opts.attrs) for (const k of Object.keys(opts.attrs)) node.setAttribute(k, String(opts.attrs[k]));
  }
  if (children) for (const c of children) node.appendChild(c);
  return node;
}

function pad2(n) {
  return String(n).padStart(2, '0');
}

function fmtTime(sec) {
  const n = Number(sec);
  if (!sec || !Number.isFinite(n) || n === 0) return '—';
  const d = new Date(n * 1000);
  return String(d.getFullYear()).padStart(4, '0') + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) +
    ' ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
}

function lookup(table, word) {
  if (word === undefined || word === null || word === '') return '—';
  return Object.prototype.hasOwnProperty.call(table, word) ? table[word] : String(word);
}

function statusBadge(status) {
  const known = { issued: ['已签发', 'ok'], error: ['失败', 'err'], idle: ['待申请', 'idle'] };
  const hit = Object.prototype.hasOwnProperty.call(known, status) ? known[status] : null;
  return el('span', { cls: hit ? 'badge ' + hit[1] : 'badge', text: hit ? hit[0] : (status == null ? '' : status) });
}

function looksLikeIP(s) {
  return /^\d{1,3}(\.\d{1,3}){3}$/.test(s) || s.includes(':');
}

// ---- form helpers ----

function form() {
  return $('cert-form');
}

function field(name) {
  return form().elements.namedItem(name);
}

function radioValue(name) {
  const checked = form().querySelector('input[name="' + name + '"]:checked');
  return checked ? checked.value : '';
}

function setRadio(name, value) {
  for (const r of form().querySelectorAll('input[name="' + name + '"]')) r.checked = r.value === value;
}

function radio(name, value) {
  return form().querySelector('input[name="' + name + '"][value="' + value + '"]');
}

function findProvider(name) {
  return PROVIDERS.find((p) => p && p.name === name) || null;
}

function findCA(key) {
  return CAS.find((c) => c && c.key === key) || null;
}

function effectiveChallenge() {
  return radioValue('cert_type') === 'ip' ? 'http01' : radioValue('challenge_type');
}

// ---- catalogue rendering ----

function renderProviderSelect() {
  const sel = $('in-provider');
  sel.replaceChildren();
  for (const [group, label] of PROVIDER_GROUPS) {
    const members = PROVIDERS.filter((p) => p && p.group === group);
    if (members.length === 0) continue;
    const og = el('optgroup');
    og.label = label;
    for (const p of members) {
      const opt = el('option', { text: p.display });
      opt.value = String(p.name);
      og.appendChild(opt);
    }
    sel.appendChild(og);
  }
}

function renderFirstRun() {
  const items = [];
  for (const p of PROVIDERS) {
    if (!p || !Object.prototype.hasOwnProperty.call(PROVIDER_KEY_HELP, p.name)) continue;
    items.push(el('li', null, [el('strong', { text: p.display + '：' }), document.createTextNode(PROVIDER_KEY_HELP[p.name])]));
  }
  $('first-run-providers').replaceChildren(...items);
}

function renderCASelect() {
  const sel = $('in-ca');
  sel.replaceChildren();
  for (const c of CAS) {
    if (!c) continue;
    const opt = el('option', { text: c.display });
    opt.value = String(c.key);
    sel.appendChild(opt);
  }
  syncEAB();
}

function renderCredFields() {
  const box = $('cred-fields');
  box.replaceChildren();
  const p = findProvider($('in-provider').value);
  if (!p || !Array.isArray(p.fields)) return;
  for (const f of p.fields) {
    if (!f) continue;
    const id = 'cred-' + String(f.key);
    const input = el('input');
    input.type = f.type === 'password' ? 'password' : 'text';
    input.name = 'cred_' + String(f.key);
    input.id = id;
    input.autocomplete = f.type === 'password' ? 'new-password' : 'off';
    input.dataset.required = f.required ? '1' : '';
    const stored = storedMember(p.name, f.key);
    if (stored) input.placeholder = KEEP_PLACEHOLDER;
    const label = el('label', { text: f.label });
    label.htmlFor = id;
    const parts = [label, input];
    if (stored && !f.required) {
      // An optional member that is stored can be removed: the box sends it as null.
      const clear = el('input');
      clear.type = 'checkbox';
      clear.name = 'clear_' + String(f.key);
      clear.addEventListener('change', () => { input.disabled = clear.checked; });
      parts.push(el('label', { cls: 'choice clear-choice' }, [clear, document.createTextNode(' 清除')]));
    }
    box.appendChild(el('div', { cls: 'field' }, parts));
  }
  syncCredRequired();
}

// Whether the configuration being edited holds a value for this member of this provider.
function storedMember(provider, key) {
  return EDITING_ID !== null && provider === EDITING_PROVIDER && EDITING_CREDS.includes(String(key));
}

// A credential is insisted on only while creating with DNS validation; when editing, an empty input keeps
// the stored secret.
function syncCredRequired() {
  const need = EDITING_ID === null && effectiveChallenge() === 'dns01';
  for (const input of $('cred-fields').querySelectorAll('input')) {
    input.required = need && input.dataset.required === '1';
  }
}

// ---- dialog rules ----

function syncType() {
  const ip = radioValue('cert_type') === 'ip';
  $('f-domain').hidden = ip;
  $('f-ip').hidden = !ip;
  field('domain').required = !ip;
  field('ip').required = ip;
  const dnsRadio = radio('challenge_type', 'dns01');
  const days = field('renew_before_days');
  if (ip) {
    dnsRadio.disabled = true;
    setRadio('challenge_type', 'http01');
    days.value = String(IP_DAYS);
    days.disabled = true;
  } else {
    dnsRadio.disabled = false;
    // Only a value that the IP lock put there goes back to the default; a domain configuration that
    // really renews two days ahead keeps its setting.
    if (days.disabled && days.value === String(IP_DAYS)) days.value = String(DEFAULT_DAYS);
    days.disabled = false;
  }
  syncChallenge();
}

function syncChallenge() {
  const dns = effectiveChallenge() === 'dns01';
  $('dns-block').hidden = !dns;
  $('in-provider').required = dns;
  syncCredRequired();
}

function syncEAB() {
  const ca = findCA($('in-ca').value);
  const need = !!(ca && ca.need_eab === true);
  $('eab-block').hidden = !need;
  const required = need && (EDITING_ID === null || $('in-ca').value !== EDITING_CA);
  field('eab_kid').required = required;
  field('eab_hmac').required = required;
}

function submitLabel() {
  return EDITING_ID === null ? '申请' : '保存';
}

function openDialog(cert) {
  const f = form();
  $('form-error').textContent = '';
  $('form-hint').textContent = '';
  f.reset();
  // reset() leaves the locks of a previous IP configuration in place; start from an unlocked form.
  radio('challenge_type', 'dns01').disabled = false;
  field('renew_before_days').disabled = false;
  EDITING_ID = cert && cert.id !== undefined && cert.id !== null ? cert.id : null;
  EDITING_CA = EDITING_ID !== null ? String(cert.ca || '') : null;
  EDITING_CREDS = EDITING_ID !== null && Array.isArray(cert.credentials_set) ? cert.credentials_set.map(String) : [];
  EDITING_PROVIDER = EDITING_ID !== null ? String(cert.dns_provider || '') : null;
  SAVE_UNCHECKED = null;
  showCheck(null);
  const editing = EDITING_ID !== null;
  $('dlg-title').textContent = editing ? '编辑证书配置' : '创建证书';
  const submit = $('btn-submit');
  submit.textContent = submitLabel();
  submit.disabled = false;

  const first = PROVIDERS.find((p) => p && PROVIDER_GROUPS.some(([g]) => g === p.group));
  $('in-provider').value = first ? String(first.name) : '';
  setRadio('cert_type', 'domain');
  setRadio('challenge_type', 'dns01');
  setRadio('key_type', 'rsa2048');
  field('auto_renew').checked = true;
  field('renew_before_days').value = String(DEFAULT_DAYS);
  renderCredFields();

  if (editing) {
    const domain = String(cert.domain || '');
    const ip = looksLikeIP(domain);
    setRadio('cert_type', ip ? 'ip' : 'domain');
    field('domain').value = ip ? '' : domain;
    field('ip').value = ip ? domain : '';
    field('email').value = String(cert.email || '');
    const ch = cert.challenge_type === 'http01' ? 'http01' : 'dns01';
    setRadio('challenge_type', ch);
    $('in-provider').value = ch === 'dns01' ? String(cert.dns_provider || '') : '';
    renderCredFields();
    $('in-ca').value = String(cert.ca || '');
    // A word this page does not offer checks nothing: the save then sends none and the stored type stays.
    setRadio('key_type', String(cert.key_type || ''));
    field('auto_renew').checked = cert.auto_renew === 1;
    field('renew_before_days').value = String(cert.renew_before_days ? cert.renew_before_days : DEFAULT_DAYS);
  }

  syncType();
  syncEAB();
  const dlg = $('cert-dialog');
  if (!dlg.open) dlg.showModal();
}

function closeDialog() {
  const dlg = $('cert-dialog');
  if (dlg.open) dlg.close();
}

function buildBody() {
  const ip = radioValue('cert_type') === 'ip';
  const challenge = effectiveChallenge();
  const provider = challenge === 'dns01' ? $('in-provider').value : '';
  const creds = {};
  if (challenge === 'dns01') {
    const p = findProvider(provider);
    if (p && Array.isArray(p.fields)) {
      for (const f of p.fields) {
        if (!f) continue;
        const input = field('cred_' + String(f.key));
        const clear = field('clear_' + String(f.key));
        creds[f.key] = clear && clear.checked ? null : input ? input.value : '';
      }
    }
  }
  const daysInput = field('renew_before_days');
  let days = DEFAULT_DAYS;
  if (!daysInput.disabled && daysInput.value.trim() !== '') {
    const n = parseInt(daysInput.value, 10);
    if (Number.isFinite(n)) days = n;
  }
  return {
    domain: ip ? field('ip').value : field('domain').value,
    email: field('email').value,
    ca: $('in-ca').value,
    challenge_type: challenge,
    dns_provider: provider,
    dns_credentials: creds,
    eab_kid: field('eab_kid').value,
    eab_hmac: field('eab_hmac').value,
    auto_renew: field('auto_renew').checked ? 1 : 0,
    renew_before_days: days,
    key_type: radioValue('key_type') || '',
  };
}

async function submitForm(ev) {
  ev.preventDefault();
  const submit = $('btn-submit');
  if (submit.disabled) return;
  const body = buildBody();
  const creating = EDITING_ID === null;
  $('form-error').textContent = '';
  $('form-hint').textContent = '';
  if (!(await credentialsPass(body))) return;
  submit.disabled = true;
  submit.textContent = '申请中…';
  // Only a creation orders a certificate; saving an edit answers at once.
  if (creating) setCreating(true);
  try {
    await api(creating ? 'POST' : 'PUT', '/api/v1/acme/certificate', body);
    closeDialog();
    refresh();
    if (creating) showOK('证书已签发并部署');
  } catch (e) {
    $('form-hint').textContent = e && e.hint ? String(e.hint.text || '') : '';
    $('form-error').textContent = errText(e);
    refresh();
  } finally {
    if (creating) setCreating(false);
    submit.disabled = false;
    submit.textContent = submitLabel();
  }
}

// A failure of a row action, in the page: "申请失败: " once, however many times the server's text has it.
function showFailure(text) {
  let cause = text;
  while (cause.startsWith(FAIL_PREFIX)) cause = cause.slice(FAIL_PREFIX.length);
  const box = $('page-alert');
  const close = el('button', { cls: 'link', text: '关闭', attrs: { 'aria-label': '关闭提示' } });
  close.type = 'button';
  close.addEventListener('click', () => { box.hidden = true; });
  box.replaceChildren(el('span', { cls: 'page-alert-text', text: FAIL_PREFIX + cause }), close);
  box.hidden = false;
}

// ---- the credential check before saving a DNS configuration ----

function showCheck(result) {
  const box = $('check-result');
  if (!result) {
    box.replaceChildren();
    box.hidden = true;
    return;
  }
  const parts = [el('span', { text: result.text })];
  if (!result.ok) {
    const again = el('button', { cls: 'btn', text: '仍然保存' });
    again.type = 'button';
    again.id = 'btn-save-anyway';
    again.addEventListener('click', () => {
      SAVE_UNCHECKED = JSON.stringify(buildBody().dns_credentials);
      form().requestSubmit();
    });
    parts.push(again);
  }
  box.className = 'check-result ' + (result.ok ? 'ok' : 'err');
  box.replaceChildren(...parts);
  box.hidden = false;
}

// Tries the credentials at the DNS host (reading only) before they are saved; true when saving may go on:
// the check passed, the owner chose to save these very credentials anyway, or the method is not DNS.
async function credentialsPass(body) {
  if (body.challenge_type !== 'dns01') return true;
  if (SAVE_UNCHECKED !== null && SAVE_UNCHECKED === JSON.stringify(body.dns_credentials)) return true;
  SAVE_UNCHECKED = null;
  const submit = $('btn-submit');
  submit.disabled = true;
  submit.textContent = '检查凭证…';
  try {
    const r = await api('POST', '/api/v1/acme/providers/check',
      { provider: body.dns_provider, credentials: body.dns_credentials, domain: body.domain });
    // The custom HTTP endpoint has no zones to find: it only answered.
    const zone = r.zone ? '，已找到区域 ' + String(r.zone) : '';
    showCheck({ ok: true, text: '凭证有效' + zone + '（写入权限将在申请时验证）' });
    return true;
  } catch (e) {
    showCheck({ ok: false, text: errText(e) });
    return false;
  } finally {
    submit.disabled = false;
    submit.textContent = submitLabel();
  }
}

// ---- messages in the page ----

function showOK(text) {
  const box = $('page-ok');
  box.textContent = text;
  box.hidden = false;
}

function errText(e) {
  return e && e.message !== undefined ? String(e.message) : String(e);
}

// ---- progress of long requests ----

function elapsedText(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const m = Math.floor(total / 60);
  const s = total % 60;
  return '已用时 ' + (m > 0 ? m + '分' + pad2(s) + '秒' : s + '秒');
}

function elapsedNode(since) {
  const node = el('span', { cls: 'elapsed', text: elapsedText(Date.now() - since) });
  node.dataset.since = String(since);
  return node;
}

// One local counter for every busy button: it only rewrites text, never asks the server, and runs only
// while something is busy.
function tick() {
  const now = Date.now();
  for (const node of document.querySelectorAll('.elapsed[data-since]')) {
    node.textContent = elapsedText(now - Number(node.dataset.since));
  }
}

function syncTicker() {
  const busy = RENEWING.size > 0 || CREATING_SINCE !== null;
  if (busy && TICKER === null) {
    TICKER = setInterval(tick, 1000);
  } else if (!busy && TICKER !== null) {
    clearInterval(TICKER);
    TICKER = null;
  }
}

// The button must already sit in its container: the counter goes right after it, the note at the
// container's end.
function showRenewBusy(btn, since) {
  btn.disabled = true;
  btn.textContent = '处理中…';
  btn.after(elapsedNode(since));
  btn.parentElement.appendChild(el('div', { cls: 'busy-note', text: BUSY_NOTE }));
}

function ownerId(node) {
  const owner = node.closest('[data-id]');
  return owner ? owner.dataset.id : undefined;
}

function renewButtons(id) {
  return Array.from(document.querySelectorAll('[data-id] button[data-act=renew]')).filter((b) => ownerId(b) === id);
}

function setCreating(on) {
  CREATING_SINCE = on ? Date.now() : null;
  const counter = $('submit-elapsed');
  const note = $('submit-note');
  if (on) {
    counter.dataset.since = String(CREATING_SINCE);
    counter.textContent = elapsedText(0);
    note.textContent = BUSY_NOTE;
  } else {
    delete counter.dataset.since;
    counter.textContent = '';
    note.textContent = '';
  }
  counter.hidden = !on;
  note.hidden = !on;
  syncTicker();
}

// ---- lists ----

function emptyRow(cols, text) {
  const td = el('td', { cls: 'empty', text });
  td.colSpan = cols;
  return el('tr', null, [td]);
}

function actionButton(act, text, extraCls) {
  const b = el('button', { cls: 'link' + (extraCls ? ' ' + extraCls : ''), text });
  b.type = 'button';
  b.dataset.act = act;
  return b;
}

function renewLabel(c) {
  return Number(c.remaining_days) > 0 ? '续期' : '申请';
}

function providerCell(name) {
  if (!name) return el('td', { text: '—' });
  const p = findProvider(name);
  return el('td', { text: p && p.display ? p.display : name, title: name });
}

// Gives each cell of a row the label of its column, which the phone layout shows beside the value.
function labelCells(tr, table) {
  const heads = Array.from($(table).tHead.rows[0].cells, (th) => th.textContent);
  Array.from(tr.cells).forEach((td, i) => { td.dataset.label = heads[i] || ''; });
  return tr;
}

// The badge of the row: a certificate that is served and valid is shown so, whatever the last operation did
// (an edit makes the status "idle", a failed renewal "error"; the line below the badge says that).
function rowBadge(c) {
  if (c.status === 'issued' || !servedValid(SUMMARY, Date.now() / 1000)) return statusBadge(c.status);
  return el('span', { cls: 'badge ok', text: '证书有效', title: String(c.status) });
}

function certRow(c) {
  const status = el('td', { cls: 'status' }, [rowBadge(c)]);
  const lastError = typeof c.last_error === 'string' ? c.last_error : '';
  if (lastError !== '') {
    const short = Array.from(lastError).slice(0, 40).join('');
    status.appendChild(el('div', { cls: 'err-line', text: short, title: lastError }));
  }
  const expires = Number(c.expires_at) || 0;
  const renew = actionButton('renew', renewLabel(c));
  const actions = el('td', { cls: 'actions-cell' }, [
    actionButton('edit', '编辑'),
    renew,
    actionButton('delete', '删除', 'danger'),
  ]);
  // Revocation only where a certificate was issued.
  if (expires > 0) {
    actions.insertBefore(actionButton('revoke', '吊销并重新申请', 'danger'), actions.lastChild);
    actions.appendChild(actionButton('revoke-delete', '吊销并删除', 'danger'));
  }
  const since = RENEWING.get(String(c.id));
  if (since !== undefined) showRenewBusy(renew, since);
  const tr = el('tr', null, [
    el('td', { cls: 'domain', text: c.domain == null ? '' : c.domain }),
    el('td', { text: lookup(CHALLENGE_LABEL, c.challenge_type) }),
    el('td', { text: lookup(CA_DISPLAY, c.ca) }),
    providerCell(c.dns_provider),
    status,
    el('td', { text: expires > 0 ? String(c.remaining_days) + ' 天' : '—' }),
    el('td', { text: fmtTime(expires) }),
    actions,
  ]);
  tr.dataset.id = String(c.id);
  return labelCells(tr, 'cert-table');
}

async function loadCerts() {
  try {
    const [data, sum] = await Promise.all([
      api('GET', '/api/v1/acme/certificate'),
      // The card without its summary is still the list: a failed summary only leaves the state line out.
      api('GET', '/api/v1/acme/certificate/summary').catch((e) => {
        console.error('加载证书摘要失败', e);
        return { summary: null };
      }),
    ]);
    const list = Array.isArray(data.certificates) ? data.certificates : [];
    SUMMARY = sum && sum.summary && typeof sum.summary === 'object' ? sum.summary : null;
    renderState(list[0] || null, SUMMARY);
    $('btn-create').hidden = list.length > 0;
    $('first-run').hidden = list.length > 0;
    const body = $('cert-body');
    if (list.length === 0) {
      body.replaceChildren(emptyRow(8, '暂无证书配置'));
    } else {
      body.replaceChildren(...list.map(certRow));
    }
    renderNotices(list);
  } catch (e) {
    console.error('加载证书失败', e);
  }
}

// ---- the certificate's state at a glance ----

// The served certificate is valid now (the summary's archived leaf, installed).
function servedValid(sum, nowSec) {
  return !!(sum && sum.installed && Number(sum.not_after) > nowSec);
}

function issuerName(dn) {
  const m = /(?:^|,)\s*(?:CN|O)=([^,]+)/.exec(String(dn || ''));
  return m ? m[1] : String(dn || '');
}

function renderState(cert, sum) {
  const box = $('cert-state');
  if (!cert || !sum) {
    box.replaceChildren();
    box.hidden = true;
    return;
  }
  const nowSec = Date.now() / 1000;
  const lines = [];
  const notAfter = Number(sum.not_after) || 0;
  const head = [];
  if (notAfter > nowSec) head.push('证书有效至 ' + fmtTime(notAfter));
  else if (notAfter > 0) head.push('证书已于 ' + fmtTime(notAfter) + ' 过期');
  else head.push('尚未签发证书');
  if (notAfter > 0) head.push(sum.installed ? '已部署到路由器' : '未部署到路由器');
  const last = sum.last && typeof sum.last === 'object' ? sum.last : null;
  // With a certificate, any new order renews it, whichever button started it.
  if (last && last.status === 'failed') head.push('上次' + (notAfter > 0 ? '续期' : '申请') + '失败');
  lines.push(el('p', { cls: 'state-head', text: head.join(' · ') }));
  const facts = [];
  if (Array.isArray(sum.names) && sum.names.length > 0) facts.push(['覆盖', sum.names.join('、')]);
  if (sum.issuer) facts.push(['签发者', issuerName(sum.issuer), String(sum.issuer)]);
  if (last) {
    const word = Object.prototype.hasOwnProperty.call(ACTION_WORDS, last.action) ? ACTION_WORDS[last.action] : last.action;
    const status = Object.prototype.hasOwnProperty.call(STATUS_WORDS, last.status) ? STATUS_WORDS[last.status] : last.status;
    facts.push(['上次操作', word + ' ' + status + '（' + fmtTime(last.created_at) + '）']);
  }
  if (Number(sum.next_renewal_at) > 0) {
    const by = sum.next_renewal_by === 'ca' ? 'CA建议的时间' : '到期前 ' + String(cert.renew_before_days) + ' 天';
    facts.push(['下次续期', fmtTime(sum.next_renewal_at) + '（' + by + '）']);
  } else if (cert.auto_renew !== 1) {
    facts.push(['下次续期', '自动续期已关闭']);
  }
  if (cert.auto_renew === 1 && Number(sum.next_check_at) > 0) facts.push(['下次检查', fmtTime(sum.next_check_at)]);
  const dl = el('dl', { cls: 'state-facts' });
  for (const [k, v, title] of facts) {
    dl.appendChild(el('dt', { text: k }));
    dl.appendChild(el('dd', title ? { text: v, title } : { text: v }));
  }
  lines.push(dl);
  box.replaceChildren(...lines);
  box.hidden = false;
}

// ---- notice of a configuration that needs attention ----

// Attention: a failed issuance, a failing renewal (status stays "issued" with the error kept), or an expiry
// inside the configuration's own renewal window, whether or not automatic renewal is on.
function attention(c, nowSec) {
  const lastError = typeof c.last_error === 'string' ? c.last_error : '';
  const expires = Number(c.expires_at) || 0;
  const before = Number(c.renew_before_days) > 0 ? Number(c.renew_before_days) : DEFAULT_DAYS;
  const expired = expires > 0 && expires <= nowSec;
  if (c.status === 'error' || lastError !== '') {
    const hint = SUMMARY && SUMMARY.hint && typeof SUMMARY.hint === 'object' ? SUMMARY.hint : null;
    // A failed renewal does not take the served certificate away: say so rather than "申请失败".
    const title = c.status === 'issued' ? '自动续期失败'
      : servedValid(SUMMARY, nowSec) ? '续期失败，当前证书仍有效' : '证书申请失败';
    return { kind: 'err', title, error: lastError, hint, fix: hint ? hint.action : 'edit' };
  }
  if (expires > 0 && nowSec + before * DAY_SECONDS >= expires) {
    return { kind: 'warn', title: expired ? '证书已过期' : '证书即将到期', error: '', fix: 'renew' };
  }
  return null;
}

function expiryText(c, nowSec) {
  const expires = Number(c.expires_at) || 0;
  if (expires <= 0) return '尚未签发证书';
  const left = expires <= nowSec ? '已过期' : '剩余 ' + String(c.remaining_days) + ' 天';
  return '到期时间：' + fmtTime(expires) + '（' + left + '）';
}

function noticeFor(c, why, nowSec) {
  const edit = el('button', { cls: 'btn', text: '编辑' });
  const renew = el('button', { cls: 'btn', text: renewLabel(c) });
  edit.type = 'button';
  edit.dataset.act = 'edit';
  renew.type = 'button';
  renew.dataset.act = 'renew';
  // The likelier fix comes first (the hint's, when there is one); "none": nothing the buttons can mend.
  if (why.fix === 'edit' || why.fix === 'renew') (why.fix === 'edit' ? edit : renew).classList.add('primary');
  const buttons = why.fix === 'edit' ? [edit, renew] : [renew, edit];
  const parts = [
    el('div', { cls: 'notice-head' }, [
      el('strong', { cls: 'notice-title', text: why.title }),
      el('span', { cls: 'notice-domain', text: c.domain == null ? '' : c.domain }),
    ]),
  ];
  if (why.hint) parts.push(el('p', { cls: 'notice-hint', text: String(why.hint.text || '') }));
  if (why.error !== '' && why.hint) {
    // The raw error is for whoever asks: folded under "详情" below the advice.
    parts.push(el('details', { cls: 'notice-detail' }, [
      el('summary', { text: '详情' }),
      el('p', { cls: 'notice-error', text: why.error, title: why.error }),
    ]));
  } else if (why.error !== '') {
    parts.push(el('p', { cls: 'notice-error', text: why.error, title: why.error }));
  }
  parts.push(el('p', { cls: 'notice-expiry', text: expiryText(c, nowSec) }));
  const actions = el('div', { cls: 'notice-actions' }, buttons);
  parts.push(actions);
  const box = el('section', { cls: 'notice ' + why.kind, attrs: { 'aria-label': why.title } }, parts);
  box.dataset.id = String(c.id);
  const since = RENEWING.get(String(c.id));
  if (since !== undefined) showRenewBusy(renew, since);
  return box;
}

function renderNotices(list) {
  const nowSec = Date.now() / 1000;
  const boxes = [];
  for (const c of list) {
    if (!c) continue;
    const why = attention(c, nowSec);
    if (why) boxes.push(noticeFor(c, why, nowSec));
  }
  const holder = $('cert-notices');
  holder.replaceChildren(...boxes);
  holder.hidden = boxes.length === 0;
}

// A long error is cut to a few lines; a tap shows all of it (a phone has no tooltip).
function onNoticeClick(ev) {
  const text = ev.target.closest('.notice-error');
  if (text) text.classList.toggle('open');
}

// A stored word shown in the owner's language, the word itself as the tooltip.
function wordCell(table, word) {
  const stored = word == null ? '' : String(word);
  const shown = Object.prototype.hasOwnProperty.call(table, stored) ? table[stored] : stored;
  return el('td', { text: shown, title: stored });
}

// The server writes the times inside its row texts in UTC ("到期 2026-03-01 08:00:00"); the page shows
// every time in the browser's local time, so those become local ones too.
function localizeDetail(text) {
  return text.replace(/(到期 )(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})/g,
    (m, lead, y, mo, d, h, mi, s) => lead + fmtTime(Date.UTC(+y, +mo - 1, +d, +h, +mi, +s) / 1000));
}

function logRow(l, i) {
  const stored = l.detail == null ? '' : String(l.detail);
  const detail = localizeDetail(stored);
  // A table cell grows with its content whatever its max-width says; the box inside it is what keeps the
  // width and cuts the text.
  const cell = el('td', { cls: 'detail', title: detail }, [el('div', { cls: 'detail-box', text: detail })]);
  const tr = el('tr', { cls: i >= LOG_SHOWN ? 'log-extra' : '' }, [
    el('td', { text: fmtTime(l.created_at) }),
    el('td', { text: l.domain == null ? '' : l.domain }),
    wordCell(ACTION_WORDS, l.action),
    wordCell(STATUS_WORDS, l.status),
    cell,
  ]);
  return labelCells(tr, 'log-table');
}

async function loadLogs() {
  try {
    const data = await api('GET', '/api/v1/acme/logs?limit=50');
    const list = Array.isArray(data.logs) ? data.logs : [];
    const body = $('log-body');
    if (list.length === 0) {
      body.replaceChildren(emptyRow(5, '暂无日志'));
    } else {
      body.replaceChildren(...list.map(logRow));
    }
    $('log-more').hidden = list.length <= LOG_SHOWN || $('log-card').classList.contains('expanded');
  } catch (e) {
    console.error('加载日志失败', e);
  }
}

function refresh() {
  return Promise.all([loadCerts(), loadLogs()]);
}

async function loadMeta() {
  const [p, c] = await Promise.all([
    api('GET', '/api/v1/acme/providers'),
    api('GET', '/api/v1/acme/cas'),
  ]);
  PROVIDERS = Array.isArray(p.providers) ? p.providers : [];
  CAS = Array.isArray(c.cas) ? c.cas : [];
  renderProviderSelect();
  renderCASelect();
  renderCredFields();
  renderFirstRun();
}

// ---- row actions ----

// Revocation cannot be undone: the owner confirms it, then says whether the key may have leaked (the CA is
// told so, and the old certificate is revoked even when no new one can be installed).
async function revokeAndReplace(id) {
  if (!confirm('确定吊销并重新申请？将先申请并安装新证书，成功后通知证书颁发机构吊销当前证书，吊销后无法恢复。')) return;
  const compromised = confirm('私钥是否可能已泄露（设备丢失、被盗或私钥外泄）？\n确定：按私钥泄露吊销，即使新证书申请失败也会吊销当前证书；取消：按证书被替换吊销。');
  try {
    await api('POST', '/api/v1/acme/certificate/revoke?id=' + encodeURIComponent(id),
      { reason: compromised ? 'keyCompromise' : 'superseded' });
  } catch (e) {
    alert(errText(e));
  }
  refresh();
}

// One handler for the row buttons and the notice's: the id comes from the row or notice holding the button.
async function onRowAction(ev) {
  const btn = ev.target.closest('button[data-act]');
  if (!btn) return;
  const id = ownerId(btn);
  if (id === undefined) return;
  const act = btn.dataset.act;
  if (act === 'edit') {
    try {
      const data = await api('GET', '/api/v1/acme/certificate');
      const list = Array.isArray(data.certificates) ? data.certificates : [];
      const cert = list.find((c) => c && String(c.id) === id);
      if (cert) openDialog(cert);
    } catch (e) {
      console.error('加载证书失败', e);
    }
  } else if (act === 'renew') {
    if (RENEWING.has(id)) return;
    $('page-alert').hidden = true;
    $('page-ok').hidden = true;
    const since = Date.now();
    RENEWING.set(id, since);
    for (const b of renewButtons(id)) showRenewBusy(b, since);
    syncTicker();
    let failure = null;
    try {
      await api('POST', '/api/v1/acme/certificate/renew?id=' + encodeURIComponent(id));
    } catch (e) {
      failure = e;
    }
    RENEWING.delete(id);
    syncTicker();
    // The buttons stay busy until the refresh rebuilds them; the counter and the note go now.
    for (const b of renewButtons(id)) {
      for (const n of b.parentElement.querySelectorAll('.elapsed, .busy-note')) n.remove();
    }
    if (failure) showFailure(errText(failure));
    else showOK('证书已续期并部署');
    refresh();
  } else if (act === 'revoke') {
    await revokeAndReplace(id);
  } else if (act === 'revoke-delete') {
    if (!confirm('确定吊销并删除？证书将立即失效且无法恢复；路由器仍会使用该证书，直到更换。')) return;
    try {
      await api('DELETE', '/api/v1/acme/certificate?id=' + encodeURIComponent(id) + '&revoke=1');
    } catch (e) {
      alert(errText(e));
      return;
    }
    refresh();
  } else if (act === 'delete') {
    if (!confirm('确定删除该证书配置？已部署的证书不会被撤销。')) return;
    try {
      await api('DELETE', '/api/v1/acme/certificate?id=' + encodeURIComponent(id));
    } catch (e) {
      console.error('删除失败', e);
      return;
    }
    // What was said about the deleted configuration no longer applies.
    $('page-alert').hidden = true;
    $('page-ok').hidden = true;
    refresh();
  }
}

function start() {
  $('btn-create').addEventListener('click', () => openDialog(null));
  $('btn-cancel').addEventListener('click', closeDialog);
  $('cert-form').addEventListener('submit', submitForm);
  for (const r of form().querySelectorAll('input[name="cert_type"]')) r.addEventListener('change', syncType);
  for (const r of form().querySelectorAll('input[name="challenge_type"]')) r.addEventListener('change', syncChallenge);
  $('in-provider').addEventListener('change', renderCredFields);
  $('in-ca').addEventListener('change', syncEAB);
  $('cert-body').addEventListener('click', onRowAction);
  $('cert-notices').addEventListener('click', onRowAction);
  $('cert-notices').addEventListener('click', onNoticeClick);
  $('log-more').addEventListener('click', () => {
    $('log-card').classList.add('expanded');
    $('log-more').hidden = true;
  });

  // The DNS column shows the catalogue's names: the list is drawn again once the catalogue is there.
  loadMeta().then(loadCerts, (e) => console.error('加载目录失败', e));
  refresh();
  setInterval(refresh, REFRESH_MS);
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start);
} else {
  start();
}
