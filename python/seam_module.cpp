// seam_module.cpp - the Python module seam._seam: the engine's five entry points over bytes-like
// objects. Bytes and read-only buffers are read in place through the buffer protocol; writable
// ones are copied first, up to a size (see COPY_LIMIT). A result grows in a block of its own
// while it is small, then straight in the bytes object that is returned (see SINK_BUFFER_MOST).
// The engine runs with the GIL released, so Python threads diff in parallel, but for calls too
// small to pay for handing the GIL over (see HELD_BELOW). Everything here goes through
// include/seam.h and include/seam_file.h.
//
// The module installs its own allocation hooks when it is imported. They count the blocks in use
// and, for the tests, can refuse one allocation on request. Why a call failed comes from its
// seam_call record, and the exception's text is seam_error_text()'s: the words of the command.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "seam.h"
#include "seam_file.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Allocation hooks
// ---------------------------------------------------------------------------------------------

std::atomic<int64_t> blocks_in_use{0};

// Test hook: the number of allocations left to grant before one is refused (engine blocks and
// the growth of result objects alike); negative when none is to be refused.
std::atomic<int64_t> refusal_countdown{-1};

bool refuse_this_allocation() {
    if (refusal_countdown.load(std::memory_order_relaxed) < 0) return false;
    return refusal_countdown.fetch_sub(1, std::memory_order_relaxed) == 0;
}

// The blocks themselves come from libseam_file's mapping hooks (thread-safe, with released
// large blocks kept for the next call); these hooks wrap them to count the blocks in use.
alloc_hooks const *const mapping = seam_mapping_hooks();

