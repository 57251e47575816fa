// Holds nothing: its target exists only to precompile the common headers
// that the other targets reuse.
