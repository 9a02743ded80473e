// Placeholder so that the schema library has a source before the first schema exists.
