// What the window-shell tests ask a page on the app origin to do.
'use strict';
window.shellTest = {
  async hmac(keyText, dataText) {
    const encoder = new TextEncoder();
    const key = await crypto.subtle.importKey('raw', encoder.encode(keyText),
      { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    const mac = await crypto.subtle.sign('HMAC', key, encoder.encode(dataText));
    return Array.from(new Uint8Array(mac), (b) => b.toString(16).padStart(2, '0')).join('');
  },
  async fetchJson(url) {
    const response = await fetch(url, { cache: 'no-store' });
    return { status: response.status, body: await response.json() };
  },
  async fetchText(url) {
    const response = await fetch(url, { cache: 'no-store' });
    return {
      status: response.status,
      type: response.headers.get('content-type'),
      policy: response.headers.get('content-security-policy'),
      body: await response.text(),
    };
  },
};
