/*
 * seam.h - the public interface of the seam engine: text diffs, text patches and binary deltas
 * of two files held in memory.
 *
 * Rules shared by every function below:
 *  - The engine never touches files or streams. Input arrives as memfile records filled by the
 *    caller; every byte of output leaves through an output_sink supplied by the caller.
 *  - A function that can fail returns an int: 0 (or a count of zero or more) on success and -1 on
 *    failure. A function that hands out memory returns null on failure. A failing call releases
 *    what it allocated itself; nothing is left for the caller to clean up but what it owns.
 *  - Whoever initialises a memfile releases it. Release does not reset the record: initialise it
 *    again before reusing it.
 *  - All engine memory comes and goes through the allocation hooks installed with
 *    install_alloc_hooks(). Install them once, before the first engine call.
 *  - Sizes, counts and offsets are signed 32-bit, so one memfile holds at most 2^31 - 1 bytes.
 *  - The memfiles handed to an entry point must stay unchanged, and alive, for the whole call.
 *    Only their read cursors move.
 *  - The ranges handed to a sink are valid only for the duration of that one sink call.
 *  - Nothing is kept between calls; the engine is single-threaded and starts no thread.
 *
 * This header is plain C (C linkage) so that C programs and other languages can bind to it.
 */
#ifndef SEAM_H
#define SEAM_H

#include <stdint.h>

#if defined(__cplusplus)
#define SEAM_NODISCARD [[nodiscard]]
#elif defined(__GNUC__)
#define SEAM_NODISCARD __attribute__((warn_unused_result))
#else
#define SEAM_NODISCARD
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
 * Byte ranges and output sinks
 * ------------------------------------------------------------------------------------------- */

/* One contiguous range of bytes. */
typedef struct membuf {
    const char *data;
    int32_t size;
} membuf;

/* Where the engine's output goes. write() receives the context, an array of count ranges, and
 * returns a negative value on failure. The ranges of one call are to be written in array order;
 * pieces that belong together (a prefix and its line, an operation code and its bytes) arrive in
 * one call. A range may have size 0. */
typedef struct output_sink {
    void *context;
    int (*write)(void *context, const membuf *ranges, int32_t count);
} output_sink;

/* ---------------------------------------------------------------------------------------------
 * Allocation hooks
 * ------------------------------------------------------------------------------------------- */

/* The process-wide allocation functions. context is passed unchanged as the first argument of
 * each hook. allocate and reallocate return null on failure; release accepts what they gave. */
typedef struct alloc_hooks {
    void *context;
    void *(*allocate)(void *context, uint32_t size);
    void (*release)(void *context, void *pointer);
    void *(*reallocate)(void *context, void *pointer, uint32_t size);
} alloc_hooks;

/* Copies the four fields into the process-wide table; the caller's record may be discarded
 * afterwards. Returns 0. Call it once, before any engine call, and not during one. */
int install_alloc_hooks(const alloc_hooks *hooks);

/* The three doors through which every engine allocation passes. With no hook installed,
 * engine_allocate and engine_reallocate return null and engine_release does nothing. */
SEAM_NODISCARD void *engine_allocate(uint32_t size);
void engine_release(void *pointer);
SEAM_NODISCARD void *engine_reallocate(void *pointer, uint32_t size);

/* ---------------------------------------------------------------------------------------------
 * Memory files
 * ------------------------------------------------------------------------------------------- */

/* One block of a memfile: a single allocation holding these fields followed by capacity bytes,
 * data pointing at the first of them. */
typedef struct memfile_block {
    struct memfile_block *next;
    int32_t size;     /* bytes in use from data on */
    int32_t capacity; /* bytes available at data */
    char *data;
} memfile_block;

/* A file held in memory as a chain of blocks, with one read cursor. */
typedef struct memfile {
    memfile_block *head;
    memfile_block *tail;
    int32_t block_size;  /* smallest capacity of a newly added block */
    int32_t total_size;  /* sum of the sizes of all blocks */
    int32_t read_offset; /* cursor position inside read_block */
    memfile_block *read_block;
    memfile_block *write_block;
} memfile;

/* Prepares an empty memfile whose new blocks hold at least block_size bytes. Returns 0. */
int memfile_init(memfile *mf, int32_t block_size);

/* Gives back every block. The record must be initialised again before any further use. */
void memfile_release(memfile *mf);

/* Extends mf by size bytes (size >= 0) and returns where the caller writes them. The bytes of one
 * call lie in one block and appends never move data, so every pointer handed out stays valid
 * until memfile_release(). A request that does not fit the last block starts a new block of
 * max(block_size, size) bytes. Null when the allocation fails; mf is then unchanged. */
SEAM_NODISCARD char *memfile_append_space(memfile *mf, int32_t size);

/* The file's length in bytes. */
int32_t memfile_size(const memfile *mf);

/* 1 when mf holds one block or none, else 0. The binary encoders accept only such memfiles. */
int memfile_is_single_block(const memfile *mf);

/* The block walk: memfile_first_block() moves the walk to the first block and returns its data,
 * storing its used size in *size; memfile_next_block() moves on to the following one. Both
 * return null (and store nothing) when there is no block left. */