void *hook_allocate(void *, uint32_t size) {
    if (refuse_this_allocation()) return nullptr;
    void *const block = mapping->allocate(mapping->context, size);
    if (block == nullptr) return nullptr;
    blocks_in_use.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void hook_release(void *, void *block) {
    if (block == nullptr) return;
    blocks_in_use.fetch_sub(1, std::memory_order_relaxed);
    mapping->release(mapping->context, block);
}

void *hook_reallocate(void *context, void *block, uint32_t size) {
    if (block == nullptr) return hook_allocate(context, size);
    if (refuse_this_allocation()) return nullptr;
    return mapping->reallocate(mapping->context, block, size);
}

// Called from any thread, without the GIL; a request of 0 bytes gets a block of its own.
alloc_hooks const module_hooks = {nullptr, hook_allocate, hook_release, hook_reallocate};

// ---------------------------------------------------------------------------------------------
// Inputs: a buffer read in place, or a copy of a writable one
// ---------------------------------------------------------------------------------------------

// The engine takes its inputs to hold still: it reads a range more than once (to count, then to
// fill its tables) and trusts what it found the first time, so bytes that change between two
// reads can send it past its tables. Another Python thread may write into a writable buffer
// while the call runs without the GIL; such a buffer is copied when the call begins, with the
// GIL held, so that the call sees one state of it. Above this size the copy would cost more
// memory than a caller expects (the engine's own tables take a few times the input), and the
// buffer is read in place: the docstrings say that it must then not change during the call.
constexpr Py_ssize_t COPY_LIMIT = Py_ssize_t(256) << 20;

// A memfile of one block over the caller's buffer itself (bytes and read-only buffers), or over
// a copy of a writable one. The memfile owns no memory: it is never appended to nor released,
// just dropped with the view and the copy.
struct call_input {
    Py_buffer view;
    void *copy;  // a block of the module's hooks, or null when the buffer is read in place
    memfile_block block;
    memfile file;    // over the bytes, when they are at most 2^31 - 1
    seam_span span;  // the same bytes, of any size, for the binary calls
};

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

void raise_no_memory() {
    seam_error const no_memory = {SEAM_ERROR_NO_MEMORY, SEAM_DETAIL_NONE, 0, 0, 0, 0, 0};
    char text[64];
    seam_error_text(&no_memory, text, int32_t(sizeof text));
    PyErr_SetString(PyExc_MemoryError, text);
}

// Sets the memfile over the buffer or its copy (any_size: the span alone past 2^31 - 1 bytes,
// for the binary calls, which read spans). Called with the GIL held and input->copy null;
// returns 0, or -1 with OverflowError or MemoryError set (call_input_release() follows either).
int call_input_init(call_input *input, const char *name, bool any_size) {
    if (!any_size && check_input_size(&input->view, name) < 0) return -1;
    const char *data = static_cast<const char *>(input->view.buf);
    if (!input->view.readonly && input->view.len > 0 && input->view.len <= COPY_LIMIT) {
        input->copy = hook_allocate(nullptr, uint32_t(input->view.len));
        if (input->copy == nullptr) {
            raise_no_memory();
            return -1;
        }
        memcpy(input->copy, data, size_t(input->view.len));
        data = static_cast<const char *>(input->copy);
    }
    input->span = seam_span{data, int64_t(input->view.len)};
    // A length that fits makes this succeed; a larger one (any_size) leaves the memfile empty.
    int32_t const length = input->view.len <= INT32_MAX ? int32_t(input->view.len) : 0;
    (void)memfile_init_borrowed(&input->file, &input->block, data, length);
    return 0;
}

void call_input_release(call_input *input) {
    hook_release(nullptr, input->copy);
    PyBuffer_Release(&input->view);
}

// ---------------------------------------------------------------------------------------------
// Outputs: a block of the hooks, then a bytes object that grows as the engine writes
// ---------------------------------------------------------------------------------------------

// The engine runs without the GIL, and the sink writes without it as long as the output fits
// in SINK_BUFFER_MOST bytes: into a block of the module's hooks, copied into the bytes object
// when the call returns. A call of a small output then takes the GIL back once, at its end;
// threads that each make many such calls would otherwise queue for the GIL at every call's
// first write as well. A larger output moves into a bytes object whose spare room holds what
// comes next: the sink takes the GIL back only to grow it, a number of times that grows with
// the logarithm of the output, and the output is never copied again.
constexpr Py_ssize_t SINK_BUFFER_MOST = Py_ssize_t(256) << 10;

struct bytes_sink {
    char *buffer;            // the output while it fits in SINK_BUFFER_MOST bytes, or null
    PyObject *bytes;         // the output once it does not, or null; at most one of the two
    Py_ssize_t size;         // bytes written
    Py_ssize_t capacity;     // bytes that the buffer or the object holds
    PyThreadState **thread;  // the calling thread's state while the GIL is released, else null
    bool failed;             // growth failed: memory ran out
};

void bytes_sink_init(bytes_sink *sink, PyThreadState **thread) {
    sink->buffer = nullptr;
    sink->bytes = nullptr;
    sink->size = 0;
    sink->capacity = 0;
    sink->thread = thread;
    sink->failed = false;
}

// Grows the buffer to capacity bytes; the GIL need not be held.
int bytes_sink_grow_buffer(bytes_sink *sink, Py_ssize_t capacity) {
    void *const grown = hook_reallocate(nullptr, sink->buffer, uint32_t(capacity));
    if (grown == nullptr) return -1;  // the buffer is kept, and released with the sink
    sink->buffer = static_cast<char *>(grown);
    sink->capacity = capacity;
    return 0;
}

// Grows the bytes object to capacity bytes, moving the buffer's bytes into it when it is new;
// takes the GIL for it. A call that began with the GIL held lets it go here: its output has
// proved large.
int bytes_sink_grow_object(bytes_sink *sink, Py_ssize_t capacity) {
    if (*sink->thread != nullptr) PyEval_RestoreThread(*sink->thread);
    int result = -1;
    if (refuse_this_allocation()) {
        // As if the object could not grow: it is dropped, the engine call will fail.
        Py_CLEAR(sink->bytes);
    } else if (sink->bytes == nullptr) {
        sink->bytes = PyBytes_FromStringAndSize(nullptr, capacity);
        if (sink->bytes != nullptr) {
            if (sink->size > 0) {
                memcpy(PyBytes_AS_STRING(sink->bytes), sink->buffer, size_t(sink->size));
            }
            hook_release(nullptr, sink->buffer);
            sink->buffer = nullptr;
            result = 0;
        }
    } else {
        result = _PyBytes_Resize(&sink->bytes, capacity);  // clears the object on failure
    }
    if (result < 0) {
        PyErr_Clear();  // MemoryError is raised once the engine call has returned
    } else {
        sink->capacity = capacity;
    }
    *sink->thread = PyEval_SaveThread();
    return result;
}

int bytes_sink_grow(bytes_sink *sink, Py_ssize_t needed) {
    Py_ssize_t capacity = sink->capacity < 4096 ? 4096 : sink->capacity;
    while (capacity < needed) capacity = capacity > PY_SSIZE_T_MAX / 2 ? needed : capacity * 2;
    int const result = capacity <= SINK_BUFFER_MOST ? bytes_sink_grow_buffer(sink, capacity)
                                                    : bytes_sink_grow_object(sink, capacity);
    if (result < 0) sink->failed = true;
    return result;
}

int bytes_sink_write(void *context, const membuf *ranges, int32_t count) {
    auto *const sink = static_cast<bytes_sink *>(context);
    if (sink->failed) return -1;
    Py_ssize_t total = 0;
    for (int32_t i = 0; i < count; i++) total += ranges[i].size;
    if (total == 0) return 0;  // there may be no buffer yet
    if (total > sink->capacity - sink->size && bytes_sink_grow(sink, sink->size + total) < 0) {
        return -1;
    }
    char *out =
        (sink->bytes != nullptr ? PyBytes_AS_STRING(sink->bytes) : sink->buffer) + sink->size;
    for (int32_t i = 0; i < count; i++) {
        if (ranges[i].size == 0) continue;
        memcpy(out, ranges[i].data, size_t(ranges[i].size));
        out += ranges[i].size;
    }
    sink->size += total;
    return 0;
}

// The finished bytes object (new reference; an object is cut to the written size), or null
// with MemoryError set. Called with the GIL held.
PyObject *bytes_sink_finish(bytes_sink *sink) {
    if (sink->bytes == nullptr) return PyBytes_FromStringAndSize(sink->buffer, sink->size);
    if (sink->size != sink->capacity && _PyBytes_Resize(&sink->bytes, sink->size) < 0) {
        return nullptr;
    }
    PyObject *const bytes = sink->bytes;
    sink->bytes = nullptr;
    return bytes;
}

void bytes_sink_release(bytes_sink *sink) {
    hook_release(nullptr, sink->buffer);
    Py_CLEAR(sink->bytes);
}

// ---------------------------------------------------------------------------------------------
// Exceptions
// ---------------------------------------------------------------------------------------------

PyObject *error_base;             // seam.Error
PyObject *malformed_patch_error;  // seam.MalformedPatchError
PyObject *no_hunk_error;          // seam.NoHunkError
PyObject *several_files_error;    // seam.SeveralFilesError
PyObject *delta_error;            // seam.DeltaError
PyObject *source_mismatch_error;  // seam.SourceMismatchError
PyObject *malformed_delta_error;  // seam.MalformedDeltaError

// The class of the exception for a failure code, or null for MemoryError.
PyObject *exception_for(int32_t code) {
    switch (code) {
        case SEAM_ERROR_NO_MEMORY:
        case SEAM_ERROR_SINK:  // the result could not grow
            return nullptr;
        case SEAM_ERROR_MALFORMED_PATCH:
            return malformed_patch_error;
        case SEAM_ERROR_NO_HUNK:
            return no_hunk_error;
        case SEAM_ERROR_SEVERAL_FILES:
            return several_files_error;
        case SEAM_ERROR_WRONG_SOURCE:
            return source_mismatch_error;
        case SEAM_ERROR_MALFORMED_DELTA:
            return malformed_delta_error;
        case SEAM_ERROR_DAMAGED_DELTA:
        case SEAM_ERROR_UNCHECKED_DELTA:
            return delta_error;
        default:
            return error_base;
    }
}

// Sets the exception of an engine call that returned -1, with the reason's text. A patch's
// errors carry the patch line in .line (None, the class's value, for a patch without a hunk).
void raise_call_error(const seam_error *error) {
    PyObject *const type = exception_for(error->code);
    if (type == nullptr) {
        raise_no_memory();  // the sinks fail only when their bytes object cannot grow
        return;
    }
    char text[512];
    seam_error_text(error, text, int32_t(sizeof text));
    PyObject *const exception = PyObject_CallFunction(type, "s", text);
    if (exception == nullptr) return;
    if (error->code == SEAM_ERROR_MALFORMED_PATCH || error->code == SEAM_ERROR_SEVERAL_FILES) {
        PyObject *const line = PyLong_FromLongLong(error->position);
        int const set = line != nullptr ? PyObject_SetAttrString(exception, "line", line) : -1;
        Py_XDECREF(line);
        if (set < 0) {
            Py_DECREF(exception);
            return;
        }
    }
    PyErr_SetObject(type, exception);
    Py_DECREF(exception);
}

// ---------------------------------------------------------------------------------------------
// The entry points
// ---------------------------------------------------------------------------------------------

// Everything one call holds: its two inputs, its sinks and its call settings. Opened by
// call_frame_open(), released in one place by call_frame_run().
struct call_frame {
    call_input first;
    call_input second;
    bytes_sink out;
    bytes_sink rejects;
    output_sink out_sink;      // into out
    output_sink rejects_sink;  // into rejects
    PyThreadState *thread;
    seam_call_ext settings;  // the engine takes &settings.call
};

// What sets one entry point apart when its arguments are read: the format and the keywords of
// PyArg_ParseTupleAndKeywords(). Both begin with the two inputs ("y*y*", whose keywords name
// them in the messages) and end with threads ("i"); the entry point's own arguments lie between.
struct entry_point {
    const char *format;
    const char *const *keywords;
    bool any_size;  // the inputs may hold more than 2^31 - 1 bytes (the binary calls)
};

// Called once both buffers are held; whatever it returns, call_frame_release() follows.
int call_frame_init(call_frame *call, const char *first_name, const char *second_name,
                    bool any_size) {
    bytes_sink_init(&call->out, &call->thread);
    bytes_sink_init(&call->rejects, &call->thread);
    call->out_sink = {&call->out, bytes_sink_write};
    call->rejects_sink = {&call->rejects, bytes_sink_write};
    seam_call_ext_init(&call->settings);
    call->first.copy = nullptr;
    call->second.copy = nullptr;
    if (call_input_init(&call->first, first_name, any_size) < 0) return -1;
    return call_input_init(&call->second, second_name, any_size);
}

// The threads= keyword: 1 (the caller's thread), N > 1, or 0 for every CPU this process may
// use. Returns 0, or -1 with ValueError set.
int set_threads(call_frame *call, int threads) {
    if (threads < 0) {
        PyErr_SetString(PyExc_ValueError, "threads must be 0 (every usable CPU) or more");
        return -1;
    }
    call->settings.call.threads = threads == 0 ? seam_usable_cpus() : threads;
    return 0;
}

void call_frame_release(call_frame *call) {
    bytes_sink_release(&call->rejects);
    bytes_sink_release(&call->out);
    call_input_release(&call->second);
    call_input_release(&call->first);
}

// Reads the arguments of entry into call: the two inputs, then the entry point's own arguments
// into the places that options point at (in the order of its keywords, each of the type that
// its format letter writes), then threads. Returns 0 with the frame open, for call_frame_run(),
// or -1 with the exception set and nothing held.
template <typename... places>
int call_frame_open(call_frame *call, PyObject *args, PyObject *kwargs, const entry_point &entry,
                    places... options) {
    int threads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, entry.format,
                                     const_cast<char **>(entry.keywords), &call->first.view,
                                     &call->second.view, options..., &threads)) {
        return -1;  // the parser has released what it held
    }
    if (call_frame_init(call, entry.keywords[0], entry.keywords[1], entry.any_size) == 0 &&
        set_threads(call, threads) == 0) {
        return 0;
    }
    call_frame_release(call);
    return -1;
}

