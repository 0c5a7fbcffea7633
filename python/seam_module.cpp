// seam_module.cpp - the Python module seam._seam: the engine's five entry points over bytes-like
// objects. Inputs are read in place through the buffer protocol, never copied; results grow
// straight in the bytes object that is returned. The engine runs with the GIL released, so
// Python threads diff in parallel. Everything here goes through include/seam.h.
//
// The module installs its own allocation hooks when it is imported. They tell a failure of memory
// from every other failure of an engine call (a call that fails with no allocation refused was
// given bad input), count the blocks in use and, for the tests, can refuse one allocation on
// request.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>

#include "seam.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Allocation hooks
// ---------------------------------------------------------------------------------------------

// Engine calls run in the thread that makes them and the hooks are called from that thread, so
// a thread-local flag tells each call whether memory ran out during it.
thread_local bool allocation_refused = false;

std::atomic<int64_t> blocks_in_use{0};

// Test hook: the number of allocations left to grant before one is refused (engine blocks and
// the growth of result objects alike); negative when none is to be refused.
std::atomic<int64_t> refusal_countdown{-1};

bool refuse_this_allocation() {
    if (refusal_countdown.load(std::memory_order_relaxed) < 0) return false;
    if (refusal_countdown.fetch_sub(1, std::memory_order_relaxed) != 0) return false;
    allocation_refused = true;
    return true;
}

// Every block starts 16 bytes into its allocation, behind a header that gives its capacity and
// where it came from: malloc() for blocks under MAPPED_MINIMUM bytes, else a mapping of its own
// in 2 MiB pages where the system has them, which become present in a fraction of the time of
// as many small pages, and which the encoders' large tables, read at random, miss far less.
//
// Released blocks of KEPT_MINIMUM bytes and more are kept, up to KEPT_BYTES in all, for later
// requests that they fit: memory fresh from the system costs a page fault per page on first
// touch, a quarter of the time of a 1 MB diff, and every call would pay it again since the
// engine gives back all it took before it returns.
constexpr size_t HEADER = 16;
constexpr size_t PAGE = 4096;
constexpr size_t HUGE_PAGE = size_t(2) << 20;
constexpr size_t MAPPED_MINIMUM = HUGE_PAGE;
constexpr size_t KEPT_MINIMUM = size_t(64) << 10;
constexpr size_t KEPT_BYTES = size_t(32) << 20;
constexpr int KEPT_SLOTS = 16;
// Under AddressSanitizer every block goes back at once, so that a use after release is caught.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SEAM_MODULE_RELEASES_AT_ONCE 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(SEAM_MODULE_RELEASES_AT_ONCE)
constexpr bool KEEP_BLOCKS = false;
#else
constexpr bool KEEP_BLOCKS = true;
#endif

struct block_header {
    size_t capacity;  // bytes after the header
    size_t mapped;    // length of the block's own mapping; 0 for a malloc() block
};
static_assert(sizeof(block_header) == HEADER, "blocks stay aligned as malloc() aligns");

block_header *header_of(void *block) {
    return reinterpret_cast<block_header *>(static_cast<char *>(block) - HEADER);
}

void *block_after(block_header *header) {
    return reinterpret_cast<char *>(header) + HEADER;
}

pthread_mutex_t kept_lock = PTHREAD_MUTEX_INITIALIZER;
block_header *kept[KEPT_SLOTS];
int kept_count = 0;
size_t kept_bytes = 0;

