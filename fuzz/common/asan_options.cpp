// Linked into every fuzz target.
//
// jsoncpp is built without frame pointers: AddressSanitizer's fast unwinder
// makes every allocation deep inside its reader a stack never seen before,
// and keeps each for good (about 40 KB for a deeply nested body, until a long
// run ends out of memory). Two frames still name the caller of each
// allocation.
extern "C" const char* __asan_default_options() { return "malloc_context_size=2"; }