// Inputs of fewer bytes than this, both together, are diffed or patched in a few microseconds
// (bench/python_thread_pool.py): less than the GIL costs to hand over and take back while other
// threads wait for it, which leaves it idle until the thread that was woken runs. Such a call
// keeps the GIL, unless its output outgrows the sink's block (a small delta can make a large
// target); a larger call lets it go at once.
constexpr Py_ssize_t HELD_BELOW = Py_ssize_t(4) << 10;

// Runs engine_call(call), which returns what the engine's entry point returns, without the GIL
// (see HELD_BELOW); then finish(call) makes the result of a call that succeeded, and the frame
// is released.
// Gives that result, or null with the exception of the call's failure set.
template <typename engine_function, typename finish_function>
PyObject *call_frame_run(call_frame *call, engine_function engine_call, finish_function finish) {
    call->thread =
        call->first.view.len + call->second.view.len < HELD_BELOW ? nullptr : PyEval_SaveThread();
    int const status = engine_call(call);
    if (call->thread != nullptr) PyEval_RestoreThread(call->thread);
    PyObject *const result = status >= 0 ? finish(call) : nullptr;
    if (status < 0) raise_call_error(&call->settings.call.error);
    call_frame_release(call);
    return result;
}

// The same for a call whose result is the bytes written to call->out_sink.
template <typename engine_function>
PyObject *call_frame_run(call_frame *call, engine_function engine_call) {
    return call_frame_run(call, engine_call,
                          [](call_frame *done) { return bytes_sink_finish(&done->out); });
}

