// tree_patch_read_fuzz.cpp - the tree-patch reader on a fuzzed patch.
//
// The second string is the patch; flags bits 0-1: the patch in 1 to 4 blocks (cut at places
// drawn from knob_a); a knob_b of 1 to 31 fails that allocation. Checked: the part count or -1,
// nothing left allocated once the tree is released (or at once after -1), a failing allocation
// fails the call with SEAM_ERROR_NO_MEMORY, and every part is sound: a path on some side, paths
// and targets zero-terminated at their sizes, known types and contents, a text inside the patch
// that begins with a hunk header. Then each part that names both sides is written again with
// tree_patch_write_header() (and its delta with tree_patch_write_delta()) and read back: the same
// types, exec bits, targets and delta bytes.
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz/fuzz_support.h"

namespace {

int32_t count_of(const char *text) {
    return int32_t(strlen(text));
}

void check_entry(const tree_entry &entry) {
    FUZZ_CHECK(entry.type >= TREE_ENTRY_NONE && entry.type <= TREE_ENTRY_SYMLINK, "entry type");
    if (entry.path != nullptr) {
        FUZZ_CHECK(entry.path_size > 0 && count_of(entry.path) == entry.path_size, "path size");
    }
    FUZZ_CHECK((entry.type == TREE_ENTRY_SYMLINK) == (entry.link != nullptr), "link given");
    if (entry.link != nullptr) {
        FUZZ_CHECK(entry.link_size > 0 && count_of(entry.link) == entry.link_size, "link size");
    }
    FUZZ_CHECK((entry.mode & ~0777u) == 0, "mode bits");
}

void check_part(const tree_patch_part &part, const std::string &patch) {
    check_entry(part.old_entry);
    check_entry(part.new_entry);
    FUZZ_CHECK(part.old_entry.path != nullptr || part.new_entry.path != nullptr, "a path");
    FUZZ_CHECK(part.content >= TREE_CONTENT_NONE && part.content <= TREE_CONTENT_MISSING,
               "content kind");
    FUZZ_CHECK(part.line >= 1, "part line");
    if (part.content == TREE_CONTENT_TEXT) {
        FUZZ_CHECK(part.text.size > 0 && part.text.data[0] == '@', "text begins with a hunk");
        std::string const text(part.text.data, size_t(part.text.size));
        FUZZ_CHECK(patch.find(text) != std::string::npos, "text from the patch");
        FUZZ_CHECK(part.text_line >= part.line, "text line");
    }
    if (part.content == TREE_CONTENT_BINARY) FUZZ_CHECK(part.delta.size >= 0, "delta size");
}

// Writes a part again and reads it back: what the writer can state comes back the same.
void check_rewrite(const tree_patch_part &part) {
    if (part.old_entry.path == nullptr || part.new_entry.path == nullptr || part.renamed != 0) {
        return;
    }
    if (part.content == TREE_CONTENT_MISSING) return;
    tree_patch_part copy = part;
    copy.new_entry.path = part.old_entry.path;
    copy.new_entry.path_size = part.old_entry.path_size;
    // Without text hunks the --- and +++ lines would name a text change that is not there.
    if (copy.content == TREE_CONTENT_TEXT) copy.content = TREE_CONTENT_NONE;
    collecting_sink written;
    output_sink const sink = written.sink();
    FUZZ_CHECK(tree_patch_write_header(&copy, &sink) == 0, "header written");
    if (copy.content == TREE_CONTENT_BINARY) {
        FUZZ_CHECK(tree_patch_write_delta(copy.delta.data, copy.delta.size, &sink) == 0,
                   "delta written");
    }
    fuzz_memfile again(written.out, 1, 0);
    tree_patch tree;
    FUZZ_CHECK(tree_patch_read(again.get(), &tree, nullptr) == 1, "one part read back");
    const tree_patch_part &back = tree.parts[0];
    FUZZ_CHECK(back.old_entry.type == copy.old_entry.type, "old type back");
    FUZZ_CHECK(back.new_entry.type == copy.new_entry.type, "new type back");
    FUZZ_CHECK(back.content == copy.content, "content back");
    // The writer tells a file's exec bit: any of its three x bits.
    auto executable = [](const tree_entry &entry) { return (entry.mode & 0111) != 0; };
    if (copy.old_entry.type == TREE_ENTRY_FILE && copy.new_entry.type == TREE_ENTRY_FILE &&
        executable(copy.old_entry) != executable(copy.new_entry)) {
        FUZZ_CHECK(executable(back.old_entry) == executable(copy.old_entry) &&
                       executable(back.new_entry) == executable(copy.new_entry),
                   "exec bit back");
    }
    for (const tree_entry *side : {&copy.new_entry, &copy.old_entry}) {
        const tree_entry &read = side == &copy.new_entry ? back.new_entry : back.old_entry;
        if (side->link != nullptr) {
            FUZZ_CHECK(read.link_size == side->link_size &&
                           memcmp(read.link, side->link, size_t(side->link_size)) == 0,
                       "target back");
        }
    }
    if (copy.content == TREE_CONTENT_BINARY) {
        FUZZ_CHECK(back.delta.size == copy.delta.size &&
                       memcmp(back.delta.data, copy.delta.data, size_t(copy.delta.size)) == 0,
                   "delta back");
    }
    tree_patch_release(&tree);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    install_fuzz_hooks();
    fuzz_input const input = split_fuzz_input(data, size);
    std::string const patch(input.second);
    fuzz_memfile file(patch, 1 + (input.flags & 3), input.knob_a);
    int64_t const live = fuzz_heap_state().live.load();
    arm_allocation_failure(input.knob_b & 31);
    tree_patch tree;
    seam_call call;
    seam_call_init(&call);
    int const rc = tree_patch_read(file.get(), &tree, &call);
    bool const failed_allocation = fuzz_heap_state().failures.load() > 0;
    arm_allocation_failure(0);
    FUZZ_CHECK(rc >= -1, "result");
    if (rc < 0) {
        FUZZ_CHECK(fuzz_heap_state().live.load() == live, "nothing left after -1");
        FUZZ_CHECK(call.error.code != SEAM_OK, "a reason");
        return 0;
    }
    FUZZ_CHECK(!failed_allocation, "a failed allocation fails the call");
    FUZZ_CHECK(rc == tree.part_count, "count");
    for (int32_t i = 0; i < tree.part_count; i++) check_part(tree.parts[i], patch);
    for (int32_t i = 0; i < tree.part_count; i++) check_rewrite(tree.parts[i]);
    tree_patch_release(&tree);
    FUZZ_CHECK(fuzz_heap_state().live.load() == live, "nothing left after release");
    return 0;
}
