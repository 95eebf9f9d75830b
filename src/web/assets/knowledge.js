// The knowledge page: counts, sources (filters, paging, retry), wiki pages
// with a read-only rendered view, and the chat tool's search. It refreshes
// itself while sources wait or are being processed.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const h = vela.h;
  const state = { sourcesPage: 1, pagesPage: 1, perPage: 20, timer: null };

  async function json(path, options) {
    const res = await vela.api(path, options);
    const body = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error(body.message || `HTTP ${res.status}`);
    return body;
  }

  function when(t) { return t ? t.replace('T', ' ').replace(/Z$|[+-]\d\d:\d\d$/, '') : ''; }

  function pager(el, page, total, onPage) {
    el.replaceChildren();
    const pages = Math.max(1, Math.ceil(total / state.perPage));
    const prev = h('button', { type: 'button', text: '上一页' });
    const next = h('button', { type: 'button', text: '下一页' });
    prev.disabled = page <= 1;
    next.disabled = page >= pages;
    prev.addEventListener('click', () => onPage(page - 1));
    next.addEventListener('click', () => onPage(page + 1));
    el.append(prev, h('span', { text: `第 ${page} / ${pages} 页，共 ${total} 条` }), next);
  }

  async function loadSummary() {
    const s = await json('/api/knowledge/summary');
    const box = $('counts');
    box.replaceChildren();
    for (const [k, v] of Object.entries(s.counts)) {
      box.append(h('div', { class: `count ${k}`, 'data-status': k }, [h('b', { text: String(v) }), h('span', { text: k })]));
    }
    box.append(h('div', { class: 'count' }, [h('b', { text: String(s.pages) }), h('span', { text: 'wiki 页面' })]));
    return s;
  }

  async function loadSources() {
    const q = new URLSearchParams({ page: state.sourcesPage, per_page: state.perPage });
    if ($('status-filter').value) q.set('status', $('status-filter').value);
    if ($('type-filter').value) q.set('type', $('type-filter').value);
    const body = await json(`/api/knowledge/sources?${q}`);
    const tbody = $('sources').querySelector('tbody');
    tbody.replaceChildren();
    for (const s of body.sources) {
      const action = h('td');
      if (s.status === 'failed') {
        const b = h('button', { type: 'button', class: 'retry', text: '重试' });
        b.addEventListener('click', () => retry(s.id, b));
        action.append(b);
      }
      tbody.append(h('tr', { 'data-id': s.id }, [
        h('td', { text: s.type }), h('td', { text: s.title || s.id }),
        h('td', {}, [h('span', { class: `badge ${s.status}`, text: s.status })]),
        h('td', { text: String(s.attempts) }), h('td', { class: 'err', text: s.error || '' }),
        h('td', { text: when(s.added_at) }), h('td', { text: when(s.processed_at) }), action,
      ]));
    }
    if (!body.sources.length) tbody.append(h('tr', {}, [h('td', { colspan: '8', text: '没有来源' })]));
    pager($('sources-pager'), body.page, body.total, (p) => { state.sourcesPage = p; loadSources(); });
  }

  async function retry(id, button) {
    button.disabled = true;
    try {
      await json(`/api/knowledge/sources/${encodeURIComponent(id)}/retry`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
      });
    } catch (e) {
      alertText(String(e.message || e));
    }
    await refresh();
  }

  function alertText(t) { vela.text($('refresh'), t).classList.add('down'); }

  async function loadPages() {
    const q = new URLSearchParams({ page: state.pagesPage, per_page: state.perPage });
    const body = await json(`/api/knowledge/pages?${q}`);
    const tbody = $('pages').querySelector('tbody');
    tbody.replaceChildren();
    for (const p of body.pages) {
      const a = h('a', { href: '#', text: p.title });
      a.addEventListener('click', (e) => { e.preventDefault(); showPage(p.id); });
      tbody.append(h('tr', { 'data-id': p.id }, [h('td', {}, [a]), h('td', { text: p.type }),
        h('td', { text: p.category || '' }), h('td', { text: when(p.updated_at) })]));
    }
    if (!body.pages.length) tbody.append(h('tr', {}, [h('td', { colspan: '4', text: '还没有页面' })]));
    pager($('pages-pager'), body.page, body.total, (p) => { state.pagesPage = p; loadPages(); });
  }

  async function showPage(id) {
    const p = await json(`/api/knowledge/pages/${encodeURIComponent(id)}`);
    vela.text($('wiki-title'), `${p.title} (${p.file_path})`);
    $('wiki-body').innerHTML = p.markdown == null ? '' : vela.render(p.markdown);
    if (p.markdown == null) $('wiki-body').append(h('p', { class: 'error', text: p.error || '' }));
    $('wikiview').classList.remove('hidden');
  }

  async function search(e) {
    e.preventDefault();
    const out = $('search-result');
    out.replaceChildren(h('p', { class: 'state', text: '搜索中…' }));
    try {
      const r = await json(`/api/knowledge/search?q=${encodeURIComponent($('search-input').value)}`);
      if (!r.results.length) {
        out.replaceChildren(h('p', { class: 'state', text: '没有找到相关内容' }));
        return;
      }
      out.replaceChildren(...r.results.map((hit) => {
        const div = h('div', { class: 'hit' });
        div.append(h('strong', { text: hit.title || '' }),
          h('span', { class: 'muted', text: hit.category ? ` · ${hit.category}` : '' }),
          h('p', { text: hit.summary || '' }));
        return div;
      }));
    } catch (err) {
      out.replaceChildren(h('p', { class: 'error', text: String(err.message || err) }));
    }
  }

  async function refresh() {
    clearTimeout(state.timer);
    try {
      const s = await loadSummary();
      await Promise.all([loadSources(), loadPages()]);
      const busy = s.counts.pending + s.counts.processing;
      vela.text($('refresh'), busy ? `${busy} 个来源待处理，自动刷新中` : '').classList.remove('down');
      document.body.dataset.loaded = 'true';
      if (busy) state.timer = setTimeout(refresh, 3000);
    } catch (e) {
      alertText(String(e.message || e));
    }
  }

  async function main() {
    await vela.ensureKey(await vela.info());
    $('status-filter').addEventListener('change', () => { state.sourcesPage = 1; loadSources(); });
    $('type-filter').addEventListener('change', () => { state.sourcesPage = 1; loadSources(); });
    $('search-form').addEventListener('submit', search);
    await refresh();
  }

  main();
})();