char *memfile_first_block(memfile *mf, int32_t *size);
char *memfile_next_block(memfile *mf, int32_t *size);

/* Places the read cursor at an absolute offset. -1 when offset < 0 or offset >= the file size;
 * the cursor is then undefined until the next successful seek or block walk. */
SEAM_NODISCARD int memfile_seek(memfile *mf, int32_t offset);

/* Delivers up to count bytes from the read cursor to the sink, one range per sink call and one
 * call per block touched. Returns the number of bytes delivered; less than count means the file
 * ended or the sink failed. */
int32_t memfile_copy_to_sink(memfile *mf, int32_t count, const output_sink *sink);

/* An estimate of the number of lines (at least 1), from a sample of at most 256 lines. */
int32_t memfile_estimate_lines(memfile *mf);

/* ---------------------------------------------------------------------------------------------
 * Text diff
 * ------------------------------------------------------------------------------------------- */

/* The flags word of a text diff. */
typedef uint32_t diff_options;
enum {
    /* Turns the search's heuristics and cost limit off: the result is a shortest edit script,
     * at a cost that can grow with the square of the input on very different files. */
    DIFF_MINIMAL = 2
};

/* Settings of the unified output. A negative context_lines counts as 0. */
typedef struct emit_options {
    int32_t context_lines;
} emit_options;

/* Writes the unified diff of old_file against new_file: hunks only ("@@ -a,b +c,d @@" and their
 * body lines), no file name lines. Nothing at all is written for equal files. Each body line
 * reaches the sink in one call of two or three ranges (prefix, line, and the no-newline marker
 * when the line has no newline), each header in one call of one range. Returns 0, or -1 when
 * memory runs out or the sink fails (what was written before stays written). */
SEAM_NODISCARD int text_diff(memfile *old_file, memfile *new_file, diff_options options,
                             const emit_options *emit, const output_sink *sink);

/* ---------------------------------------------------------------------------------------------
 * Text patch
 * ------------------------------------------------------------------------------------------- */

/* The mode word of patch_apply: a direction in the low byte, option flags above it. */
enum {
    PATCH_NORMAL = '-',         /* apply the hunks as written: old text becomes new */
    PATCH_REVERSE = '+',        /* apply them backwards: new text becomes old */
    PATCH_IGNORE_BLANKS = 0x100 /* compare lines without leading and trailing blanks and tabs */
};

/* Applies a unified diff to original and writes the patched text to result, one range per line.
 * A hunk is placed at its stated line, else at the nearest place where it fits (searching
 * outwards, later position first), with up to 3 mismatching context lines at the edges of long
 * hunks. A hunk that fits nowhere is written, in unified form, to reject and the run goes on.
 * Lines outside hunks are skipped. Returns the number of hunks applied somewhere else than stated
 * or with fuzz (0 or more; rejects do not make the run fail), or -1 when memory runs out, a hunk
 * is malformed or a sink fails (what was written before stays written). */
SEAM_NODISCARD int patch_apply(memfile *original, memfile *patch, int32_t mode,
                               const output_sink *result, const output_sink *reject);

/* ---------------------------------------------------------------------------------------------
 * Binary deltas
 *
 * A delta is an 8-byte header (source checksum and source size, little-endian 32-bit) followed
 * by operations: 1 n <n bytes> (short literal), 3 n32 <n bytes> (long literal) and
 * 2 offset32 length32 (copy from the source).
 * ------------------------------------------------------------------------------------------- */

enum {
    DELTA_HEADER_SIZE = 8,
    DELTA_OP_INSERT_SHORT = 1,
    DELTA_OP_COPY = 2,
    DELTA_OP_INSERT_LONG = 3
};

typedef struct bdiff_options {
    int32_t block_size; /* values below 16 count as 16 */
} bdiff_options;

/* The source checksum of a delta: Adler-32 arithmetic with both sums starting at 0. */
uint32_t checksum_update(uint32_t value, const char *data, int32_t size);
uint32_t memfile_checksum(memfile *mf);
uint32_t membuf_checksum(const membuf *range);

/* Writes a delta that turns source into target, found by matching fixed-size blocks of the
 * source through a checksum index. Both memfiles must hold a single block (as loaded files do).
 * The delta is written while the target is scanned. Returns 0, or -1 when a memfile has more
 * than one block (nothing written), memory runs out (nothing written) or the sink fails. */
SEAM_NODISCARD int bdiff_encode(memfile *source, memfile *target, const bdiff_options *options,
                                const output_sink *sink);

/* Writes a delta that turns source into target, found through a rolling 64-bit fingerprint of
 * 20-byte windows. Same conditions and results as bdiff_encode; nothing is written before the
 * whole target has been scanned. */
SEAM_NODISCARD int rabdiff_encode(memfile *source, memfile *target, const output_sink *sink);

/* Checks that delta was made for source (checksum and size), then streams the target to the
 * sink: each literal as one range, each copy as one range per source block it touches. Returns
 * 0, or -1 when the header does not match (nothing written), the delta is malformed or
 * truncated, a copy lies outside the source, or the sink fails. Allocates nothing. */
SEAM_NODISCARD int bpatch_apply(memfile *source, memfile *delta, const output_sink *sink);

#ifdef __cplusplus
}
#endif

#endif /* SEAM_H */
