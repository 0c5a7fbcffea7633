/*
 * seam.h - the public interface of libseam, the engine of the seam tool: text diffs, text patches
 * and binary deltas of files held in memory. C linkage; usable from C (C99 on) and C++.
 *
 * A program that embeds the engine does four things:
 *   1. installs its allocation functions once, with install_alloc_hooks(), or leaves the C
 *      library's malloc, free and realloc in place, which the engine uses until then;
 *   2. puts each input into a memfile: memfile_init(), then memfile_append_space() and a copy
 *      (or memfile_init_borrowed() over bytes it keeps, read in place);
 *   3. calls one entry point - text_diff(), patch_apply(), bdiff_encode(), rabdiff_encode() or
 *      bpatch_apply(), or its _call() form - with an output_sink that receives the result piece
 *      by piece;
 *   4. releases the memfiles it filled with memfile_release() (a borrowed one is just dropped).
 *
 * Rules shared by every function below:
 *  - The engine never touches files, streams or the environment and prints nothing. Input arrives
 *    as memfile records filled by the caller; every byte of output leaves through an output_sink
 *    supplied by the caller.
 *  - Results: a function that can fail returns an int: 0 (or a count of zero or more) on success
 *    and -1 on failure. A function that hands out memory returns null on failure. Each entry
 *    point lists what makes it fail (memory running out, malformed input, a sink that reports
 *    failure); its _call twin also tells which of these it was, in a seam_call record.
 *  - Ownership: the caller owns every record it passes in (memfiles, sinks, option records) and
 *    the engine keeps no pointer to any of them once the call returns. Whoever initialises a
 *    memfile releases it. A failing call releases what it allocated itself; nothing is left for
 *    the caller to clean up but what it owns.
 *  - Memory: all engine memory comes and goes through the allocation hooks: the C library's
 *    malloc, free and realloc, or those installed with install_alloc_hooks(). Install them once,
 *    before any engine memory exists (before the first memfile is filled).
 *  - Sizes, counts and offsets are signed 32-bit, so one memfile holds at most 2^31 - 1 bytes;
 *    the binary deltas' span entry points (seam_span, bdiff_encode_span() and its kin) take
 *    inputs of any size, with 64-bit sizes and offsets.
 *  - During a call, the memfiles handed to it must stay alive and unchanged: no append, no
 *    release, no change to their bytes (not from a sink either). The engine reads them in place,
 *    its line records pointing into their blocks, and changes nothing in them but their read
 *    cursors, which it leaves wherever its work stopped.
 *  - The ranges handed to a sink are valid only for the duration of that one sink call: a sink
 *    copies what it keeps.
 *  - Output is streamed: when a call fails, what the sink accepted before stays written, so a
 *    sink may hold part of a result after a call returned -1.
 *  - Nothing is kept between calls; the engine's only process-wide state is the hook table.
 *    Calls that share no memfile and no sink are otherwise independent and may therefore run in
 *    different threads at once, provided the hooks are thread-safe and were installed before the
 *    threads started. (Calls move the read cursors of their memfiles, so one memfile record is
 *    never handed to two calls at once.)
 *  - Threads: an entry point without _call, or a _call twin whose seam_call asks for one thread
 *    (threads = 1, the default), runs wholly in the thread that made it and starts no thread:
 *    its hook and sink calls come from that thread, so hooks may then keep per-thread state.
 *    A call asked for more threads (threads = 0 or N > 1) may start helper threads (POSIX
 *    threads) for its duration and joins them all before it returns, on success and on failure.
 *    Its allocation hooks are then called from several threads at once and must allow that:
 *    a block may be released, or resized, on another thread than the one that took it, and a
 *    hook that fails an allocation fails the call wherever it ran. The sink is always called
 *    from the caller's thread, in output order, whatever the thread count. The output does not
 *    depend on the thread count: it is byte for byte the output of the one-thread call. A
 *    helper that the system refuses to start means fewer threads, never a failure. Work too
 *    small for helpers to pay stays on the caller's thread.
 */
#ifndef SEAM_H
#define SEAM_H

#include <stdint.h>

/* The version of this header: major.minor.patch, and as one number, major * 10000 + minor * 100
 * + patch. seam_version_number() and seam_version_string() give the version of the library in
 * use at run time, which a program linked to a shared libseam compares with these. */
#define SEAM_VERSION_MAJOR 0
#define SEAM_VERSION_MINOR 1
#define SEAM_VERSION_PATCH 0
#define SEAM_VERSION_NUMBER \
    (SEAM_VERSION_MAJOR * 10000 + SEAM_VERSION_MINOR * 100 + SEAM_VERSION_PATCH)
#define SEAM_VERSION_STRING "0.1.0"

#if defined(__cplusplus) && __cplusplus >= 201703L
#define SEAM_NODISCARD [[nodiscard]]
#elif defined(__GNUC__)
#define SEAM_NODISCARD __attribute__((warn_unused_result))
#else
#define SEAM_NODISCARD
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the library, SEAM_VERSION_NUMBER and SEAM_VERSION_STRING as it was built. */
int32_t seam_version_number(void);
const char *seam_version_string(void);

/* ---------------------------------------------------------------------------------------------
 * Why a call failed, and the settings of one call
 *
 * Each entry point has a twin whose name ends in _call and whose last argument is a seam_call
 * record (or null): the record carries the settings of that one call (threads, the checked delta
 * form) and receives, when the call fails, why. The record belongs to the call it is handed to:
 * there is no process-wide or thread-wide error state, so calls on several threads each keep
 * their own reason. The entry points without _call behave as their twins given null.
 * ------------------------------------------------------------------------------------------- */

/* What went wrong, in seam_error.code. */
enum {
    SEAM_OK = 0,                    /* the call succeeded */
    SEAM_ERROR_NO_MEMORY = 1,       /* an allocation hook returned null */
    SEAM_ERROR_SINK = 2,            /* a sink returned a negative value */
    SEAM_ERROR_BAD_ARGUMENT = 3,    /* an argument the entry point refuses (detail tells which) */
    SEAM_ERROR_MALFORMED_PATCH = 4, /* position: the patch line (1-based); detail: what */
    SEAM_ERROR_NO_HUNK = 5,         /* a patch that is not empty holds no unified hunk */
    SEAM_ERROR_SEVERAL_FILES = 6,   /* position: the patch line where a second file's part begins */
    SEAM_ERROR_WRONG_SOURCE = 7,    /* the delta was made for another source: sizes and checksums */
    SEAM_ERROR_MALFORMED_DELTA = 8, /* position: the delta byte (0-based); detail: what */
    SEAM_ERROR_DAMAGED_DELTA = 9,   /* a checked delta whose checksum disagrees: position, detail */
    SEAM_ERROR_UNCHECKED_DELTA = 10, /* checked deltas only were asked for, and this one is not */
    SEAM_ERROR_TARGET_TOO_LARGE = 11 /* the delta's target is past the call's max_target_size:
                                        expected_size the target's size, actual_size the limit */
};

/* Why one call failed. code is SEAM_OK after a call that succeeded. detail refines code (its
 * values are those of the SEAM_DETAIL_ enumeration below); position, the sizes and the checksums
 * are meaningful for the codes that name them above, and 0 otherwise. */
typedef struct seam_error {
    int32_t code;
    int32_t detail;
    int64_t position;
    int64_t expected_size;      /* wrong source: the size the delta states; target too large: the
                                   target's size (at least) */
    int64_t actual_size;        /* wrong source: the size of the source given; target too large:
                                   the limit */
    uint64_t expected_checksum; /* wrong source: the checksum the delta states */
    uint64_t actual_checksum;   /* wrong source: the checksum of the source given */
} seam_error;

/* The settings of one call, and what became of it. Fill it with seam_call_init() and change
 * what differs. */
typedef struct seam_call {
    int32_t threads;  /* 1: the caller's thread alone; N > 1: at most N threads; 0: as many as
                         seam_available_cpus() */
    uint32_t flags;   /* SEAM_CALL_ flags below, combined with | */
    seam_error error; /* filled by the call */
} seam_call;

