// tree_diff.cpp - the tree patch of two folders. Both trees are listed first, then their paths
// are taken in byte order and each pair of files is read, compared and written as one part:
// unified hunks for text, a checked delta for a binary file, header lines alone for a mode, an
// empty file or a symbolic link.
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "seam.h"
#include "seam_file.h"
#include "tree_walk.h"

namespace {

// One side of a path: what it is and, for a file, its content once read.
struct side {
    const tree_item *item;  // null when the path is absent on this side
    memfile content;
    bool loaded;
};

struct diff_run {
    std::string from_root, to_root;
    const seam_tree_options *options;
    const output_sink *out;
    const output_sink *notes;
};

int fail_note(const diff_run *run, const std::string &path, const std::string &reason) {
    (void)write_note(run->notes, path, reason);
    return -1;
}

int load_side(const diff_run *run, const std::string &root, side *s) {
    memfile_init(&s->content, 4096);
    s->loaded = true;
    if (s->item == nullptr || s->item->kind != entry_kind::file) return 0;
    int error = 0;
    std::string const path = root + "/" + s->item->path;
    if (seam_read_path(path.c_str(), &s->content, &error) < 0) {
        memfile_init(&s->content, 4096);
        return fail_note(run, path, strerror(error));
    }
    return 0;
}

void release_side(side *s) {
    if (s->loaded) memfile_release(&s->content);
}

bool has_zero_byte(memfile *mf) {
    int32_t size = 0;
    for (const char *data = memfile_first_block(mf, &size); data != nullptr;
         data = memfile_next_block(mf, &size)) {
        if (size > 0 && memchr(data, 0, size_t(size)) != nullptr) return true;
    }
    return false;
}

// The bytes of a memfile read by seam_read_path(): one block, or none.
membuf bytes_of(memfile *mf) {
    int32_t size = 0;
    const char *const data = memfile_first_block(mf, &size);
    return {data == nullptr ? "" : data, data == nullptr ? 0 : size};
}

bool same_bytes(memfile *a, memfile *b) {
    membuf const x = bytes_of(a), y = bytes_of(b);
    return x.size == y.size && (x.size == 0 || memcmp(x.data, y.data, size_t(x.size)) == 0);
}

tree_entry entry_of(const std::string &path, const tree_item *item) {
    tree_entry entry = {path.c_str(), int32_t(path.size()), TREE_ENTRY_NONE, 0, nullptr, 0};
    if (item == nullptr) return entry;
    if (item->kind == entry_kind::file) {
        entry.type = TREE_ENTRY_FILE;
        entry.mode = (item->mode & 0100) != 0 ? 0755 : 0644;
    } else {
        entry.type = TREE_ENTRY_SYMLINK;
        entry.link = item->link.c_str();
        entry.link_size = int32_t(item->link.size());
    }
    return entry;
}

// A sink that appends to a string: the delta, kept whole until its lines are written.
int append_to_string(void *context, const membuf *ranges, int32_t count) {
    auto *const text = static_cast<std::string *>(context);
    for (int32_t i = 0; i < count; i++) text->append(ranges[i].data, size_t(ranges[i].size));
    return 0;
}

int write_delta(const diff_run *run, const std::string &path, memfile *from, memfile *to) {
    std::string delta;
    output_sink const into = {&delta, append_to_string};
    seam_call call;
    seam_call_init(&call);
    if (run->options->call != nullptr) call.threads = run->options->call->threads;
    call.flags = SEAM_CALL_CHECKED_DELTA;
    if (rabdiff_encode_call(from, to, &into, &call) < 0) {
        char text[512];
        seam_error_text(&call.error, text, int32_t(sizeof text));
        return fail_note(run, path, text);
    }
    if (delta.size() > size_t(INT32_MAX)) return fail_note(run, path, "the delta is too large");
    return tree_patch_write_delta(delta.data(), int32_t(delta.size()), run->out);
}

int write_text(const diff_run *run, const std::string &path, memfile *from, memfile *to) {
    emit_options const emit = {run->options->context_lines};
    seam_call plain;
    seam_call_init(&plain);
    seam_call *const call = run->options->call != nullptr ? run->options->call : &plain;
    if (text_diff_call(from, to, 0, &emit, run->out, call) < 0) {
        if (call->error.code == SEAM_ERROR_SINK) return -1;
        char text[512];
        seam_error_text(&call->error, text, int32_t(sizeof text));
        return fail_note(run, path, text);
    }
    return 0;
}

// The part of one path, when the two sides differ.
int diff_path(const diff_run *run, const std::string &path, side *from, side *to) {
    if (load_side(run, run->from_root, from) < 0 || load_side(run, run->to_root, to) < 0) {
        return -1;
    }
    tree_patch_part part{};
    part.old_entry = entry_of(path, from->item);
    part.new_entry = entry_of(path, to->item);
    bool const from_file = part.old_entry.type == TREE_ENTRY_FILE;
    bool const to_file = part.new_entry.type == TREE_ENTRY_FILE;
    bool const content_differs = !same_bytes(&from->content, &to->content);
    if (part.old_entry.type == part.new_entry.type) {
        if (from_file && !content_differs && part.old_entry.mode == part.new_entry.mode) return 0;
        if (!from_file && from->item->link == to->item->link) return 0;
    }
    bool const binary = has_zero_byte(&from->content) || has_zero_byte(&to->content);
    // A file that comes or goes carries its content, so that the patch can check what it
    // removes; an empty one carries none.
    bool const carries = content_differs && (from_file || to_file);
    part.content = !carries ? TREE_CONTENT_NONE : binary ? TREE_CONTENT_BINARY : TREE_CONTENT_TEXT;
    if (tree_patch_write_header(&part, run->out) < 0) return -1;
    if (part.content == TREE_CONTENT_TEXT)
        return write_text(run, path, &from->content, &to->content);
    if (part.content == TREE_CONTENT_BINARY) {
        return write_delta(run, path, &from->content, &to->content);
    }
    return 0;
}

int check_kinds(const diff_run *run, const std::string &root, const std::vector<tree_item> &items) {
    for (const tree_item &item : items) {
        if (item.kind == entry_kind::other) {
            return fail_note(run, root + "/" + item.path,
                             "neither a file, a folder nor a symbolic link");
        }
    }
    return 0;
}

int list_tree(const diff_run *run, const std::string &root, std::vector<tree_item> *items) {
    std::string failed;
    if (walk_tree(root, items, &failed) < 0) return fail_note(run, failed, strerror(errno));
    return check_kinds(run, root, *items);
}

}  // namespace