// A mapping for size bytes behind a header, starting on a 2 MiB boundary; null on failure.
block_header *map_block(size_t size) {
    size_t const length = (HEADER + size + PAGE - 1) & ~(PAGE - 1);
    size_t const reserve = length + HUGE_PAGE - PAGE;
    void *const area =
        mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return nullptr;
    auto const first = reinterpret_cast<uintptr_t>(area);
    uintptr_t const aligned = (first + HUGE_PAGE - 1) & ~uintptr_t(HUGE_PAGE - 1);
    size_t const head = aligned - first;
    if (head != 0) munmap(area, head);
    if (reserve - head > length) {
        munmap(reinterpret_cast<char *>(aligned) + length, reserve - head - length);
    }
    madvise(reinterpret_cast<void *>(aligned), length, MADV_HUGEPAGE);
    auto *const header = reinterpret_cast<block_header *>(aligned);
    *header = block_header{length - HEADER, length};
    return header;
}

block_header *new_block(size_t size) {
    if (size >= MAPPED_MINIMUM) return map_block(size);
    auto *const header = static_cast<block_header *>(malloc(HEADER + size));
    if (header != nullptr) *header = block_header{size, 0};
    return header;
}

void delete_block(block_header *header) {
    if (header->mapped != 0) {
        munmap(header, header->mapped);
    } else {
        free(header);
    }
}

// A kept block for size bytes, not more than twice as large, or null.
block_header *take_kept(size_t size) {
    block_header *taken = nullptr;
    pthread_mutex_lock(&kept_lock);
    int best = -1;
    for (int i = 0; i < kept_count; i++) {
        size_t const capacity = kept[i]->capacity;
        if (capacity >= size && capacity / 2 <= size &&
            (best < 0 || capacity < kept[best]->capacity)) {
            best = i;
        }
    }
    if (best >= 0) {
        taken = kept[best];
        kept_bytes -= taken->capacity;
        kept[best] = kept[--kept_count];
    }
    pthread_mutex_unlock(&kept_lock);
    return taken;
}

bool keep(block_header *header) {
    bool taken = false;
    pthread_mutex_lock(&kept_lock);
    if (KEEP_BLOCKS && kept_count < KEPT_SLOTS && kept_bytes + header->capacity <= KEPT_BYTES) {
        kept[kept_count++] = header;
        kept_bytes += header->capacity;
        taken = true;
    }
    pthread_mutex_unlock(&kept_lock);
    return taken;
}

void *hook_allocate(void *, uint32_t size) {
    if (refuse_this_allocation()) return nullptr;
    block_header *header = size >= KEPT_MINIMUM ? take_kept(size) : nullptr;
    if (header == nullptr) header = new_block(size);
    if (header == nullptr) {
        allocation_refused = true;
        return nullptr;
    }
    blocks_in_use.fetch_add(1, std::memory_order_relaxed);
    return block_after(header);
}

void hook_release(void *, void *block) {
    if (block == nullptr) return;
    blocks_in_use.fetch_sub(1, std::memory_order_relaxed);
    block_header *const header = header_of(block);
    if (header->capacity >= KEPT_MINIMUM && keep(header)) return;
    delete_block(header);
}

// Grows a block (a smaller size keeps it as it is); null, with the block unchanged, on failure.
void *grow_block(void *block, size_t size) {
    block_header *const header = header_of(block);
    if (size <= header->capacity) return block;
    block_header *grown = nullptr;
    if (header->mapped != 0) {
        size_t const length = (HEADER + size + PAGE - 1) & ~(PAGE - 1);
        void *const moved = mremap(header, header->mapped, length, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) return nullptr;
        grown = static_cast<block_header *>(moved);
        *grown = block_header{length - HEADER, length};
    } else if (size < MAPPED_MINIMUM) {
        grown = static_cast<block_header *>(realloc(header, HEADER + size));
        if (grown == nullptr) return nullptr;
        grown->capacity = size;
    } else {
        grown = map_block(size);
        if (grown == nullptr) return nullptr;
        memcpy(block_after(grown), block, header->capacity);
        free(header);
    }
    return block_after(grown);
}

void *hook_reallocate(void *context, void *block, uint32_t size) {
    if (block == nullptr) return hook_allocate(context, size);
    if (refuse_this_allocation()) return nullptr;
    void *const grown = grow_block(block, size);
    if (grown == nullptr) allocation_refused = true;
    return grown;
}

