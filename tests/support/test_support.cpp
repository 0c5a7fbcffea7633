// test_support.cpp - counting hooks, collecting sinks, memfiles from bytes, binary runs.
#include "support/test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Counts the request and decides its fate. With fail_at 3 only the third call fails, or the third
// and all later ones when fail_from is set. The caller must hold the heap's lock.
bool should_fail(counting_heap *heap) {
    heap->calls++;
    bool const fail = heap->fail_at != 0 && (heap->fail_from ? heap->calls >= heap->fail_at
                                                             : heap->calls == heap->fail_at);
    if (fail) heap->failures++;
    return fail;
}

void *counting_allocate(void *context, uint32_t size) {
    auto *heap = static_cast<counting_heap *>(context);
    std::lock_guard<std::mutex> const held(heap->lock);
    // should_fail stands first so that an oversized request still counts as a call. A refusal for
    // size alone does not raise failures.
    if (should_fail(heap) || size > heap->max_size) return nullptr;
    void *p = malloc(size == 0 ? 1 : size);
    if (p != nullptr) heap->live.insert(p);
    return p;
}

void counting_release(void *context, void *pointer) {
    auto *heap = static_cast<counting_heap *>(context);
    std::lock_guard<std::mutex> const held(heap->lock);
    if (pointer == nullptr) return;
    heap->live.erase(pointer);
    free(pointer);
}

void *counting_reallocate(void *context, void *pointer, uint32_t size) {
    auto *heap = static_cast<counting_heap *>(context);
    std::lock_guard<std::mutex> const held(heap->lock);
    if (should_fail(heap) || size > heap->max_size) return nullptr;
    // Forget the old address before realloc: it may be gone afterwards.
    bool const ours = pointer != nullptr && heap->live.erase(pointer) != 0;
    void *p = realloc(pointer, size == 0 ? 1 : size);
    if (p == nullptr) {
        if (ours) heap->live.insert(pointer);  // a failed realloc keeps the old block
        return nullptr;
    }
    // The block may have moved, so its new address is recorded. A block the heap did not know
    // stays unknown after it is resized, while a null pointer makes this a plain allocation that
    // is tracked.
    if (ours || pointer == nullptr) heap->live.insert(p);
    return p;
}

void *malloc_allocate(void *, uint32_t size) {
    return malloc(size == 0 ? 1 : size);
}
void malloc_release(void *, void *pointer) {
    free(pointer);
}
void *malloc_reallocate(void *, void *pointer, uint32_t size) {
    return realloc(pointer, size == 0 ? 1 : size);
}

int string_sink_write(void *context, const membuf *ranges, int32_t count) {
    auto *s = static_cast<string_sink *>(context);
    if (std::this_thread::get_id() != s->owner) s->calls_from_other_threads++;
    // With fail_after 2, two calls succeed and the third returns -1 before anything is recorded,
    // so calls stays 2 and out keeps what it had.
    if (s->fail_after >= 0 && s->calls >= s->fail_after) return -1;
    s->calls++;
    s->range_counts.push_back(count);
    for (int32_t i = 0; i < count; i++) s->out.append(ranges[i].data, size_t(ranges[i].size));
    return 0;
}

}  // namespace

counting_heap::~counting_heap() {
    // The counting hooks carry a pointer to this heap, so they must be replaced before it goes.
    install_malloc_hooks();
}

// Every test program starts with the driver's plain hooks in place.
[[maybe_unused]] static const bool malloc_hooks_installed = (install_malloc_hooks(), true);

void install_counting_hooks(counting_heap *heap) {
    alloc_hooks const hooks = {heap, counting_allocate, counting_release, counting_reallocate};
    install_alloc_hooks(&hooks);
}

void install_malloc_hooks() {
    alloc_hooks const hooks = {nullptr, malloc_allocate, malloc_release, malloc_reallocate};
    install_alloc_hooks(&hooks);
}

output_sink string_sink::sink() {
    // The sink points back at this string_sink, which must therefore stay in place for as long as
    // the sink is used.
    return output_sink{this, string_sink_write};
}