enum {
    SEAM_CALL_CHECKED_DELTA = 1u,    /* bdiff/rabdiff: write the checked delta form */
    SEAM_CALL_CHECKED_ONLY = 2u,     /* bpatch: refuse a delta of the plain form (the checked and
                                        the compressed forms are taken) */
    SEAM_CALL_COMPRESSED_DELTA = 4u, /* bdiff/rabdiff: write the compressed delta form, at
                                        seam_call_ext.level (checked as the checked form is) */
    SEAM_CALL_BOUNDED_MEMORY = 8u,   /* bdiff_encode_span(), rabdiff_encode_span(): the encoder
                                        of inputs past SEAM_SPAN_IN_MEMORY_MOST bytes, in memory
                                        bounded by the source's size, whatever the sizes */
    SEAM_CALL_EXTENDED = 0x40000000u /* the record is the call field of a seam_call_ext, whose
                                        further settings the call reads (seam_call_ext_init()
                                        sets it) */
};

/* The settings that seam_call has no field for. A seam_call_ext begins with a seam_call, and the
 * address of that field is what the _call entry points take: with SEAM_CALL_EXTENDED in
 * call.flags they read the fields after it, as far as size says the caller knows them, so a
 * program built against an older seam.h (a smaller size) gets the defaults for the fields it
 * does not know, and seam_call itself keeps its layout. Fill it with seam_call_ext_init(), change
 * what differs, and pass &ext.call; the reason of a failure arrives in ext.call.error. */
typedef struct seam_call_ext {
    seam_call call;
    uint32_t size;           /* sizeof(seam_call_ext) as the caller was built */
    int32_t level;           /* compressed deltas: the level, 1 to SEAM_COMPRESS_LEVEL_MAX; 0
                                for SEAM_COMPRESS_LEVEL_DEFAULT */
    uint32_t diff_flags;     /* text_diff_call: SEAM_DIFF_ flags below, combined with | */
    uint32_t reserved;       /* 0 */
    int64_t max_target_size; /* bpatch: the largest target accepted, in bytes; 0: no limit
                                (negative: SEAM_ERROR_BAD_ARGUMENT) */
} seam_call_ext;

/* The levels of the compressed delta form: 1 is the fastest, SEAM_COMPRESS_LEVEL_MAX aims for
 * the smallest delta, and the default balances speed and size. */
enum { SEAM_COMPRESS_LEVEL_DEFAULT = 5, SEAM_COMPRESS_LEVEL_MAX = 9 };

/* How text_diff_call() compares, in seam_call_ext.diff_flags. */
enum {
    SEAM_DIFF_MINIMAL = 1u,      /* the shortest edit script, as DIFF_MINIMAL */
    SEAM_DIFF_READABLE = 2u,     /* a diff anchored on rare lines, its changes slid where a reader
                                    looks for them; not with SEAM_DIFF_MINIMAL */
    SEAM_DIFF_SHOW_FUNCTION = 4u /* each hunk header followed by the nearest line before it that
                                    begins with a letter, '_' or '$' */
};

/* What refines a code, in seam_error.detail; 0 when nothing does. The text that
 * seam_error_text() gives for each code and detail is shown beside it; N is error.position. */
enum {
    SEAM_DETAIL_NONE = 0,
    /* SEAM_ERROR_BAD_ARGUMENT */
    SEAM_DETAIL_PATCH_DIRECTION = 1, /* "the patch direction is neither PATCH_NORMAL nor
                                        PATCH_REVERSE" */
    /* SEAM_ERROR_MALFORMED_PATCH; N is the 1-based line of the patch, counted as the file has
     * it (no-newline marker lines included) */
    SEAM_DETAIL_HUNK_HEADER = 2,       /* "line N: the hunk header does not read as
                                          @@ -a,b +c,d @@" */
    SEAM_DETAIL_BODY_LINE = 3,         /* "line N: a line inside a hunk begins with none of ' ',
                                          '-' and '+'" */
    SEAM_DETAIL_BODY_SHORT = 4,        /* "line N: the hunk ends before its header's counts are
                                          met" (N: the hunk's header line) */
    SEAM_DETAIL_BODY_LONG = 5,         /* "line N: the hunk holds more old or new lines than its
                                          header counts" */
    SEAM_DETAIL_BODY_AFTER_COUNTS = 6, /* "line N: the hunk goes on after its header's counts
                                          were met" (an undercounted hunk) */
    SEAM_DETAIL_STRAY_BACKSLASH = 7,   /* "line N: a no-newline marker that follows no hunk line
                                          with a newline" */
    /* SEAM_ERROR_MALFORMED_DELTA; N is the 0-based byte of the delta */
    SEAM_DETAIL_DELTA_SHORT = 8,         /* "at byte N: the delta is shorter than its 8-byte
                                            header" (N: the delta's size) */
    SEAM_DETAIL_DELTA_OPERATION = 9,     /* "at byte N: an unknown operation code" */
    SEAM_DETAIL_DELTA_CUT_OFF = 10,      /* "at byte N: an operation cut off at the end of the
                                            delta" */
    SEAM_DETAIL_DELTA_COPY_OUTSIDE = 11, /* "at byte N: a copy from outside the source" */
    /* SEAM_ERROR_MALFORMED_DELTA, of a checked delta */
    SEAM_DETAIL_DELTA_VERSION = 12,        /* "at byte 4: a checked delta of a later version than
                                              this library reads" */
    SEAM_DETAIL_DELTA_HEADER_CUT = 13,     /* "at byte N: the delta ends inside its 56-byte
                                              checked header" (N: the delta's size) */
    SEAM_DETAIL_DELTA_HEADER_FIELD = 14,   /* "at byte N: the header's window size or target size
                                              is out of range" */
    SEAM_DETAIL_DELTA_WINDOW_CROSSED = 15, /* "at byte N: an operation runs past the end of its
                                              window" */
    SEAM_DETAIL_DELTA_WINDOW_CUT = 16,     /* "at byte N: the delta ends before its last window
                                              is complete" (N: the delta's size) */
    SEAM_DETAIL_DELTA_TRAILING = 17,       /* "at byte N: bytes follow the last window" */
    /* SEAM_ERROR_DAMAGED_DELTA; N is the 0-based byte of the delta */
    SEAM_DETAIL_DAMAGED_HEADER = 18, /* "at byte 48: the delta is damaged: its header's checksum
                                        disagrees" */
    SEAM_DETAIL_DAMAGED_WINDOW = 19, /* "at byte N: the delta is damaged: the checksum of its
                                        window of target bytes from M on disagrees" (N: where the
                                        window begins in the delta; M, in actual_size, where it
                                        begins in the target: the bytes written before it) */
    SEAM_DETAIL_DAMAGED_TARGET = 20, /* "at byte 32: the delta is damaged: its target checksum
                                        disagrees with its windows" */
    /* SEAM_ERROR_TARGET_TOO_LARGE; N is expected_size, L actual_size */
    SEAM_DETAIL_TARGET_STATED = 21, /* "the delta's target of N bytes is past the limit of L
                                       bytes" (a form that states its target's size: refused
                                       before anything is written) */
    SEAM_DETAIL_TARGET_GROWN = 22,  /* "the delta's target grows past the limit of L bytes, to N
                                       bytes at least" (the plain form: the operation that would
                                       pass the limit, at byte position, is not written) */
    /* SEAM_ERROR_BAD_ARGUMENT */
    SEAM_DETAIL_LIMIT_NEGATIVE = 23, /* "the target size limit is negative" */
    /* SEAM_ERROR_MALFORMED_PATCH, of a tree patch */
    SEAM_DETAIL_TREE_HEADER = 24, /* "line N: a file header line of the tree patch does not
                                     read" */
    /* SEAM_ERROR_MALFORMED_DELTA, of a compressed delta */
    SEAM_DETAIL_DELTA_WINDOW_BODY = 25, /* "at byte N: a compressed window's streams do not make
                                           its target bytes" (N: where the window begins) */
    /* SEAM_ERROR_BAD_ARGUMENT */
    SEAM_DETAIL_COMPRESS_LEVEL = 26, /* "the compression level is outside 1 to 9" */
    SEAM_DETAIL_DIFF_MODES = 27,     /* "SEAM_DIFF_MINIMAL and SEAM_DIFF_READABLE were both
                                        asked for" */
    /* SEAM_ERROR_WRONG_SOURCE, from bpatch_apply_span() */
    SEAM_DETAIL_PLAIN_LARGE_SOURCE = 28, /* "a delta of the plain form is made for sources below
                                           2^31 bytes, and this source has N bytes" (N:
                                           actual_size) */
    /* a build of the engine without zstd (SEAM_WITH_ZSTD unset): SEAM_ERROR_BAD_ARGUMENT when
     * SEAM_CALL_COMPRESSED_DELTA is asked for, "the compressed delta form is not built into this
     * engine"; SEAM_ERROR_MALFORMED_DELTA when one is given to apply, "at byte 4: a compressed
     * delta, a form not built into this engine" */
    SEAM_DETAIL_COMPRESSED_NOT_BUILT = 29
};