const char diff_doc[] =
    "diff($module, a, b, context=3, *, minimal=False, readable=False, show_function=False,\n"
    "     threads=1)\n"
    "--\n"
    "\n"
    "The unified diff of a against b: the hunks of `seam --diff -C context`, without file\n"
    "name lines, and b'' for equal inputs. a and b are bytes-like objects (bytes, bytearray,\n"
    "memoryview, mmap, ...). Bytes and read-only buffers are read in place. A writable buffer\n"
    "of up to 256 MiB is copied when the call begins, so that other threads may write into it\n"
    "meanwhile; a larger one is read in place and must not change until the call returns (nor\n"
    "may a mapped file that another process writes).\n"
    "A negative context counts as 0. minimal=True writes the shortest diff (`seam --diff\n"
    "--minimal`); readable=True anchors it on lines that occur once on both sides and places\n"
    "each change after a blank line or at its indentation (`--readable`); not both.\n"
    "show_function=True follows each hunk header with the nearest line before the hunk that\n"
    "begins with a letter, '_' or '$' (`--show-function`, as diff -p).\n"
    "threads, in every function of the module: the call may\n"
    "share its work over up to that many threads (0: every CPU this process may use), as\n"
    "`seam -T N`; 1, the default, keeps it on the calling thread. The result does not depend\n"
    "on it.\n"
    "\n"
    "Raises OverflowError for an input over 2**31 - 1 bytes, MemoryError when memory runs out,\n"
    "ValueError for a negative threads or for minimal and readable together.";

