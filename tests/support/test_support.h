// test_support.h - what the engine tests share: allocation hooks that count and fail on demand,
// sinks that collect or fail, memfiles built from bytes, and runs of the built seam binary.
#ifndef SEAM_TESTS_SUPPORT_TEST_SUPPORT_H
#define SEAM_TESTS_SUPPORT_TEST_SUPPORT_H

#include <stdint.h>

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "seam.h"

// The lines of text, each ending after its newline or at the end.
inline std::vector<std::string> split_text(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t const end = text.find('\n', start);
        size_t const stop = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, stop - start));
        start = stop;
    }
    return lines;
}

// Hooks over malloc/free/realloc that count live blocks and can fail one call. fail_at = N
// makes the Nth allocate or reallocate call (counted from 1) return null; 0 never fails.
// fail_from = true fails every call from the Nth on. Destroying the heap puts the plain malloc
// hooks back. Build memfiles before installing it: they are then not counted as live.
// The hooks may be called from several threads at once (a call that uses threads).
struct counting_heap {
    ~counting_heap();
    std::mutex lock;  // held by each hook
    int fail_at = 0;
    bool fail_from = false;
    uint32_t max_size = UINT32_MAX;  // requests above this fail, as on a machine with less memory
    int calls = 0;
    int failures = 0;
    std::unordered_set<void *> live;
};

// Installs hooks whose context is heap. Memory that heap did not hand out is freed uncounted.
void install_counting_hooks(counting_heap *heap);

// Installs plain malloc/free/realloc hooks, as the driver does.
void install_malloc_hooks();

// A sink that appends every range to a string and counts its calls and ranges.
struct string_sink {
    std::string out;
    int calls = 0;
    std::vector<int32_t> range_counts;  // ranges per call
    int fail_after = -1;                // the call after this many succeeds fails; -1 never
    std::thread::id owner = std::this_thread::get_id();  // the thread that made the sink
    int calls_from_other_threads = 0;
    output_sink sink();
};

// A memfile holding bytes in one block (as the driver loads files), or cut into blocks at the
// given sizes (the sizes must add up to the bytes). Released on destruction.
class test_memfile {
public:
    explicit test_memfile(std::string_view bytes);
    test_memfile(std::string_view bytes, const std::vector<int32_t> &block_sizes);
    ~test_memfile();
    test_memfile(const test_memfile &) = delete;
    test_memfile &operator=(const test_memfile &) = delete;
    memfile *get() {
        return &mf_;
    }
    operator memfile *() {
        return &mf_;
    }

private:
    memfile mf_;
};

// A temporary folder removed with its files on destruction.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    // Writes bytes to name inside the folder and returns the full path.
    std::string write(const std::string &name, std::string_view bytes) const;
    std::string path(const std::string &name) const;
    const std::string &root() const {
        return root_;
    }

private:
    std::string root_;
};

// size bytes of zeros, writable, that cost memory only where they are written: pages never
// written read as the system's shared zero page. Lets a test hand the engine a range of 2^31 - 1
// bytes in a few megabytes of page tables. data() is null when the system refuses the mapping.
class zero_mapping {
public:
    explicit zero_mapping(size_t size);
    ~zero_mapping();
    zero_mapping(const zero_mapping &) = delete;
    zero_mapping &operator=(const zero_mapping &) = delete;
    char *data() const {
        return data_;
    }

private:
    char *data_;
    size_t size_;
};

// Two ranges of INT32_MAX bytes, the most a memory file holds, readable for 64 bytes past their
// ends: zeros() all 0, changed() the same but for its last byte, which is 1. Null when the
// system refuses the mappings.
class largest_ranges {
public:
    largest_ranges();
    const char *zeros() const {
        return zeros_.data();
    }
    const char *changed() const {
        return changed_.data();
    }

private:
    zero_mapping zeros_;
    zero_mapping changed_;
};

std::string read_file(const std::string &path);

// The result of one run of the built seam binary.
struct run_result {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs the seam binary with args (argv[0] is the binary's path unless argv0 is given).
// stdout_path, when given, receives standard output instead of the capture (e.g. "/dev/full").
run_result run_seam(const std::vector<std::string> &args, const std::string &stdout_path = "",
                    const std::string &argv0 = "");

// Runs a bash script with $SEAM naming the seam binary, capturing both output streams.
run_result run_script(const std::string &script);

#endif