/* The texts of the codes themselves (used when detail is SEAM_DETAIL_NONE):
 *   SEAM_OK                     "no failure"
 *   SEAM_ERROR_NO_MEMORY        "memory ran out"
 *   SEAM_ERROR_SINK             "the output could not be written"
 *   SEAM_ERROR_BAD_ARGUMENT     "an argument was refused"
 *   SEAM_ERROR_MALFORMED_PATCH  "line N: malformed patch"
 *   SEAM_ERROR_NO_HUNK          "no unified hunk in the patch"
 *   SEAM_ERROR_SEVERAL_FILES    "line N: the patch goes on with another file's changes; split it
 *                                into one patch per file"
 *   SEAM_ERROR_WRONG_SOURCE     "the delta was made for another source (of 14 bytes, checksum
 *                                25d204d2), not for this one (of 12 bytes, checksum 189b03aa)",
 *                                with expected_size, expected_checksum, actual_size and
 *                                actual_checksum in this order (checksums as 8 hex digits)
 *   SEAM_ERROR_MALFORMED_DELTA  "at byte N: malformed delta"
 *   SEAM_ERROR_DAMAGED_DELTA    "at byte N: the delta is damaged: its checksum disagrees"
 *   SEAM_ERROR_UNCHECKED_DELTA  "the delta is of the plain form, and only checked or compressed
 *                                deltas are taken"
 *   SEAM_ERROR_TARGET_TOO_LARGE "the delta's target is past the limit of L bytes"
 *   any other code              "unknown failure (code C)"
 * A detail that does not belong to the code is ignored. The texts speak of "the patch" and "the
 * delta": a program that has a file name for either may put it in their place (the seam tool
 * says "no unified hunk in change.diff"). */

/* Sets threads to 1, flags to 0 and the error to SEAM_OK. */
void seam_call_init(seam_call *call);

/* Fills ext->call as seam_call_init() does with SEAM_CALL_EXTENDED in its flags, ext->size with
 * sizeof(seam_call_ext) and every other field with 0, the default. */
void seam_call_ext_init(seam_call_ext *ext);

/* The number of CPUs this process may use (at least 1): those of its affinity mask.
 * seam_call.threads = 0 means this many. The engine reads no file, so a CPU quota set on the
 * process's control group is not counted here: a program that wants it counted passes its own
 * count (libseam_file's seam_usable_cpus() gives one). 1 in a build without threads
 * (SEAM_THREADS=OFF). */
int32_t seam_available_cpus(void);

/* Writes the reason of *error as one line of text without its line end into buffer (size bytes,
 * always terminated by a zero byte when size > 0) and returns the length of the whole text, as
 * snprintf does: a result of size or more means the text was cut. */
int32_t seam_error_text(const seam_error *error, char *buffer, int32_t size);

/* ---------------------------------------------------------------------------------------------
 * Byte ranges and output sinks
 * ------------------------------------------------------------------------------------------- */

/* One contiguous range of bytes: size bytes (0 or more) from data on. The engine hands ranges to
 * sinks; a caller hands one to membuf_checksum(). */
typedef struct membuf {
    const char *data;
    int32_t size;
} membuf;

/* Where the engine's output goes: the caller's context pointer and write function.
 *
 * The engine calls write(context, ranges, count) with an array of count ranges; their bytes,
 * taken range after range in array order, are the next piece of the output. Pieces that belong
 * together arrive in one call (a prefix and its line, an operation code and its bytes), so a sink
 * that handles each call as a unit never splits them; each entry point says what one call holds.
 * A range may have size 0: it adds nothing. The ranges point into the memfiles or into the
 * engine's own buffers and stay valid only until write returns.
 *
 * write returns 0 (any value of 0 or more) when it has taken the whole piece, and a negative value
 * when it failed; the engine then writes nothing more and its call returns -1. write must not
 * call the engine, nor change the memfiles of the running call. */
typedef struct output_sink {
    void *context;
    int (*write)(void *context, const membuf *ranges, int32_t count);
} output_sink;

/* ---------------------------------------------------------------------------------------------
 * Allocation hooks
 * ------------------------------------------------------------------------------------------- */

/* The process-wide allocation functions, through which the engine takes all its memory. context
 * is passed unchanged as the first argument of each hook. The hooks behave as malloc, free and
 * realloc do:
 *  - allocate(context, size) returns size bytes aligned for any type, or null on failure.
 *  - release(context, pointer) gives back a block from allocate or reallocate; pointer may be
 *    null, and then it does nothing.
 *  - reallocate(context, pointer, size) resizes a block, keeping its contents and possibly
 *    moving it, and returns its new place; on failure it returns null and leaves the block as it
 *    was. pointer may be null, and then it allocates.
 * A request may be for 0 bytes: return a non-null pointer then (as malloc(1) would), since the
 * engine takes null as failure; reallocate never frees.
 * Sizes are unsigned 32-bit: a need the hooks cannot express is an allocation failure inside the
 * engine, never a truncated request. A hook that returns null makes the engine call fail cleanly
 * (-1, or null), having released everything it took. */
typedef struct alloc_hooks {
    void *context;
    void *(*allocate)(void *context, uint32_t size);
    void (*release)(void *context, void *pointer);
    void *(*reallocate)(void *context, void *pointer, uint32_t size);
} alloc_hooks;

/* Copies the four fields of *hooks (not null) into the process-wide table and returns 0; the
 * caller's record may be discarded afterwards. Until it is called the table holds the C
 * library's malloc, free and realloc (a request of 0 bytes asks for 1). Call it once, before any
 * engine memory exists - before the first memfile is filled, before any other engine call -
 * and never while engine memory is in use: every block must go back through the hooks that gave
 * it, so a memfile filled under one allocator must never be released under another. */
int install_alloc_hooks(const alloc_hooks *hooks);

/* The three doors through which every engine allocation passes: they call the installed hook
 * with its context and return what it returns. When a table without functions was installed
 * (null fields), engine_allocate() and engine_reallocate() return null and engine_release()
 * does nothing. A program may use them for
 * memory of its own that it wants in the same heap. */
SEAM_NODISCARD void *engine_allocate(uint32_t size);
void engine_release(void *pointer);
SEAM_NODISCARD void *engine_reallocate(void *pointer, uint32_t size);

/* ---------------------------------------------------------------------------------------------
 * Memory files
 * ------------------------------------------------------------------------------------------- */

/* One block of a memfile: a single allocation holding these fields followed by capacity bytes,
 * data pointing at the first of them. The memfile owns its blocks; a program may read these
 * fields (to walk the chain itself, for instance) but changes them only through the memfile
 * functions. */
typedef struct memfile_block {
    struct memfile_block *next;
    int32_t size;     /* bytes in use from data on */
    int32_t capacity; /* bytes available at data */
    char *data;
} memfile_block;