// Called from any thread, without the GIL; a request of 0 bytes gets a block of its own.
alloc_hooks const module_hooks = {nullptr, hook_allocate, hook_release, hook_reallocate};

// ---------------------------------------------------------------------------------------------
// Inputs: a buffer read in place
// ---------------------------------------------------------------------------------------------

// A memfile of one block that is the caller's buffer itself, read in place. It owns no memory:
// it is never appended to nor released, just dropped with the view.
struct borrowed_input {
    Py_buffer view;
    memfile_block block;
    memfile file;
};

// The size was checked first, so the length fits and the call cannot fail.
void borrowed_input_init(borrowed_input *input) {
    (void)memfile_init_borrowed(&input->file, &input->block,
                                static_cast<const char *>(input->view.buf),
                                int32_t(input->view.len));
}

// The "y*" converter has filled view: one C-contiguous range (else it raised BufferError, or
// TypeError for an object that is no buffer).
// Returns 0, or -1 with OverflowError set when the buffer is too long for a memfile.
int check_input_size(const Py_buffer *view, const char *name) {
    if (view->len <= INT32_MAX) return 0;
    PyErr_Format(PyExc_OverflowError,
                 "%s is %zd bytes long; seam takes inputs of at most 2147483647 bytes", name,
                 view->len);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Outputs: a bytes object that grows as the engine writes
// ---------------------------------------------------------------------------------------------

// The sink writes into a bytes object whose spare room holds what comes next. The engine runs
// without the GIL; the sink takes it back only to grow the object, a number of times that grows
// with the logarithm of the output.
struct bytes_sink {
    PyObject *bytes;         // null until the first byte arrives, and after a failure
    Py_ssize_t size;         // bytes written
    Py_ssize_t capacity;     // bytes the object holds
    PyThreadState **thread;  // the calling thread's state while the GIL is released
    bool failed;             // growth failed: memory ran out
};

void bytes_sink_init(bytes_sink *sink, PyThreadState **thread) {
    sink->bytes = nullptr;
    sink->size = 0;
    sink->capacity = 0;
    sink->thread = thread;
    sink->failed = false;
}

int bytes_sink_grow(bytes_sink *sink, Py_ssize_t needed) {
    Py_ssize_t capacity = sink->capacity < 4096 ? 4096 : sink->capacity;
    while (capacity < needed) capacity = capacity > PY_SSIZE_T_MAX / 2 ? needed : capacity * 2;
    PyEval_RestoreThread(*sink->thread);
    int result = -1;
    if (refuse_this_allocation()) {
        // As if the object could not grow: it is dropped, the engine call will fail.
        Py_CLEAR(sink->bytes);
    } else if (sink->bytes == nullptr) {
        sink->bytes = PyBytes_FromStringAndSize(nullptr, capacity);
        result = sink->bytes != nullptr ? 0 : -1;
    } else {
        result = _PyBytes_Resize(&sink->bytes, capacity);  // clears the object on failure
    }
    if (result < 0) {
        PyErr_Clear();  // MemoryError is raised once the engine call has returned
        sink->failed = true;
    } else {
        sink->capacity = capacity;
    }
    *sink->thread = PyEval_SaveThread();
    return result;
}

int bytes_sink_write(void *context, const membuf *ranges, int32_t count) {
    auto *const sink = static_cast<bytes_sink *>(context);
    if (sink->failed) return -1;
    Py_ssize_t total = 0;
    for (int32_t i = 0; i < count; i++) total += ranges[i].size;
    if (total == 0) return 0;  // there may be no object yet
    if (total > sink->capacity - sink->size && bytes_sink_grow(sink, sink->size + total) < 0) {
        return -1;
    }
    char *out = PyBytes_AS_STRING(sink->bytes) + sink->size;
    for (int32_t i = 0; i < count; i++) {
        if (ranges[i].size == 0) continue;
        memcpy(out, ranges[i].data, size_t(ranges[i].size));
        out += ranges[i].size;
    }
    sink->size += total;
    return 0;
}

// The finished bytes object (new reference; the object is cut to the written size), or null
// with MemoryError set.
PyObject *bytes_sink_finish(bytes_sink *sink) {
    if (sink->bytes == nullptr) return PyBytes_FromStringAndSize("", 0);
    if (sink->size != sink->capacity && _PyBytes_Resize(&sink->bytes, sink->size) < 0) {
        return nullptr;
    }
    PyObject *const bytes = sink->bytes;
    sink->bytes = nullptr;
    return bytes;
}

void bytes_sink_release(bytes_sink *sink) {
    Py_CLEAR(sink->bytes);
}

// ---------------------------------------------------------------------------------------------
// Exceptions
// ---------------------------------------------------------------------------------------------

PyObject *error_base;             // seam.Error
PyObject *malformed_patch_error;  // seam.MalformedPatchError
PyObject *delta_error;            // seam.DeltaError
PyObject *source_mismatch_error;  // seam.SourceMismatchError
PyObject *malformed_delta_error;  // seam.MalformedDeltaError

// Sets the exception of an engine call that returned -1: MemoryError when an allocation was
// refused during it or the result could not grow, else the input's fault as the caller names it.
void raise_failure(const bytes_sink *const *sinks, int sink_count, PyObject *type,
                   const char *message) {
    bool out_of_memory = allocation_refused;
    for (int i = 0; i < sink_count; i++) out_of_memory = out_of_memory || sinks[i]->failed;
    if (out_of_memory) {
        PyErr_NoMemory();
    } else {
        PyErr_SetString(type, message);
    }
}

// ---------------------------------------------------------------------------------------------
// The entry points
// ---------------------------------------------------------------------------------------------

// Everything one call holds: its two inputs and its sinks. Released in one place.
struct call_frame {
    borrowed_input first;
    borrowed_input second;
    bytes_sink out;
    bytes_sink rejects;
    PyThreadState *thread;
};

// Called once both buffers are held; whatever it returns, call_frame_release() follows.
int call_frame_init(call_frame *call, const char *first_name, const char *second_name) {
    bytes_sink_init(&call->out, &call->thread);
    bytes_sink_init(&call->rejects, &call->thread);
    if (check_input_size(&call->first.view, first_name) < 0) return -1;
    if (check_input_size(&call->second.view, second_name) < 0) return -1;
    borrowed_input_init(&call->first);
    borrowed_input_init(&call->second);
    return 0;
}

void call_frame_release(call_frame *call) {
    bytes_sink_release(&call->rejects);
    bytes_sink_release(&call->out);
    PyBuffer_Release(&call->second.view);
    PyBuffer_Release(&call->first.view);
}

void release_gil(call_frame *call) {
    allocation_refused = false;
    call->thread = PyEval_SaveThread();
}

void take_gil(call_frame *call) {
    PyEval_RestoreThread(call->thread);
}

// Runs one engine call that writes a single output, without the GIL, on the frame's inputs:
// engine_call(sink) returns what the entry point returns. Gives the bytes written, or null with
// the exception set (MemoryError, or error_base with failure as its text).
template <typename engine_function>
PyObject *run_into_bytes(call_frame *call, engine_function engine_call, const char *failure) {
    output_sink const sink = {&call->out, bytes_sink_write};
    release_gil(call);
    int const status = engine_call(&sink);
    take_gil(call);
    if (status >= 0) return bytes_sink_finish(&call->out);
    const bytes_sink *const sinks[] = {&call->out};
    raise_failure(sinks, 1, error_base, failure);
    return nullptr;
}

const char diff_doc[] =
    "diff(a, b, context=3) -> bytes\n"
    "\n"
    "The unified diff of a against b: the hunks of `seam --diff -C context`, without file\n"
    "name lines, and b'' for equal inputs. a and b are bytes-like objects (bytes, bytearray,\n"
    "memoryview, mmap, ...), read in place; a buffer must not change while the call runs.\n"
    "A negative context counts as 0.\n"
    "\n"
    "Raises OverflowError for an input over 2**31 - 1 bytes, MemoryError when memory runs out.";

PyObject *seam_diff(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"a", "b", "context", nullptr};
    call_frame call;
    int context = 3;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*y*|i:diff", const_cast<char **>(keywords),
                                     &call.first.view, &call.second.view, &context)) {
        return nullptr;
    }
    PyObject *result = nullptr;
    if (call_frame_init(&call, "a", "b") == 0) {
        emit_options const emit = {context};
        result = run_into_bytes(
            &call,
            [&](const output_sink *sink) {
                return text_diff(&call.first.file, &call.second.file, 0, &emit, sink);
            },
            "the diff failed");
    }
    call_frame_release(&call);
    return result;
}

