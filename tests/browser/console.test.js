// The web console in headless Chromium against the real plug-in binary and its API.
'use strict';

const { describe, test, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const CONFIRM_TEXT = '确定删除该证书配置？已部署的证书不会被撤销。';
const REVOKE_DELETE_TEXT = '确定吊销并删除？证书将立即失效且无法恢复；路由器仍会使用该证书，直到更换。';
const KEEP_PLACEHOLDER = '留空表示保留原配置';

describe('web console', () => {
  let plugin;
  let browser;
  let page;
  let pageErrors;
  let catalogue;

  before(async () => {
    plugin = await h.startPlugin();
    browser = await h.launchBrowser();
    const p = await h.api(plugin, 'GET', '/api/v1/acme/providers');
    const c = await h.api(plugin, 'GET', '/api/v1/acme/cas');
    catalogue = { providers: p.data.providers, cas: c.data.cas };
  });

  after(async () => {
    if (browser) await browser.close();
    if (plugin) await plugin.stop();
  });

  beforeEach(async () => {
    await h.clearConfigs(plugin);
    page = await browser.context.newPage();
    pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
  });

  afterEach(async () => {
    await page.close();
    assert.deepEqual(pageErrors, [], 'the page threw');
  });

  // Opens the console and waits until the catalogues and the first list load have landed.
  async function open(width) {
    if (width) await page.setViewportSize({ width, height: 900 });
    await page.goto(plugin.base + '/');
    await page.waitForFunction(() => document.querySelectorAll('#in-ca option').length > 0 &&
      (!document.getElementById('btn-create').hidden || document.querySelector('#cert-body tr[data-id]')));
  }

  const certRows = () => page.$$eval('#cert-body tr', (trs) => trs.map((tr) => ({
    id: tr.dataset.id,
    cells: Array.from(tr.cells, (td) => td.textContent.trim()),
    colSpan: tr.cells[0].colSpan,
  })));

  const shown = (sel) => page.$eval(sel, (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden');
  const prop = (sel, name) => page.$eval(sel, (e, n) => e[n], name);
  const credInputs = () => page.$$eval('#cred-fields input:not([type=checkbox])', (ins) => ins.map((i) => ({
    name: i.name, type: i.type, value: i.value, required: i.required, placeholder: i.placeholder,
  })));
  const formValid = () => page.$eval('#cert-form', (f) => f.checkValidity());
  const provider = (name) => catalogue.providers.find((p) => p.name === name);

  // Holds requests to one API path until released, so the page's in-flight state can be observed; the
  // request itself still goes to the real server.
  async function holdRequests(pathPart, method) {
    let release;
    const gate = new Promise((r) => { release = r; });
    await page.route((url) => url.pathname === pathPart, async (route) => {
      if (route.request().method() === method) await gate;
      await route.continue();
    });
    return release;
  }

  test('empty device: placeholder rows, create button, catalogue menus, refresh every 30 s', async () => {
    const logs = await h.api(plugin, 'GET', '/api/v1/acme/logs?limit=50');
    assert.equal(logs.data.logs, null, 'this test expects a fresh plug-in');
    await page.clock.install();
    await open();

    assert.deepEqual(await certRows(), [{ id: undefined, cells: ['暂无证书配置'], colSpan: 8 }]);
    assert.deepEqual(await page.$$eval('#log-body td', (tds) => tds.map((t) => [t.textContent, t.colSpan])),
      [['暂无日志', 5]]);
    assert.ok(await shown('#btn-create'));
    assert.equal(await page.textContent('#btn-create'), '+ 创建证书');

    // Provider menu: groups cn, overseas, custom in that order, each in catalogue order.
    const groups = await page.$$eval('#in-provider optgroup', (gs) => gs.map((g) => ({
      label: g.label, options: Array.from(g.children, (o) => [o.value, o.textContent]),
    })));
    const want = [['cn', '国内'], ['overseas', '海外'], ['custom', '自定义']].map(([g, label]) => ({
      label, options: catalogue.providers.filter((p) => p.group === g).map((p) => [p.name, p.display]),
    }));
    assert.deepEqual(groups, want);
    assert.equal(groups.reduce((n, g) => n + g.options.length, 0), catalogue.providers.length);
    assert.deepEqual(await page.$$eval('#in-ca option', (os) => os.map((o) => [o.value, o.textContent])),
      catalogue.cas.map((c) => [c.key, c.display]));

    // A configuration made elsewhere shows up with the next periodic refresh, and the button goes away.
    await h.createFailed(plugin, { domain: 'refresh.example.com' });
    assert.equal((await certRows())[0].colSpan, 8, 'nothing reloads before the period');
    await page.clock.fastForward(30000);
    await page.waitForSelector('#cert-body tr[data-id]');
    assert.equal((await certRows())[0].cells[0], 'refresh.example.com');
    assert.equal(await shown('#btn-create'), false);
    assert.notEqual(await page.textContent('#log-body'), '暂无日志');
  });

  test('dialog rules: type ip locks HTTP and 2 days, switching back, DNS block, EAB only for EAB CAs', async () => {
    await open();
    await page.click('#btn-create');
    assert.equal(await prop('#cert-dialog', 'open'), true);
    assert.equal(await page.textContent('#dlg-title'), '创建证书');
    assert.equal(await page.textContent('#btn-submit'), '申请');
    assert.equal(await page.textContent('#form-error'), '');

    // Defaults: first catalogue provider, its credential inputs required as the catalogue says.
    const first = catalogue.providers[0];
    assert.equal(await page.inputValue('#in-provider'), first.name);
    assert.ok(first.fields.some((f) => f.required), 'first provider has a required field');
    assert.deepEqual(await credInputs(), first.fields.map((f) => ({
      name: 'cred_' + f.key, type: f.type === 'password' ? 'password' : 'text', value: '', required: f.required, placeholder: '',
    })));
    assert.equal(await page.inputValue('#in-days'), '30');
    assert.equal(await prop('input[name=auto_renew]', 'checked'), true);
    assert.equal(await shown('#f-ip'), false);
    assert.equal(await shown('#eab-block'), false);

    await page.check('input[name=cert_type][value=ip]');
    assert.equal(await shown('#f-domain'), false);
    assert.equal(await shown('#f-ip'), true);
    assert.equal(await shown('#dns-block'), false);
    assert.equal(await prop('input[name=challenge_type][value=dns01]', 'disabled'), true);
    assert.equal(await prop('input[name=challenge_type][value=http01]', 'checked'), true);
    assert.equal(await page.inputValue('#in-days'), '2');
    assert.equal(await prop('#in-days', 'disabled'), true);
    assert.ok((await credInputs()).every((i) => !i.required), 'no credential required for type ip');
    assert.equal(await prop('#in-ip', 'required'), true);
    assert.equal(await prop('#in-domain', 'required'), false);

    await page.check('input[name=cert_type][value=domain]');
    assert.equal(await page.inputValue('#in-days'), '30');
    assert.equal(await prop('#in-days', 'disabled'), false);
    assert.equal(await prop('input[name=challenge_type][value=http01]', 'checked'), true, 'HTTP stays chosen');
    assert.equal(await prop('input[name=challenge_type][value=dns01]', 'disabled'), false);
    assert.equal(await shown('#dns-block'), false);
    assert.ok((await credInputs()).every((i) => !i.required));

    await page.check('input[name=challenge_type][value=dns01]');
    assert.equal(await shown('#dns-block'), true);
    assert.deepEqual((await credInputs()).map((i) => i.required), first.fields.map((f) => f.required));

    // Changing the provider rebuilds the inputs, masking password fields.
    const cf = provider('cloudflare');
    await page.selectOption('#in-provider', 'cloudflare');
    assert.deepEqual((await credInputs()).map((i) => [i.name, i.type, i.required]),
      cf.fields.map((f) => ['cred_' + f.key, f.type === 'password' ? 'password' : 'text', f.required]));

    // EAB: shown and required for a CA that needs it, while creating.
    const eabCA = catalogue.cas.find((c) => c.need_eab);
    const plainCA = catalogue.cas.find((c) => !c.need_eab);
    await page.fill('#in-domain', 'www.example.com');
    await page.fill('#in-email', 'ops@example.com');
    await page.selectOption('#in-ca', eabCA.key);
    assert.equal(await shown('#eab-block'), true);
    assert.equal(await prop('#in-eab-kid', 'required'), true);
    assert.equal(await prop('#in-eab-hmac', 'required'), true);
    assert.equal(await prop('#in-eab-hmac', 'type'), 'password');
    assert.equal(await formValid(), false, 'EAB values missing');
    await page.fill('#in-eab-kid', 'kid');
    await page.fill('#in-eab-hmac', 'hmac');
    assert.equal(await formValid(), true);
    await page.selectOption('#in-ca', plainCA.key);
    assert.equal(await shown('#eab-block'), false);

    // The browser's own checks come first: a missing required credential sends nothing.
    await page.selectOption('#in-provider', first.name);
    let posted = 0;
    page.on('request', (r) => { if (r.method() === 'POST') posted++; });
    await page.click('#btn-submit');
    assert.equal(posted, 0);
    assert.equal(await prop('#cert-dialog', 'open'), true);

    await page.click('#btn-cancel');
    assert.equal(await prop('#cert-dialog', 'open'), false);
  });

  test('creating an IP certificate: the body it sends, the error line, and the row in "失败" afterwards', async () => {
    await open();
    await page.click('#btn-create');
    // A provider with required credentials is selected; type ip must make them irrelevant.
    assert.ok((await credInputs()).some((i) => i.required));
    await page.check('input[name=cert_type][value=ip]');
    await page.fill('#in-ip', '192.0.2.10');
    await page.fill('#in-email', 'ops@example.com');

    const release = await holdRequests('/api/v1/acme/certificate', 'POST');
    const reqP = page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/v1/acme/certificate');
    const respP = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/v1/acme/certificate');
    await page.click('#btn-submit');
    const req = await reqP;
    assert.equal(await page.textContent('#btn-submit'), '申请中…');
    assert.equal(await prop('#btn-submit', 'disabled'), true);
    release();
    const resp = await respP;

    assert.equal(req.headers()['content-type'], 'application/json');
    const body = req.postDataJSON();
    assert.deepEqual(Object.keys(body), ['domain', 'email', 'ca', 'challenge_type', 'dns_provider',
      'dns_credentials', 'eab_kid', 'eab_hmac', 'auto_renew', 'renew_before_days', 'key_type']);
    assert.deepEqual(body, {
      domain: '192.0.2.10', email: 'ops@example.com', ca: catalogue.cas[0].key, challenge_type: 'http01',
      dns_provider: '', dns_credentials: {}, eab_kid: '', eab_hmac: '', auto_renew: 1, renew_before_days: 30,
      key_type: 'rsa2048',
    });

    assert.equal(resp.status(), 400);
    const error = (await resp.json()).error;
    assert.ok(error, 'the failed issuance carries a message');
    await page.waitForFunction(() => document.getElementById('form-error').textContent !== '');
    assert.equal(await page.textContent('#form-error'), error);
    assert.equal(await prop('#cert-dialog', 'open'), true, 'the dialog stays open');
    assert.equal(await page.textContent('#btn-submit'), '申请');
    assert.equal(await prop('#btn-submit', 'disabled'), false);

    // The list was refreshed behind the dialog: the stored configuration in state error.
    await page.waitForSelector('#cert-body tr[data-id]');
    const stored = (await h.api(plugin, 'GET', '/api/v1/acme/certificate')).data.certificates[0];
    assert.equal(stored.status, 'error');
    assert.equal(stored.renew_before_days, 2);
    const [row] = await certRows();
    assert.equal(catalogue.cas[0].key, 'letsencrypt');
    assert.deepEqual(row.cells.slice(0, 4), ['192.0.2.10', 'HTTP', "Let's Encrypt", '—']);
    assert.equal(await page.textContent('#cert-body .badge'), '失败');
    assert.equal(await page.getAttribute('#cert-body .badge', 'class'), 'badge err');
    assert.deepEqual(row.cells.slice(5), ['—', '—', '编辑申请删除']);
    const errLine = await page.$eval('#cert-body .err-line', (e) => [e.textContent, e.title]);
    assert.deepEqual(errLine, [Array.from(stored.last_error).slice(0, 40).join(''), stored.last_error]);
    assert.equal(await shown('#btn-create'), false);
    fs.mkdirSync(h.ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(h.ARTIFACTS, 'console-dialog-error-1280.png') });
  });

  test('editing: secrets and EAB empty and optional, "keep" only beside stored members; a failed check, then 仍然保存; IPv6 opens as type ip', async () => {
    const cert = await h.createFailed(plugin, {
      domain: 'Router.Example.com', challenge_type: 'dns01', dns_provider: 'httpreq', ca: 'zerossl',
      dns_credentials: { endpoint: 'http://127.0.0.1:9/dns', mode: '', username: 'u', password: 'p' },
      eab_kid: 'kid-1', eab_hmac: 'hmac-1', auto_renew: 0, renew_before_days: 2, key_type: 'ec256',
    });
    await open();
    await page.click('#cert-body tr[data-id] button[data-act=edit]');
    await page.waitForFunction(() => document.getElementById('cert-dialog').open);
    assert.equal(await page.textContent('#dlg-title'), '编辑证书配置');
    assert.equal(await page.textContent('#btn-submit'), '保存');
    assert.equal(await prop('input[name=cert_type][value=domain]', 'checked'), true);
    assert.equal(await page.inputValue('#in-domain'), 'router.example.com');
    assert.equal(await page.inputValue('#in-ip'), '');
    assert.equal(await page.inputValue('#in-email'), 'ops@example.com');
    assert.equal(await prop('input[name=challenge_type][value=dns01]', 'checked'), true);
    assert.equal(await page.inputValue('#in-provider'), 'httpreq');
    // The stored members (credentials_set) keep their value when left blank; "mode" was never set.
    assert.deepEqual(cert.credentials_set.slice().sort(), ['endpoint', 'password', 'username']);
    assert.deepEqual(await credInputs(), provider('httpreq').fields.map((f) => ({
      name: 'cred_' + f.key, type: f.type === 'password' ? 'password' : 'text', value: '', required: false,
      placeholder: cert.credentials_set.includes(f.key) ? KEEP_PLACEHOLDER : '',
    })));
    // A "清除" box beside each stored optional member, none beside the others.
    const optionalStored = provider('httpreq').fields.filter((f) => !f.required && cert.credentials_set.includes(f.key));
    assert.deepEqual(await page.$$eval('#cred-fields input[type=checkbox]', (bs) => bs.map((b) => b.name)),
      optionalStored.map((f) => 'clear_' + f.key));
    assert.equal(await page.inputValue('#in-ca'), 'zerossl');
    assert.equal(await shown('#eab-block'), true);
    assert.deepEqual([await page.inputValue('#in-eab-kid'), await page.inputValue('#in-eab-hmac')], ['', '']);
    assert.equal(await prop('#in-eab-kid', 'required'), false);
    assert.equal(await prop('#in-eab-hmac', 'required'), false);
    // Another CA that binds accounts needs its own keys: both inputs become required; back to the stored CA, not.
    const otherEAB = catalogue.cas.find((c) => c.need_eab && c.key !== 'zerossl');
    await page.selectOption('#in-ca', otherEAB.key);
    assert.deepEqual([await prop('#in-eab-kid', 'required'), await prop('#in-eab-hmac', 'required')], [true, true]);
    await page.selectOption('#in-ca', 'zerossl');
    assert.deepEqual([await prop('#in-eab-kid', 'required'), await prop('#in-eab-hmac', 'required')], [false, false]);
    assert.equal(await prop('input[name=auto_renew]', 'checked'), false);
    // A domain configuration that renews two days ahead keeps that setting.
    assert.equal(await page.inputValue('#in-days'), '2');
    assert.equal(await prop('#in-days', 'disabled'), false);
    // The stored key type is chosen; one line per choice.
    assert.equal(await prop('input[name=key_type][value=ec256]', 'checked'), true);
    assert.deepEqual(await page.$$eval('input[name=key_type]', (l) => l.map((i) => i.parentElement.textContent.trim())),
      ['RSA 2048：兼容最老的客户端', 'ECDSA P-256：握手更快，推荐', 'ECDSA P-384']);
    assert.equal(await formValid(), true);

    await page.fill('#in-email', 'new@example.com');
    // Saving tries the stored credentials at the DNS host first; the endpoint answers nothing, so the check's
    // failure stands beside the fields with "仍然保存", and nothing is saved yet.
    const checkP = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/v1/acme/providers/check');
    const puts = [];
    page.on('request', (r) => { if (r.method() === 'PUT') puts.push(r.url()); });
    await page.click('#btn-submit');
    const check = await checkP;
    assert.equal(check.status(), 400);
    await page.waitForSelector('#check-result:not([hidden]) #btn-save-anyway');
    assert.equal(await page.textContent('#check-result span'), (await check.json()).error);
    assert.deepEqual(puts, []);
    assert.equal(await prop('#cert-dialog', 'open'), true);
    const reqP = page.waitForRequest((r) => r.method() === 'PUT');
    const respP = page.waitForResponse((r) => r.request().method() === 'PUT');
    await page.click('#btn-save-anyway');
    const body = (await reqP).postDataJSON();
    assert.deepEqual(body, {
      domain: 'router.example.com', email: 'new@example.com', ca: 'zerossl', challenge_type: 'dns01',
      dns_provider: 'httpreq', dns_credentials: { endpoint: '', mode: '', username: '', password: '' },
      eab_kid: '', eab_hmac: '', auto_renew: 0, renew_before_days: 2, key_type: 'ec256',
    });
    assert.equal(new URL((await reqP).url()).search, '', 'PUT carries no id');
    assert.equal((await respP).status(), 200);
    await page.waitForFunction(() => !document.getElementById('cert-dialog').open);
    await page.waitForFunction(() => document.querySelector('#cert-body .badge')?.textContent === '待申请');
    assert.equal(await page.getAttribute('#cert-body .badge', 'class'), 'badge idle');
    const after = (await h.api(plugin, 'GET', '/api/v1/acme/certificate')).data.certificates[0];
    assert.equal(after.id, cert.id);
    assert.equal(after.email, 'new@example.com');
    assert.equal(after.status, 'idle');

    // An IPv6 configuration opens as type ip, with HTTP validation and the 2 days locked.
    await h.clearConfigs(plugin);
    await h.createFailed(plugin, { domain: '2001:db8::1' });
    await page.reload();
    await page.waitForSelector('#cert-body tr[data-id]');
    await page.click('#cert-body tr[data-id] button[data-act=edit]');
    await page.waitForFunction(() => document.getElementById('cert-dialog').open);
    assert.equal(await prop('input[name=cert_type][value=ip]', 'checked'), true);
    assert.equal(await page.inputValue('#in-ip'), '2001:db8::1');
    assert.equal(await page.inputValue('#in-domain'), '');
    assert.equal(await shown('#f-domain'), false);
    assert.equal(await prop('input[name=challenge_type][value=http01]', 'checked'), true);
    assert.equal(await prop('input[name=challenge_type][value=dns01]', 'disabled'), true);
    assert.equal(await page.inputValue('#in-days'), '2');
    assert.equal(await prop('#in-days', 'disabled'), true);
    assert.equal(await shown('#dns-block'), false);
  });

  test('row actions: "申请"/"续期" by days left, an in-page alert on a failed renewal, delete confirmation', async () => {
    const cert = await h.createFailed(plugin, { domain: 'renew.example.com' });
    await open();
    let [row] = await certRows();
    assert.equal(row.id, String(cert.id));
    assert.deepEqual(row.cells.slice(5), ['—', '—', '编辑申请删除']);

    // Issue from the row: the button shows progress, the failure comes back in the page (no browser box), with
    // the server's "申请失败: " prefix said once.
    const release = await holdRequests('/api/v1/acme/certificate/renew', 'POST');
    const respP = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/v1/acme/certificate/renew');
    const boxes = [];
    page.on('dialog', (d) => { boxes.push(d.type()); d.dismiss(); });
    await page.click('#cert-body button[data-act=renew]');
    assert.equal(await page.textContent('#cert-body button[data-act=renew]'), '处理中…');
    assert.equal(await prop('#cert-body button[data-act=renew]', 'disabled'), true);
    release();
    const resp = await respP;
    assert.equal(new URL(resp.url()).search, '?id=' + cert.id);
    assert.equal(resp.status(), 400);
    const error = (await resp.json()).error;
    assert.ok(error.startsWith('申请失败: '), error);
    await page.waitForSelector('#page-alert:not([hidden])');
    assert.equal(await page.getAttribute('#page-alert', 'role'), 'alert');
    assert.equal(await page.textContent('#page-alert .page-alert-text'), error, 'the prefix once, not twice');
    assert.deepEqual(boxes, [], 'no alert() box');
    page.removeAllListeners('dialog');
    await page.waitForFunction(() => document.querySelector('#cert-body button[data-act=renew]')?.textContent === '申请');
    assert.equal(await prop('#cert-body button[data-act=renew]', 'disabled'), false);

    // Days left decide between "续期" and "申请".
    const now = Math.floor(Date.now() / 1000);
    const cases = [
      { expires: now + 10 * 86400 + 3600, days: 10, action: '续期' },
      { expires: now + 3600, days: 0, action: '申请' },
      { expires: now - 3 * 86400 - 3600, days: -3, action: '申请' },
    ];
    for (const c of cases) {
      h.sqlite(plugin, "UPDATE acme_certificate SET status='issued', last_error='', issued_at=?, expires_at=? WHERE id=?",
        [now - 86400, c.expires, cert.id]);
      await page.reload();
      await page.waitForSelector('#cert-body tr[data-id]');
      [row] = await certRows();
      assert.deepEqual(row.cells.slice(4), ['已签发', c.days + ' 天', h.localTime(c.expires), '编辑' + c.action + '吊销并重新申请删除吊销并删除'],
        'expiry ' + (c.expires - now) + ' s away');
      assert.equal(await page.getAttribute('#cert-body .badge', 'class'), 'badge ok');
      assert.equal(await page.$('#cert-body .err-line'), null);
    }

    // Revoke and delete: its own confirmation; cancelled, nothing is sent; accepted, the CA's answer (here:
    // nothing archived to revoke) comes back as an alert and the configuration stays.
    const revokes = [];
    page.on('request', (r) => { if (r.url().includes('revoke')) revokes.push([r.method(), r.url(), r.postData()]); });
    page.once('dialog', (d) => { assert.deepEqual([d.type(), d.message()], ['confirm', REVOKE_DELETE_TEXT]); d.dismiss(); });
    await page.click('#cert-body button[data-act=revoke-delete]');
    await page.waitForTimeout(100);
    assert.deepEqual(revokes, []);
    const seen = [];
    const onDialog = (d) => { seen.push([d.type(), d.message()]); d.accept(); };
    page.on('dialog', onDialog);
    await page.click('#cert-body button[data-act=revoke-delete]');
    while (seen.length < 2) await page.waitForTimeout(50);
    assert.deepEqual(seen, [['confirm', REVOKE_DELETE_TEXT], ['alert', '没有可吊销的证书']]);
    // Revoke and replace: confirmed, then "the key may have leaked" accepted: a key compromise is asked for.
    seen.length = 0;
    await page.click('#cert-body button[data-act=revoke]');
    while (seen.length < 3) await page.waitForTimeout(50);
    page.off('dialog', onDialog);
    assert.equal(seen[0][0], 'confirm');
    assert.ok(seen[0][1].startsWith('确定吊销并重新申请？'), seen[0][1]);
    assert.equal(seen[1][0], 'confirm');
    assert.deepEqual(seen[2], ['alert', '没有可吊销的证书']);
    assert.deepEqual(revokes, [
      ['DELETE', plugin.base + '/api/v1/acme/certificate?id=' + cert.id + '&revoke=1', null],
      ['POST', plugin.base + '/api/v1/acme/certificate/revoke?id=' + cert.id, '{"reason":"keyCompromise"}'],
    ]);
    assert.equal((await certRows())[0].id, String(cert.id));

    // Delete: cancelling the confirmation sends nothing.
    const deletes = [];
    page.on('request', (r) => { if (r.method() === 'DELETE') deletes.push(r.url()); });
    page.once('dialog', (d) => { assert.deepEqual([d.type(), d.message()], ['confirm', CONFIRM_TEXT]); d.dismiss(); });
    await page.click('#cert-body button[data-act=delete]');
    await page.waitForTimeout(100);
    assert.deepEqual(deletes, []);
    assert.equal((await certRows())[0].id, String(cert.id));

    page.once('dialog', (d) => d.accept());
    await page.click('#cert-body button[data-act=delete]');
    await page.waitForSelector('#cert-body td.empty');
    assert.deepEqual(deletes, [plugin.base + '/api/v1/acme/certificate?id=' + cert.id]);
    assert.deepEqual(await certRows(), [{ id: undefined, cells: ['暂无证书配置'], colSpan: 8 }]);
    assert.ok(await shown('#btn-create'));
    assert.deepEqual((await h.api(plugin, 'GET', '/api/v1/acme/certificate')).data.certificates, []);
  });

  test('markup in domains and error texts is shown literally; long errors are cut to 40 characters', async () => {
    const domain = '<img src=x onerror="window.__pwned=1">.example.com';
    const cert = await h.createFailed(plugin, { domain });
    const lastError = '<script>window.__pwned=2</script>&amp;' + '签发失败'.repeat(10) + 'x'.repeat(22);
    assert.equal(Array.from(lastError).length, 100);
    h.sqlite(plugin, 'UPDATE acme_certificate SET last_error=? WHERE id=?', [lastError, cert.id]);
    await open();

    const [row] = await certRows();
    assert.equal(row.cells[0], domain);
    assert.deepEqual(await page.$eval('#cert-body .err-line', (e) => [e.textContent, e.title]),
      [Array.from(lastError).slice(0, 40).join(''), lastError]);
    const logDomains = await page.$$eval('#log-body tr', (trs) => trs.map((tr) => tr.cells[1].textContent));
    assert.ok(logDomains.includes(domain), 'log rows show the domain literally');
    assert.equal(await page.$$eval('#cert-body img, #cert-body script, #log-body img, #log-body script', (es) => es.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    await page.click('#cert-body button[data-act=edit]');
    await page.waitForFunction(() => document.getElementById('cert-dialog').open);
    assert.equal(await page.inputValue('#in-domain'), domain);
  });

  test('log detail: on a desktop the cell keeps to 240 px with an ellipsis; on a phone the entry shows all of it', async () => {
    const now = Math.floor(Date.now() / 1000);
    const long = 'DNS记录校验失败: ' + 'TXT _acme-challenge.cut.example.com '.repeat(8) + '<end>';
    const short = 'ok <b>';
    h.sqlite(plugin, 'INSERT INTO acme_log (domain, action, status, detail, created_at) VALUES (?, ?, ?, ?, ?), (?, ?, ?, ?, ?)',
      ['cut.example.com', 'issue', 'failed', long, now, 'cut.example.com', 'issue', 'success', short, now]);
    fs.mkdirSync(h.ARTIFACTS, { recursive: true });
    {
      const width = 1280;
      await open(width);
      await page.waitForFunction((t) => Array.from(document.querySelectorAll('#log-body td.detail'), (td) => td.title).includes(t), long);
      const cells = await page.$$eval('#log-body td.detail', (tds) => tds.map((td) => {
        const box = td.querySelector('.detail-box');
        const cell = td.getBoundingClientRect();
        const inner = box.getBoundingClientRect();
        return {
          title: td.title, text: box.textContent, width: cell.width, inside: inner.right <= cell.right + 0.5,
          cut: box.scrollWidth > box.clientWidth, ellipsis: getComputedStyle(box).textOverflow,
        };
      }));
      const cut = cells.find((c) => c.title === long);
      const whole = cells.find((c) => c.title === short);
      assert.ok(cut && whole, 'both log rows shown at ' + width);
      for (const c of [cut, whole]) {
        assert.ok(c.width <= 240.5, `detail cell ${c.width} px wide at ${width}`);
        assert.ok(c.inside);
        assert.equal(c.text, c.title, 'the full text stays in the page');
        assert.equal(c.ellipsis, 'ellipsis');
      }
      assert.equal(cut.cut, true, 'the long text is cut');
      assert.equal(whole.cut, false, 'a short text is not');
      assert.equal(await page.$$eval('#log-body b', (bs) => bs.length), 0);
      await page.screenshot({ path: path.join(h.ARTIFACTS, `console-log-${width}.png`), fullPage: true });
    }
    // The phone's card: every field of the entry inside the card, the detail wrapped, not cut.
    await open(390);
    await page.waitForFunction((t) => Array.from(document.querySelectorAll('#log-body td.detail'), (td) => td.title).includes(t), long);
    const phone = await page.$$eval('#log-body tr', (trs) => trs.map((tr) => {
      const card = tr.getBoundingClientRect();
      const box = tr.querySelector('.detail-box');
      return {
        title: tr.cells[4].title,
        inside: Array.from(tr.querySelectorAll('td, td *')).every((e) => e.getBoundingClientRect().right <= card.right + 0.5),
        cut: box.scrollWidth > box.clientWidth + 0.5 || box.scrollHeight > box.clientHeight + 0.5,
        labels: Array.from(tr.cells, (td) => getComputedStyle(td, '::before').content),
      };
    }));
    const cutPhone = phone.find((p) => p.title === long);
    assert.ok(cutPhone, 'the long entry is shown');
    assert.deepEqual(cutPhone, { title: long, inside: true, cut: false,
      labels: ['"时间"', '"域名"', '"动作"', '"状态"', '"详情"'] });
    assert.ok(await page.evaluate(() => document.scrollingElement.scrollWidth <= window.innerWidth), 'no sideways scroll');
    await page.screenshot({ path: path.join(h.ARTIFACTS, 'console-log-390.png'), fullPage: true });
  });

  test('notice: error, expiry and the helpful action above the tables at 1280 and 375 px; none when all is well', async () => {
    const cert = await h.createFailed(plugin, { domain: 'notice.example.com' });
    assert.ok(cert.last_error, 'the failed creation left its error');
    const now = Math.floor(Date.now() / 1000);
    const renewError = 'DNS记录未生效 <b>_acme-challenge</b> ' + '重试后仍失败，'.repeat(12);
    const inDays = (d) => now + d * 86400 + 3600;
    const cases = [
      { name: 'failed', status: 'error', err: cert.last_error, expires: 0, before: 30, want: {
        kind: 'notice err', title: '证书申请失败', error: cert.last_error, expiry: '尚未签发证书', buttons: 'hint' } },
      { name: 'renewal-failing', status: 'issued', err: renewError, expires: inDays(20), before: 30, want: {
        kind: 'notice err', title: '自动续期失败', error: renewError,
        expiry: '到期时间：' + h.localTime(inDays(20)) + '（剩余 20 天）', buttons: 'hint' } },
      { name: 'expiring', status: 'issued', err: '', expires: inDays(10), before: 30, want: {
        kind: 'notice warn', title: '证书即将到期', error: null,
        expiry: '到期时间：' + h.localTime(inDays(10)) + '（剩余 10 天）', buttons: [['续期', 'btn primary'], ['编辑', 'btn']] } },
      { name: 'expired', status: 'issued', err: '', expires: now - 3 * 86400 - 3600, before: 30, want: {
        kind: 'notice warn', title: '证书已过期', error: null,
        expiry: '到期时间：' + h.localTime(now - 3 * 86400 - 3600) + '（已过期）', buttons: [['申请', 'btn primary'], ['编辑', 'btn']] } },
      // Ten days left with a five-day window: nothing to do yet.
      { name: 'well', status: 'issued', err: '', expires: inDays(10), before: 5, want: null },
    ];
    fs.mkdirSync(h.ARTIFACTS, { recursive: true });
    for (const c of cases) {
      h.sqlite(plugin, 'UPDATE acme_certificate SET status=?, last_error=?, expires_at=?, renew_before_days=? WHERE id=?',
        [c.status, c.err, c.expires, c.before, cert.id]);
      // A failure's advice comes from the summary's hint, which also picks the first button.
      const hint = (await h.api(plugin, 'GET', '/api/v1/acme/certificate/summary')).data.summary.hint;
      assert.equal(hint === null, c.err === '', c.name + ': a hint exactly when there is an error');
      if (c.want && c.want.buttons === 'hint') {
        const renew = c.expires > now + 86400 ? '续期' : '申请';
        c.want.buttons = hint.action === 'edit' ? [['编辑', 'btn primary'], [renew, 'btn']]
          : [[renew, hint.action === 'renew' ? 'btn primary' : 'btn'], ['编辑', 'btn']];
      }
      for (const [width, height] of [[1280, 900], [375, 812]]) {
        const at = `${c.name} at ${width} px`;
        await page.setViewportSize({ width, height });
        await page.goto(plugin.base + '/');
        await page.waitForSelector('#cert-body tr[data-id]');
        const seen = await page.evaluate(() => {
          const holder = document.getElementById('cert-notices');
          const box = holder.querySelector('.notice');
          const inView = (e) => {
            const r = e.getBoundingClientRect();
            return r.left >= 0 && r.right <= window.innerWidth && r.top >= 0 && r.bottom <= window.innerHeight;
          };
          return {
            shown: holder.getClientRects().length > 0,
            count: holder.children.length,
            sideways: document.scrollingElement.scrollWidth - window.innerWidth,
            box: box && {
              kind: box.className, id: box.dataset.id,
              title: box.querySelector('.notice-title').textContent,
              domain: box.querySelector('.notice-domain').textContent,
              error: box.querySelector('.notice-error') && box.querySelector('.notice-error').textContent,
              hint: box.querySelector('.notice-hint') && box.querySelector('.notice-hint').textContent,
              folded: !box.querySelector('.notice-error') || !!box.querySelector('details.notice-detail:not([open]) .notice-error'),
              errorShown: !box.querySelector('.notice-error') || inView(box.querySelector('.notice-error')),
              expiry: box.querySelector('.notice-expiry').textContent,
              buttons: Array.from(box.querySelectorAll('button'), (b) => [b.textContent, b.className]),
              inView: inView(box) && Array.from(box.querySelectorAll('button')).every(inView),
              markup: box.querySelectorAll('b').length,
            },
          };
        });
        assert.ok(seen.sideways <= 0, `${at}: page scrolls sideways by ${seen.sideways} px`);
        if (c.want === null) {
          assert.deepEqual([seen.shown, seen.count], [false, 0], at);
        } else {
          assert.equal(seen.shown, true, at);
          assert.equal(seen.count, 1, at);
          assert.deepEqual(seen.box, {
            kind: c.want.kind, id: String(cert.id), title: c.want.title, domain: 'notice.example.com',
            error: c.want.error, hint: hint ? hint.text : null, folded: true, errorShown: true, expiry: c.want.expiry,
            buttons: c.want.buttons, inView: true, markup: 0,
          }, at);
        }
        await page.screenshot({ path: path.join(h.ARTIFACTS, `console-notice-${c.name}-${width}.png`) });
      }
    }

    // On the phone, the notice's 编辑 opens the dialog for this configuration, as the row's does.
    h.sqlite(plugin, "UPDATE acme_certificate SET status='error', last_error=?, expires_at=0 WHERE id=?", [cert.last_error, cert.id]);
    await page.goto(plugin.base + '/');
    await page.waitForSelector('#cert-notices .notice');
    await page.click('#cert-notices button[data-act=edit]');
    await page.waitForFunction(() => document.getElementById('cert-dialog').open);
    assert.equal(await page.textContent('#dlg-title'), '编辑证书配置');
    assert.equal(await page.inputValue('#in-domain'), 'notice.example.com');
  });

  test('screenshots at 1280 and 375 px: nothing overflows the window', async () => {
    await h.createFailed(plugin, {
      domain: 'router.example.com', challenge_type: 'dns01', dns_provider: 'httpreq', ca: 'zerossl',
      dns_credentials: { endpoint: 'http://127.0.0.1:9/dns' }, eab_kid: 'kid', eab_hmac: 'hmac',
    });
    fs.mkdirSync(h.ARTIFACTS, { recursive: true });
    for (const width of [1280, 375]) {
      await open(width);
      const overflow = await page.evaluate(() => document.scrollingElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `page wider than the ${width} px window by ${overflow} px`);
      await page.screenshot({ path: path.join(h.ARTIFACTS, `console-${width}.png`), fullPage: true });

      await page.click('#cert-body button[data-act=edit]');
      await page.waitForFunction(() => document.getElementById('cert-dialog').open);
      const box = await page.$eval('#cert-dialog', (d) => {
        const r = d.getBoundingClientRect();
        return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width,
          inner: d.scrollWidth - d.clientWidth };
      });
      assert.ok(box.left >= 0 && box.right <= width && box.top >= 0 && box.bottom <= 900, JSON.stringify(box));
      assert.equal(box.inner, 0, 'dialog content wider than the dialog');
      assert.equal(Math.round(box.width), width > 640 ? 480 : width - 24);
      assert.ok(await page.$eval('#btn-submit', (b) => {
        const r = b.getBoundingClientRect();
        return r.bottom <= window.innerHeight && r.top >= 0;
      }), 'the submit button is in reach without scrolling');
      await page.screenshot({ path: path.join(h.ARTIFACTS, `console-dialog-${width}.png`) });
    }
  });

  // The owner's view of the certificate: served and valid, a renewal that failed during a CA outage said apart
  // from it, the advice above the folded raw error, and its button first.
  test('the card at a glance: validity apart from the last failure, advice, folded detail', async () => {
    const cert = await h.createFailed(plugin, { domain: 'glance.example.com' });
    const placed = h.placeIssued(plugin, 'glance.example.com', 40);
    const outage = '申请失败: 创建ACME客户端失败: Get "https://ca.example/dir": connection refused';
    const now = Math.floor(Date.now() / 1000);
    h.sqlite(plugin, "UPDATE acme_certificate SET status='error', last_error=?, issued_at=?, expires_at=? WHERE id=?",
      [outage, now - 86400, placed.notAfter, cert.id]);
    const sum = (await h.api(plugin, 'GET', '/api/v1/acme/certificate/summary')).data.summary;
    assert.deepEqual(sum.names, ['glance.example.com']);
    assert.equal(sum.installed, true);
    assert.equal(sum.not_after, placed.notAfter);
    assert.equal(sum.hint.class, 'ca_unreachable');
    assert.ok(sum.hint.text.includes('当前证书有效至 '), sum.hint.text);

    for (const [width, height] of [[390, 844], [1366, 768]]) {
      await page.setViewportSize({ width, height });
      await page.goto(plugin.base + '/');
      await page.waitForSelector('#cert-state:not([hidden])');
      const head = await page.textContent('#cert-state .state-head');
      assert.equal(head, '证书有效至 ' + h.localTime(placed.notAfter) + ' · 已部署到路由器 · 上次续期失败');
      assert.ok((await page.textContent('#cert-state')).includes('glance.example.com'));
      // Not a failed certificate: the badge says it is valid, the stored word is its tooltip.
      assert.deepEqual(await page.$eval('#cert-body .badge', (b) => [b.textContent, b.className, b.title]),
        ['证书有效', 'badge ok', 'error']);
      const notice = await page.$eval('#cert-notices .notice', (n) => ({
        title: n.querySelector('.notice-title').textContent,
        hint: n.querySelector('.notice-hint').textContent,
        hintAbove: n.querySelector('.notice-hint').compareDocumentPosition(n.querySelector('details')) === 4,
        folded: !n.querySelector('details').open,
        first: n.querySelector('.notice-actions button').textContent,
        firstCls: n.querySelector('.notice-actions button').className,
      }));
      assert.deepEqual(notice, { title: '续期失败，当前证书仍有效', hint: sum.hint.text, hintAbove: true, folded: true,
        first: '续期', firstCls: 'btn primary' });
      await page.click('#cert-notices details summary');
      assert.ok(await page.isVisible('#cert-notices .notice-error'));
      assert.equal(await page.textContent('#cert-notices .notice-error'), outage);
      await page.screenshot({ path: path.join(h.ARTIFACTS, `console-glance-${width}.png`), fullPage: true });
    }
  });

  test('phone at 390 px: stacked cards inside the window, status and expiry on the first screen, 44 px targets, 删除 apart, ten log entries then 查看更多', async () => {
    const cert = await h.createFailed(plugin, { domain: 'a-rather-long-subdomain-name.phone.example.com' });
    const now = Math.floor(Date.now() / 1000);
    h.sqlite(plugin, "UPDATE acme_certificate SET status='issued', last_error='', issued_at=?, expires_at=? WHERE id=?",
      [now - 86400, now + 40 * 86400, cert.id]);
    for (let i = 0; i < 14; i++) {
      h.sqlite(plugin, 'INSERT INTO acme_log (domain, action, status, detail, created_at) VALUES (?, ?, ?, ?, ?)',
        ['phone.example.com', 'renew', 'success', '到期 2030-01-02 03:04:05', now - i]);
    }
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(plugin.base + '/');
    await page.waitForSelector('#cert-body tr[data-id]');
    await page.waitForFunction(() => document.querySelectorAll('#log-body tr').length >= 12);
    const seen = await page.evaluate(() => {
      const row = document.querySelector('#cert-body tr[data-id]');
      const card = row.getBoundingClientRect();
      const cellOf = (label) => Array.from(row.cells).find((td) => td.dataset.label === label);
      const onFirstScreen = (e) => e.getBoundingClientRect().bottom <= window.innerHeight;
      const buttons = Array.from(row.querySelectorAll('button'), (b) => {
        const r = b.getBoundingClientRect();
        return { text: b.textContent, w: r.width, h: r.height, left: r.left, right: r.right, top: r.top };
      });
      return {
        sideways: document.scrollingElement.scrollWidth - window.innerWidth,
        wider: Array.from(row.querySelectorAll('*')).filter((e) => e.getBoundingClientRect().right > card.right + 0.5).length,
        statusFirst: onFirstScreen(cellOf('状态')),
        expiryFirst: onFirstScreen(cellOf('到期时间')),
        buttons,
        logShown: Array.from(document.querySelectorAll('#log-body tr')).filter((tr) => tr.getClientRects().length > 0).length,
        more: !document.getElementById('log-more').hidden && document.getElementById('log-more').getClientRects().length > 0,
      };
    });
    assert.ok(seen.sideways <= 0, 'page scrolls sideways by ' + seen.sideways);
    assert.equal(seen.wider, 0, 'an element wider than its card');
    assert.equal(seen.statusFirst, true);
    assert.equal(seen.expiryFirst, true);
    for (const b of seen.buttons) assert.ok(b.h >= 44 && b.w >= 44, `${b.text}: ${b.w}×${b.h}`);
    const del = seen.buttons.find((b) => b.text === '删除');
    const renew = seen.buttons.find((b) => b.text === '续期');
    assert.ok(del.left - renew.right >= 24 || del.top > renew.top, '删除 stands apart from 续期');
    assert.equal(seen.logShown, 10);
    assert.equal(seen.more, true);
    await page.screenshot({ path: path.join(h.ARTIFACTS, 'console-phone-390.png'), fullPage: true });
    await page.click('#log-more');
    const stored = (await h.api(plugin, 'GET', '/api/v1/acme/logs?limit=50')).data.logs.length;
    assert.ok(stored > 10);
    assert.equal(await page.$$eval('#log-body tr', (trs) => trs.filter((tr) => tr.getClientRects().length > 0).length), stored);
    assert.equal(await page.isVisible('#log-more'), false);
    // The log request itself is unchanged.
    const logReq = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/v1/acme/logs');
    await page.reload();
    assert.equal(new URL((await logReq).url()).search, '?limit=50');
  });

  test('words: log actions and statuses in Chinese with the stored word as title, local times, DNS display name', async () => {
    const cert = await h.createFailed(plugin, {
      domain: 'words.example.com', challenge_type: 'dns01', dns_provider: 'httpreq',
      dns_credentials: { endpoint: 'http://127.0.0.1:9/dns' },
    });
    const at = Date.UTC(2030, 0, 2, 3, 4, 5) / 1000;
    h.sqlite(plugin, 'INSERT INTO acme_log (domain, action, status, detail, created_at) VALUES (?, ?, ?, ?, ?), (?, ?, ?, ?, ?)',
      ['words.example.com', 'renew', 'success', '到期 2030-01-02 03:04:05', at,
        'words.example.com', 'written_by_a_later_version', 'odd', '', at]);
    await open();
    await page.waitForFunction(() => document.querySelectorAll('#log-body tr').length >= 3);
    const rows = await page.$$eval('#log-body tr', (trs) => trs.map((tr) => Array.from(tr.cells, (td) => [td.textContent, td.title])));
    const renew = rows.find((r) => r[2][1] === 'renew');
    assert.deepEqual(renew.slice(2, 5), [['自动续期', 'renew'], ['成功', 'success'],
      ['到期 ' + h.localTime(at), '到期 ' + h.localTime(at)]]);
    assert.deepEqual(rows.find((r) => r[2][1] === 'written_by_a_later_version').slice(2, 4),
      [['written_by_a_later_version', 'written_by_a_later_version'], ['odd', 'odd']]);
    const issue = rows.find((r) => r[2][1] === 'issue');
    assert.deepEqual(issue.slice(2, 4), [['申请/续期', 'issue'], ['失败', 'failed']]);
    const dns = await page.$eval('#cert-body tr[data-id]', (tr) => [tr.cells[3].textContent, tr.cells[3].title]);
    assert.deepEqual(dns, [provider('httpreq').display, 'httpreq']);
    assert.equal(cert.dns_provider, 'httpreq');
  });

  test('first run: 开始之前 while nothing is configured, one line per provider; gone once configured', async () => {
    await open(390);
    assert.equal(await shown('#first-run'), true);
    assert.equal(await page.textContent('#first-run h2'), '开始之前');
    const text = await page.textContent('#first-run');
    for (const words of ['80端口', 'DNS解析记录的权限', '联系邮箱']) assert.ok(text.includes(words), words);
    const lines = await page.$$eval('#first-run-providers li', (lis) => lis.map((li) => li.textContent));
    assert.equal(lines.length, catalogue.providers.length, 'one line per provider');
    for (const p of catalogue.providers) assert.ok(lines.some((l) => l.startsWith(p.display + '：')), p.name);
    await page.screenshot({ path: path.join(h.ARTIFACTS, 'console-first-run-390.png'), fullPage: true });
    await h.createFailed(plugin, { domain: 'configured.example.com' });
    await page.reload();
    await page.waitForSelector('#cert-body tr[data-id]');
    assert.equal(await shown('#first-run'), false);
  });
});

describe('web console while an order runs for minutes', () => {
  // Long enough to watch the counter move several times; the CA answers only after this.
  const HOLD_MS = 6000;
  let ca;
  let plugin;
  let browser;
  let page;
  let pageErrors;

  before(async () => {
    ca = await h.startSlowCA(HOLD_MS);
    plugin = await h.startPlugin({ caDir: ca.dirURL });
    browser = await h.launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (plugin) await plugin.stop();
    if (ca) await ca.stop();
  });

  beforeEach(async () => {
    page = await browser.context.newPage();
    pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
  });

  afterEach(async () => {
    await page.close();
    assert.deepEqual(pageErrors, [], 'the page threw');
  });

  const text = (sel) => page.$eval(sel, (e) => e.textContent);
  const waitText = (sel, want) => page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w, [sel, want]);
  // Everything the page asks the server while the order runs, apart from the order itself.
  function watchRequests() {
    const seen = [];
    const onRequest = (r) => seen.push(r.method() + ' ' + new URL(r.url()).pathname);
    page.on('request', onRequest);
    return () => { page.off('request', onRequest); return seen; };
  }

  test('creation, then issuance from the notice: a counter beside the busy button, a note, labels unchanged, no extra requests', async () => {
    fs.mkdirSync(h.ARTIFACTS, { recursive: true });
    // Time runs naturally; the fast-forward below stands for the 30-second refresh arriving mid-order.
    await page.clock.install();
    await page.goto(plugin.base + '/');
    await page.waitForFunction(() => document.querySelectorAll('#in-ca option').length > 0 &&
      !document.getElementById('btn-create').hidden);
    assert.equal(await page.$eval('#submit-elapsed', (e) => e.hidden), true);
    assert.equal(await page.$eval('#submit-note', (e) => e.hidden), true);

    await page.click('#btn-create');
    // DNS validation: the order goes to the CA first (HTTP validation would stop earlier, at the router's
    // web-server configuration, which this fixture does not have).
    await page.selectOption('#in-provider', 'httpreq');
    await page.fill('input[name=cred_endpoint]', 'http://127.0.0.1:9/dns');
    await page.fill('#in-domain', 'slow.example.com');
    await page.fill('#in-email', 'ops@example.com');
    // The credential check comes first and fails (nothing answers at the endpoint); the owner saves anyway.
    await page.click('#btn-submit');
    await page.waitForSelector('#btn-save-anyway');
    let requests = watchRequests();
    const started = Date.now();
    const respP = page.waitForResponse((r) => r.request().method() === 'POST');
    await page.click('#btn-save-anyway');
    assert.equal(await text('#btn-submit'), '申请中…');
    assert.equal(await text('#submit-note'), '证书申请可能需要几分钟，请稍候');
    assert.equal(await page.$eval('#submit-note', (e) => e.getClientRects().length > 0), true);
    // The counter moves on by itself, second by second, while the label stays.
    const counts = [await text('#submit-elapsed')];
    while (counts.length < 4) {
      await page.waitForFunction((prev) => document.getElementById('submit-elapsed').textContent !== prev, counts.at(-1));
      counts.push(await text('#submit-elapsed'));
      assert.equal(await text('#btn-submit'), '申请中…', 'label unchanged at ' + counts.at(-1));
      assert.equal(await page.$eval('#btn-submit', (b) => b.disabled), true);
    }
    const secs = counts.map((c) => Number((/^已用时 (\d)秒$/.exec(c) || [])[1]));
    assert.ok(secs.every((n, i) => i === 0 || n > secs[i - 1]), 'counter counts up: ' + counts.join(', '));
    await page.screenshot({ path: path.join(h.ARTIFACTS, 'console-creating-1280.png') });
    await page.setViewportSize({ width: 375, height: 812 });
    assert.ok(await page.$eval('#submit-note', (n) => n.getBoundingClientRect().bottom <= window.innerHeight),
      'the note stays in reach on a phone');
    await page.screenshot({ path: path.join(h.ARTIFACTS, 'console-creating-375.png') });
    assert.deepEqual(requests(), ['POST /api/v1/acme/certificate'], 'nothing but the order while it runs');
    const resp = await respP;
    assert.ok(Date.now() - started >= HOLD_MS - 200, 'the CA held the order');
    assert.equal(resp.status(), 400);
    await page.waitForFunction(() => document.getElementById('form-error').textContent !== '');
    assert.equal(await text('#btn-submit'), '申请');
    assert.equal(await page.$eval('#submit-elapsed', (e) => e.hidden), true);
    assert.equal(await page.$eval('#submit-note', (e) => e.hidden), true);

    // The failed creation stays behind in state error; on a phone the notice offers to issue again.
    await page.click('#btn-cancel');
    await page.waitForSelector('#cert-notices .notice button[data-act=renew]');
    requests = watchRequests();
    const renewP = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/v1/acme/certificate/renew');
    await page.click('#cert-notices button[data-act=renew]');
    const busy = () => page.evaluate(() => Array.from(
      document.querySelectorAll('[data-id] button[data-act=renew]'), (b) => {
        const rect = b.parentElement.getBoundingClientRect();
        return {
          where: b.closest('.notice') ? 'notice' : 'row', label: b.textContent, disabled: b.disabled,
          elapsed: b.nextElementSibling?.className === 'elapsed' ? b.nextElementSibling.textContent : null,
          note: b.parentElement.querySelector('.busy-note')?.textContent,
          inView: rect.left >= 0 && rect.right <= window.innerWidth && rect.bottom <= window.innerHeight,
        };
      }));
    await page.waitForFunction(() => /^已用时 [2-5]秒$/.test(document.querySelector('#cert-notices .elapsed')?.textContent));
    const mid = await busy();
    const shown = mid[0].elapsed;
    assert.deepEqual(mid.map((b) => [b.where, b.label, b.disabled, b.elapsed, b.note]), [
      ['notice', '处理中…', true, shown, '证书申请可能需要几分钟，请稍候'],
      ['row', '处理中…', true, shown, '证书申请可能需要几分钟，请稍候'],
    ]);
    assert.equal(mid[0].inView, true, 'the busy notice is in sight on the phone');
    assert.ok(await page.evaluate(() => document.scrollingElement.scrollWidth <= window.innerWidth));
    assert.deepEqual(requests(), ['POST /api/v1/acme/certificate/renew'], 'nothing but the order while it runs');
    await page.screenshot({ path: path.join(h.ARTIFACTS, 'console-renewing-375.png') });
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.screenshot({ path: path.join(h.ARTIFACTS, 'console-renewing-1280.png') });

    // The periodic refresh rebuilds the rows mid-order; the renewal still shows as running, with its time.
    const reloaded = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/v1/acme/certificate' &&
      r.request().method() === 'GET');
    await page.clock.fastForward(30000);
    await reloaded;
    await page.waitForFunction(() => /^已用时 3\d秒$/.test(document.querySelector('#cert-body .elapsed')?.textContent || ''));
    assert.deepEqual((await busy()).map((b) => [b.label, b.disabled]), [['处理中…', true], ['处理中…', true]]);

    const renewResp = await renewP;
    assert.equal(renewResp.status(), 400);
    const failed = await renewResp.json();
    await page.waitForSelector('#page-alert:not([hidden])');
    assert.equal(await page.textContent('#page-alert .page-alert-text'), failed.error);
    assert.equal(typeof failed.hint.text, 'string', 'the reply carries its hint');
    await waitText('#cert-notices button[data-act=renew]', '申请');
    await waitText('#cert-body button[data-act=renew]', '申请');
    assert.equal(await page.$$eval('[data-id] .elapsed, [data-id] .busy-note', (es) => es.length), 0, 'counter and note gone');
    assert.ok(ca.connections >= 2, 'both orders reached the slow CA');
  });
});