/* A file held in memory as a chain of blocks, with one read cursor (read_block, read_offset) that
 * the block walk, the seek, the copy to a sink, the line estimate and the entry points all move.
 * The record is the caller's (on its stack, say); its fields may be read but are changed only
 * through the functions below.
 *
 * How the content is laid out in blocks matters:
 *  - the binary encoders take a memfile of any number of blocks, and read one of a single
 *    block (or none) in place; one of several blocks costs a copy of its bytes joined in one
 *    temporary block (through the hooks), so fill it with a single memfile_append_space() of the
 *    whole size where the size is known;
 *  - text is split into lines within blocks: the end of a block is by definition the end of a
 *    line, so a line cut across two blocks becomes two lines (the first without newline). A
 *    program that appends a file in pieces of fixed size (4 KiB reads, say) cuts lines and gets
 *    wrong diffs and patches: append the text in one piece, or at least line by line, or read
 *    the file with seam_read_fd() or seam_read_path() of libseam_file (seam_file.h), which read
 *    it into one block;
 *  - a delta read by bpatch_apply() may be split into blocks anywhere. */
typedef struct memfile {
    memfile_block *head;
    memfile_block *tail;
    int32_t block_size;  /* smallest capacity of a newly added block */
    int32_t total_size;  /* sum of the sizes of all blocks */
    int32_t read_offset; /* cursor position inside read_block */
    memfile_block *read_block;
    memfile_block *write_block;
} memfile;

/* Prepares an empty memfile (no block, size 0) whose new blocks will hold at least block_size
 * bytes (4096 or 8192 are good values; a larger append gets a block of its own size). Takes no
 * memory. Returns 0. */
int memfile_init(memfile *mf, int32_t block_size);

/* Prepares mf as a memfile of one block whose bytes are the caller's: size bytes (0 or more)
 * from data on, read in place, never copied. block is the caller's record for that block (on its
 * stack, say) and is filled here; data and block must outlive every use of mf. The engine reads
 * such a memfile as any other and changes nothing in its bytes. It owns no memory: never call
 * memfile_release(), memfile_append_space() or memfile_grow_last_block() on it, just drop the
 * record. Takes no memory. Returns 0, or -1 when size is negative (mf is then left empty).
 * The bytes must not change while a call reads them (another thread writing into them, a mapped
 * file that another process writes): the engine reads some ranges more than once and trusts what
 * it found the first time, so changing bytes can take it outside its own tables. Copy bytes that
 * may change into a memfile of its own first. */
int memfile_init_borrowed(memfile *mf, memfile_block *block, const char *data, int32_t size);

/* Gives back every block; every pointer into the memfile becomes invalid. The record is not
 * reset: initialise it again before any further use, and release it only once. */
void memfile_release(memfile *mf);

/* Extends mf by size bytes (size >= 0) and returns where the caller writes them; the bytes are
 * not cleared. The bytes of one call lie in one block and appends never move data, so every
 * pointer handed out stays valid until memfile_release(). A request that does not fit the last
 * block starts a new block of max(block_size, size) bytes; the room left in the old one stays
 * unused. A request of 0 bytes on an empty memfile still adds a block. Null when the allocation
 * fails, when size is negative, or when the file would exceed 2^31 - 1 bytes; mf is then
 * unchanged. For text, the end of a block is the end of a line: appending a file in pieces of a
 * fixed size starts new blocks inside lines, and each cut line becomes two (see memfile). */
SEAM_NODISCARD char *memfile_append_space(memfile *mf, int32_t size);

/* For filling a memfile whose final size is not known in advance (a pipe) as one block: resizes
 * the last block of mf (or adds a first one) to hold capacity bytes in all, moving it and its
 * bytes through engine_reallocate() when need be, and returns its data. A later
 * memfile_append_space() that fits the room gained takes it, after the bytes already there; the
 * caller may write into the room first. Since the block may move, nothing may point into it
 * yet. Null when memory runs out or capacity is below the bytes in use; mf is then unchanged. */
SEAM_NODISCARD char *memfile_grow_last_block(memfile *mf, int32_t capacity);

/* The file's length in bytes: the sum of the used sizes of its blocks. */
int32_t memfile_size(const memfile *mf);

/* 1 when mf holds one block or none, else 0. The binary encoders read such memfiles in place. */
int memfile_is_single_block(const memfile *mf);

/* The block walk: memfile_first_block() moves the walk to the first block and returns its data,
 * storing its used size in *size; memfile_next_block() moves on to the following one. Both
 * return null (and store nothing) when there is no block left. The walk is the read cursor's
 * block (read_block); read_offset is left as it was. The returned bytes may be read and, outside
 * an engine call, changed in place. */
char *memfile_first_block(memfile *mf, int32_t *size);
char *memfile_next_block(memfile *mf, int32_t *size);

/* Places the read cursor at an absolute byte offset, for memfile_copy_to_sink(). Returns 0, or -1
 * when offset < 0 or offset >= the file size; the cursor is then undefined until the next
 * successful seek or block walk. */
SEAM_NODISCARD int memfile_seek(memfile *mf, int32_t offset);

/* Delivers up to count bytes from the read cursor to the sink, one range per sink call and one
 * call per block touched, and moves the cursor past them. Returns the number of bytes delivered
 * (0 when count <= 0 or the cursor was never placed); less than count means the file ended or the
 * sink failed, and a piece the sink refused is not counted. */
int32_t memfile_copy_to_sink(memfile *mf, int32_t count, const output_sink *sink);

/* An estimate of the number of lines (at least 1), from the average length of at most the first
 * 256 lines; its cost does not grow with the file. The engine uses it to size line arrays before
 * filling them. Moves the read cursor. */
int32_t memfile_estimate_lines(memfile *mf);

/* ---------------------------------------------------------------------------------------------
 * Text diff
 * ------------------------------------------------------------------------------------------- */

/* The flags word of a text diff: 0 for the default, or DIFF_MINIMAL. Other bits are reserved;
 * pass them as 0. */
typedef uint32_t diff_options;
enum {
    /* Turns the search's heuristics and cost limit off: the result is a shortest edit script,
     * at a cost that can grow with the square of the input on very different files. Without it
     * (the seam tool's choice) the search stops refining very costly regions, and the diff, still
     * correct, may be a little longer than the shortest. */
    DIFF_MINIMAL = 2
};

/* Settings of the unified output: context_lines is the number of unchanged lines shown before and
 * after each change (the seam tool uses 3). A negative value counts as 0. */
typedef struct emit_options {
    int32_t context_lines;
} emit_options;

/* Writes the unified diff of old_file against new_file to sink, with the options and emit (not
 * null) settings. Lines are split at newlines and at block ends; two lines are equal when their
 * bytes, newline included, are identical.
 *
 * The text is hunks only, no file name lines: each hunk is a header "@@ -a,b +c,d @@\n" (1-based
 * start and count of the old and the new range, both counts always written; the start of an
 * empty range is the line after which it lies) followed by body lines, each a prefix byte and the
 * line as it stands in its file: " " context (from the old file), "-" removed, "+" added; the
 * removed lines of a change come before its added lines. A line without a final newline is
 * followed by "\n\\ No newline at end of file\n". Changes separated by at most 2 x
 * context_lines unchanged lines share a hunk. Nothing at all is written for equal files.
 *
 * The sink receives each header in one call of one range, and each body line in one call of two
 * or three ranges: the prefix, the line (in place in the memfile) and, when the line lacks its
 * newline, the 29-byte no-newline marker. Nothing is written before both files have been
 * compared. Returns 0, or -1 when memory runs out or the sink fails; what was written before
 * stays written. */
SEAM_NODISCARD int text_diff(memfile *old_file, memfile *new_file, diff_options options,
                             const emit_options *emit, const output_sink *sink);

