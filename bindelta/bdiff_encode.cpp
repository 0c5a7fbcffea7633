// bdiff_encode.cpp - the block-hash delta encoder. The source is cut into blocks at offsets 0,
// B, 2B, ... and indexed by checksum; the target is walked one byte at a time and the checksum
// of the B bytes at each position (fewer at the end) is looked up. A candidate block becomes a
// copy when its bytes agree with the target for at least BDIFF_MIN_MATCH bytes; the longest
// agreement wins, the lowest source offset among equal ones. Matches start at block boundaries
// of the source and grow only forwards. Operations are written while scanning. The index is built
// in bdiff_index.cpp, the scan shared out over threads in bdiff_chunked_scan.cpp.
#include "bindelta/bdiff_encode.h"

#include <stdint.h>

#include <algorithm>

#include "bindelta/bdiff_chunked_scan.h"
#include "bindelta/bdiff_scan.h"
#include "bindelta/checked_write.h"
#include "bindelta/delta_format.h"
#include "bindelta/encoder_input.h"
#include "memory/call_error.h"
#include "memory/parallel.h"
#include "seam.h"

namespace {

int scan_target(const block_index *index, const membuf *target, int32_t block_size,
                const output_sink *sink) {
    int32_t const size = target->size;
    lookahead ahead;
    ahead.window = {
        reinterpret_cast<const unsigned char *>(target->data), size, block_size, 0, 0, 0, 0};
    window_start(&ahead.window, 0);
    ahead.bounded = ahead.found = 0;
    int32_t cur = 0;
    int32_t lit = 0;
    while (cur < size) {
        look_ahead(&ahead, index, cur, size, cur - lit);
        block_match const m =
            best_block(index, *slot_of(&ahead, cur), target->data + cur, size - cur);
        if (m.length >= BDIFF_MIN_MATCH) {
            if (write_pending_literal(sink, target->data, lit, cur) < 0) return -1;
            if (delta_write_copy(sink, int32_t(m.block - index->start), m.length) < 0) return -1;
            cur += m.length;
            lit = cur;
        } else {
            cur++;
        }
    }
    return write_pending_literal(sink, target->data, lit, size);
}

}  // namespace

int block_hash_encode(const membuf *source, const membuf *target, const bdiff_options *options,
                      const output_sink *sink, const bdiff_threading *threading) {
    int32_t const block_size =
        options->block_size > BDIFF_MIN_BLOCK_SIZE ? options->block_size : BDIFF_MIN_BLOCK_SIZE;
    uint32_t const checksum =
        membuf_checksum_threads(source, threading->threads, threading->min_bytes_per_thread);
    block_index index;
    if (block_index_build_threads(source, block_size, &index, threading) < 0) return -1;
    parallel_scan job = {&index,
                         target,
                         block_size,
                         std::max(threading->scan_reach, BDIFF_MIN_MATCH),
                         scan_chunk_count(target->size, threading),
                         nullptr};
    int result = -1;
    if (job.chunk_count <= 1) {
        if (delta_write_header(sink, checksum, source->size) == 0) {
            result = scan_target(&index, target, block_size, sink);
        }
    } else if (walk_target(&job, threading->threads) == 0 &&
               delta_write_header(sink, checksum, source->size) == 0) {
        result = write_walked(&job, sink);
    }
    release_walks(&job);
    block_index_release(&index);
    return result;
}

namespace {

int encode_blocks(memfile *source, memfile *target, const bdiff_options *options,
                  const output_sink *sink, const bdiff_threading *threading) {
    encoder_inputs inputs;
    if (encoder_inputs_open(source, target, &inputs) < 0) return -1;
    int const result =
        block_hash_encode(&inputs.source.range, &inputs.target.range, options, sink, threading);
    encoder_inputs_close(&inputs);
    return result;
}

}  // namespace

extern "C" int bdiff_encode(memfile *source, memfile *target, const bdiff_options *options,
                            const output_sink *sink) {
    bdiff_threading const one = bdiff_threading_for(1);
    return encode_blocks(source, target, options, sink, &one);
}

extern "C" int bdiff_encode_call(memfile *source, memfile *target, const bdiff_options *options,
                                 const output_sink *sink, seam_call *call) {
    call_begin(call);
    encoder_output out;
    if (encoder_output_begin(&out, source, target, sink, call) < 0) return -1;
    bdiff_threading const threading = bdiff_threading_for(call_thread_count(call));
    return encoder_output_end(&out, encode_blocks(source, target, options, out.sink, &threading),
                              call);
}
