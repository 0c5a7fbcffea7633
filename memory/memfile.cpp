// memfile.cpp - a file held in memory as a chain of blocks. Appends never move existing bytes
// (new space comes in new blocks), so pointers into a memfile stay valid while it grows; a file
// loaded with one request is one contiguous block. One read cursor serves the block walk, the
// seek, the copy to a sink and the line estimate.
#include <string.h>

#include "memory/wide_size.h"
#include "seam.h"

// Overwrites the fields without releasing anything, so a memfile that owns blocks must be released
// first. block_size is the least capacity of the blocks that appends create; with 0 a new block is
// exactly as large as the request.
extern "C" int memfile_init(memfile *mf, int32_t block_size) {
    mf->head = nullptr;
    mf->tail = nullptr;
    mf->block_size = block_size;
    mf->total_size = 0;
    mf->read_offset = 0;
    mf->read_block = nullptr;
    mf->write_block = nullptr;
    return 0;
}

// Both block and data belong to the caller and must outlive their use through mf.
// memfile_release() and memfile_grow_last_block() pass blocks to the allocator, so they are not
// for a block that did not come from it. A negative size leaves mf empty but initialised.
extern "C" int memfile_init_borrowed(memfile *mf, memfile_block *block, const char *data,
                                     int32_t size) {
    memfile_init(mf, 0);
    if (size < 0) return -1;
    block->next = nullptr;
    block->size = size;
    block->capacity = size;
    // The engine only reads through data; the bytes stay the caller's.
    block->data = const_cast<char *>(data);
    mf->head = block;
    mf->tail = block;
    mf->block_size = size;
    mf->total_size = size;
    // write_block stays null, so a later append opens a block of its own and does not write into
    // the borrowed bytes.
    mf->read_block = block;
    return 0;
}

extern "C" void memfile_release(memfile *mf) {
    memfile_block *block = mf->head;
    while (block != nullptr) {
        // Read before the release, since the link lies inside the block being freed.
        memfile_block *const next = block->next;
        engine_release(block);
        block = next;
    }
}

// A new block of the given capacity, its bytes directly after its fields.
static memfile_block *memfile_new_block(int32_t capacity) {
    // Fields and bytes share one allocation, so a single engine_release() frees both.
    auto *block =
        static_cast<memfile_block *>(engine_allocate_array(capacity, 1, sizeof(memfile_block)));
    if (block == nullptr) return nullptr;
    block->next = nullptr;
    block->size = 0;
    block->capacity = capacity;
    block->data = reinterpret_cast<char *>(block + 1);
    return block;
}

// The space is contiguous and not cleared, and it counts as used at once: the caller has to fill
// it before the file is read.
extern "C" char *memfile_append_space(memfile *mf, int32_t size) {
    if (size < 0) return nullptr;
    // The file size is a signed 32-bit value: refuse what would take it past INT32_MAX.
    if (int64_t(mf->total_size) + size > INT32_MAX) return nullptr;
    memfile_block *block = mf->write_block;
    // A request is not split over blocks; the rest of the old block stays unused. With block_size
    // 100 and 80 bytes used, a request for 30 opens a new block of 100, and one for 250 opens a
    // block of 250.
    if (block == nullptr || int64_t(block->size) + size > block->capacity) {
        block = memfile_new_block(mf->block_size > size ? mf->block_size : size);
        if (block == nullptr) return nullptr;
        // Linked after tail, not after write_block, which is null when the only block so far is a
        // borrowed one.
        if (mf->tail != nullptr) {
            mf->tail->next = block;
        } else {
            mf->head = block;
        }
        mf->tail = block;
        mf->write_block = block;
    }
    char *const space = block->data + block->size;
    block->size += size;
    mf->total_size += size;
    return space;
}

extern "C" int32_t memfile_size(const memfile *mf) {
    return mf->total_size;
}

extern "C" int memfile_is_single_block(const memfile *mf) {
    // An empty memfile counts as a single block too, because both pointers are null.
    return mf->head == mf->tail ? 1 : 0;
}

// Moves the read cursor that seeking and copying share, but not read_offset; memfile_seek() sets
// both. When there is no block, size is left unwritten.
extern "C" char *memfile_first_block(memfile *mf, int32_t *size) {
    mf->read_block = mf->head;
    if (mf->read_block == nullptr) return nullptr;
    *size = mf->read_block->size;
    return mf->read_block->data;
}

extern "C" char *memfile_next_block(memfile *mf, int32_t *size) {
    if (mf->read_block == nullptr) return nullptr;
    mf->read_block = mf->read_block->next;
    if (mf->read_block == nullptr) return nullptr;
    *size = mf->read_block->size;
    return mf->read_block->data;
}