/* text_diff() with the settings of call (or null), which receives why the call failed:
 * SEAM_ERROR_NO_MEMORY, SEAM_ERROR_SINK, or SEAM_ERROR_BAD_ARGUMENT with SEAM_DETAIL_DIFF_MODES
 * before anything is written. text_diff() is this call with a null record.
 *
 * The diff_flags of a seam_call_ext choose how the lines are compared:
 * - SEAM_DIFF_MINIMAL: the shortest edit script (as DIFF_MINIMAL in options);
 * - SEAM_DIFF_READABLE: lines that occur once in a stretch on both sides are matched first,
 *   and the stretches between them compared again, the shortest script where no such line is
 *   left; then each run of added or removed lines that equal lines let slide is moved to begin
 *   after a blank line, else at its own least indentation. Near the shortest on moved blocks
 *   and on much-changed files, at about the default's speed;
 * - SEAM_DIFF_SHOW_FUNCTION, with either or neither: each hunk header is followed by a blank
 *   and the nearest old line before the hunk (context included) that begins with an ASCII
 *   letter, '_' or '$', cut to 40 bytes and stripped of its trailing blanks; nothing when
 *   there is none ("@@ -5,7 +5,8 @@ int main(void)\n").
 * Every mode writes the same form of unified diff, which patch_apply() and GNU patch read. */
SEAM_NODISCARD int text_diff_call(memfile *old_file, memfile *new_file, diff_options options,
                                  const emit_options *emit, const output_sink *sink,
                                  seam_call *call);

/* ---------------------------------------------------------------------------------------------
 * Text patch
 * ------------------------------------------------------------------------------------------- */

/* The mode word of patch_apply(): a direction in the low byte (PATCH_NORMAL or PATCH_REVERSE;
 * any other is refused), option flags above it, combined with |. */
enum {
    PATCH_NORMAL = '-',         /* apply the hunks as written: old text becomes new */
    PATCH_REVERSE = '+',        /* apply them backwards: new text becomes old */
    PATCH_IGNORE_BLANKS = 0x100 /* compare lines without leading and trailing blanks and tabs */
};

/* Applies the unified diff held in patch to original and writes the patched text to result.
 *
 * The patch is read as text_diff() or diff -u writes it, for one file. A hunk is a header
 * "@@ -a[,b] +c[,d] @@" (a missing count is 1; text after the closing "@@" is ignored) and the
 * body lines that its counts call for: each line that begins with " " is context (one line of
 * each side), "-" a removed line, "+" an added one, and an empty line, while both sides still
 * want lines, an empty context line (one whose blank an editor stripped). A line that begins
 * with a backslash, after a line with a newline, removes that line's newline. The body ends
 * where the counts are met; the lines after it, and those before the first hunk (file name
 * lines, mail headers, any text), are outside hunks and skipped. A line outside hunks that
 * begins with "@" must be a valid header.
 *
 * The patch is refused, with -1, when:
 *  - it is not empty but holds no hunk (SEAM_ERROR_NO_HUNK): a context, ed, normal or
 *    side-by-side diff, a binary delta, or the operands swapped; nothing is written. An empty
 *    patch (the diff of equal files) is applied, changing nothing;
 *  - after a hunk, a line begins with "diff ", "Index: " or "Binary files ", or a "--- " line is
 *    followed by a "+++ " line: the patch goes on with another file (SEAM_ERROR_SEVERAL_FILES,
 *    position the line where that part begins), found before anything is written;
 *  - a hunk is malformed (SEAM_ERROR_MALFORMED_PATCH with the line and what was wrong): a header
 *    that does not read so, a body line that begins with another byte, a body that ends before
 *    its counts are met or goes past one of them, a line right after a complete body that begins
 *    with " ", "+" or "-" (an undercounted hunk; the mail signature line "-- " and a "--- " line
 *    excepted), or a backslash line with no line to take the newline from. The hunks before a
 *    malformed one have been applied or rejected, and what they wrote stays written.
 * Positions are 1-based lines of the patch as the file has them.
 *
 * A hunk's source side is the text it must find (its context and removed lines; in reverse its
 * context and added lines), its target side the text it leaves (context and added lines; in
 * reverse context and removed lines). Each hunk is looked for at its stated line moved by the
 * drift, the distance by which the hunks before it were found away from their stated lines
 * (0 for the first hunk; a rejected hunk leaves it as it was), then at the nearest place where
 * it fits, searching outwards (at equal distance the later place first), never with its first
 * change before lines already written and never at a place beyond the end of original, so that
 * a hunk without source lines stated past the end goes at the end. Hunks of 5, 6 and 7 or more
 * source lines may be placed with up to 1, 2 and 3 mismatching lines among their first and last
 * context lines. Lines compare equal regardless of their carriage returns and newlines at the
 * end (and of leading and trailing blanks and tabs with PATCH_IGNORE_BLANKS).
 *
 * A hunk with context lines and changes is also looked for already applied: at every place that
 * the search without mismatches visits, its target side is compared as well. Where only the
 * target side stands, or both stand and the hunk removes no line (an insertion whose lines are
 * there already, as an append applied twice), the hunk counts as already applied: it is not
 * applied again, and it is written to reject like a hunk that fits nowhere. Where both stand and
 * the hunk removes lines, it is applied, since the lines it removes are there. Applying a patch
 * to its own result thus changes nothing. Every hunk that fits nowhere or is already applied is
 * written to reject and the run goes on.
 *
 * Line ends: context lines are written as original has them and rejects as patch has them. An
 * added line keeps its line end too, unless both texts have one kind of line end each and the
 * two differ (every line of patch that ends with a newline, headers and text around the hunks
 * included, ends in CR LF and every such line of original in LF alone, or the other way round):
 * then each added line that ends with a newline gets original's kind instead, so that an LF
 * patch makes a CRLF file a CRLF file and a mailed CRLF patch leaves an LF file LF. A patch or
 * an original with both kinds, or with no newline at all, has its added lines written as they
 * stand.
 *
 * result receives the patched text as whole lines, one range per line, in place in the memfiles:
 * each run of original lines between hunks in one call (as many ranges as lines), the lines
 * after the last hunk in calls of up to 4096 ranges, and each line inside an applied hunk in a
 * call of its own (a context line as original has it, its line end kept; an added line as patch
 * has it, or its text and original's kind of line end as two ranges). reject receives each
 * rejected or already applied hunk in unified form, of the same direction as the application,
 * its first start moved by the net number of lines that the hunks applied before it added (and
 * kept from 1 to 2^31 - 1, so that the reject reads back as a patch): its header in one call of
 * one range, then each body line in one call, followed by the no-newline marker in the same call
 * when the line lacks its newline. Neither sink may be null, even when no hunk is rejected.
 *
 * Returns the number of hunks applied somewhere else than stated or with mismatching context (0
 * or more; rejected and already applied hunks do not make the run fail, and only the counts of
 * patch_apply_call() tell of them), or -1 when the direction is unknown
 * (SEAM_ERROR_BAD_ARGUMENT, nothing written), the patch is refused as above, memory runs out
 * (the lines of original are indexed as the hunks reach them, so this can happen after output
 * has begun), or a sink fails; what was written before stays written. */
SEAM_NODISCARD int patch_apply(memfile *original, memfile *patch, int32_t mode,
                               const output_sink *result, const output_sink *reject);

/* Counts of one patch_apply_call() run. */
typedef struct patch_counts {
    int32_t applied;         /* hunks applied where stated, without mismatching context */
    int32_t inexact;         /* applied elsewhere than stated or with mismatching context */
    int32_t rejected;        /* fitting nowhere: written to reject */
    int32_t already_applied; /* found already applied: written to reject, not applied */
} patch_counts;

/* patch_apply() that also counts what became of each hunk, with the settings of call (or null),
 * which receives why the call failed: SEAM_ERROR_BAD_ARGUMENT (SEAM_DETAIL_PATCH_DIRECTION),
 * SEAM_ERROR_NO_HUNK, SEAM_ERROR_SEVERAL_FILES, SEAM_ERROR_MALFORMED_PATCH (with the patch line
 * and a SEAM_DETAIL_ of a hunk), SEAM_ERROR_NO_MEMORY or SEAM_ERROR_SINK. patch_apply() is this
 * call with null counts and a null record.
 *
 * counts, when not null, is zeroed at the start and updated as each hunk is dealt with: a hunk
 * is counted once its lines have been written to result or reject (its trailing context goes
 * with the copy that follows), before any sink call of the next hunk and before the call
 * returns. A sink may thus read it between hunks: a reject sink that receives a hunk header
 * knows, by what changed since the header before, whether that hunk was rejected or already
 * applied. When the call returns -1 it holds the hunks dealt with before the failure (not the
 * one that failed). Every hunk of a completed run is counted once: a run with rejected +
 * already_applied = 0 applied the whole patch. Returns what patch_apply() returns:
 * counts->inexact, or -1. */