test_memfile::test_memfile(std::string_view bytes)
    : test_memfile(bytes, std::vector<int32_t>{int32_t(bytes.size())}) {}

test_memfile::test_memfile(std::string_view bytes, const std::vector<int32_t> &block_sizes) {
    memfile_init(&mf_, 1);
    size_t at = 0;
    for (int32_t size : block_sizes) {
        // Force a new block for every piece: the block size 1 and a full write block make
        // each request start its own block.
        mf_.write_block = nullptr;
        char *space = memfile_append_space(&mf_, size);
        // A constructor has no result to report a failed allocation with, so the test program
        // stops here.
        if (space == nullptr) abort();
        if (size > 0) memcpy(space, bytes.data() + at, size_t(size));
        at += size_t(size);
    }
    if (at != bytes.size()) abort();
}

test_memfile::~test_memfile() {
    memfile_release(&mf_);
}

zero_mapping::zero_mapping(size_t size) : data_(nullptr), size_(size) {
    void *const at = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null. data_ then stays null, and the
    // destructor has nothing to unmap.
    if (at != MAP_FAILED) data_ = static_cast<char *>(at);
}

zero_mapping::~zero_mapping() {
    if (data_ != nullptr) munmap(data_, size_);
}

largest_ranges::largest_ranges()
    : zeros_(size_t(INT32_MAX) + 64), changed_(size_t(INT32_MAX) + 64) {
    // Index INT32_MAX - 1 is the last byte of the range proper; the 64 bytes after it stay zero.
    if (changed_.data() != nullptr) changed_.data()[INT32_MAX - 1] = 1;
}

temp_dir::temp_dir() {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a string constant.
    char pattern[] = "/tmp/seam-test-XXXXXX";
    char *made = mkdtemp(pattern);
    if (made == nullptr) abort();
    root_ = made;
}

temp_dir::~temp_dir() {
    // The overload that takes an error code is used so that a failed removal does not throw out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::string temp_dir::path(const std::string &name) const {
    return root_ + "/" + name;
}

std::string temp_dir::write(const std::string &name, std::string_view bytes) const {
    std::string const full = path(name);
    std::ofstream file(full, std::ios::binary);
    file.write(bytes.data(), std::streamsize(bytes.size()));
    return full;
}

// Gives an empty string for a file that cannot be opened, just as for an empty one, so callers
// that need content must check for it.
std::string read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

namespace {

// Runs exec_child in a child process whose standard output goes to stdout_path (a capture when
// empty) and its standard error to a capture; exec_child returns only when its exec failed.
template <typename exec_function>
run_result run_child(const std::string &stdout_path, exec_function exec_child) {
    // Lives until the function returns, so the captured files are read before the folder is
    // removed.
    temp_dir capture;
    std::string const out_path = stdout_path.empty() ? capture.path("stdout") : stdout_path;
    std::string const err_path = capture.path("stderr");
    pid_t const pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0) _exit(127);
        dup2(out, 1);
        dup2(err, 2);
        exec_child();
        // _exit ends the child without running destructors; otherwise the child would delete the
        // capture folder the parent still reads.
        _exit(127);
    }
    run_result result;
    int wstatus = 0;
    // A failed fork or a child killed by a signal leaves status at its initial -1.
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    }
    if (stdout_path.empty()) result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

}  // namespace

run_result run_seam(const std::vector<std::string> &args, const std::string &stdout_path,
                    const std::string &argv0) {
    return run_child(stdout_path, [&] {
        std::vector<char *> argv;
        std::string first = argv0.empty() ? std::string(SEAM_BINARY) : argv0;
        argv.push_back(first.data());
        // execv wants pointers to writable characters, so the arguments are copied. The pointers
        // are taken only once the vector is complete, and the copies live until the exec.
        std::vector<std::string> copies(args);
        for (auto &a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The program started is the seam binary even when argv0 gives it another name to see.
        execv(SEAM_BINARY, argv.data());
    });
}

run_result run_script(const std::string &script) {
    return run_child("", [&] {
        // Set in the child, after the fork, so the test program's own environment does not change.
        setenv("SEAM", SEAM_BINARY, 1);
        execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char *>(nullptr));
    });
}
