// Installs window.__KAVELT_IPC__ for pages of the app origin. The host wraps
// this file, after Qt's qwebchannel.js, in a strict function of
// (windowLabel, appOrigin). The label is informational: the host decides
// natively who is calling.
if (window.location.origin !== appOrigin || window.__KAVELT_IPC__) return;

let nextCallId = 1;
const pending = new Map(); // call id -> {resolve, reject}
const waiting = []; // calls made before the channel was up
let transport = null;

function send(callId, cmd, args) {
  let argsJson;
  try {
    argsJson = JSON.stringify(args === undefined ? {} : args);
  } catch (err) {
    const call = pending.get(callId);
    pending.delete(callId);
    call.reject(String(err));
    return;
  }
  transport.invoke(callId, String(cmd), argsJson);
}

const ipc = {
  onevent: null,
};
Object.defineProperties(ipc, {
  invoke: {
    enumerable: true,
    value(cmd, args) {
      return new Promise((resolve, reject) => {
        const callId = nextCallId++;
        pending.set(callId, { resolve, reject });
        if (transport) send(callId, cmd, args);
        else waiting.push([callId, cmd, args]);
      });
    },
  },
  windowLabel: { enumerable: true, value: windowLabel },
});
Object.defineProperty(window, '__KAVELT_IPC__', { value: ipc, enumerable: false });

function settle(callId, ok, payload) {
  const call = pending.get(callId);
  if (!call) return;
  pending.delete(callId);
  if (!ok) {
    call.reject(payload);
    return;
  }
  try {
    call.resolve(payload === '' ? null : JSON.parse(payload));
  } catch (err) {
    call.reject('malformed answer: ' + String(err));
  }
}

function deliver(eventJson) {
  if (typeof ipc.onevent !== 'function') return;
  let e;
  try {
    e = JSON.parse(eventJson);
  } catch {
    return;
  }
  ipc.onevent(e);
}

function connect() {
  // The transport object appears when the page's script context is ready,
  // which can be after this script has run.
  if (!(window.qt && window.qt.webChannelTransport)) {
    setTimeout(connect, 0);
    return;
  }
  new QWebChannel(window.qt.webChannelTransport, (channel) => {
    const t = channel.objects.kaveltIpc;
    t.answered.connect(settle);
    t.eventDelivered.connect(deliver);
    t.documentReady();
    transport = t;
    for (const [callId, cmd, args] of waiting.splice(0)) send(callId, cmd, args);
  });
}
connect();