SEAM_NODISCARD int patch_apply_call(memfile *original, memfile *patch, int32_t mode,
                                    const output_sink *result, const output_sink *reject,
                                    patch_counts *counts, seam_call *call);

/* ---------------------------------------------------------------------------------------------
 * Binary deltas
 *
 * A delta turns a source into a target. It is an 8-byte header followed by operations back to
 * back up to its end; every multi-byte number is unsigned 32-bit little-endian:
 *   header  source checksum (4 bytes, see checksum_update), source size (4 bytes)
 *   1 n <n bytes>            short literal: n (1 byte) bytes to append
 *   3 n32 <n bytes>          long literal: n (4 bytes) bytes to append
 *   2 offset32 length32      copy: append length bytes of the source from byte offset on
 * The delta says nothing of the target: the target is what the operations produce, in order.
 * Only the source is checked, by its checksum and size. The encoders write literals of 1 to 255
 * bytes in the short form, longer ones in the long form, and never split a run of literal bytes.
 * Example: the 16 bytes 26 01 4A 02 03 00 00 00 01 06 61 62 63 61 62 63 turn "abc" into
 * "abcabc".
 *
 * The checked form (written when a _call twin is given SEAM_CALL_CHECKED_DELTA) also proves what
 * it rebuilds. Numbers are little-endian; checksums are xxHash's XXH3 in its canonical
 * (big-endian) byte order. A 56-byte header:
 *   0  "SEAM" (53 45 41 4D)     4  version 2 with the top bit set (02 00 00 80)
 *   8  source checksum (4 bytes, as above)   12  window size W (4 bytes, 1 to 16 MiB)
 *   16 source size (8 bytes)                 24  target size T (8 bytes)
 *   32 target checksum: XXH3-128 of T and W (8 bytes each) and the XXH3-128 of each window's
 *      target bytes in order (16 bytes)      48  XXH3-64 of bytes 0 to 47 (8 bytes)
 * then ceil(T / W) windows, window i making target bytes i*W up to (i+1)*W (or T): the
 * operations above, none running past the window's end (the encoders split theirs there), and
 * the window's XXH3-128 (16 bytes) of its first target byte, T and the header's checksum (8
 * bytes each), the code and operand bytes of its operations in order, and the XXH3-128 of its
 * target bytes. The delta ends right after the last window. Version 1, which the encoders wrote
 * before, has no header checksum in its windows' checksums and is still read; a window of it
 * taken from another delta of the same source and target size passes its own checksum, and
 * only the target checksum at the end fails. Beside codes 1 to 3 a window may hold code 4 offset64
 * length32, a copy from an 8-byte offset (for sources past 4 GiB; the encoders of today never write
 * it). A plain delta has its source size, below 2^31, where the checked one has its version word,
 * 2^31 or more, so no delta can be taken for the other form: a delta whose first four bytes are
 * "SEAM" and whose next four have the top bit set is read as checked (another version is refused
 * as malformed); every other delta is read as plain, even one whose source checksum happens to
 * be the bytes "SEAM". Every byte of a checked delta is covered by a checksum, so a flipped
 * byte, a cut anywhere, bytes appended, or windows swapped, dropped, repeated or (version 2)
 * taken from another delta make the
 * application fail. It catches damage, not tampering: whoever can change a delta can write
 * matching checksums; check a delta from a channel you do not trust with a cryptographic hash
 * or signature.
 *
 * The compressed form (SEAM_CALL_COMPRESSED_DELTA) is checked as the checked form is, and its
 * operations are entropy-coded with zstd. Its 56-byte header is the checked header with the
 * magic "SEAZ" (53 45 41 5A) and version 1 (01 00 00 80); windows of W bytes (the encoders write
 * 8 MiB, at most 16 MiB) follow, each standing alone:
 *   body size B (4 bytes)   content check: the first 8 bytes of the XXH3-128 of the window's
 *   target bytes   body (B bytes)   body check: XXH3-64 of the window's first target byte, T
 *   and the header's own checksum (8 bytes each), then the body size, the content check and
 *   the body
 * so a window checks its place, the target's size and the delta it belongs to: one taken from
 * another delta of the same source and target size fails before any of its bytes is written.
 * The body is a modes byte, whose bit s (0 to 3) says that stream s is stored as a zstd frame
 * without its 4-byte magic number; bit 4, that the literal stream (compressed) was made with a
 * prefix, the bytes its matches may reach back into: the window's aligned source, which is for
 * each literal run the source bytes after the previous copy's end (before the window's first
 * copy: those before the copy after the run) for the run's length and 32 bytes more, joined and
 * cut at W + 4096 bytes; bit 5 (with bit 4), that a source range leads the prefix, stated by two
 * varints right after the modes byte: its first byte's offset and its length (1 to W bytes,
 * inside the source); its other bits are 0. Then come, for each of the four streams, its decoded
 * size (a varint: 7 bits a byte, least significant first, the top bit on every byte but the
 * last) and, when compressed, its stored size (a varint), then the streams one after the other:
 *   0 lengths    per command: the literal length L, then the copy length C times 2, plus 1
 *                when the copy's bytes are added to (varints)
 *   1 addresses  per copy (C > 0): its source offset less the end of the window's previous copy
 *                (0 before the first), zigzag-coded (2v for v >= 0, -2v - 1 below) as a varint
 *   2 literals   the literal bytes, in order
 *   3 added      per copy with the bit set: C bytes, each added (modulo 256) to its source byte
 * A command writes L literal bytes, then C bytes of the source. A stream decodes to at most W
 * bytes (literals, added) or 2W + 64 (lengths, addresses), and its frame may ask for a window
 * of at most 2^26 bytes, so applying a window takes at most about 9W whatever the delta says
 * (6W of streams, W of its bytes, and a prefix of at most 2W + 4096 bytes).
 * ------------------------------------------------------------------------------------------- */

enum {
    DELTA_HEADER_SIZE = 8,     /* bytes of the header */
    DELTA_OP_INSERT_SHORT = 1, /* operation codes, as above */
    DELTA_OP_COPY = 2,
    DELTA_OP_INSERT_LONG = 3
};

/* Settings of bdiff_encode(). */
typedef struct bdiff_options {
    int32_t block_size; /* bytes per indexed source block (the seam tool uses 16); values below
                           16 count as 16 */
} bdiff_options;

/* The source checksum of a delta: the Adler-32 arithmetic (two sums modulo 65521, the high one
 * times 65536 plus the low one) with both sums starting at 0 instead of 1, so that an empty
 * source has checksum 0 ("abc" has 0x024A0126). checksum_update() extends a running value over
 * size bytes (a size of 0 or less leaves it unchanged): started from 0 and applied to pieces in
 * order, it gives the checksum of their concatenation. memfile_checksum() covers all blocks of
 * mf (it moves the read cursor); membuf_checksum() one range. */
uint32_t checksum_update(uint32_t value, const char *data, int32_t size);
uint32_t memfile_checksum(memfile *mf);
uint32_t membuf_checksum(const membuf *range);

/* Writes to sink a delta that turns source into target. The source is cut into blocks of
 * options->block_size bytes (options not null) at offsets 0, B, 2B, ... and indexed by checksum;
 * the target is walked one byte at a time, and where its next B bytes have the checksum of a
 * source block and agree with it for at least 9 bytes, a copy begins that runs as far as the
 * bytes agree. The rest of the target goes into literals. Both memfiles may hold any number of
 * blocks: a match and a literal may span block ends.
 *
 * The delta is written while the target is scanned. The sink receives the header in one call of
 * one range, each literal in one call of two ranges (the operation code and length, then the
 * bytes in place in the target, or in its joined copy), each copy in one call of one range. A sink
 * that appends each of its calls to a memfile in one memfile_append_space() therefore builds a
 * delta that bpatch_apply() reads directly.
 *
 * Returns 0, or -1 when memory runs out (nothing written) or the sink fails. */
