// The cookie gate of a loopback UI page. The port guard calls __pelmoraGate twice a second; only
// while every port holder has proved itself, and this page's keepalive socket has stayed up since
// the previous call, does the page hold the UI secret in its "pelmora_ui" cookie. Requests and
// sockets to loopback addresses wait for the gate, and anything that hints at a change of hands
// (the keepalive going away, a failed request to this port or the gateway, a socket to them
// closing unasked) shuts it. The shell fills in the two port lists below.
(function () {
  "use strict";
  var PORTS = [/*PORTS*/];
  var GATEWAY = /*GATEWAY*/;
  var loc = window.location;
  if (loc.protocol !== "http:" || loc.hostname !== "127.0.0.1" || PORTS.indexOf(loc.port) < 0) {
    return;
  }
  var nativeFetch = window.fetch;
  var NativeWebSocket = window.WebSocket;
  var NativeURL = window.URL;
  var NativePromise = window.Promise;
  var setTimer = window.setTimeout.bind(window);
  var clearTimer = window.clearTimeout.bind(window);
  var cookieAttributes = "; Path=/; SameSite=Strict";
  var gateWait = 10000;

  var open = false;
  var ticks = 0;
  var waiting = [];
  var keepalive = null;
  var keptAtLastTick = false;

  function removeCookie() {
    document.cookie = "pelmora_ui=; Max-Age=0" + cookieAttributes;
  }

  function shut() {
    open = false;
    ticks = 2;
    removeCookie();
  }

  function parse(url) {
    try {
      return new NativeURL(String(url), loc.href);
    } catch (e) {
      return null;
    }
  }

  function isLocal(url) {
    var u = parse(url);
    return !!u && (u.hostname === "127.0.0.1" || u.hostname === "localhost" || u.hostname === "[::1]");
  }

  function isWatched(url) {
    var u = parse(url);
    return !!u && u.hostname === "127.0.0.1" && (u.port === loc.port || u.port === GATEWAY);
  }

  function keep() {
    if (keepalive) return;
    var socket;
    try {
      socket = new NativeWebSocket("ws://127.0.0.1:" + loc.port + "/__pelmora/keepalive");
    } catch (e) {
      return;
    }
    var up = false;
    keepalive = socket;
    socket.addEventListener("open", function () {
      up = true;
    });
    socket.addEventListener("close", function () {
      if (keepalive === socket) {
        keepalive = null;
        keptAtLastTick = false;
      }
      if (up) shut();
    });
  }

  function gate(ok, secret) {
    if (ok !== true) {
      shut();
      return;
    }
    var held = !!keepalive && keepalive.readyState === NativeWebSocket.OPEN;
    var proven = held && keptAtLastTick;
    keptAtLastTick = held;
    keep();
    if (ticks > 0) ticks -= 1;
    if (!proven || ticks > 0 || open) return;
    if (typeof secret !== "string" || !/^[0-9a-f]{32,}$/.test(secret)) return;
    document.cookie = "pelmora_ui=" + secret + cookieAttributes;
    open = true;
    var woken = waiting;
    waiting = [];
    for (var i = 0; i < woken.length; i++) woken[i]();
  }

  function whenOpen() {
    return new NativePromise(function (resolve, reject) {
      if (open) {
        resolve();
        return;
      }
      var timer = null;
      function wake() {
        clearTimer(timer);
        resolve();
      }
      timer = setTimer(function () {
        var at = waiting.indexOf(wake);
        if (at >= 0) waiting.splice(at, 1);
        reject(new TypeError("Failed to fetch"));
      }, gateWait);
      waiting.push(wake);
    });
  }

  function gatedFetch(input, init) {
    var url = input !== null && typeof input === "object" && "url" in input ? input.url : input;
    if (!isLocal(url)) return nativeFetch.call(window, input, init);
    return whenOpen()
      .then(function () {
        if (!open) throw new TypeError("Failed to fetch");
        return nativeFetch.call(window, input, init);
      })
      .catch(function (error) {
        if (!(error && error.name === "AbortError") && isWatched(url)) shut();
        throw error;
      });
  }

  function GatedWebSocket(url, protocols) {
    var socket =
      arguments.length > 1 ? new NativeWebSocket(url, protocols) : new NativeWebSocket(url);
    if (!isLocal(url)) return socket;
    if (!open) {
      socket.close();
      return socket;
    }
    var asked = false;
    var nativeClose = socket.close;
    socket.close = function () {
      asked = true;
      return nativeClose.apply(socket, arguments);
    };
    if (isWatched(url)) {
      socket.addEventListener("close", function () {
        if (!asked) shut();
      });
    }
    return socket;
  }
  GatedWebSocket.prototype = NativeWebSocket.prototype;
  ["CONNECTING", "OPEN", "CLOSING", "CLOSED"].forEach(function (name) {
    Object.defineProperty(GatedWebSocket, name, { value: NativeWebSocket[name], enumerable: true });
  });

  function fixed(name, value) {
    Object.defineProperty(window, name, {
      value: value,
      writable: false,
      configurable: false,
      enumerable: false,
    });
  }
  fixed("__pelmoraGate", gate);
  fixed("__pelmoraGateOpen", whenOpen);
  window.fetch = gatedFetch;
  window.WebSocket = GatedWebSocket;

  removeCookie();
  keep();
})();
