// fuzz_support.cpp - input splitting, counting hooks, block-cut memfiles and sinks for the
// fuzz harnesses.
#include "fuzz/fuzz_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

// Shared by the hooks, arm_allocation_failure() and leak_guard. It counts only memory that passes
// through the hooks, not the harness's own strings and vectors.
fuzz_heap heap_state;

// Counts one allocation or reallocation and tells whether it is the armed one. fail_at is an
// absolute call number and calls only rises, so one arming fails at most one call; 0 means none.
bool next_call_fails() {
    int64_t const call = ++heap_state.calls;
    int64_t const fail_at = heap_state.fail_at;
    if (fail_at != 0 && call == fail_at) {
        heap_state.failures++;
        return true;
    }
    return false;
}

void *fuzz_allocate(void *, uint32_t size) {
    if (next_call_fails()) return nullptr;
    // malloc(0) may return null, which would look like a failure that nobody armed.
    void *const p = malloc(size == 0 ? 1 : size);
    if (p != nullptr) heap_state.live++;
    return p;
}

void fuzz_release(void *, void *pointer) {
    if (pointer == nullptr) return;
    heap_state.live--;
    free(pointer);
}

// A block that is resized or moved stays one live block; only growing from null adds one. On
// failure the old block remains allocated and counted, so its owner must still release it.
void *fuzz_reallocate(void *, void *pointer, uint32_t size) {
    if (next_call_fails()) return nullptr;
    void *const p = realloc(pointer, size == 0 ? 1 : size);
    if (p != nullptr && pointer == nullptr) heap_state.live++;
    return p;
}

int collecting_write(void *context, const membuf *ranges, int32_t count) {
    auto *s = static_cast<collecting_sink *>(context);
    FUZZ_CHECK(count >= 0, "a sink call with a negative range count");
    // calls counts accepted calls only: with fail_after at 2, two calls are taken, and the third
    // and all later ones are refused without storing anything. A negative value never fails.
    if (s->fail_after >= 0 && s->calls >= s->fail_after) {
        s->failed = true;
        return -1;
    }
    s->calls++;
    for (int32_t i = 0; i < count; i++) {
        FUZZ_CHECK(ranges[i].size >= 0, "a range of negative size");
        FUZZ_CHECK(ranges[i].size == 0 || ranges[i].data != nullptr, "a null range with bytes");
        if (ranges[i].size > 0) s->out.append(ranges[i].data, size_t(ranges[i].size));
    }
    return 0;
}

// Every harness process runs with the counting hooks in place.
[[maybe_unused]] const bool hooks_installed = (install_fuzz_hooks(), true);

}  // namespace

// Five bytes come first: flags, the two knobs and a 16-bit little-endian length for the first
// string. That length is cut to what is there: of 20 bytes, a length of 4 gives strings of 4 and
// 11, a length of 300 gives 15 and 0. Shorter inputs return the defaults. Both strings are views
// into data, not copies.
fuzz_input split_fuzz_input(const uint8_t *data, size_t size) {
    fuzz_input in;
    if (size < 5) return in;
    in.flags = data[0];
    in.knob_a = data[1];
    in.knob_b = data[2];
    size_t const rest = size - 5;
    size_t const first = std::min<size_t>(size_t(data[3]) | size_t(data[4]) << 8, rest);
    const char *const bytes = reinterpret_cast<const char *>(data + 5);
    in.first = std::string_view(bytes, first);
    in.second = std::string_view(bytes + first, rest - first);
    return in;
}

void fuzz_fail(const char *file, int line, const char *condition, const char *what) {
    fprintf(stderr, "%s:%d: check failed: %s (%s)\n", file, line, condition, what);
    abort();
}

fuzz_heap &fuzz_heap_state() {
    return heap_state;
}

void install_fuzz_hooks() {
    alloc_hooks const hooks = {nullptr, fuzz_allocate, fuzz_release, fuzz_reallocate};
    install_alloc_hooks(&hooks);
}

// Turns a relative count into a call number: after 100 calls, 3 arms call 103. Zero or less
// disarms. Either way the failure count is cleared, so read it first.
void arm_allocation_failure(int64_t nth_from_now) {
    heap_state.fail_at = nth_from_now <= 0 ? 0 : heap_state.calls + nth_from_now;
    heap_state.failures = 0;
}

// Draws pieces - 1 cuts and sorts them: cuts at 7 and 3 in 10 bytes give pieces of 3, 4 and 3. A
// cut may fall on either end or on another cut, which makes an empty piece.
fuzz_memfile::fuzz_memfile(std::string_view bytes, int pieces, uint32_t seed) {
    memfile_init(&mf_, 1);
    std::vector<size_t> cuts;
    for (int i = 1; i < pieces; i++) {
        seed = seed * 1103515245u + 12345u;
        cuts.push_back(bytes.empty() ? 0 : (seed >> 8) % (bytes.size() + 1));
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(bytes.size());
    size_t at = 0;
    int64_t const fail_at = heap_state.fail_at;
    // The calls made here are still counted, so arm a failure after building the inputs, as
    // run_encoder() does.
    heap_state.fail_at = 0;  // building the input is not under test
    for (size_t cut : cuts) {
        // Kept beside the memfile so that a harness can read the same pieces without the engine.
        blocks_.emplace_back(bytes.substr(at, cut - at));
        // A full write block makes every piece start a block of its own.
        mf_.write_block = nullptr;
        char *const space = memfile_append_space(&mf_, int32_t(cut - at));
        FUZZ_CHECK(space != nullptr, "building a memfile");
        // An empty view may hold a null pointer, which memcpy must not be given even for 0 bytes.
        if (cut > at) memcpy(space, bytes.data() + at, cut - at);
        at = cut;
    }
    heap_state.fail_at = fail_at;
}

fuzz_memfile::~fuzz_memfile() {
    memfile_release(&mf_);
}

// The sink points at this object, which must stay in place and outlive every call made through it.
output_sink collecting_sink::sink() {
    return output_sink{this, collecting_write};
}

leak_guard::leak_guard() : live_before(heap_state.live) {}

// Any difference aborts, so a block released once too often is caught as well; the printed count
// is then negative.
void leak_guard::check(const char *what) const {
    if (heap_state.live != live_before) {
        fprintf(stderr, "%lld blocks left allocated by %s\n",
                static_cast<long long>(heap_state.live - live_before), what);
        abort();
    }
}