const char bdiff_doc[] =
    "bdiff(source, target, block_size=16, *, checked=False) -> bytes\n"
    "\n"
    "A binary delta that turns source into target, found by matching blocks of block_size\n"
    "source bytes (values below 16 count as 16): the bytes of `seam --bdiff -B block_size`.\n"
    "With checked=True, the checked form (`seam --bdiff --checked`): the delta also carries\n"
    "checksums of the target, so that bpatch() refuses a damaged one. bpatch(source, delta)\n"
    "gives target back. Inputs as for diff().\n"
    "\n"
    "Raises OverflowError for an input over 2**31 - 1 bytes, MemoryError when memory runs out.";

PyObject *seam_bdiff(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"source", "target", "block_size", "checked", nullptr};
    call_frame call;
    int block_size = 16;
    int checked = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*y*|i$p:bdiff", const_cast<char **>(keywords),
                                     &call.first.view, &call.second.view, &block_size, &checked)) {
        return nullptr;
    }
    PyObject *result = nullptr;
    if (call_frame_init(&call, "source", "target") == 0) {
        bdiff_options const options = {block_size};
        result = run_into_bytes(
            &call,
            [&](const output_sink *sink) {
                seam_call settings;
                seam_call_init(&settings);
                if (checked) settings.flags = SEAM_CALL_CHECKED_DELTA;
                return bdiff_encode_call(&call.first.file, &call.second.file, &options, sink,
                                         &settings);
            },
            "the delta could not be made");
    }
    call_frame_release(&call);
    return result;
}

