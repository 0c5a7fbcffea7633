// delta_format.cpp - the binary delta: its source checksum and the writer rules that both encoders
// follow. A delta is an 8-byte header (source checksum and size) and then literal and copy
// operations back to back; the applier is in delta_apply.cpp.
#include "bindelta/delta_format.h"

#include "memory/parallel.h"
#include "memory/vector_kernels.h"
#include "seam.h"

#if SEAM_USE_SSE2
#include <emmintrin.h>
#endif

namespace {

// The largest byte count whose sums cannot overflow 32 bits between two reductions.
constexpr int32_t ADLER_RUN = 5552;

int sink_write(const output_sink *sink, const membuf *ranges, int32_t count) {
    return sink->write(sink->context, ranges, count) < 0 ? -1 : 0;
}

#if SEAM_USE_SSE2
// Adds the 32-byte blocks of one run, bytes [0, 32 * blocks), to the sums. A byte at distance d
// from the end of the blocks adds d to the high sum; d is split into 32 per block that follows
// the byte's own block (the block sums of earlier blocks, added up once per block) and its
// distance from the end of its own block (weights 32 down to 1). The partial sums of the lanes
// are never larger than the sums they add up to, which the run length keeps below 2^32.
void checksum_blocks(const unsigned char *bytes, int32_t blocks, uint32_t *low, uint32_t *high) {
    __m128i const zero = _mm_setzero_si128();
    __m128i const weights_a_low = _mm_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25);
    __m128i const weights_a_high = _mm_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17);
    __m128i const weights_b_low = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    __m128i const weights_b_high = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i earlier = zero;   // block sums of the blocks before the current one, once per block
    __m128i sums = zero;      // byte sums
    __m128i weighted = zero;  // bytes times their distance from the end of their block
    for (int32_t k = 0; k < blocks; k++) {
        earlier = _mm_add_epi32(earlier, sums);
        __m128i const a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 32 * k));
        __m128i const b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 32 * k + 16));
        sums = _mm_add_epi32(sums, _mm_add_epi32(_mm_sad_epu8(a, zero), _mm_sad_epu8(b, zero)));
        __m128i const wa =
            _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(a, zero), weights_a_low),
                          _mm_madd_epi16(_mm_unpackhi_epi8(a, zero), weights_a_high));
        __m128i const wb =
            _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(b, zero), weights_b_low),
                          _mm_madd_epi16(_mm_unpackhi_epi8(b, zero), weights_b_high));
        weighted = _mm_add_epi32(weighted, _mm_add_epi32(wa, wb));
    }
    uint32_t lanes[4];
    auto lane_sum = [&lanes](__m128i v) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), v);
        return lanes[0] + lanes[1] + lanes[2] + lanes[3];
    };
    uint32_t const added = lane_sum(sums);
    *high += *low * uint32_t(32 * blocks) + 32 * lane_sum(earlier) + lane_sum(weighted);
    *low += added;
}

// Adds the 16 bytes from bytes on to the sums, as one half of a block.
void checksum_half_block(const unsigned char *bytes, uint32_t *low, uint32_t *high) {
    uint32_t plain;
    uint32_t weighted;
    sums_of_16(bytes, &plain, &weighted);
    *high += *low * 16 + weighted;
    *low += plain;
}
#endif

}  // namespace

extern "C" uint32_t checksum_update(uint32_t value, const char *data, int32_t size) {
    uint32_t low = value & 0xFFFF;
    uint32_t high = value >> 16;
    auto const *bytes = reinterpret_cast<const unsigned char *>(data);
    while (size > 0) {
        int32_t const run = size < ADLER_RUN ? size : ADLER_RUN;
        int32_t i = 0;
#if SEAM_USE_SSE2
        checksum_blocks(bytes, run / 32, &low, &high);
        i = run / 32 * 32;
        if (run - i >= 16) {
            checksum_half_block(bytes + i, &low, &high);
            i += 16;
        }
#endif
        for (; i < run; i++) {
            low += bytes[i];
            high += low;
        }
        low %= ADLER_MODULUS;
        high %= ADLER_MODULUS;
        bytes += run;
        size -= run;
    }
    return high << 16 | low;
}

extern "C" uint32_t memfile_checksum(memfile *mf) {
    uint32_t value = 0;
    int32_t size = 0;
    for (char *data = memfile_first_block(mf, &size); data != nullptr;
         data = memfile_next_block(mf, &size)) {
        value = checksum_update(value, data, size);
    }
    return value;
}

