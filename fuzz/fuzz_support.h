// fuzz_support.h - what the fuzz harnesses share: one fuzz input cut into a few control bytes
// and two byte strings, memfiles cut into blocks at fuzzed places, allocation hooks that count
// live blocks and fail one call on demand, collecting sinks that fail on demand, and a check
// that ends the process (so that libFuzzer keeps the input) when a property does not hold.
#ifndef SEAM_FUZZ_FUZZ_SUPPORT_H
#define SEAM_FUZZ_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "seam.h"

// The layout of every harness input: flags, two knobs, the little-endian 16-bit length of the
// first string (cut to what is there), the first string, and the rest as the second string.
// Inputs shorter than the 5 control bytes read as all zeros with two empty strings.
struct fuzz_input {
    uint8_t flags = 0;
    uint8_t knob_a = 0;
    uint8_t knob_b = 0;
    std::string_view first;
    std::string_view second;
};

fuzz_input split_fuzz_input(const uint8_t *data, size_t size);

// Ends the process with a message on standard error when condition is false.
#define FUZZ_CHECK(condition, what) \
    ((condition) ? (void)0 : fuzz_fail(__FILE__, __LINE__, #condition, what))
[[noreturn]] void fuzz_fail(const char *file, int line, const char *condition, const char *what);

// The process-wide hooks of every harness: malloc underneath, with a count of live blocks and
// of allocate/reallocate calls. arm_allocation_failure(n) makes the nth call from now fail
// (0: none). The hooks are installed before the first input.
// The hooks may be called from several threads at once (a call that uses threads).
struct fuzz_heap {
    std::atomic<int64_t> live{0};
    std::atomic<int64_t> calls{0};
    std::atomic<int64_t> fail_at{0};  // absolute call number that fails; 0 never
    std::atomic<int64_t> failures{0};
};
fuzz_heap &fuzz_heap_state();
void install_fuzz_hooks();
void arm_allocation_failure(int64_t nth_from_now);

// A memfile holding bytes cut into blocks. With pieces 1 it is one block, as the driver loads
// files; more pieces cut it at places drawn from seed, empty blocks included. Its blocks come
// through the hooks, so build it before counting, and release it after.
class fuzz_memfile {
public:
    fuzz_memfile(std::string_view bytes, int pieces, uint32_t seed);
    ~fuzz_memfile();
    fuzz_memfile(const fuzz_memfile &) = delete;
    fuzz_memfile &operator=(const fuzz_memfile &) = delete;
    memfile *get() {
        return &mf_;
    }
    const std::vector<std::string> &blocks() const {
        return blocks_;
    }

private:
    memfile mf_;
    std::vector<std::string> blocks_;
};

// A sink that collects what it receives. fail_after = n lets n calls succeed and fails every
// later one; -1 never fails. failed tells whether it refused a call.
struct collecting_sink {
    std::string out;
    int64_t calls = 0;
    int64_t fail_after = -1;
    bool failed = false;
    output_sink sink();
};

// The live-block count must be the same before and after an engine call: a leak, or a -1
// that left something allocated, ends the process.
struct leak_guard {
    int64_t live_before;
    leak_guard();
    void check(const char *what) const;
};

#endif