const char rabdiff_doc[] =
    "rabdiff(source, target, *, checked=False) -> bytes\n"
    "\n"
    "A binary delta that turns source into target, found through a rolling fingerprint of\n"
    "20-byte windows, so that copies may start at any source offset: the bytes of\n"
    "`seam --rabdiff`. checked=True writes the checked form, as for bdiff().\n"
    "bpatch(source, delta) gives target back. Inputs as for diff().\n"
    "\n"
    "Raises OverflowError for an input over 2**31 - 1 bytes, MemoryError when memory runs out.";

PyObject *seam_rabdiff(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"source", "target", "checked", nullptr};
    call_frame call;
    int checked = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*y*|$p:rabdiff", const_cast<char **>(keywords),
                                     &call.first.view, &call.second.view, &checked)) {
        return nullptr;
    }
    PyObject *result = nullptr;
    if (call_frame_init(&call, "source", "target") == 0) {
        result = run_into_bytes(
            &call,
            [&](const output_sink *sink) {
                seam_call settings;
                seam_call_init(&settings);
                if (checked) settings.flags = SEAM_CALL_CHECKED_DELTA;
                return rabdiff_encode_call(&call.first.file, &call.second.file, sink, &settings);
            },
            "the delta could not be made");
    }
    call_frame_release(&call);
    return result;
}

