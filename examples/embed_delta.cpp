// embed_delta.cpp - a binary delta of two buffers held in memory, made with bdiff_encode(),
// applied with bpatch_apply() and checked against the target. The delta is collected in a
// memfile by a sink that appends each call as one piece, so bpatch_apply() can read it back
// directly; the patched result goes to a std::string.
//
//   c++ -std=c++17 embed_delta.cpp $(pkg-config --cflags --libs seam) -o embed_delta
#include <seam.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Hooks over malloc: the engine takes null as failure, so 0 bytes still get a block.
alloc_hooks const malloc_hooks = {
    nullptr,
    [](void *, uint32_t size) { return std::malloc(size ? size : 1); },
    [](void *, void *pointer) { std::free(pointer); },
    [](void *, void *pointer, uint32_t size) { return std::realloc(pointer, size ? size : 1); },
};

// A memfile holding a copy of bytes. Encoders need the whole input in one block, which one
// append of the full size gives.
struct loaded_memfile {
    memfile mf;
    explicit loaded_memfile(const std::string &bytes) {
        memfile_init(&mf, 4096);
        char *space = memfile_append_space(&mf, int32_t(bytes.size()));
        if (space == nullptr) std::abort();
        std::memcpy(space, bytes.data(), bytes.size());
    }
    ~loaded_memfile() {
        memfile_release(&mf);
    }
    loaded_memfile(const loaded_memfile &) = delete;
    loaded_memfile &operator=(const loaded_memfile &) = delete;
};

// Appends the ranges of one sink call to a memfile as one piece. One delta operation arrives
// in one call, so each lies wholly in one block, as bpatch_apply() requires.
int append_to_memfile(void *context, const membuf *ranges, int32_t count) {
    auto *mf = static_cast<memfile *>(context);
    int64_t total = 0;
    for (int32_t i = 0; i < count; i++) total += ranges[i].size;
    if (total > INT32_MAX) return -1;
    char *space = memfile_append_space(mf, int32_t(total));
    if (space == nullptr) return -1;
    for (int32_t i = 0; i < count; i++) {
        std::memcpy(space, ranges[i].data, size_t(ranges[i].size));
        space += ranges[i].size;
    }
    return 0;
}

int append_to_string(void *context, const membuf *ranges, int32_t count) {
    auto *out = static_cast<std::string *>(context);
    for (int32_t i = 0; i < count; i++) out->append(ranges[i].data, size_t(ranges[i].size));
    return 0;
}

}  // namespace

int main() {
    install_alloc_hooks(&malloc_hooks);  // once, before any other engine call

    // A source of 64 KiB and a target that keeps most of it: a block moved to the front, a
    // few bytes changed in the middle, some new bytes at the end.
    std::string source(65536, '\0');
    uint32_t seed = 12345;
    for (char &byte : source) {
        seed = seed * 1103515245u + 12345u;
        byte = char(seed >> 24);
    }
    std::string target = source.substr(40000, 5000) + source;
    target.replace(30000, 4, "seam");
    target += "and a tail that the source never held";

    loaded_memfile source_file(source);
    loaded_memfile target_file(target);

    memfile delta;
    memfile_init(&delta, 4096);
    output_sink const delta_sink = {&delta, append_to_memfile};
    bdiff_options const options = {16};  // source block size, bytes
    if (bdiff_encode(&source_file.mf, &target_file.mf, &options, &delta_sink) < 0) {
        std::fprintf(stderr, "embed_delta: bdiff_encode failed\n");
        memfile_release(&delta);
        return 1;
    }

    std::string patched;
    output_sink const result_sink = {&patched, append_to_string};
    int const rc = bpatch_apply(&source_file.mf, &delta, &result_sink);
    int32_t const delta_size = memfile_size(&delta);
    memfile_release(&delta);
    if (rc < 0 || patched != target) {
        std::fprintf(stderr, "embed_delta: the patched result differs from the target\n");
        return 1;
    }
    std::printf("source %zu bytes, target %zu bytes, delta %d bytes: the target is rebuilt\n",
                source.size(), target.size(), int(delta_size));
    return 0;
}
