// The chat page: one WebSocket to the built-in hub, conversations kept in the
// browser (their messages come back through the history endpoint), answers
// streamed piece by piece and rendered as sanitised Markdown.
'use strict';

(() => {
  const store = window.localStorage;
  const $ = (id) => document.getElementById(id);
  const state = {
    info: null, ws: null, me: '', name: store.getItem('vela.name') || '',
    sessions: JSON.parse(store.getItem('vela.sessions') || '[]'),
    current: store.getItem('vela.current') || '',
    // session id -> { messages: [{role, content, ...}], loaded, busy }
    chats: new Map(),
    retry: 500,
  };

  function saveSessions() {
    store.setItem('vela.sessions', JSON.stringify(state.sessions.slice(0, 100)));
    store.setItem('vela.current', state.current);
  }

  function chat(id) {
    if (!state.chats.has(id)) state.chats.set(id, { messages: [], loaded: false, busy: null });
    return state.chats.get(id);
  }

  // --- conversations ---------------------------------------------------------

  function renderSessions() {
    const ul = $('sessions');
    ul.replaceChildren();
    for (const s of state.sessions) {
      const li = vela.h('li', { 'data-session': s.id, title: s.title || '新对话', text: s.title || '新对话' });
      if (s.id === state.current) li.classList.add('current');
      li.addEventListener('click', () => switchTo(s.id));
      ul.append(li);
    }
  }

  function newSession() {
    const id = vela.uuid();
    state.sessions.unshift({ id, title: '', updated: Date.now() });
    state.current = id;
    chat(id).loaded = true;
    saveSessions();
    renderSessions();
    renderMessages();
    $('input').focus();
  }

  async function switchTo(id) {
    state.current = id;
    saveSessions();
    renderSessions();
    await loadHistory(id);
    renderMessages();
  }

  async function loadHistory(id) {
    const c = chat(id);
    if (c.loaded) return;
    c.loaded = true;
    try {
      const ch = encodeURIComponent(state.info.channel);
      const res = await vela.api(`/api/history/${ch}/${encodeURIComponent(id)}`);
      if (res.status === 404) return;
      if (!res.ok) throw new Error(`history: HTTP ${res.status}`);
      const body = await res.json();
      const old = (body.data && body.data.messages) || [];
      const parts = old.map((m) => ({ role: m.role, content: typeof m.content === 'string' ? m.content : '', done: true }));
      c.messages = parts.concat(c.messages);
    } catch (e) {
      c.messages.push({ role: 'assistant', error: String(e.message || e), done: true });
    }
  }

  // --- messages --------------------------------------------------------------

  function bubble(m) {
    if (m.role === 'user') return vela.h('div', { class: 'msg user', text: m.content });
    const el = vela.h('div', { class: 'msg assistant' });
    if (m.reasoning) {
      const d = vela.h('details', {}, [vela.h('summary', { text: '思考过程' }), vela.h('pre', { text: m.reasoning })]);
      el.append(d);
    }
    const body = vela.h('div', { class: 'body' });
    body.innerHTML = vela.render(m.content || '');
    el.append(body);
    if (m.error) el.append(vela.h('p', { class: 'error', text: m.error }));
    if (!m.done) el.append(vela.h('p', { class: 'state', text: m.thinking || '💭 正在思考...' }));
    return el;
  }

  function renderMessages() {
    const box = $('messages');
    const c = state.current ? chat(state.current) : null;
    box.replaceChildren();
    if (!c || c.messages.length === 0) {
      box.append(vela.h('p', { class: 'empty', text: '向知识库助手提问吧。' }));
    } else {
      for (const m of c.messages) box.append(bubble(m));
      box.scrollTop = box.scrollHeight;
    }
    const busy = c && c.busy;
    $('stop').classList.toggle('hidden', !busy);
    $('send').disabled = !!busy;
  }

  let pending = false;
  function scheduleRender() {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => { pending = false; renderMessages(); });
  }

  function send(text) {
    text = text.trim();
    if (!text || !state.ws || state.ws.readyState !== WebSocket.OPEN) return false;
    if (!state.current) newSession();
    const id = state.current;
    const c = chat(id);
    if (c.busy) return false;
    const meta = state.sessions.find((s) => s.id === id);
    if (meta && !meta.title) meta.title = text.slice(0, 30);
    if (meta) meta.updated = Date.now();
    saveSessions();
    renderSessions();
    c.messages.push({ role: 'user', content: text });
    c.busy = { role: 'assistant', content: '', pieces: [], reasoning: '', done: false };
    c.messages.push(c.busy);
    state.ws.send(JSON.stringify({
      id: vela.uuid(), channel: state.info.channel, session_id: id, from: state.me,
      from_username: state.name, to: null, unix_millis: Date.now(),
      payload: { type: 'chat', data: { role: 'user', content: text } },
    }));
    renderMessages();
    return true;
  }

  function stop() {
    const id = state.current;
    if (!id || !chat(id).busy || !state.ws) return;
    state.ws.send(JSON.stringify({
      id: vela.uuid(), channel: state.info.channel, session_id: id, from: state.me,
      from_username: state.name, to: null, unix_millis: Date.now(),
      payload: { type: 'stop_stream', data: {} },
    }));
  }

  function onEnvelope(env) {
    const p = env.payload || {};
    const d = p.data || {};
    if (p.type !== 'chat' || !env.session_id || env.from === state.me || !d.status) return;
    const c = chat(env.session_id);
    let m = c.busy;
    if (!m) {
      // An answer this page did not ask for in this load (another tab): show it.
      m = { role: 'assistant', content: '', pieces: [], reasoning: '', done: false };
      c.busy = m;
      c.messages.push(m);
    }
    switch (d.status) {
      case 'thinking': m.thinking = d.content; break;
      case 'reasoning': m.reasoning += d.content || ''; break;
      case 'reply':
        if (Number.isInteger(d.index) && d.index >= 0 && d.index < 100000) m.pieces[d.index] = d.content || '';
        m.content = m.pieces.join('');
        break;
      case 'error': m.error = d.content; break;
      case 'finished': m.done = true; c.busy = null; break;
      default: return;
    }
    if (env.session_id === state.current) scheduleRender();
  }

  // --- connection ------------------------------------------------------------

  function connect() {
    const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const q = vela.key() ? `?key=${encodeURIComponent(vela.key())}` : '';
    const ws = new WebSocket(`${proto}//${location.host}/ws${q}`);
    state.ws = ws;
    ws.addEventListener('message', (ev) => {
      let msg;
      try { msg = JSON.parse(ev.data); } catch { return; }
      if (msg.type === 'connected' && msg.data) {
        state.me = msg.data.participant_id;
        ws.send(JSON.stringify({ type: 'join', channel: state.info.channel.replace(/^#/, '') }));
        state.retry = 500;
        vela.text($('conn'), '已连接').classList.remove('down');
        document.body.dataset.connected = 'true';
        return;
      }
      onEnvelope(msg);
    });
    ws.addEventListener('close', () => {
      document.body.dataset.connected = 'false';
      vela.text($('conn'), '连接已断开，正在重连…').classList.add('down');
      for (const c of state.chats.values()) {
        if (c.busy) { c.busy.error = c.busy.error || '连接中断'; c.busy.done = true; c.busy = null; }
      }
      renderMessages();
      setTimeout(connect, state.retry);
      state.retry = Math.min(state.retry * 2, 10000);
    });
  }

  function askName() {
    if (state.name) return Promise.resolve();
    return new Promise((resolve) => {
      $('ask-name').classList.remove('hidden');
      $('name-input').focus();
      $('name-form').addEventListener('submit', (e) => {
        e.preventDefault();
        state.name = $('name-input').value.trim() || '访客';
        store.setItem('vela.name', state.name);
        $('ask-name').classList.add('hidden');
        resolve();
      }, { once: true });
    });
  }

  async function main() {
    state.info = await vela.info();
    await vela.ensureKey(state.info);
    await askName();
    vela.text($('who'), state.name);
    if (!state.info.hub) {
      vela.text($('conn'), '此服务未启用内置聊天中心').classList.add('down');
      return;
    }
    $('compose').addEventListener('submit', (e) => {
      e.preventDefault();
      if (send($('input').value)) $('input').value = '';
    });
    $('input').addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        $('compose').requestSubmit();
      }
    });
    $('stop').addEventListener('click', stop);
    $('new-chat').addEventListener('click', newSession);
    // Product links in answers send their name as a new message.
    $('messages').addEventListener('click', (e) => {
      const a = e.target.closest('a[data-send]');
      if (!a) return;
      e.preventDefault();
      send(a.dataset.send);
    });
    if (state.current && state.sessions.some((s) => s.id === state.current)) {
      await switchTo(state.current);
    } else if (state.sessions.length) {
      await switchTo(state.sessions[0].id);
    } else {
      newSession();
    }
    connect();
  }

  main().catch((e) => { vela.text($('conn'), String(e.message || e)).classList.add('down'); });
})();