// Why bpatch_apply_call() refused a delta that it was not short of memory for.
void raise_delta_failure(const seam_error *error) {
    if (error->code == SEAM_ERROR_WRONG_SOURCE) {
        PyErr_Format(source_mismatch_error,
                     "the delta was made for another source (of %lld bytes, checksum %08llx), "
                     "not for this one (of %lld bytes, checksum %08llx)",
                     static_cast<long long>(error->expected_size),
                     static_cast<unsigned long long>(error->expected_checksum),
                     static_cast<long long>(error->actual_size),
                     static_cast<unsigned long long>(error->actual_checksum));
        return;
    }
    char text[256];
    (void)seam_error_text(error, text, int32_t(sizeof text));
    PyErr_SetString(malformed_delta_error, text);
}

const char bpatch_doc[] =
    "bpatch(source, delta, *, checked_only=False) -> bytes\n"
    "\n"
    "The target that delta (from bdiff() or rabdiff(), or `seam --bdiff`/`--rabdiff`) makes of\n"
    "source: the bytes of `seam --bpatch`. The delta's header must name this source (its size\n"
    "and checksum); a delta of the checked form must also pass its checksums. checked_only=True\n"
    "refuses a delta that is not of the checked form (`seam --bpatch --checked-only`). Inputs as\n"
    "for diff().\n"
    "\n"
    "Raises SourceMismatchError when the delta was made for another source, MalformedDeltaError\n"
    "when it is cut short, damaged, not checked though checked_only is set, or holds an unknown\n"
    "operation or a copy from outside the source\n"
    "(both are DeltaError), OverflowError for an input over 2**31 - 1 bytes, MemoryError when\n"
    "memory runs out.";

PyObject *seam_bpatch(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"source", "delta", "checked_only", nullptr};
    call_frame call;
    int checked_only = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*y*|$p:bpatch", const_cast<char **>(keywords),
                                     &call.first.view, &call.second.view, &checked_only)) {
        return nullptr;
    }
    PyObject *result = nullptr;
    if (call_frame_init(&call, "source", "delta") == 0) {
        output_sink const sink = {&call.out, bytes_sink_write};
        release_gil(&call);
        seam_call settings;
        seam_call_init(&settings);
        if (checked_only) settings.flags = SEAM_CALL_CHECKED_ONLY;
        int const status = bpatch_apply_call(&call.first.file, &call.second.file, &sink, &settings);
        take_gil(&call);
        if (status < 0 && (allocation_refused || call.out.failed)) {
            PyErr_NoMemory();
        } else if (status < 0) {
            raise_delta_failure(&settings.error);
        } else {
            result = bytes_sink_finish(&call.out);
        }
    }
    call_frame_release(&call);
    return result;
}

PyTypeObject *patch_result_type;  // seam.PatchResult

PyStructSequence_Field patch_result_fields[] = {
    {"patched", "bytes: the patched text"},
    {"rejects", "bytes: the hunks that were not applied, in unified form (b'' when none)"},
    {"applied", "int: hunks applied at their stated line with matching context"},
    {"inexact", "int: hunks applied elsewhere or with mismatching context lines"},
    {"rejected", "int: hunks that fit nowhere (in rejects)"},
    {"already_applied", "int: hunks found already applied (in rejects, not applied again)"},
    {nullptr, nullptr}};

PyStructSequence_Desc patch_result_desc = {
    "seam.PatchResult",
    "The outcome of patch(): the patched text, the rejected hunks and the four counts of\n"
    "hunks. The patch went in whole when rejected and already_applied are both 0.",
    patch_result_fields, 6};

