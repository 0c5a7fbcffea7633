// heap_hooks.h - the allocation functions the seam program installs for the engine.
#ifndef SEAM_DRIVER_HEAP_HOOKS_H
#define SEAM_DRIVER_HEAP_HOOKS_H

#include "seam.h"

// The standard library's heap for ordinary requests; requests of 1 MiB and more (a loaded file,
// the large tables of the engines) come from anonymous mappings whose pages are made present at
// once, which costs far less than one page fault per 4 KiB while the memory is first written.
extern const alloc_hooks DRIVER_HEAP_HOOKS;

#endif
