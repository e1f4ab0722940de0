"""The cleaning library: what the cleaning service does to raw samples, without HTTP.

* ``rules``      -- the query the module sends and the cleaning rules;
* ``settings``   -- the rules' settings, from the environment and per-tag files or options;
* ``constraint`` -- the filter expressions of the query (parsed, never evaluated as Python);
* ``samples``    -- the raw plant samples in SQLite and the in-memory copy a server keeps;
* ``imports``    -- a plant historian's exports (CSV, Parquet) read and written into the samples.

The HTTP server (``service``) answers with it; the trainer cleans its
training data with the very same rules.  It knows nothing of the server,
the model store or the sibling modules.
"""
