// Console of the certificate plug-in. Plain browser script: the router serves it as is, no build step.
// Every value that comes from the API reaches the page through textContent or an attribute value, never
// through markup, so a domain or an error message can never inject anything.
'use strict';

let PROVIDERS = [];
let CAS = [];
let EDITING_ID = null;

const CHALLENGE_LABEL = { dns01: 'DNS', http01: 'HTTP' };
const CA_DISPLAY = { letsencrypt: "Let's Encrypt", zerossl: 'ZeroSSL', google: 'Google Trust' };
const PROVIDER_GROUPS = [['cn', '国内'], ['overseas', '海外'], ['custom', '自定义']];
const REFRESH_MS = 30000;
const DEFAULT_DAYS = 30;
const IP_DAYS = 2;
const KEEP_PLACEHOLDER = '留空表示保留原配置';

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
    throw new Error(msg);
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
    if (EDITING_ID !== null) input.placeholder = KEEP_PLACEHOLDER;
    const label = el('label', { text: f.label });
    label.htmlFor = id;
    box.appendChild(el('div', { cls: 'field' }, [label, input]));
  }
  syncCredRequired();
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
  const required = need && EDITING_ID === null;
  field('eab_kid').required = required;
  field('eab_hmac').required = required;
}

function submitLabel() {
  return EDITING_ID === null ? '申请' : '保存';
}

function openDialog(cert) {
  const f = form();
  $('form-error').textContent = '';
  f.reset();
  // reset() leaves the locks of a previous IP configuration in place; start from an unlocked form.
  radio('challenge_type', 'dns01').disabled = false;
  field('renew_before_days').disabled = false;
  EDITING_ID = cert && cert.id !== undefined && cert.id !== null ? cert.id : null;
  const editing = EDITING_ID !== null;
  $('dlg-title').textContent = editing ? '编辑证书配置' : '创建证书';
  const submit = $('btn-submit');
  submit.textContent = submitLabel();
  submit.disabled = false;

  const first = PROVIDERS.find((p) => p && PROVIDER_GROUPS.some(([g]) => g === p.group));
  $('in-provider').value = first ? String(first.name) : '';
  setRadio('cert_type', 'domain');
  setRadio('challenge_type', 'dns01');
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
        creds[f.key] = input ? input.value : '';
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
  };
}

async function submitForm(ev) {
  ev.preventDefault();
  const submit = $('btn-submit');
  if (submit.disabled) return;
  const body = buildBody();
  const creating = EDITING_ID === null;
  $('form-error').textContent = '';
  submit.disabled = true;
  submit.textContent = '申请中…';
  try {
    await api(creating ? 'POST' : 'PUT', '/api/v1/acme/certificate', body);
    closeDialog();
    refresh();
  } catch (e) {
    $('form-error').textContent = errText(e);
    refresh();
  } finally {
    submit.disabled = false;
    submit.textContent = submitLabel();
  }
}

function errText(e) {
  return e && e.message !== undefined ? String(e.message) : String(e);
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

function certRow(c) {
  const status = el('td', { cls: 'status' }, [statusBadge(c.status)]);
  const lastError = typeof c.last_error === 'string' ? c.last_error : '';
  if (lastError !== '') {
    const short = Array.from(lastError).slice(0, 40).join('');
    status.appendChild(el('div', { cls: 'err-line', text: short, title: lastError }));
  }
  const expires = Number(c.expires_at) || 0;
  const renewText = Number(c.remaining_days) > 0 ? '续期' : '申请';
  const actions = el('td', { cls: 'actions-cell' }, [
    actionButton('edit', '编辑'),
    actionButton('renew', renewText),
    actionButton('delete', '删除', 'danger'),
  ]);
  const tr = el('tr', null, [
    el('td', { cls: 'domain', text: c.domain == null ? '' : c.domain }),
    el('td', { text: lookup(CHALLENGE_LABEL, c.challenge_type) }),
    el('td', { text: lookup(CA_DISPLAY, c.ca) }),
    el('td', { text: c.dns_provider ? c.dns_provider : '—' }),
    status,
    el('td', { text: expires > 0 ? String(c.remaining_days) + ' 天' : '—' }),
    el('td', { text: fmtTime(expires) }),
    actions,
  ]);
  tr.dataset.id = String(c.id);
  return tr;
}

async function loadCerts() {
  try {
    const data = await api('GET', '/api/v1/acme/certificate');
    const list = Array.isArray(data.certificates) ? data.certificates : [];
    $('btn-create').hidden = list.length > 0;
    const body = $('cert-body');
    if (list.length === 0) {
      body.replaceChildren(emptyRow(8, '暂无证书配置'));
    } else {
      body.replaceChildren(...list.map(certRow));
    }
  } catch (e) {
    console.error('加载证书失败', e);
  }
}

function logRow(l) {
  const detail = l.detail == null ? '' : String(l.detail);
  return el('tr', null, [
    el('td', { text: fmtTime(l.created_at) }),
    el('td', { text: l.domain == null ? '' : l.domain }),
    el('td', { text: l.action == null ? '' : l.action }),
    el('td', { text: l.status == null ? '' : l.status }),
    el('td', { cls: 'detail', text: detail, title: detail }),
  ]);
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
}

// ---- row actions ----

async function onRowAction(ev) {
  const btn = ev.target.closest('button[data-act]');
  if (!btn) return;
  const row = btn.closest('tr');
  const id = row ? row.dataset.id : undefined;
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
    btn.disabled = true;
    btn.textContent = '处理中…';
    try {
      await api('POST', '/api/v1/acme/certificate/renew?id=' + encodeURIComponent(id));
    } catch (e) {
      alert('申请失败: ' + errText(e));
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

  loadMeta().catch((e) => console.error('加载目录失败', e));
  refresh();
  setInterval(refresh, REFRESH_MS);
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start);
} else {
  start();
}