PyObject *seam_diff(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *const keywords[] = {
        "a", "b", "context", "minimal", "readable", "show_function", "threads", nullptr};
    static entry_point const entry = {"y*y*|i$pppi:diff", keywords, false};
    call_frame call;
    int context = 3;
    int minimal = 0;
    int readable = 0;
    int show_function = 0;
    if (call_frame_open(&call, args, kwargs, entry, &context, &minimal, &readable, &show_function) <
        0) {
        return nullptr;
    }
    if (minimal && readable) {
        call_frame_release(&call);
        PyErr_SetString(PyExc_ValueError, "minimal and readable are two ways to compare: give one");
        return nullptr;
    }
    call.settings.diff_flags = (minimal ? uint32_t(SEAM_DIFF_MINIMAL) : 0u) |
                               (readable ? uint32_t(SEAM_DIFF_READABLE) : 0u) |
                               (show_function ? uint32_t(SEAM_DIFF_SHOW_FUNCTION) : 0u);
    emit_options const emit = {context};
    return call_frame_run(&call, [&](call_frame *frame) {
        return text_diff_call(&frame->first.file, &frame->second.file, 0, &emit, &frame->out_sink,
                              &frame->settings.call);
    });
}

// compress=True asks for the compressed form at level (0: the default); a level outside 1 to
// SEAM_COMPRESS_LEVEL_MAX, or one without compress, is refused. Returns 0, or -1 with
// ValueError set and the frame released.
int set_compression(call_frame *call, int compress, int level) {
    if (level != 0 && !compress) {
        PyErr_SetString(PyExc_ValueError, "level sets the level of compress=True");
    } else if (level < 0 || level > SEAM_COMPRESS_LEVEL_MAX) {
        PyErr_Format(PyExc_ValueError, "level must be 1 to %d, or 0 for the default",
                     int(SEAM_COMPRESS_LEVEL_MAX));
    } else {
        if (compress) call->settings.call.flags |= SEAM_CALL_COMPRESSED_DELTA;
        call->settings.level = level;
        return 0;
    }
    call_frame_release(call);
    return -1;
}

const char bdiff_doc[] =
    "bdiff($module, source, target, block_size=16, *, checked=False, compress=False, level=0,\n"
    "      threads=1)\n"
    "--\n"
    "\n"
    "A binary delta that turns source into target, found by matching blocks of block_size\n"
    "source bytes (values below 16 count as 16): the bytes of `seam --bdiff -B block_size`.\n"
    "With checked=True, the checked form (`seam --bdiff --checked`): the delta also carries\n"
    "checksums of the target, so that bpatch() refuses a damaged one. With compress=True, the\n"
    "compressed form (`seam --bdiff --compress --level level`), checked as the checked form is\n"
    "and entropy-coded with zstd; level is 1 (fastest) to 9 (smallest), 0 for the default (5).\n"
    "bpatch(source, delta) gives target back. Inputs as for diff().\n"
    "\n"
    "Inputs may be of any size (an mmap of a file of several GiB): when either is larger than\n"
    "160 MiB, the delta is found in memory bounded by the source's size, as `seam` does for\n"
    "such files; when either is 2**31 bytes or more, it is of the compressed form (the checked\n"
    "one with checked=True alone).\n"
    "\n"
    "Raises MemoryError when memory runs out, ValueError for a level outside 0 to 9 or one\n"
    "given without compress=True.";

PyObject *seam_bdiff(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *const keywords[] = {"source",   "target", "block_size", "checked",
                                           "compress", "level",  "threads",    nullptr};
    static entry_point const entry = {"y*y*|i$ppii:bdiff", keywords, true};
    call_frame call;
    int block_size = 16;
    int checked = 0;
    int compress = 0;
    int level = 0;
    if (call_frame_open(&call, args, kwargs, entry, &block_size, &checked, &compress, &level) < 0) {
        return nullptr;
    }
    if (set_compression(&call, compress, level) < 0) return nullptr;
    if (checked) call.settings.call.flags |= SEAM_CALL_CHECKED_DELTA;
    bdiff_options const options = {block_size};
    return call_frame_run(&call, [&](call_frame *frame) {
        return bdiff_encode_span(&frame->first.span, &frame->second.span, &options,
                                 &frame->out_sink, &frame->settings.call);
    });
}

const char rabdiff_doc[] =
    "rabdiff($module, source, target, *, checked=False, compress=False, level=0, threads=1)\n"
    "--\n"
    "\n"
    "A binary delta that turns source into target, found through a rolling fingerprint of\n"
    "20-byte windows, so that copies may start at any source offset: the bytes of\n"
    "`seam --rabdiff`. checked=True writes the checked form, compress=True the compressed\n"
    "form at level, as for bdiff(). bpatch(source, delta) gives target back. Inputs as for\n"
    "diff().\n"
    "\n"
    "Inputs may be of any size (an mmap of a file of several GiB): when either is larger than\n"
    "160 MiB, the delta is found in memory bounded by the source's size, as `seam` does for\n"
    "such files; when either is 2**31 bytes or more, it is of the compressed form (the checked\n"
    "one with checked=True alone).\n"
    "\n"
    "Raises MemoryError when memory runs out, ValueError for a level outside 0 to 9 or one\n"
    "given without compress=True.";