SEAM_NODISCARD int bdiff_encode(memfile *source, memfile *target, const bdiff_options *options,
                                const output_sink *sink);

/* bdiff_encode() with the settings of call (or null), which receives why the call failed. With
 * SEAM_CALL_CHECKED_DELTA in call->flags it writes the checked form, in windows of 1 MiB of
 * target, with the same operations split at window boundaries; the sink receives the header and
 * each window checksum in one call of one range, the operations as above. It hashes the whole
 * target before writing, so memory running out is found before anything is written. With
 * SEAM_CALL_COMPRESSED_DELTA (which wins over SEAM_CALL_CHECKED_DELTA) it writes the compressed
 * form at seam_call_ext.level (SEAM_ERROR_BAD_ARGUMENT with SEAM_DETAIL_COMPRESS_LEVEL, before
 * anything is written, for a level outside 0 to SEAM_COMPRESS_LEVEL_MAX): the header in one
 * call, then each window in one call of one range, a batch of windows (one per thread) encoded
 * at a time; memory running out may then leave the start of the delta written. The delta is the
 * same at every thread count. */
SEAM_NODISCARD int bdiff_encode_call(memfile *source, memfile *target, const bdiff_options *options,
                                     const output_sink *sink, seam_call *call);

/* Writes to sink a delta in the same format, found through a rolling 64-bit polynomial
 * fingerprint of 20-byte windows: the source is indexed at every 20th offset, each target window
 * is looked up, and a hit is widened backwards and forwards byte by byte; it becomes a copy when
 * it covers at least 12 bytes. Copies can thus start at any source offset. Same conditions,
 * sink calls and results as bdiff_encode(), except that nothing is written before the whole
 * target has been scanned. */
SEAM_NODISCARD int rabdiff_encode(memfile *source, memfile *target, const output_sink *sink);

/* rabdiff_encode() with the settings of call (or null), which receives why the call failed;
 * SEAM_CALL_CHECKED_DELTA and SEAM_CALL_COMPRESSED_DELTA as for bdiff_encode_call(). */
SEAM_NODISCARD int rabdiff_encode_call(memfile *source, memfile *target, const output_sink *sink,
                                       seam_call *call);

/* Checks that delta was made for source (the checksum and size in its header), then streams the
 * target to sink: each literal in one call of one range per delta block it touches (in place in
 * the delta; an empty literal gives a range of size 0), each copy in one call of one range per
 * source block it touches. The target is never built in memory. delta and source may be split
 * into blocks anywhere (a header or an operation may span blocks).
 *
 * A delta of the checked form is applied window by window: each window's operations are run
 * first into its checksum and, only when that agrees, again into sink. What a damaged checked
 * delta lets out is thus the true target up to the start of its first damaged window (all of it
 * when only bytes after the last window are wrong), and nothing at all when the header is.
 *
 * Returns 0, or -1 when delta is shorter than its header or names another source (both found
 * before anything is written), holds an unknown operation code or an operation cut off at the
 * end of the delta, has a copy that does not lie wholly inside the source, is a checked delta
 * that fails its checksums or its layout, or when the sink fails; what was written before stays
 * written. A compressed delta is applied as a checked one, each window's streams decoded and
 * its bytes made in memory taken from the hooks, then written in one sink call (memory running
 * out fails the call, having written the windows before); the plain and the checked forms
 * allocate nothing. Moves the read cursors of both
 * memfiles. */
SEAM_NODISCARD int bpatch_apply(memfile *source, memfile *delta, const output_sink *sink);

/* bpatch_apply() with the settings of call (or null), which receives why the call failed. With
 * SEAM_CALL_CHECKED_ONLY in call->flags a delta of the plain form is refused with
 * SEAM_ERROR_UNCHECKED_DELTA before anything is written. A seam_call_ext with max_target_size
 * N > 0 bounds the target: a delta whose header states a larger one (the checked form) is
 * refused before anything is written, with SEAM_DETAIL_TARGET_STATED; the plain form, which
 * states none, fails when an operation would take the output past N bytes, with
 * SEAM_DETAIL_TARGET_GROWN and at most N bytes written. Both fail with
 * SEAM_ERROR_TARGET_TOO_LARGE, before the source is checked when the header tells. The windows
 * of a compressed delta are checked and decoded a batch at a time on the call's threads (each
 * window's decoded streams and bytes held until it is written; at most 64 MiB of windows at
 * once, counting twice the window size each), and written in order from the caller's thread:
 * the output, and any failure, are those of one thread. */
SEAM_NODISCARD int bpatch_apply_call(memfile *source, memfile *delta, const output_sink *sink,
                                     seam_call *call);

/* ---------------------------------------------------------------------------------------------
 * Binary deltas of inputs of any size
 *
 * The memfile entry points above take inputs below 2^31 bytes. Those below read spans: ranges of
 * the caller's memory of any size (a mapped file, say; libseam_file's seam_map_path() makes one),
 * read in place and never copied, with the same sinks, hooks and seam_call settings, reasons
 * included. The bytes of a span must stay readable and unchanged for the whole call.
 * ------------------------------------------------------------------------------------------- */

/* size bytes (0 or more) from data on; data may be null when size is 0. */
typedef struct seam_span {
    const char *data;
    int64_t size;
} seam_span;

/* The span encoders encode inputs of up to this many bytes each (160 MiB) with the in-memory
 * encoders of the memfile entry points, and larger ones in memory bounded by the source's size. */
enum { SEAM_SPAN_IN_MEMORY_MOST = 167772160 };

/* bdiff_encode_call() of two spans. When neither is larger than SEAM_SPAN_IN_MEMORY_MOST bytes
 * (160 MiB) the delta is, byte for byte, that of bdiff_encode_call() with the same settings.
 * When either is larger (or call asks for SEAM_CALL_BOUNDED_MEMORY, whatever the sizes), it is
 * found in memory that does not grow with the target and is at most 64 MiB plus 1/32 of the
 * source: the source is indexed at content-defined anchors (the ends of 32-byte windows whose
 * fingerprint meets a mask), on average one per options->block_size bytes or, when that is
 * below what the bound allows, one per more; the target is looked up at its own anchors, and
 * each candidate is confirmed against the source's bytes and widened both ways. Its form is the
 * one call asks for, else the plain form when both inputs are below 2^31 bytes and the
 * compressed form at seam_call_ext.level when either is not. The target is scanned in pieces of
 * 8 MiB, on the call's threads; the delta is the same at every thread count. Returns 0, or -1
 * with call (or null) told why, as bdiff_encode_call(); memory running out may leave the start
 * of the delta written. A negative size is SEAM_ERROR_BAD_ARGUMENT. */
SEAM_NODISCARD int bdiff_encode_span(const seam_span *source, const seam_span *target,
                                     const bdiff_options *options, const output_sink *sink,
                                     seam_call *call);

/* rabdiff_encode_call() of two spans: up to SEAM_SPAN_IN_MEMORY_MOST bytes each, its delta byte
 * for byte; beyond, the encoder of bdiff_encode_span() at its default anchor spacing. */
SEAM_NODISCARD int rabdiff_encode_span(const seam_span *source, const seam_span *target,
                                       const output_sink *sink, seam_call *call);

/* bpatch_apply_call() of a source span and a delta span, of any size: the target is streamed to
 * sink, the compressed form one window at a time (its decoded streams, prefix and bytes, at most
 * about 9 times its window size, are all the memory it takes, for each window of a batch). A
 * delta of the plain form, whose header holds a 32-bit source size, is refused over a source of
 * 2^31 bytes or more (SEAM_ERROR_WRONG_SOURCE with SEAM_DETAIL_PLAIN_LARGE_SOURCE, before
 * anything is written). A sink call still carries at most 2^30 bytes of a copy in one range. */
SEAM_NODISCARD int bpatch_apply_span(const seam_span *source, const seam_span *delta,
                                     const output_sink *sink, seam_call *call);

/* The forms of delta, in delta_header.form. A later library may read further forms: a program
 * that meets a form it does not know takes it as a delta it cannot describe. */