extern "C" uint32_t membuf_checksum(const membuf *range) {
    if (range->size <= 0) return 0;
    return checksum_update(0, range->data, range->size);
}

uint32_t checksum_join(uint32_t first, uint32_t second, int64_t second_size) {
    // With both sums starting at 0, the high sum of the joined bytes adds, for each byte of the
    // second part, the low sum of the whole first part.
    uint64_t const first_low = first & 0xFFFF;
    uint64_t const low = (first_low + (second & 0xFFFF)) % ADLER_MODULUS;
    uint64_t const weight = uint64_t(second_size) % ADLER_MODULUS;
    uint64_t const high = ((first >> 16) + weight * first_low + (second >> 16)) % ADLER_MODULUS;
    return uint32_t(high << 16 | low);
}

namespace {

constexpr int32_t CHECKSUM_MAX_PARTS = 64;

struct checksum_parts {
    const membuf *range;
    int32_t parts;
    uint32_t sums[CHECKSUM_MAX_PARTS];
};

void checksum_part(void *context, int32_t part) {
    auto *job = static_cast<checksum_parts *>(context);
    int64_t const from = part_start(job->range->size, job->parts, part);
    int64_t const to = part_start(job->range->size, job->parts, part + 1);
    job->sums[part] = checksum_update(0, job->range->data + from, int32_t(to - from));
}

}  // namespace

uint32_t membuf_checksum_threads(const membuf *range, int32_t threads, int64_t bytes_per_thread) {
    threads = threads_for_size(threads, range->size, bytes_per_thread);
    if (threads <= 1) return membuf_checksum(range);
    checksum_parts job;
    job.range = range;
    job.parts = threads < CHECKSUM_MAX_PARTS ? threads : CHECKSUM_MAX_PARTS;
    parallel_run(threads, job.parts, checksum_part, &job);
    uint32_t value = 0;
    for (int32_t p = 0; p < job.parts; p++) {
        int64_t const size =
            part_start(range->size, job.parts, p + 1) - part_start(range->size, job.parts, p);
        value = checksum_join(value, job.sums[p], size);
    }
    return value;
}

uint32_t span_checksum_threads(const char *data, int64_t size, int32_t threads,
                               int64_t bytes_per_thread) {
    // Pieces of at most 1 GiB, each a range the 32-bit sums take, joined in order.
    constexpr int64_t PIECE = int64_t(1) << 30;
    uint32_t value = 0;
    for (int64_t at = 0; at < size; at += PIECE) {
        int64_t const piece = size - at < PIECE ? size - at : PIECE;
        membuf const range = {data + at, int32_t(piece)};
        value =
            checksum_join(value, membuf_checksum_threads(&range, threads, bytes_per_thread), piece);
    }
    return value;
}

uint32_t memfile_checksum_threads(memfile *mf, int32_t threads, int64_t bytes_per_thread) {
    if (threads <= 1) return memfile_checksum(mf);
    uint32_t value = 0;
    int32_t size = 0;
    for (char *data = memfile_first_block(mf, &size); data != nullptr;
         data = memfile_next_block(mf, &size)) {
        membuf const block = {data, size};
        value =
            checksum_join(value, membuf_checksum_threads(&block, threads, bytes_per_thread), size);
    }
    return value;
}

int delta_write_header(const output_sink *sink, uint32_t checksum, int32_t size) {
    unsigned char header[DELTA_HEADER_SIZE];
    put_le32(header, checksum);
    put_le32(header + 4, uint32_t(size));
    membuf const range = {reinterpret_cast<const char *>(header), DELTA_HEADER_SIZE};
    return sink_write(sink, &range, 1);
}

int delta_write_literal(const output_sink *sink, const char *data, int32_t size) {
    unsigned char prefix[5];
    int32_t const prefix_size = delta_literal_prefix(prefix, size);
    membuf const ranges[2] = {{reinterpret_cast<const char *>(prefix), prefix_size}, {data, size}};
    return sink_write(sink, ranges, 2);
}

int delta_write_copy(const output_sink *sink, int32_t offset, int32_t length) {
    unsigned char op[9];
    delta_copy_operation(op, uint32_t(offset), uint32_t(length));
    membuf const range = {reinterpret_cast<const char *>(op), 9};
    return sink_write(sink, &range, 1);
}