// The result record; takes over the references to patched and rejects, on failure too.
PyObject *new_patch_result(PyObject *patched, PyObject *rejects, const patch_counts *counts) {
    PyObject *const result = PyStructSequence_New(patch_result_type);
    if (result == nullptr) {
        Py_DECREF(patched);
        Py_DECREF(rejects);
        return nullptr;
    }
    PyStructSequence_SET_ITEM(result, 0, patched);
    PyStructSequence_SET_ITEM(result, 1, rejects);
    int32_t const numbers[] = {counts->applied, counts->inexact, counts->rejected,
                               counts->already_applied};
    for (Py_ssize_t i = 0; i < 4; i++) {
        PyObject *const number = PyLong_FromLong(numbers[i]);
        if (number == nullptr) {
            Py_DECREF(result);  // and with it everything set so far
            return nullptr;
        }
        PyStructSequence_SET_ITEM(result, 2 + i, number);
    }
    return result;
}

PyObject *finish_patch(call_frame *call, const patch_counts *counts) {
    PyObject *const patched = bytes_sink_finish(&call->out);
    if (patched == nullptr) return nullptr;
    PyObject *const rejects = bytes_sink_finish(&call->rejects);
    if (rejects == nullptr) {
        Py_DECREF(patched);
        return nullptr;
    }
    return new_patch_result(patched, rejects, counts);
}

const char patch_doc[] =
    "patch(original, patch, *, reverse=False, ignore_blanks=False) -> PatchResult\n"
    "\n"
    "Applies the unified diff patch (from diff(), `seam --diff` or `diff -u`; lines outside\n"
    "hunks are skipped) to original. Each hunk is placed at its stated line or the nearest\n"
    "place where it fits; a hunk that fits nowhere, or that is found already applied, goes to\n"
    "the rejects and the run goes on. The patched text is the output of `seam --patch`, the\n"
    "rejects what it writes to standard error. reverse=True applies the hunks backwards (new\n"
    "text becomes old); ignore_blanks=True compares lines without their leading and trailing\n"
    "blanks and tabs. Inputs as for diff().\n"
    "\n"
    "Raises MalformedPatchError when the patch cannot be read, OverflowError for an input over\n"
    "2**31 - 1 bytes, MemoryError when memory runs out.";