// Walks from the head, taking off the size of each block passed: with blocks of 100 and 50 bytes,
// offset 120 becomes 20 in the second. An offset equal to the file size fails, and a failed seek
// leaves the cursor where it was.
extern "C" int memfile_seek(memfile *mf, int32_t offset) {
    if (offset < 0) return -1;
    for (memfile_block *block = mf->head; block != nullptr; block = block->next) {
        if (offset < block->size) {
            mf->read_block = block;
            mf->read_offset = offset;
            return 0;
        }
        offset -= block->size;
    }
    return -1;
}

extern "C" int32_t memfile_copy_to_sink(memfile *mf, int32_t count, const output_sink *sink) {
    if (mf->read_block == nullptr || count <= 0) return 0;
    int32_t delivered = 0;
    while (delivered < count) {
        // The cursor may rest at the end of a block, so the step to the next is made here, which
        // also passes empty blocks. At the last block it stays put, and bytes appended later can
        // still be read.
        if (mf->read_offset >= mf->read_block->size) {
            if (mf->read_block->next == nullptr) break;
            mf->read_block = mf->read_block->next;
            mf->read_offset = 0;
            continue;
        }
        int32_t const left = mf->read_block->size - mf->read_offset;
        int32_t const piece = count - delivered < left ? count - delivered : left;
        membuf const range = {mf->read_block->data + mf->read_offset, piece};
        // A piece that failed is neither counted nor passed, so the result is less than count and
        // the cursor still stands at that piece.
        if (sink->write(sink->context, &range, 1) < 0) break;
        delivered += piece;
        mf->read_offset += piece;
    }
    return delivered;
}

// Divides the file size by the mean length of the first lines, at most 256. If those cover 5120
// bytes the mean is 20, and a file of 100000 bytes gives 5001. The walk moves the read cursor.
extern "C" int32_t memfile_estimate_lines(memfile *mf) {
    enum { MAX_SAMPLED_LINES = 256 };
    int32_t searches = 0;
    int64_t scanned = 0;
    int32_t size = 0;
    for (char *data = memfile_first_block(mf, &size); data != nullptr;
         data = memfile_next_block(mf, &size)) {
        int32_t pos = 0;
        while (pos < size && searches < MAX_SAMPLED_LINES) {
            auto *const newline =
                static_cast<const char *>(memchr(data + pos, '\n', size_t(size - pos)));
            // The unterminated end of a block counts as a line, so a line that crosses into
            // another block is counted twice.
            searches++;
            pos = newline != nullptr ? int32_t(newline - data) + 1 : size;
        }
        if (searches >= MAX_SAMPLED_LINES) {
            scanned += pos;
            break;
        }
        scanned += size;
    }
    if (searches == 0) return 1;
    // Each search passes at least one byte, so the average is at least 1 and the next division is
    // sound.
    int64_t const average = scanned / searches;
    int64_t const estimate = mf->total_size / average + 1;
    return estimate > INT32_MAX ? INT32_MAX : int32_t(estimate);
}

extern "C" char *memfile_grow_last_block(memfile *mf, int32_t capacity) {
    memfile_block *const last = mf->tail;
    if (last == nullptr) {
        if (capacity < 0) return nullptr;
        memfile_block *const block = memfile_new_block(capacity);
        if (block == nullptr) return nullptr;
        mf->head = mf->tail = mf->write_block = block;
        return block->data;
    }
    if (capacity < last->size) return nullptr;
    // The links to the block, found before it may move.
    memfile_block *before = nullptr;
    // Blocks link only forwards, so the predecessor has to be found by a walk.
    for (memfile_block *b = mf->head; b != last; b = b->next) before = b;
    // Compared before the reallocation, after which the old address may no longer be used.
    bool const reading = mf->read_block == last;
    bool const writing = mf->write_block == last;
    auto *const block = static_cast<memfile_block *>(
        engine_reallocate_array(last, int64_t(capacity) + int64_t(sizeof(memfile_block)), 1));
    if (block == nullptr) return nullptr;
    block->capacity = capacity;
    // data pointed into the old allocation and must follow the block. read_offset counts from the
    // start of the block, so it stays right.
    block->data = reinterpret_cast<char *>(block + 1);
    if (before != nullptr) {
        before->next = block;
    } else {
        mf->head = block;
    }
    if (reading) mf->read_block = block;
    if (writing) mf->write_block = block;
    mf->tail = block;
    return block->data;
}