extern "C" void seam_tree_options_init(seam_tree_options *options) {
    options->context_lines = 3;
    options->strip = 1;
    options->mode = PATCH_NORMAL;
    options->call = nullptr;
}

extern "C" int seam_diff_tree(const char *from_dir, const char *to_dir,
                              const seam_tree_options *options, const output_sink *out,
                              const output_sink *notes) {
    diff_run const run = {from_dir, to_dir, options, out, notes};
    std::vector<tree_item> from_items, to_items;
    if (list_tree(&run, run.from_root, &from_items) < 0) return -1;
    if (list_tree(&run, run.to_root, &to_items) < 0) return -1;
    size_t i = 0, j = 0;
    while (i < from_items.size() || j < to_items.size()) {
        side from = {nullptr, {}, false}, to = {nullptr, {}, false};
        std::string path;
        if (j >= to_items.size() ||
            (i < from_items.size() && from_items[i].path < to_items[j].path)) {
            from.item = &from_items[i++];
            path = from.item->path;
        } else if (i >= from_items.size() || to_items[j].path < from_items[i].path) {
            to.item = &to_items[j++];
            path = to.item->path;
        } else {
            from.item = &from_items[i++];
            to.item = &to_items[j++];
            path = from.item->path;
        }
        int const rc = diff_path(&run, path, &from, &to);
        release_side(&to);
        release_side(&from);
        if (rc < 0) return -1;
    }
    return 0;
}
