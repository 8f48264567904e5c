-- Scrivara.db, run at every opening: creates only what is missing.
-- Columns added in later versions are also added by the upgrade step for older files.

CREATE TABLE IF NOT EXISTS documents (
    id INTEGER PRIMARY KEY,
    file_hash TEXT NOT NULL UNIQUE,
    original_path TEXT,
    original_filename TEXT,
    renamed_path TEXT,
    renamed_filename TEXT,
    document_type TEXT,
    is_predefined_type INTEGER DEFAULT 1,
    document_year TEXT,
    document_summary TEXT,
    confidence REAL,
    file_size_bytes INTEGER,
    file_extension TEXT,
    mime_type TEXT,
    processed_by_provider TEXT,
    processed_by_model TEXT,
    processing_time_seconds REAL,
    status TEXT,
    error_message TEXT,
    extracted_fields_json TEXT,
    processed_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_documents_processed_at ON documents (processed_at);
CREATE INDEX IF NOT EXISTS idx_documents_status ON documents (status);
CREATE INDEX IF NOT EXISTS idx_documents_document_type ON documents (document_type);
