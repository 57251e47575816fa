// libcurl brings in a second TLS library (through its RTMP support) whose
// constructor sets itself up at load time: about a megabyte of pages touched
// and kept, in a process that lives all day and never uses it. Transfers are
// limited to http and https, which go through OpenSSL, so nothing here ever
// calls that library; any caller that did would set it up explicitly, as its
// interface asks. The library looks up this hook before its constructor runs
// and skips the set-up when it answers 1. The daemon exports it (see its
// CMakeLists.txt), since only a symbol in the program's dynamic table takes
// the library's place.
extern "C" __attribute__((visibility("default"))) int _gnutls_global_init_skip() { return 1; }
