// The desktop host end to end: the real executable, its windows and bridge,
// driven over the DevTools protocol.
import assert from 'node:assert/strict';
import { realpathSync } from 'node:fs';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';
import { WebSocketServer } from 'ws';
import { APP_ORIGIN, EXECUTABLE, launch, makeHome, removeHome, renderersOf, waitFor } from './harness.mjs';

const TITLE = 'KAVELTROPellarine';

describe('desktop host', { timeout: 120000 }, () => {
  let home;
  let app;
  let main;

  before(async () => {
    home = await makeHome();
    // A fake camera and microphone, so that capture is decided by the
    // host's permission policy alone.
    app = await launch({ home, env: { QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream' } });
    main = await app.page('main');
  });

  after(async () => {
    await app?.stop();
    if (home) await removeHome(home);
  });

  test('serves the page from the app scheme with the policy as the first head element', async () => {
    assert.equal(main.url(), `${APP_ORIGIN}/index.html`);
    const head = await main.evaluate(() => {
      const first = document.head.firstElementChild;
      return { equiv: first.getAttribute('http-equiv'), policy: first.getAttribute('content') };
    });
    assert.equal(head.equiv, 'Content-Security-Policy');
    assert.match(head.policy, /script-src 'self' 'wasm-unsafe-eval'/);
    assert.deepEqual(await app.invoke(main, 'plugin:app|version'), { ok: true, value: '0.6.0' });
    assert.deepEqual(await main.evaluate(() => [innerWidth, innerHeight]), [1280, 820]);
  });

  test("starts the pages' script engine without its memory reducer", async () => {
    const renderers = await renderersOf(realpathSync(EXECUTABLE), home);
    assert.ok(renderers.length > 0, 'no renderer of this instance found');
    for (const { cmdline } of renderers) assert.match(cmdline, / --js-flags=--no-memory-reducer /);
  });

  test('refuses inline script and string evaluation', async () => {
    const outcome = await main.evaluate(
      () =>
        new Promise((resolve) => {
          // Code run from a DevTools evaluation may skip the check; run it
          // from a page task instead.
          const evaluated = new Promise((done) =>
            setTimeout(() => {
              try {
                done(String(eval('1 + 1')));
              } catch (err) {
                done(err.name);
              }
            }),
          );
          document.addEventListener(
            'securitypolicyviolation',
            (e) =>
              setTimeout(async () =>
                resolve({
                  directive: e.effectiveDirective,
                  ran: window.__inlineRan === true,
                  evaluated: await evaluated,
                }),
              ),
            { once: true },
          );
          const script = document.createElement('script');
          script.textContent = 'window.__inlineRan = true';
          document.head.append(script);
        }),
    );
    assert.deepEqual(outcome, { directive: 'script-src-elem', ran: false, evaluated: 'EvalError' });
  });

  test('admits WebSocket connections to 127.0.0.1 on any port and refuses other loopback names', async () => {
    const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
    await new Promise((resolve) => server.once('listening', resolve));
    let connections = 0;
    server.on('connection', (socket) => {
      connections += 1;
      socket.close();
    });
    try {
      const outcome = await main.evaluate(async (port) => {
        const attempt = (url) =>
          new Promise((resolve) => {
            let ws;
            try {
              ws = new WebSocket(url);
            } catch (err) {
              resolve(`thrown ${err.name}`);
              return;
            }
            ws.onopen = () => resolve('open');
            ws.onerror = () => resolve('error');
          });
        return [await attempt(`ws://127.0.0.1:${port}/`), await attempt(`ws://localhost:${port}/`)];
      }, server.address().port);
      assert.equal(outcome[0], 'open');
      assert.notEqual(outcome[1], 'open');
      assert.equal(connections, 1);
    } finally {
      server.close();
    }
  });

  test('masks access tokens in the console lines it passes on to the terminal', async () => {
    // What a page logs while its feed is down, in the engine's words and
    // its own: the URL with the token, a request body, a credential.
    await main.evaluate(() => {
      const url = 'ws://127.0.0.1:17800/ws/feed?token=eyJ.feed-secret&lang=zh';
      console.error(`WebSocket connection to '${url}' failed: net::ERR_CONNECTION_REFUSED`);
      console.warn(`[feed] reconnect ${url} {"password":"pw-secret"} Bearer bearer-secret`);
    });
    await waitFor(() => /js: \[feed\] reconnect/.test(app.output), {
      what: 'the page lines on the terminal',
    });
    const lines = app.output.split('\n').filter((l) => l.startsWith('js: '));
    assert.ok(
      lines.includes(
        "js: WebSocket connection to 'ws://127.0.0.1:17800/ws/feed?token=***&lang=zh' failed: net::ERR_CONNECTION_REFUSED",
      ),
      lines.join('\n'),
    );
    assert.ok(
      lines.includes(
        'js: [feed] reconnect ws://127.0.0.1:17800/ws/feed?token=***&lang=zh {"password":"***"} Bearer ***',
      ),
      lines.join('\n'),
    );
    assert.doesNotMatch(app.output, /feed-secret|pw-secret|bearer-secret/);
  });

  test('serves packaged files to fetch; the vision wasm compiles and instantiates as it streams', async () => {
    const outcome = await main.evaluate(async () => {
      const url = '/mediapipe/wasm/vision_wasm_internal.wasm';
      const module = await WebAssembly.compileStreaming(fetch(url));
      const imports = {};
      for (const { module: from, name } of WebAssembly.Module.imports(module)) {
        (imports[from] ??= {})[name] = () => 0;
      }
      const { instance } = await WebAssembly.instantiateStreaming(fetch(url), imports);
      const page = await fetch('index.html?view=radar');
      const aborted = new AbortController();
      aborted.abort();
      return {
        exports: Object.keys(instance.exports).length,
        pageType: page.headers.get('content-type'),
        pageStatus: page.status,
        abort: await fetch('/index.html', { signal: aborted.signal }).then(
          () => 'resolved',
          (err) => err.name,
        ),
      };
    });
    assert.ok(outcome.exports > 0);
    assert.match(outcome.pageType, /^text\/html/);
    assert.equal(outcome.pageStatus, 200);
    assert.equal(outcome.abort, 'AbortError');
  });

  test('keeps app windows on the app origin', async () => {
    let requests = 0;
    const server = createServer((req, res) => {
      requests += 1;
      res.end('<title>elsewhere</title>');
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    try {
      const target = `http://127.0.0.1:${server.address().port}/`;
      await main.evaluate((url) => {
        window.open(url);
        location.href = url;
      }, target);
      await new Promise((r) => setTimeout(r, 500));
      assert.deepEqual(
        (await app.browser.pages()).map((p) => p.url()),
        [`${APP_ORIGIN}/index.html`],
      );
      assert.equal(main.url(), `${APP_ORIGIN}/index.html`);
      assert.equal(requests, 0);
      assert.deepEqual(await app.invoke(main, 'plugin:app|version'), { ok: true, value: '0.6.0' });
    } finally {
      server.close();
    }
  });

  test('answers every call: refusals, unknown and unsupported commands, bad arguments', async () => {
    const cases = [
      ['plugin:window|set_title', { title: 'x' }, 'Command plugin:window|set_title not allowed by ACL'],
      ['plugin:window|set_size', {}, 'Command plugin:window|set_size not allowed by ACL'],
      ['plugin:window|hide', {}, 'Command plugin:window|hide not allowed by ACL'],
      ['x', {}, 'Command x not found'],
      ['plugin:path|join', {}, /not supported/],
      ['plugin:event|listen', { event: 'has space' }, /Event name must include only alphanumeric/],
      ['plugin:event|emit_to', { event: 'a', payload: 1 }, /invalid args `target`/],
      ['plugin:window|set_focus', { label: 'nope' }, 'window `nope` not found'],
      ['plugin:window|set_always_on_top', { value: 'yes' }, /invalid args `value`/],
      ['plugin:opener|open_url', { url: 'http://other.test/' }, 'Not allowed to open url http://other.test/'],
      [
        'plugin:webview|create_webview_window',
        { options: { label: 'ext', url: 'http://127.0.0.1:9/' } },
        'window url must be a page of the app: http://127.0.0.1:9/',
      ],
      [
        'plugin:webview|create_webview_window',
        { options: { label: 'a b' } },
        /Window label must include only/,
      ],
      [
        'plugin:webview|create_webview_window',
        { options: { label: 'w2', width: 'wide' } },
        /`width` must be a number/,
      ],
      [
        'plugin:webview|create_webview_window',
        { options: { label: 'main' } },
        'a window with label `main` already exists',
      ],
    ];
    for (const [cmd, args, expected] of cases) {
      const answer = await app.invoke(main, cmd, args);
      assert.equal(answer.ok, false, cmd);
      if (expected instanceof RegExp) assert.match(answer.error, expected, cmd);
      else assert.equal(answer.error, expected, cmd);
    }
    const cyclic = await main.evaluate(() => {
      const args = {};
      args.self = args;
      return window.__KAVELT_IPC__.invoke('plugin:app|version', args).then(
        () => 'resolved',
        (err) => typeof err,
      );
    });
    assert.equal(cyclic, 'string');
  });

  test('keeps the native title while the page changes its document title', async () => {
    await main.evaluate(() => {
      document.title = '比赛看板';
    });
    assert.equal(await main.title(), '比赛看板');
    assert.deepEqual(await app.invoke(main, 'plugin:window|title'), { ok: true, value: TITLE });
  });

  test('carries events between windows with the sender label', async () => {
    const created = await app.invoke(main, 'plugin:webview|create_webview_window', {
      options: {
        label: 'widget',
        url: 'index.html?view=widget',
        title: TITLE,
        width: 360,
        height: 240,
        alwaysOnTop: true,
      },
    });
    assert.deepEqual(created, { ok: true, value: null });
    const widget = await app.page('widget');
    assert.equal(widget.url(), `${APP_ORIGIN}/index.html?view=widget`);
    assert.deepEqual((await app.invoke(main, 'plugin:window|get_all_windows')).value, ['main', 'widget']);
    assert.equal(
      (await app.invoke(main, 'plugin:webview|create_webview_window', { options: { label: 'widget' } }))
        .error,
      'a window with label `widget` already exists',
    );

    const record = (page) =>
      page.evaluate(() => {
        window.__got = [];
        window.__KAVELT_IPC__.onevent = (e) => window.__got.push(e);
      });
    const got = (page, event) =>
      waitFor(() => page.evaluate((name) => window.__got.filter((e) => e.event === name), event), {
        what: event,
      }).then((list) => list);
    const listen = async (page, event) => (await app.invoke(page, 'plugin:event|listen', { event })).value;
    await record(main);
    await record(widget);
    const tickId = await listen(widget, 'test://tick');
    await listen(widget, 'test://done');
    await listen(main, 'test://tick');
    await listen(main, 'test://done');

    // emit reaches every listening window, the sender included
    await app.invoke(main, 'plugin:event|emit', { event: 'test://tick', payload: { n: 1, name: '主队' } });
    const [inWidget] = await got(widget, 'test://tick');
    assert.equal(inWidget.windowLabel, 'main');
    assert.deepEqual(inWidget.payload, { n: 1, name: '主队' });
    assert.equal(typeof inWidget.id, 'number');
    assert.equal((await got(main, 'test://tick')).length, 1);

    // emit_to reaches only its target; unlisten stops delivery; the sentinel
    // arrives after anything sent before it
    await app.invoke(widget, 'plugin:event|emit_to', { target: 'main', event: 'test://tick', payload: 2 });
    await app.invoke(widget, 'plugin:event|unlisten', { event: 'test://tick', eventId: tickId });
    await app.invoke(main, 'plugin:event|emit', { event: 'test://tick', payload: 3 });
    await app.invoke(main, 'plugin:event|emit', { event: 'test://done', payload: null });
    await got(widget, 'test://done');
    await waitFor(async () => (await got(main, 'test://tick')).length === 3, { what: 'ticks in main' });
    assert.deepEqual(
      (await got(widget, 'test://tick')).map((e) => e.payload),
      [{ n: 1, name: '主队' }],
    );
    const inMain = await got(main, 'test://tick');
    assert.deepEqual(
      inMain.map((e) => [e.windowLabel, e.payload]),
      [
        ['main', { n: 1, name: '主队' }],
        ['widget', 2],
        ['main', 3],
      ],
    );
    assert.deepEqual(await app.invoke(widget, 'plugin:window|title'), { ok: true, value: TITLE });
  });

  test('writes the arguments of a call once, answers it in one message, and hands answers and event payloads to the page parsed once, with the objects the text holds', async () => {
    const outcome = await main.evaluate(async () => {
      const ipc = window.__KAVELT_IPC__;
      const parsed = [];
      const parse = JSON.parse;
      JSON.parse = function (text, ...rest) {
        parsed.push(String(text));
        return parse.call(this, text, ...rest);
      };
      const written = [];
      const stringify = JSON.stringify;
      JSON.stringify = function (...args) {
        const text = stringify.apply(this, args);
        written.push(String(text));
        return text;
      };
      try {
        await ipc.invoke('plugin:event|listen', { event: 'test://echo' });
        // "__proto__" as an own key, an object shaped like the channel's
        // object references, and keys out of order in an answer
        const sent = JSON.parse(
          '{"__proto__":{"x":1},"a":[2.5,-0.5,9007199254740992,1e+21,0.1,true,null,[]],' +
            '"k":{"__QObject*__":true,"data":{},"id":"kaveltIpc"},"marker-1":"主队😀\\u0000\\"\\\\"}',
        );
        const before = ipc.onevent;
        const arrived = new Promise((resolve) => {
          ipc.onevent = (e) => (e.event === 'test://echo' ? resolve(e) : before?.(e));
        });
        parsed.length = 0;
        written.length = 0;
        await ipc.invoke('plugin:event|emit_to', { event: 'test://echo', target: 'main', payload: sent });
        const callWrites = written.filter((t) => t.includes('marker-1')).length;
        const e = await arrived;
        ipc.onevent = before;
        const eventParses = parsed.filter((t) => t.includes('marker-1')).length;
        // the answer comes in the channel's reply to the call: one message
        const channel = window.qt.webChannelTransport;
        const take = channel.onmessage;
        let callMessages = 0;
        channel.onmessage = (m) => {
          callMessages++;
          take(m);
        };
        parsed.length = 0;
        const endpoints = await ipc.invoke('get_endpoints');
        const answerParses = parsed.filter((t) => t.includes('apiBase')).length;
        await new Promise((resolve) => setTimeout(resolve, 300));
        channel.onmessage = take;
        return {
          envelope: Object.keys(e),
          text: JSON.stringify(e.payload),
          sentText: JSON.stringify(sent),
          plain: Object.getPrototypeOf(e.payload) === Object.prototype && typeof e.payload.k.id === 'string',
          endpointKeys: Object.keys(endpoints),
          eventParses,
          answerParses,
          callWrites,
          callMessages,
        };
      } finally {
        JSON.parse = parse;
        JSON.stringify = stringify;
      }
    });
    assert.deepEqual(outcome.envelope, ['event', 'id', 'windowLabel', 'payload']);
    assert.equal(outcome.text, outcome.sentText);
    assert.equal(outcome.plain, true);
    assert.deepEqual(outcome.endpointKeys, ['agentBase', 'apiBase', 'wsBase']);
    assert.deepEqual(
      [outcome.eventParses, outcome.answerParses, outcome.callWrites, outcome.callMessages],
      [1, 1, 1, 1],
    );
  });

  test('a window under another label may call shell commands but no framework command', async () => {
    await app.invoke(main, 'plugin:webview|create_webview_window', {
      options: { label: 'extra', url: 'index.html', title: 'extra' },
    });
    const extra = await app.page('extra');
    assert.deepEqual(await app.invoke(extra, 'plugin:app|version'), {
      ok: false,
      error: 'Command plugin:app|version not allowed by ACL',
    });
    assert.deepEqual(await app.invoke(extra, 'x'), { ok: false, error: 'Command x not found' });

    assert.deepEqual(await app.invoke(main, 'plugin:window|close', { label: 'extra' }), {
      ok: true,
      value: null,
    });
    await waitFor(
      async () => !(await app.invoke(main, 'plugin:window|get_all_windows')).value.includes('extra'),
      { what: 'window "extra" to close' },
    );
  });

  test('grants camera and microphone to the app page', async () => {
    const kinds = await main.evaluate(async () => {
      const stream = await navigator.mediaDevices.getUserMedia({ video: true, audio: true });
      const found = stream.getTracks().map((t) => t.kind);
      stream.getTracks().forEach((t) => t.stop());
      return found.sort();
    });
    assert.deepEqual(kinds, ['audio', 'video']);
  });

  // Last: the page of "main" is replaced.
  test('reloads a page whose renderer died', async () => {
    await main.evaluate(() => {
      window.__beforeCrash = true;
    });
    const session = await main.createCDPSession();
    await session.send('Page.crash').catch(() => {});
    main = await waitFor(
      async () => {
        const page = await app.page('main');
        const fresh = await page.evaluate(() => window.__beforeCrash === undefined).catch(() => false);
        return fresh && page;
      },
      { what: 'the reloaded page' },
    );
    assert.deepEqual(await app.invoke(main, 'plugin:app|version'), { ok: true, value: '0.6.0' });
  });
});
