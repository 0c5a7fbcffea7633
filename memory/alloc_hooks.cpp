// alloc_hooks.cpp - the process-wide allocation table, the engine's only global state. The
// driver (or an embedding program) fills it once before the first engine call; every engine
// allocation and release goes through the three functions below.
#include "seam.h"

namespace {
alloc_hooks hook_table = {nullptr, nullptr, nullptr, nullptr};
}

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