PyObject *seam_patch(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"original", "patch", "reverse", "ignore_blanks", nullptr};
    call_frame call;
    int reverse = 0;
    int ignore_blanks = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*y*|$pp:patch", const_cast<char **>(keywords),
                                     &call.first.view, &call.second.view, &reverse,
                                     &ignore_blanks)) {
        return nullptr;
    }
    PyObject *result = nullptr;
    if (call_frame_init(&call, "original", "patch") == 0) {
        int32_t const mode =
            (reverse ? PATCH_REVERSE : PATCH_NORMAL) | (ignore_blanks ? PATCH_IGNORE_BLANKS : 0);
        output_sink const out = {&call.out, bytes_sink_write};
        output_sink const rejects = {&call.rejects, bytes_sink_write};
        patch_counts counts = {0, 0, 0, 0};
        release_gil(&call);
        int const status =
            patch_apply_counted(&call.first.file, &call.second.file, mode, &out, &rejects, &counts);
        take_gil(&call);
        if (status < 0) {
            const bytes_sink *const sinks[] = {&call.out, &call.rejects};
            raise_failure(sinks, 2, malformed_patch_error,
                          "the patch is malformed: a hunk header, a body line or the counts of "
                          "a hunk do not read as a unified diff");
        } else {
            result = finish_patch(&call, &counts);
        }
    }
    call_frame_release(&call);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Test hooks (private: not in the stub, not for use outside the module's tests)
// ---------------------------------------------------------------------------------------------

PyObject *seam_refuse_allocation(PyObject *, PyObject *arg) {
    long long const granted = PyLong_AsLongLong(arg);
    if (granted == -1 && PyErr_Occurred()) return nullptr;
    refusal_countdown.store(granted < 0 ? -1 : granted, std::memory_order_relaxed);
    Py_RETURN_NONE;
}

PyObject *seam_blocks_in_use(PyObject *, PyObject *) {
    return PyLong_FromLongLong(blocks_in_use.load(std::memory_order_relaxed));
}

// ---------------------------------------------------------------------------------------------
// The module
// ---------------------------------------------------------------------------------------------

PyMethodDef module_methods[] = {
    {"diff", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(seam_diff)),
     METH_VARARGS | METH_KEYWORDS, diff_doc},
    {"patch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(seam_patch)),
     METH_VARARGS | METH_KEYWORDS, patch_doc},
    {"bdiff", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(seam_bdiff)),
     METH_VARARGS | METH_KEYWORDS, bdiff_doc},
    {"rabdiff", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(seam_rabdiff)),
     METH_VARARGS | METH_KEYWORDS, rabdiff_doc},
    {"bpatch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(seam_bpatch)),
     METH_VARARGS | METH_KEYWORDS, bpatch_doc},
    {"_refuse_allocation", seam_refuse_allocation, METH_O,
     "_refuse_allocation(n): grant n more allocations, refuse the next one (n < 0: none)."},
    {"_blocks_in_use", seam_blocks_in_use, METH_NOARGS,
     "_blocks_in_use() -> int: engine blocks allocated and not yet released."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "seam._seam",
    "The seam engine: text diffs, text patches and binary deltas of bytes held in memory.",
    -1,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

// Adds a new exception class to the module (which keeps the reference) and returns it, or null.
PyObject *add_exception(PyObject *module, const char *name, const char *doc, PyObject *base) {
    char qualified[64];
    PyOS_snprintf(qualified, sizeof qualified, "seam.%s", name);
    PyObject *const type = PyErr_NewExceptionWithDoc(qualified, doc, base, nullptr);
    if (type == nullptr) return nullptr;
    if (PyModule_AddObject(module, name, type) < 0) {
        Py_DECREF(type);
        return nullptr;
    }
    return type;
}

int add_exceptions(PyObject *module) {
    error_base =
        add_exception(module, "Error", "An engine call refused its input. Subclass of ValueError.",
                      PyExc_ValueError);
    if (error_base == nullptr) return -1;
    malformed_patch_error = add_exception(
        module, "MalformedPatchError",
        "The patch is not a unified diff that can be read: a hunk header that does not read\n"
        "as @@ -a[,b] +c[,d] @@, a body line that begins with another byte than ' ', '-', '+'\n"
        "or a backslash, or counts that disagree with the body.",
        error_base);
    if (malformed_patch_error == nullptr) return -1;
    delta_error =
        add_exception(module, "DeltaError", "A binary delta could not be applied.", error_base);
    if (delta_error == nullptr) return -1;
    source_mismatch_error = add_exception(
        module, "SourceMismatchError",
        "The delta's header names another source: its size or checksum differ.", delta_error);
    if (source_mismatch_error == nullptr) return -1;
    malformed_delta_error = add_exception(
        module, "MalformedDeltaError",
        "The delta is not one: shorter than its header, an unknown operation, an operation\n"
        "cut off at its end, or a copy from outside the source.",
        delta_error);
    return malformed_delta_error == nullptr ? -1 : 0;
}

}  // namespace

PyMODINIT_FUNC PyInit__seam(void) {
    install_alloc_hooks(&module_hooks);
    PyObject *const module = PyModule_Create(&module_definition);
    if (module == nullptr) return nullptr;
    patch_result_type = PyStructSequence_NewType(&patch_result_desc);
    if (patch_result_type == nullptr) {
        Py_DECREF(module);
        return nullptr;
    }
    if (PyModule_AddObject(module, "PatchResult", reinterpret_cast<PyObject *>(patch_result_type)) <
        0) {
        Py_DECREF(patch_result_type);
        Py_DECREF(module);
        return nullptr;
    }
    if (add_exceptions(module) < 0 ||
        PyModule_AddStringConstant(module, "__version__", seam_version_string()) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