PyObject *seam_rabdiff(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *const keywords[] = {"source", "target",  "checked", "compress",
                                           "level",  "threads", nullptr};
    static entry_point const entry = {"y*y*|$ppii:rabdiff", keywords, true};
    call_frame call;
    int checked = 0;
    int compress = 0;
    int level = 0;
    if (call_frame_open(&call, args, kwargs, entry, &checked, &compress, &level) < 0) {
        return nullptr;
    }
    if (set_compression(&call, compress, level) < 0) return nullptr;
    if (checked) call.settings.call.flags |= SEAM_CALL_CHECKED_DELTA;
    return call_frame_run(&call, [](call_frame *frame) {
        return rabdiff_encode_span(&frame->first.span, &frame->second.span, &frame->out_sink,
                                   &frame->settings.call);
    });
}

const char bpatch_doc[] =
    "bpatch($module, source, delta, *, checked_only=False, threads=1)\n"
    "--\n"
    "\n"
    "The target that delta (from bdiff() or rabdiff(), or `seam --bdiff`/`--rabdiff`) makes of\n"
    "source: the bytes of `seam --bpatch`. The delta's header must name this source (its size\n"
    "and checksum); a delta of the checked form must also pass its checksums. checked_only=True\n"
    "refuses a delta of the plain form (`seam --bpatch --checked-only`). Inputs as\n"
    "for diff().\n"
    "\n"
    "Raises SourceMismatchError when the delta was made for another source, MalformedDeltaError\n"
    "when it is cut short, damaged, not checked though checked_only is set, or holds an unknown\n"
    "operation or a copy from outside the source\n"
    "(both are DeltaError), MemoryError when memory runs out. source and delta may be of any\n"
    "size (an mmap of a file of several GiB); a plain delta over a source of 2**31 bytes or\n"
    "more raises SourceMismatchError.";

