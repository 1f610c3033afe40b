// The window shell's page API: the global object window.__PELMORA__, injected into the top frame of
// every page at document start, before the page's own scripts. Page calls and their answers, events
// and channel messages travel over the web view's script message channel "pelmora"; the native side
// answers by calling __PELMORA__.__receive with one message object.
//
//   __PELMORA__.invoke(command, args)       → Promise of the answer; rejects with the error text
//   new __PELMORA__.Channel(onmessage)      a progress channel, passed inside args
//   __PELMORA__.event.listen(event, fn)     → Promise of a function that stops listening;
//                                            fn gets {event, id, payload}
//   __PELMORA__.event.unlisten(event, id)   → Promise
//   __PELMORA__.event.emit(event, payload)  → Promise
//   __PELMORA__.event.emitTo(target, event, payload) → Promise
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.pelmora;
  if (!port || Object.prototype.hasOwnProperty.call(window, '__PELMORA__')) return;

  // Taken now, before any script of the page can replace them.
  const post = port.postMessage.bind(port);
  const stringify = JSON.stringify;
  const freeze = Object.freeze;
  const define = Object.defineProperty;

  // Ids start at a random point in every document, so an answer or event that was meant for the
  // previous document cannot reach a handler of this one.
  const seed = new Uint32Array(1);
  crypto.getRandomValues(seed);
  let nextId = (seed[0] & 0x3fffffff) + 1;
  const newId = () => {
    const id = nextId;
    nextId = nextId >= 0xfffffff0 ? 1 : nextId + 1;
    return id;
  };

  const calls = new Map(); // call id → {resolve, reject}
  const callbacks = new Map(); // handler or channel id → function

  const fail = (error) => (typeof error === 'string' ? error : String(error));

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      const id = newId();
      let text;
      try {
        text = stringify({ id, command: String(command), args: args === undefined ? {} : args });
      } catch (error) {
        reject(fail(error));
        return;
      }
      calls.set(id, { resolve, reject });
      post(text);
    });
  }

  class Channel {
    constructor(onmessage) {
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      const id = newId();
      define(this, 'id', { value: id, enumerable: true });
      callbacks.set(id, (message) => this.onmessage(message));
    }
    toJSON() {
      return { __channel: this.id };
    }
  }

  function unlisten(event, id) {
    callbacks.delete(id);
    return invoke('plugin:event|unlisten', { event, eventId: id });
  }

  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'a listener must be a function';
    const id = newId();
    callbacks.set(id, handler);
    try {
      await invoke('plugin:event|listen', { event, handler: id });
    } catch (error) {
      callbacks.delete(id);
      throw error;
    }
    return () => unlisten(event, id);
  }

  const emit = (event, payload) => invoke('plugin:event|emit', { event, payload });
  const emitTo = (target, event, payload) =>
    invoke('plugin:event|emit_to', { target, event, payload });

  // A throwing page handler must not stop the others; its error still shows in the console.
  const call = (fn, value) => {
    try {
      fn(value);
    } catch (error) {
      setTimeout(() => {
        throw error;
      });
    }
  };

  function receive(message) {
    if (!message || typeof message !== 'object') return;
    if (message.kind === 'answer') {
      const pending = calls.get(message.id);
      if (!pending) return;
      calls.delete(message.id);
      if (message.ok) pending.resolve(message.value);
      else pending.reject(message.value);
    } else if (message.kind === 'event') {
      for (const id of message.handlers || []) {
        const fn = callbacks.get(id);
        if (fn) call(fn, { event: message.event, id, payload: message.payload });
      }
    } else if (message.kind === 'channel') {
      const fn = callbacks.get(message.id);
      if (fn) call(fn, message.message);
    }
  }

  // The object stays extensible: other global page scripts add their own members to it.
  const api = {};
  define(api, 'invoke', { value: invoke, enumerable: true });
  define(api, 'Channel', { value: Channel, enumerable: true });
  define(api, 'event', { value: freeze({ listen, unlisten, emit, emitTo }), enumerable: true });
  define(api, '__receive', { value: receive });
  define(window, '__PELMORA__', { value: api, enumerable: false });
})();
