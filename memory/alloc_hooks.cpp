// alloc_hooks.cpp - the process-wide allocation table, the engine's only global state. Until a
// program installs hooks of its own, it holds the C library's malloc, free and realloc; a
// program that installs others does so once, before the first engine call, and every engine
// allocation and release goes through the three functions below.
#include <stdlib.h>

#include "seam.h"

namespace {

// malloc(0) and realloc(p, 0) may return null (or free); the engine takes null as failure.
void *standard_allocate(void *, uint32_t size) {
    return malloc(size != 0 ? size : 1);
}

void standard_release(void *, void *pointer) {
    free(pointer);
}

void *standard_reallocate(void *, void *pointer, uint32_t size) {
    return realloc(pointer, size != 0 ? size : 1);
}

alloc_hooks hook_table = {nullptr, standard_allocate, standard_release, standard_reallocate};

}  // namespace

extern "C" int install_alloc_hooks(const alloc_hooks *hooks) {
    hook_table = *hooks;
    return 0;
}

extern "C" void *engine_allocate(uint32_t size) {
    if (hook_table.allocate == nullptr) return nullptr;
    return hook_table.allocate(hook_table.context, size);
}

extern "C" void engine_release(void *pointer) {
    if (hook_table.release == nullptr) return;
    hook_table.release(hook_table.context, pointer);
}

extern "C" void *engine_reallocate(void *pointer, uint32_t size) {
    if (hook_table.reallocate == nullptr) return nullptr;
    return hook_table.reallocate(hook_table.context, pointer, size);
}
