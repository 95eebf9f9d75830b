// Shared by the chat and knowledge pages: the access key, API calls and safe
// Markdown rendering. No inline script anywhere: the pages' policy forbids it.
'use strict';

const vela = (() => {
  const store = window.localStorage;

  function key() { return store.getItem('vela.key') || ''; }

  // Shows the key form when the server wants a key and none is kept.
  async function ensureKey(info) {
    if (!info.key_required || key()) return;
    await new Promise((resolve) => {
      const modal = document.getElementById('ask-key');
      const form = document.getElementById('key-form');
      modal.classList.remove('hidden');
      document.getElementById('key-input').focus();
      form.addEventListener('submit', (e) => {
        e.preventDefault();
        store.setItem('vela.key', document.getElementById('key-input').value);
        modal.classList.add('hidden');
        resolve();
      }, { once: true });
    });
  }

  // fetch with the key; a refused key is forgotten and asked again on reload.
  async function api(path, options = {}) {
    const headers = Object.assign({ 'X-Vela-Key': key(), 'X-Vela-Request': '1' }, options.headers || {});
    const res = await fetch(path, Object.assign({}, options, { headers, credentials: 'same-origin' }));
    if (res.status === 401) {
      store.removeItem('vela.key');
      throw new Error('访问密钥无效，请刷新页面重新输入');
    }
    return res;
  }

  async function info() {
    const res = await fetch('/api/info');
    return res.json();
  }

  function uuid() {
    if (window.crypto && crypto.randomUUID) return crypto.randomUUID();
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40; b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
  }

  function escapeAttr(s) {
    return s.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  }

  function unescapeJsString(s) {
    return s.replace(/\\(['"\\])/g, '$1');
  }

  // The product lists ask the model for links that would call createMesg('X')
  // when clicked. Model output never runs script: the pattern becomes a data
  // attribute before sanitising, and a click handler sends X.
  const createMesgLink = /<a\s+href\s*=\s*(["'])#\1\s+onclick\s*=\s*(["'])\s*createMesg\(\s*(['"])((?:\\.|(?!\3).)*?)\3\s*\)\s*;?\s*\2\s*>/gi;

  function rewriteLinks(md) {
    return md.replace(createMesgLink, (_m, _q1, _q2, _q3, text) =>
      `<a href="#" data-send="${escapeAttr(unescapeJsString(text))}">`);
  }

  if (window.DOMPurify) {
    DOMPurify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A' && node.getAttribute('href') && node.getAttribute('href') !== '#') {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
      }
    });
  }

  // Markdown (with tables) to sanitised HTML.
  function render(md) {
    const html = marked.parse(rewriteLinks(md || ''), { gfm: true, breaks: false, mangle: false, headerIds: false });
    return DOMPurify.sanitize(html, {
      ALLOW_DATA_ATTR: false,
      ADD_ATTR: ['data-send', 'target'],
      FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'iframe'],
    });
  }

  function text(el, s) { el.textContent = s == null ? '' : String(s); return el; }

  function h(tag, attrs = {}, children = []) {
    const el = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) {
      if (k === 'class') el.className = v;
      else if (k === 'text') el.textContent = v;
      else el.setAttribute(k, v);
    }
    for (const c of children) el.append(c);
    return el;
  }

  return { key, ensureKey, api, info, uuid, render, text, h };
})();
