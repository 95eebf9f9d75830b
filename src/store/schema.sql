-- Knowledge store schema. Applied on every start: every object is created
-- only when missing, so an existing database keeps what it has.

CREATE TABLE IF NOT EXISTS knowledge_sources (
    id TEXT PRIMARY KEY,
    type TEXT NOT NULL CHECK (type IN ('chat', 'webpage', 'git', 'document')),
    source_url TEXT,
    channel_id TEXT REFERENCES channels(id) ON DELETE CASCADE,
    title TEXT,
    content_hash TEXT,
    raw_file_path TEXT,
    original_file_path TEXT,
    metadata TEXT,
    tags TEXT,
    added_by TEXT,
    added_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    processing_status TEXT DEFAULT 'pending' CHECK (processing_status IN ('pending', 'processing', 'completed', 'failed')),
    processed_at DATETIME,
    processing_error TEXT,
    retry_count INTEGER DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_knowledge_sources_type ON knowledge_sources(type);
CREATE INDEX IF NOT EXISTS idx_knowledge_sources_status ON knowledge_sources(processing_status);
CREATE INDEX IF NOT EXISTS idx_knowledge_sources_channel ON knowledge_sources(channel_id);

CREATE TABLE IF NOT EXISTS wiki_pages (
    id TEXT PRIMARY KEY,
    page_type TEXT NOT NULL CHECK (page_type IN ('entity', 'concept', 'topic', 'source_summary')),
    category TEXT,
    title TEXT NOT NULL,
    slug TEXT NOT NULL UNIQUE,
    file_path TEXT NOT NULL,
    metadata TEXT,
    tags TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    version INTEGER DEFAULT 1,
    created_by TEXT DEFAULT 'knowledge-agent',
    updated_by TEXT DEFAULT 'knowledge-agent'
);

CREATE INDEX IF NOT EXISTS idx_wiki_pages_slug ON wiki_pages(slug);
CREATE INDEX IF NOT EXISTS idx_wiki_pages_type ON wiki_pages(page_type);
CREATE INDEX IF NOT EXISTS idx_wiki_pages_category ON wiki_pages(category);

CREATE TABLE IF NOT EXISTS wiki_index (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    page_id TEXT NOT NULL UNIQUE REFERENCES wiki_pages(id) ON DELETE CASCADE,
    page_title TEXT NOT NULL,
    page_slug TEXT NOT NULL,
    page_type TEXT NOT NULL,
    category TEXT,
    summary TEXT,
    tags TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_wiki_index_slug ON wiki_index(page_slug);

-- The index rows follow the pages. The triggers never write summary, so a
-- summary set by the knowledge agent survives, and the agent may insert the
-- index row before or after the page row.
CREATE TRIGGER IF NOT EXISTS trg_wiki_pages_insert_new
AFTER INSERT ON wiki_pages
WHEN NOT EXISTS (SELECT 1 FROM wiki_index WHERE page_id = NEW.id)
BEGIN
    INSERT INTO wiki_index (page_id, page_title, page_slug, page_type, category, tags, created_at, updated_at)
    VALUES (NEW.id, NEW.title, NEW.slug, NEW.page_type, NEW.category, NEW.tags, NEW.created_at, NEW.updated_at);
END;

CREATE TRIGGER IF NOT EXISTS trg_wiki_pages_insert_existing
AFTER INSERT ON wiki_pages
WHEN EXISTS (SELECT 1 FROM wiki_index WHERE page_id = NEW.id)
BEGIN
    UPDATE wiki_index
    SET page_title = NEW.title, page_slug = NEW.slug, page_type = NEW.page_type,
        category = NEW.category, tags = NEW.tags, updated_at = NEW.updated_at
    WHERE page_id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_wiki_pages_update
AFTER UPDATE ON wiki_pages
BEGIN
    UPDATE wiki_index
    SET page_title = NEW.title, page_slug = NEW.slug, page_type = NEW.page_type,
        category = NEW.category, tags = NEW.tags, updated_at = NEW.updated_at
    WHERE page_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_wiki_pages_delete
AFTER DELETE ON wiki_pages
BEGIN
    DELETE FROM wiki_index WHERE page_id = OLD.id;
END;

CREATE TABLE IF NOT EXISTS wiki_links (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    from_page_id TEXT NOT NULL REFERENCES wiki_pages(id) ON DELETE CASCADE,
    to_page_id TEXT NOT NULL REFERENCES wiki_pages(id) ON DELETE CASCADE,
    link_type TEXT CHECK (link_type IN ('references', 'related', 'contradicts', 'extends', 'part_of')),
    context TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (from_page_id, to_page_id, link_type)
);

CREATE INDEX IF NOT EXISTS idx_wiki_links_from ON wiki_links(from_page_id);
CREATE INDEX IF NOT EXISTS idx_wiki_links_to ON wiki_links(to_page_id);

CREATE TABLE IF NOT EXISTS knowledge_doc_links (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_id TEXT NOT NULL REFERENCES knowledge_sources(id) ON DELETE CASCADE,
    page_id TEXT NOT NULL REFERENCES wiki_pages(id) ON DELETE CASCADE,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (source_id, page_id)
);

CREATE INDEX IF NOT EXISTS idx_kdl_source ON knowledge_doc_links(source_id);
CREATE INDEX IF NOT EXISTS idx_kdl_page ON knowledge_doc_links(page_id);

CREATE TABLE IF NOT EXISTS wiki_embeddings (
    page_id TEXT PRIMARY KEY REFERENCES wiki_pages(id) ON DELETE CASCADE,
    embedding BLOB NOT NULL,
    model TEXT NOT NULL,
    dimensions INTEGER NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