PyObject *seam_bpatch(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *const keywords[] = {"source", "delta", "checked_only", "threads", nullptr};
    static entry_point const entry = {"y*y*|$pi:bpatch", keywords, true};
    call_frame call;
    int checked_only = 0;
    if (call_frame_open(&call, args, kwargs, entry, &checked_only) < 0) return nullptr;
    if (checked_only) call.settings.call.flags |= SEAM_CALL_CHECKED_ONLY;
    return call_frame_run(&call, [](call_frame *frame) {
        return bpatch_apply_span(&frame->first.span, &frame->second.span, &frame->out_sink,
                                 &frame->settings.call);
    });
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
    "patch($module, original, patch, *, reverse=False, ignore_blanks=False, threads=1)\n"
    "--\n"
    "\n"
    "Applies the unified diff patch (from diff(), `seam --diff` or `diff -u`) of one file to\n"
    "original and returns a PatchResult. Lines outside hunks (file name lines, mail headers and\n"
    "signature) are skipped; a hunk ends where its header's counts are met. Each hunk is placed\n"
    "at its stated line or the nearest place where it fits; a hunk that fits nowhere, or that is\n"
    "found already applied, goes to the rejects and the run goes on. Added lines take the line\n"
    "end of original when original and patch each hold one kind (LF or CRLF) and the two\n"
    "differ. The patched text is the output of `seam --patch`, the rejects what it writes to\n"
    "standard error. reverse=True (`-R`) applies the hunks backwards (new text becomes old);\n"
    "ignore_blanks=True (`-l`) compares lines without their leading and trailing blanks and\n"
    "tabs. Inputs as for diff().\n"
    "\n"
    "Raises NoHunkError for a patch that is not empty but holds no unified hunk,\n"
    "SeveralFilesError for a patch that goes on with another file, MalformedPatchError (the\n"
    "base of both) for a hunk that cannot be read, with the patch line in .line; OverflowError\n"
    "for an input over 2**31 - 1 bytes, MemoryError when memory runs out.";

PyObject *seam_patch(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *const keywords[] = {"original",      "patch",   "reverse",
                                           "ignore_blanks", "threads", nullptr};
    static entry_point const entry = {"y*y*|$ppi:patch", keywords, false};
    call_frame call;
    int reverse = 0;
    int ignore_blanks = 0;
    if (call_frame_open(&call, args, kwargs, entry, &reverse, &ignore_blanks) < 0) return nullptr;
    int32_t const mode =
        (reverse ? PATCH_REVERSE : PATCH_NORMAL) | (ignore_blanks ? PATCH_IGNORE_BLANKS : 0);
    patch_counts counts = {0, 0, 0, 0};
    return call_frame_run(
        &call,
        [&](call_frame *frame) {
            return patch_apply_call(&frame->first.file, &frame->second.file, mode, &frame->out_sink,
                                    &frame->rejects_sink, &counts, &frame->settings.call);
        },
        [&](call_frame *frame) { return finish_patch(frame, &counts); });
}

// ---------------------------------------------------------------------------------------------
// Whole trees: libseam_file reads and writes the folders; the GIL is released meanwhile
// ---------------------------------------------------------------------------------------------

PyObject *tree_patch_error;  // seam.TreePatchError

// A sink that appends to a string: the output of a tree call, and its notes, one per line.
struct string_collector {
    std::string text;
    bool lines;  // each call is a note: end it with a newline
};

int collect_into_string(void *context, const membuf *ranges, int32_t count) {
    auto *const into = static_cast<string_collector *>(context);
    for (int32_t i = 0; i < count; i++) into->text.append(ranges[i].data, size_t(ranges[i].size));
    if (into->lines) into->text += '\n';
    return 0;
}

// The notes of a failed tree call without their last newline.
std::string notes_text(const string_collector &notes) {
    std::string text = notes.text;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text.empty() ? "the tree call failed" : text;
}

int tree_threads(int threads) {
    if (threads < 0) {
        PyErr_SetString(PyExc_ValueError, "threads must be 0 (every usable CPU) or more");
        return -1;
    }
    return threads == 0 ? seam_usable_cpus() : threads;
}

const char diff_tree_doc[] =
    "diff_tree($module, a, b, context=3, *, threads=1)\n"
    "--\n"
    "\n"
    "The tree patch that turns the folder a into the folder b, as `seam --diff -r a b`\n"
    "writes it: a part for each path that differs (text hunks, a checked delta of a binary\n"
    "file, mode and symbolic-link lines), b'' for equal trees. a and b are paths (str, bytes\n"
    "or os.PathLike).\n"
    "\n"
    "Raises seam.TreePatchError when a path cannot be read or is neither a file, a folder nor\n"
    "a symbolic link, MemoryError when memory runs out.";

PyObject *seam_diff_tree(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *const keywords[] = {"a", "b", "context", "threads", nullptr};
    PyObject *from = nullptr;
    PyObject *to = nullptr;
    int context = 3;
    int threads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&|i$i:diff_tree",
                                     const_cast<char **>(keywords), PyUnicode_FSConverter, &from,
                                     PyUnicode_FSConverter, &to, &context, &threads)) {
        Py_XDECREF(from);
        return nullptr;
    }
    int const thread_count = tree_threads(threads);
    PyObject *result = nullptr;
    if (thread_count >= 0) {
        seam_call call;
        seam_call_init(&call);
        call.threads = thread_count;
        seam_tree_options options;
        seam_tree_options_init(&options);
        options.context_lines = context;
        options.call = &call;
        string_collector out = {"", false};
        string_collector notes = {"", true};
        output_sink const out_sink = {&out, collect_into_string};
        output_sink const notes_sink = {&notes, collect_into_string};
        int rc = 0;
        Py_BEGIN_ALLOW_THREADS;
        rc = seam_diff_tree(PyBytes_AS_STRING(from), PyBytes_AS_STRING(to), &options, &out_sink,
                            &notes_sink);
        Py_END_ALLOW_THREADS;
        if (rc < 0) {
            PyErr_SetString(tree_patch_error, notes_text(notes).c_str());
        } else {
            result = PyBytes_FromStringAndSize(out.text.data(), Py_ssize_t(out.text.size()));
        }
    }
    Py_DECREF(from);
    Py_DECREF(to);
    return result;
}

const char patch_tree_doc[] =
    "patch_tree($module, dir, patch, strip=1, *, reverse=False, threads=1)\n"
    "--\n"
    "\n"
    "Applies the tree patch patch (bytes-like) to the folder dir, in place and all or nothing,\n"
    "as `seam --patch -r -p strip dir patch-file`: every part is checked and written to a\n"
    "temporary file first, and the folder changes only when every part applies whole. strip\n"
    "leading folders are taken off every path (1 takes off a/ and b/). reverse applies the\n"
    "text parts backwards (a binary part then refuses the patch). Returns None.\n"
    "\n"
    "Raises seam.TreePatchError, with nothing in dir changed, for a part refused (a path that\n"
    "leaves the folder, given twice, a file that differs from what the patch says, ...) or\n"
    "whose hunks do not fit: its text names each path and reason, .rejected is True when hunks\n"
    "did not fit (and nothing else failed), and .rejects holds their hunks.";