enum {
    SEAM_DELTA_PLAIN = 1,     /* the 8-byte header and the operations */
    SEAM_DELTA_CHECKED = 2,   /* the checked form */
    SEAM_DELTA_COMPRESSED = 3 /* the compressed form */
};

/* What the header of a delta states. */
typedef struct delta_header {
    int32_t form;             /* SEAM_DELTA_ */
    int32_t version;          /* the form's version (checked: 1 or 2, compressed: 1); 0: the form
                                 has none */
    int32_t header_size;      /* bytes of the header: 8 plain, 56 checked or compressed */
    int32_t window_size;      /* target bytes per window; 0: the form has no windows */
    int64_t source_size;      /* the size of the source the delta was made for */
    uint64_t source_checksum; /* that source's checksum (checksum_update()) */
    int64_t target_size;      /* the target's size; -1: the form does not state it (plain) */
    /* the target's checksum as the header holds it (checked, compressed: the 16 bytes at byte
     * 32); zeros when the form has none */
    unsigned char target_checksum[16];
} delta_header;

/* Reads the header of delta into *header without applying it and without the source: the form,
 * the source's size and checksum and, where the form states them, the target's size and
 * checksum. A checked or compressed header is verified by its own checksum, so what it gives is
 * what its encoder wrote. Returns 0, or -1 with *header zeroed and call (or null) told why:
 * SEAM_ERROR_MALFORMED_DELTA (SEAM_DETAIL_DELTA_SHORT, SEAM_DETAIL_DELTA_HEADER_CUT,
 * SEAM_DETAIL_DELTA_VERSION, SEAM_DETAIL_DELTA_HEADER_FIELD) or SEAM_ERROR_DAMAGED_DELTA
 * (SEAM_DETAIL_DAMAGED_HEADER), the failures that bpatch_apply_call() would report for the same
 * header. Reads only the header's bytes; delta may be split into blocks anywhere. Allocates
 * nothing. */
SEAM_NODISCARD int delta_header_read(const memfile *delta, delta_header *header, seam_call *call);

/* ---------------------------------------------------------------------------------------------
 * Tree patches: the changes of a whole folder in one patch
 *
 * A tree patch is a run of parts, one per path, each a header and the path's content change.
 * The seam tool writes them for --diff -r and reads them for --patch -r; the engine only reads
 * and writes the text (libseam_file walks folders and writes files). A part as seam writes it:
 *   diff -ruN a/PATH b/PATH            always; a path with a blank, a tab, a quote, a backslash,
 *                                      a control byte or a byte of 128 or more is written
 *                                      between double quotes, with \" \\ \a \b \t \n \v \f \r
 *                                      and three-digit octal escapes, as GNU diff writes it
 *   old mode 100644 / new mode 100755  a regular file whose exec bit changes
 *   new file mode 100644 (or 100755)   a regular file that did not exist as one
 *   deleted file mode 100644           a regular file that does not exist as one afterwards
 *   old symlink TARGET                 a symbolic link before (quoted as a path is)
 *   new symlink TARGET                 a symbolic link afterwards
 *   --- a/PATH (or /dev/null)          a text change: the unified hunks of the old content
 *   +++ b/PATH (or /dev/null)          against the new one (empty where the side is no file)
 *   @@ ... hunks
 *   binary delta N                     or a binary change: a delta of N bytes (compressed or
 *                                      checked, never plain) from the
 *   <lines of base 85>                 old content to the new one, in lines of up to 52 bytes:
 *                                      a letter for the count (A-Z 1 to 26, a-z 27 to 52), then
 *                                      each 4 bytes (the last group padded with zero bytes) as 5
 *                                      digits, most significant first, of the alphabet 0-9 A-Z
 *                                      a-z !#$%&()*+-;<=>?@^_`{|}~
 * GNU patch skips every line but the diff, ---, +++ and hunk lines, so it applies the text
 * parts.
 *
 * tree_patch_read() also reads the parts of GNU diff -ruN (a side dated at the epoch is no file)
 * and of version-control tools (diff --git, index, similarity, mode and rename lines).
 * ------------------------------------------------------------------------------------------- */

/* What a path is on one side of a part. */
enum {
    TREE_ENTRY_NONE = 0,   /* nothing: the part creates the path or removes it */
    TREE_ENTRY_FILE = 1,   /* a regular file */
    TREE_ENTRY_SYMLINK = 2 /* a symbolic link */
};

/* How a part changes the content. */
enum {
    TREE_CONTENT_NONE = 0,   /* not at all: a mode change, an empty file, a symbolic link */
    TREE_CONTENT_TEXT = 1,   /* by the unified hunks in text */
    TREE_CONTENT_BINARY = 2, /* by the delta in delta (compressed or checked) */
    TREE_CONTENT_MISSING = 3 /* a binary change that the patch does not carry ("Binary files a
                                and b differ", "GIT binary patch") */
};

/* One side of a part. path and link are zero-terminated, unquoted, as the patch names them
 * (prefixes such as a/ kept); path is null when the patch names none for the side. */
typedef struct tree_entry {
    const char *path;
    int32_t path_size;
    int32_t type;     /* TREE_ENTRY_ */
    uint32_t mode;    /* 0644 or 0755 when the patch tells (mode lines), else 0 */
    const char *link; /* TREE_ENTRY_SYMLINK: the target; else null */
    int32_t link_size;
} tree_entry;

typedef struct tree_patch_part {
    tree_entry old_entry;
    tree_entry new_entry;
    int32_t content;   /* TREE_CONTENT_ */
    int32_t renamed;   /* 1 when the part moves old_entry.path to new_entry.path */
    membuf text;       /* TREE_CONTENT_TEXT: the part's hunks, from its first "@@" line to the end
                          of its last hunk, in place in the patch (or in the tree's copy of it) */
    membuf delta;      /* TREE_CONTENT_BINARY: the delta, decoded */
    int64_t line;      /* the 1-based line of the patch where the part begins */
    int64_t text_line; /* the line where text begins */
} tree_patch_part;

/* The parts of one tree patch, in the patch's order. Filled by tree_patch_read(); its memory is
 * released with tree_patch_release(). */
typedef struct tree_patch {
    int32_t part_count;
    tree_patch_part *parts;
    int64_t capacity; /* of parts */
    memfile storage;  /* the paths, targets and deltas of the parts */
} tree_patch;

/* Splits patch into its parts. A part begins at a "diff " or "Index: " line, or at a "--- " line
 * followed by "+++ " outside a hunk; lines before the first part and between hunks are skipped.
 * patch must outlive tree (text points into it when patch is one block). Returns the number of
 * parts, or -1 with tree left released and call (or null) telling why: SEAM_ERROR_NO_MEMORY,
 * SEAM_ERROR_NO_HUNK (a patch that is not empty and holds no part), SEAM_ERROR_MALFORMED_PATCH
 * with the line and SEAM_DETAIL_TREE_HEADER (a header line, a path or a binary line that does
 * not read) or one of the hunk details. */
SEAM_NODISCARD int tree_patch_read(memfile *patch, tree_patch *tree, seam_call *call);

/* Gives back the memory of a tree filled by tree_patch_read(). */
void tree_patch_release(tree_patch *tree);

/* Writes the header of part: the diff line, the mode and symlink lines, and for
 * TREE_CONTENT_TEXT the --- and +++ lines, with "a/" before the old path and "b/" before the new
 * one (both paths must be given, the same for a part that does not rename), or /dev/null for a
 * side that is no file. The hunks (text_diff() of the two contents) or the delta
 * (tree_patch_write_delta()) follow. Each line in one sink call. 0, or -1 when the sink fails. */
SEAM_NODISCARD int tree_patch_write_header(const tree_patch_part *part, const output_sink *sink);

/* Writes "binary delta N" and the delta's base-85 lines, each line in one sink call. 0, or -1
 * when the sink fails. */
SEAM_NODISCARD int tree_patch_write_delta(const char *delta, int32_t size, const output_sink *sink);

#ifdef __cplusplus
}
#endif

#endif /* SEAM_H */
