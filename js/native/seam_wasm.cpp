// seam_wasm.cpp - the WebAssembly module under the JavaScript package: the engine's five entry
// points over inputs that JavaScript has copied into the module's memory, and results that
// JavaScript copies out. Everything here goes through include/seam.h.
//
// One call at a time: JavaScript is single-threaded and the module starts no thread, so the
// state of the current call (its results and why it failed) lives in one record below. The
// engine's allocation hooks take their memory from the module's own heap (the C library's
// malloc over the module's linear memory), which grows as a call needs and is reused by the
// next one. The hooks tell a failure of memory from every other failure of an engine call, count
// the blocks in use and, for the tests, can refuse one allocation on request.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "seam.h"

#define SEAM_EXPORT(name) extern "C" __attribute__((export_name(name)))

namespace {

// ---------------------------------------------------------------------------------------------
// Allocation hooks
// ---------------------------------------------------------------------------------------------

bool allocation_refused = false;  // during the current call
int64_t blocks_in_use = 0;
int64_t refusal_countdown = -1;  // allocations to grant before one is refused; < 0: none

bool refuse_this_allocation() {
    if (refusal_countdown < 0) return false;
    if (refusal_countdown-- != 0) return false;
    allocation_refused = true;
    return true;
}

void *hook_allocate(void *, uint32_t size) {
    if (refuse_this_allocation()) return nullptr;
    void *const block = malloc(size != 0 ? size : 1);
    if (block == nullptr) {
        allocation_refused = true;
        return nullptr;
    }
    blocks_in_use++;
    return block;
}

void hook_release(void *, void *block) {
    if (block == nullptr) return;
    blocks_in_use--;
    free(block);
}

void *hook_reallocate(void *context, void *block, uint32_t size) {
    if (block == nullptr) return hook_allocate(context, size);
    if (refuse_this_allocation()) return nullptr;
    void *const grown = realloc(block, size != 0 ? size : 1);
    if (grown == nullptr) allocation_refused = true;
    return grown;
}

alloc_hooks const module_hooks = {nullptr, hook_allocate, hook_release, hook_reallocate};

// ---------------------------------------------------------------------------------------------
// Outputs: a buffer in the module's heap that grows as the engine writes
// ---------------------------------------------------------------------------------------------

struct grow_buffer {
    char *data;  // null until the first byte arrives
    uint32_t size;
    uint32_t capacity;
    bool failed;  // growth failed: memory ran out
};

int grow_buffer_reserve(grow_buffer *buffer, uint64_t needed) {
    uint64_t capacity = buffer->capacity < 65536 ? 65536 : buffer->capacity;
    while (capacity < needed) capacity *= 2;
    if (capacity > INT32_MAX) capacity = needed;  // results are handed out with a signed size
    if (capacity > INT32_MAX) return -1;
    void *const grown = hook_reallocate(nullptr, buffer->data, uint32_t(capacity));
    if (grown == nullptr) return -1;
    buffer->data = static_cast<char *>(grown);
    buffer->capacity = uint32_t(capacity);
    return 0;
}

int grow_buffer_write(void *context, const membuf *ranges, int32_t count) {
    auto *const buffer = static_cast<grow_buffer *>(context);
    if (buffer->failed) return -1;
    uint64_t total = 0;
    for (int32_t i = 0; i < count; i++) total += uint64_t(ranges[i].size);
    if (total == 0) return 0;
    if (total > buffer->capacity - buffer->size &&
        grow_buffer_reserve(buffer, buffer->size + total) < 0) {
        buffer->failed = true;
        return -1;
    }
    char *out = buffer->data + buffer->size;
    for (int32_t i = 0; i < count; i++) {
        if (ranges[i].size == 0) continue;
        memcpy(out, ranges[i].data, size_t(ranges[i].size));
        out += ranges[i].size;
    }
    buffer->size += uint32_t(total);
    return 0;
}

void grow_buffer_release(grow_buffer *buffer) {
    hook_release(nullptr, buffer->data);
    *buffer = grow_buffer{nullptr, 0, 0, false};
}

// ---------------------------------------------------------------------------------------------
// The current call
// ---------------------------------------------------------------------------------------------

// What the last call left for JavaScript to read: its outputs, the patch counts and, when it
// failed, why (the engine's record, with memory running out told apart by the hooks).
struct call_state {
    grow_buffer outputs[2];  // the result; the rejected hunks of a patch
    patch_counts counts;
    seam_call call;
    char text[512];
};

call_state current;

void call_start(uint32_t flags) {
    grow_buffer_release(&current.outputs[0]);
    grow_buffer_release(&current.outputs[1]);
    current.counts = patch_counts{0, 0, 0, 0};
    seam_call_init(&current.call);
    current.call.flags = flags;
    current.text[0] = '\0';
    allocation_refused = false;
}

// The status of a call that returned rc; a call that failed while an allocation or the growth of
// an output failed ran out of memory, whatever else the engine reports.
int call_finish(int rc) {
    if (rc >= 0) return 0;
    seam_error *const error = &current.call.error;
    if (allocation_refused || current.outputs[0].failed || current.outputs[1].failed) {
        *error = seam_error{SEAM_ERROR_NO_MEMORY, SEAM_DETAIL_NONE, 0, 0, 0, 0, 0};
    }
    (void)seam_error_text(error, current.text, int32_t(sizeof current.text));
    return -1;
}

struct input_pair {
    memfile_block blocks[2];
    memfile files[2];
};

// The sizes were checked by the caller, so the borrowed memfiles cannot fail.
void input_pair_init(input_pair *inputs, const char *first, int32_t first_size, const char *second,
                     int32_t second_size) {
    (void)memfile_init_borrowed(&inputs->files[0], &inputs->blocks[0], first, first_size);
    (void)memfile_init_borrowed(&inputs->files[1], &inputs->blocks[1], second, second_size);
}

// The settings of an encoder's call: the form's flags and the compressed form's level.
seam_call_ext delta_call_ext(uint32_t flags, int32_t level) {
    seam_call_ext ext;
    seam_call_ext_init(&ext);
    ext.call.threads = current.call.threads;
    ext.call.flags |= flags;
    ext.level = level;
    return ext;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Exports
// ---------------------------------------------------------------------------------------------

SEAM_EXPORT("seam_js_start") void seam_js_start(void) {
    (void)install_alloc_hooks(&module_hooks);
}

// Memory for an input that JavaScript fills; 0 when memory ran out.
SEAM_EXPORT("seam_js_allocate") void *seam_js_allocate(uint32_t size) {
    return hook_allocate(nullptr, size);
}

// Resizes such an input, keeping its bytes; 0 when memory ran out (the block is then unchanged).
SEAM_EXPORT("seam_js_reallocate") void *seam_js_reallocate(void *block, uint32_t size) {
    return hook_reallocate(nullptr, block, size);
}

SEAM_EXPORT("seam_js_release") void seam_js_release(void *block) {
    hook_release(nullptr, block);
}

// diff_flags: the SEAM_DIFF_ flags, read from the seam_call_ext that the call is made with.
SEAM_EXPORT("seam_js_diff")
int seam_js_diff(const char *a, int32_t a_size, const char *b, int32_t b_size, int32_t context,
                 uint32_t diff_flags) {
    call_start(0);
    input_pair inputs;
    input_pair_init(&inputs, a, a_size, b, b_size);
    emit_options const emit = {context};
    output_sink const sink = {&current.outputs[0], grow_buffer_write};
    seam_call_ext ext;
    seam_call_ext_init(&ext);
    ext.call.threads = current.call.threads;
    ext.diff_flags = diff_flags;
    int const rc = text_diff_call(&inputs.files[0], &inputs.files[1], 0, &emit, &sink, &ext.call);
    current.call.error = ext.call.error;
    return call_finish(rc);
}

SEAM_EXPORT("seam_js_patch")
int seam_js_patch(const char *original, int32_t original_size, const char *patch,
                  int32_t patch_size, int32_t mode) {
    call_start(0);
    input_pair inputs;
    input_pair_init(&inputs, original, original_size, patch, patch_size);
    output_sink const result = {&current.outputs[0], grow_buffer_write};
    output_sink const reject = {&current.outputs[1], grow_buffer_write};
    return call_finish(patch_apply_call(&inputs.files[0], &inputs.files[1], mode, &result, &reject,
                                        &current.counts, &current.call));
}

// flags: the SEAM_CALL_ flags of the delta's form; level: the compressed form's (0: its default).
SEAM_EXPORT("seam_js_bdiff")
int seam_js_bdiff(const char *source, int32_t source_size, const char *target, int32_t target_size,
                  int32_t block_size, uint32_t flags, int32_t level) {
    call_start(0);
    input_pair inputs;
    input_pair_init(&inputs, source, source_size, target, target_size);
    bdiff_options const options = {block_size};
    output_sink const sink = {&current.outputs[0], grow_buffer_write};
    seam_call_ext ext = delta_call_ext(flags, level);
    int const rc =
        bdiff_encode_call(&inputs.files[0], &inputs.files[1], &options, &sink, &ext.call);
    current.call.error = ext.call.error;
    return call_finish(rc);
}

SEAM_EXPORT("seam_js_rabdiff")
int seam_js_rabdiff(const char *source, int32_t source_size, const char *target,
                    int32_t target_size, uint32_t flags, int32_t level) {
    call_start(0);
    input_pair inputs;
    input_pair_init(&inputs, source, source_size, target, target_size);
    output_sink const sink = {&current.outputs[0], grow_buffer_write};
    seam_call_ext ext = delta_call_ext(flags, level);
    int const rc = rabdiff_encode_call(&inputs.files[0], &inputs.files[1], &sink, &ext.call);
    current.call.error = ext.call.error;
    return call_finish(rc);
}

SEAM_EXPORT("seam_js_bpatch")
int seam_js_bpatch(const char *source, int32_t source_size, const char *delta, int32_t delta_size,
                   uint32_t flags) {
    call_start(flags);
    input_pair inputs;
    input_pair_init(&inputs, source, source_size, delta, delta_size);
    output_sink const sink = {&current.outputs[0], grow_buffer_write};
    return call_finish(bpatch_apply_call(&inputs.files[0], &inputs.files[1], &sink, &current.call));
}

// The last call's outputs (0: the result, 1: the rejected hunks), valid until the next call.
SEAM_EXPORT("seam_js_output_data") const char *seam_js_output_data(int32_t which) {
    return current.outputs[which & 1].data;
}

SEAM_EXPORT("seam_js_output_size") int32_t seam_js_output_size(int32_t which) {
    return int32_t(current.outputs[which & 1].size);
}

// Gives the last call's outputs back to the heap.
SEAM_EXPORT("seam_js_output_release") void seam_js_output_release(void) {
    grow_buffer_release(&current.outputs[0]);
    grow_buffer_release(&current.outputs[1]);
}

// The last patch's counts: applied, inexact, rejected, already applied.
SEAM_EXPORT("seam_js_count") int32_t seam_js_count(int32_t which) {
    switch (which) {
        case 0:
            return current.counts.applied;
        case 1:
            return current.counts.inexact;
        case 2:
            return current.counts.rejected;
        default:
            return current.counts.already_applied;
    }
}

// Why the last call failed: the code, its detail, and the numbers of the record (0: position,
// 1 and 2: the expected and actual size, 3 and 4: the expected and actual checksum).
SEAM_EXPORT("seam_js_error_code") int32_t seam_js_error_code(void) {
    return current.call.error.code;
}

SEAM_EXPORT("seam_js_error_detail") int32_t seam_js_error_detail(void) {
    return current.call.error.detail;
}

SEAM_EXPORT("seam_js_error_number") double seam_js_error_number(int32_t which) {
    seam_error const *const error = &current.call.error;
    switch (which) {
        case 0:
            return double(error->position);
        case 1:
            return double(error->expected_size);
        case 2:
            return double(error->actual_size);
        case 3:
            return double(error->expected_checksum);
        default:
            return double(error->actual_checksum);
    }
}

// The reason of the last failure as text, zero-terminated.
SEAM_EXPORT("seam_js_error_text") const char *seam_js_error_text(void) {
    return current.text;
}

SEAM_EXPORT("seam_js_version") const char *seam_js_version(void) {
    return seam_version_string();
}

// Test hooks: refuse an allocation after granting n more (n < 0: none), and the count of blocks
// allocated through the hooks and not yet released.
SEAM_EXPORT("seam_js_refuse_allocation") void seam_js_refuse_allocation(int32_t granted) {
    refusal_countdown = granted < 0 ? -1 : granted;
}

SEAM_EXPORT("seam_js_blocks_in_use") int32_t seam_js_blocks_in_use(void) {
    return int32_t(blocks_in_use);
}