PyObject *seam_patch_tree(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *const keywords[] = {"dir", "patch", "strip", "reverse", "threads", nullptr};
    PyObject *dir = nullptr;
    Py_buffer view;
    int strip = 1;
    int reverse = 0;
    int threads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&y*|i$pi:patch_tree",
                                     const_cast<char **>(keywords), PyUnicode_FSConverter, &dir,
                                     &view, &strip, &reverse, &threads)) {
        Py_XDECREF(dir);
        return nullptr;
    }
    PyObject *result = nullptr;
    int const thread_count = tree_threads(threads);
    if (thread_count >= 0 && strip < 0) {
        PyErr_SetString(PyExc_ValueError, "strip must be 0 or more");
    } else if (thread_count >= 0 && check_input_size(&view, "patch") == 0) {
        // The patch is read from a copy, so that the buffer may change meanwhile.
        std::string const bytes(static_cast<const char *>(view.buf), size_t(view.len));
        seam_call call;
        seam_call_init(&call);
        call.threads = thread_count;
        seam_tree_options options;
        seam_tree_options_init(&options);
        options.strip = strip;
        options.mode = reverse ? PATCH_REVERSE : PATCH_NORMAL;
        options.call = &call;
        string_collector notes = {"", true};
        string_collector rejects = {"", false};
        output_sink const notes_sink = {&notes, collect_into_string};
        output_sink const rejects_sink = {&rejects, collect_into_string};
        memfile patch;
        memfile_block block;
        int rc = memfile_init_borrowed(&patch, &block, bytes.data(), int32_t(bytes.size()));
        Py_BEGIN_ALLOW_THREADS;
        rc = seam_patch_tree(PyBytes_AS_STRING(dir), &patch, &options, &notes_sink, &rejects_sink);
        Py_END_ALLOW_THREADS;
        if (rc == 0) {
            result = Py_None;
            Py_INCREF(result);
        } else {
            PyObject *const exception =
                PyObject_CallFunction(tree_patch_error, "s", notes_text(notes).c_str());
            if (exception != nullptr) {
                PyObject *const rejected = PyBool_FromLong(rc > 0);
                PyObject *const hunks =
                    PyBytes_FromStringAndSize(rejects.text.data(), Py_ssize_t(rejects.text.size()));
                if (rejected != nullptr && hunks != nullptr &&
                    PyObject_SetAttrString(exception, "rejected", rejected) == 0 &&
                    PyObject_SetAttrString(exception, "rejects", hunks) == 0) {
                    PyErr_SetObject(tree_patch_error, exception);
                }
                Py_XDECREF(rejected);
                Py_XDECREF(hunks);
                Py_DECREF(exception);
            }
        }
    }
    PyBuffer_Release(&view);
    Py_DECREF(dir);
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
    {"diff_tree", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(seam_diff_tree)),
     METH_VARARGS | METH_KEYWORDS, diff_tree_doc},
    {"patch_tree", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(seam_patch_tree)),
     METH_VARARGS | METH_KEYWORDS, patch_tree_doc},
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
// A class with a line has .line = None until an instance says otherwise.
PyObject *add_exception(PyObject *module, const char *name, const char *doc, PyObject *base,
                        bool line = false) {
    char qualified[64];
    PyOS_snprintf(qualified, sizeof qualified, "seam.%s", name);
    PyObject *fields = nullptr;
    if (line) {
        fields = PyDict_New();
        if (fields == nullptr || PyDict_SetItemString(fields, "line", Py_None) < 0) {
            Py_XDECREF(fields);
            return nullptr;
        }
    }
    PyObject *const type = PyErr_NewExceptionWithDoc(qualified, doc, base, fields);
    Py_XDECREF(fields);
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
        "The patch cannot be applied as a unified diff of one file. .line is the line of the\n"
        "patch (1-based, as the file has it) where the fault lies, or None. Raised itself for a\n"
        "hunk that does not read: a header that does not read as @@ -a[,b] +c[,d] @@, a body\n"
        "line that begins with another byte than ' ', '-' or '+', a body shorter or longer than\n"
        "its header's counts, or a '-', '+' or blank line right after a complete body.",
        error_base, true);
    if (malformed_patch_error == nullptr) return -1;
    no_hunk_error = add_exception(
        module, "NoHunkError",
        "The patch is not empty but holds no unified hunk: the output of diff -c, -e, --normal\n"
        "or -y, a binary delta, or the original given as the patch. .line is None.",
        malformed_patch_error, true);
    if (no_hunk_error == nullptr) return -1;
    several_files_error = add_exception(
        module, "SeveralFilesError",
        "The patch goes on with another file's changes after a hunk (a 'diff ', 'Index: ' or\n"
        "'Binary files ' line, or '--- ' and '+++ ' lines); .line is where that part begins.\n"
        "Split the patch into one per file.",
        malformed_patch_error, true);
    if (several_files_error == nullptr) return -1;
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
    if (malformed_delta_error == nullptr) return -1;
    tree_patch_error = add_exception(
        module, "TreePatchError",
        "diff_tree() or patch_tree() failed; the text names each path and its reason. For\n"
        "patch_tree() nothing in the folder changed; .rejected is True when hunks did not fit\n"
        "(and nothing else failed), .rejects holds their hunks.",
        error_base);
    return tree_patch_error == nullptr ? -1 : 0;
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
