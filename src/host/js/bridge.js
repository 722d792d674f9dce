// Installs window.__KAVELT_IPC__ for pages of the app origin. The host wraps
// this file, after Qt's qwebchannel.js, in a strict function of
// (windowLabel, appOrigin). The label is informational: the host decides
// natively who is calling.
if (window.location.origin !== appOrigin || window.__KAVELT_IPC__) return;

let nextCallId = 1;
const pending = new Map(); // call id -> {resolve, reject}
const waiting = []; // calls made before the channel was up
let transport = null;
let webChannel = null;

// The arguments travel as a value inside the channel's own message, so they
// are written as JSON once, with the message, and the host reads them with it.
// The host's answer is the channel's reply to the call: one message a call.
function send(callId, cmd, args) {
  const value = args === undefined ? {} : args;
  try {
    // The channel takes a function among a call's arguments as its callback.
    if (typeof value === 'function') throw new TypeError('arguments must be JSON data');
    const replied = (answer) => settleAnswer(callId, answer);
    // The channel files the call's callback under the next number it hands
    // out, wrapped in a function that copies the answer while looking for
    // object references: the answer is taken by that number instead.
    const replyNumber = webChannel.execId;
    transport.invoke(String(cmd), value, replied);
    if (webChannel.execCallbacks[replyNumber] !== undefined) replies.set(replyNumber, replied);
  } catch (err) {
    settle(callId, false, String(err));
  }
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

// A payload the host sent as a value: an array as it is, an object as its
// keys and values in turn. Own data properties, as JSON.parse makes them, so
// that a key such as "__proto__" stays a key.
function payloadOf(isObject, items) {
  if (!isObject) return items;
  const object = {};
  for (let i = 0; i < items.length; i += 2)
    Object.defineProperty(object, items[i], {
      value: items[i + 1],
      writable: true,
      enumerable: true,
      configurable: true,
    });
  return object;
}

function settleValue(callId, isObject, items) {
  const call = pending.get(callId);
  if (!call) return;
  pending.delete(callId);
  call.resolve(payloadOf(isObject, items));
}

// [ok, isObject, payload]: the payload is text when isObject is null, else
// the items of a value (see payloadOf).
function settleAnswer(callId, answer) {
  if (!Array.isArray(answer) || answer.length !== 3) {
    settle(callId, false, 'malformed answer');
    return;
  }
  const [ok, isObject, payload] = answer;
  if (ok === true && typeof isObject === 'boolean' && Array.isArray(payload))
    settleValue(callId, isObject, payload);
  else settle(callId, ok === true, typeof payload === 'string' ? payload : String(payload));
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

function deliverValue(event, id, windowLabel, isObject, items) {
  if (typeof ipc.onevent !== 'function') return;
  ipc.onevent({ event, id, windowLabel, payload: payloadOf(isObject, items) });
}

// The channel parses each message, then copies every object in a signal's
// arguments or a reply while looking for object references. The replies to
// calls and the signals that carry payloads as values are taken from the
// message as parsed, so a payload is read once and its objects are the ones
// parsing made. The signals' numbers come with the objects' description, the
// answer to the channel's first request.
const SIGNAL_MESSAGE = 1;
const RESPONSE_MESSAGE = 10;
const direct = new Map(); // signal number -> handler
const replies = new Map(); // the channel's number of a call -> its answer's handler
const DIRECT_SIGNALS = { eventValueDelivered: deliverValue };

function takeValueSignals(channelTransport) {
  const channelHandler = channelTransport.onmessage;
  channelTransport.onmessage = (message) => {
    const data = typeof message.data === 'string' ? JSON.parse(message.data) : message.data;
    if (data.type === SIGNAL_MESSAGE && data.object === 'kaveltIpc' && direct.has(data.signal)) {
      direct.get(data.signal)(...data.args);
      return;
    }
    const replied = data.type === RESPONSE_MESSAGE ? replies.get(data.id) : undefined;
    if (replied) {
      replies.delete(data.id);
      delete webChannel.execCallbacks[data.id];
      replied(data.data);
      return;
    }
    const described = data.type === RESPONSE_MESSAGE && data.data && data.data.kaveltIpc;
    if (described && Array.isArray(described.signals) && direct.size === 0) {
      for (const [name, number] of described.signals)
        if (Object.prototype.hasOwnProperty.call(DIRECT_SIGNALS, name))
          direct.set(number, DIRECT_SIGNALS[name]);
    }
    channelHandler({ data });
  };
}

function connect() {
  // The transport object appears when the page's script context is ready,
  // which can be after this script has run.
  if (!(window.qt && window.qt.webChannelTransport)) {
    setTimeout(connect, 0);
    return;
  }
  webChannel = new QWebChannel(window.qt.webChannelTransport, (channel) => {
    const t = channel.objects.kaveltIpc;
    t.eventDelivered.connect(deliver);
    // Connected so that the host sends it; it arrives through the channel
    // only if its number was not found.
    t.eventValueDelivered.connect(deliverValue);
    t.documentReady();
    transport = t;
    for (const [callId, cmd, args] of waiting.splice(0)) send(callId, cmd, args);
  });
  takeValueSignals(window.qt.webChannelTransport);
}
connect();
