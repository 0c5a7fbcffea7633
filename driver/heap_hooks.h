// heap_hooks.h - the allocation functions the seam program installs for the engine.
#ifndef SEAM_DRIVER_HEAP_HOOKS_H
#define SEAM_DRIVER_HEAP_HOOKS_H

#include "seam.h"

// The standard library's heap for ordinary requests; requests of 1 MiB and more (a loaded file,
// the large tables of the engines) come from anonymous mappings whose pages are made present at
// once, which costs far less than one page fault per 4 KiB while the memory is first written.
// A resize grows such a mapping in place or moves its pages, never copying them; the room it
// adds is left to arrive as it is written, since an array that doubles may never fill it.
// Mappings of 2 MiB and more are aligned to 2 MiB and asked for in huge pages, and every mapped
// block starts on a cache line, where the kernel copies a file into it fastest.
extern const alloc_hooks DRIVER_HEAP_HOOKS;

#endif
