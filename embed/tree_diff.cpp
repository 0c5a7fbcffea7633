// tree_diff.cpp - the tree patch of two folders. Both trees are listed first, then their paths
// are taken in byte order and each pair of files is read, compared and written as one part:
// unified hunks for text, a compressed delta for a binary file, header lines alone for a mode, an
// empty file or a symbolic link. With threads, a batch of paths at a time is shared out (each
// part made into a string of its own) and the batch's parts are written in path order by the
// calling thread, so the patch is the same at every thread count.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "seam.h"
#include "seam_file.h"
#include "threads/run_threads.h"
#include "tree_walk.h"

namespace {

// One side of a path: what it is and, for a file, its content once read.
struct side {
    const tree_item *item;  // null when the path is absent on this side
    memfile content;
    bool loaded;
    mode_t mode;       // of a file, from the descriptor it is read through
    std::string link;  // of a symbolic link
};

// One path of the run: its two sides and, once it has been worked on, its part and the reason
// of a failure.
struct diff_item {
    const tree_item *from;
    const tree_item *to;
    std::string part;
    std::string note;  // "path: reason" of a failure, empty when none
    bool failed;
};

// What the work on one path sees: the roots, the settings, and where its part goes.
struct diff_run {
    std::string from_root, to_root;
    int from_fd, to_fd;  // the two roots, open: each path is opened relative to its root
    const seam_tree_options *options;
    const output_sink *out;  // the item's part
    diff_item *item;
    int32_t threads;
};

int fail_note(const diff_run *run, const std::string &path, const std::string &reason) {
    run->item->note = path + ": " + reason;
    return -1;
}

int load_side(const diff_run *run, const std::string &root, int root_fd, side *s) {
    memfile_init(&s->content, 4096);
    s->loaded = true;
    if (s->item == nullptr) return 0;
    int error = 0;
    if (s->item->kind == entry_kind::symlink) {
        mode_t mode = 0;
        if (entry_at(root_fd, s->item->path, &mode, &s->link, &error) != entry_kind::symlink) {
            return fail_note(run, root + "/" + s->item->path,
                             error != 0 ? strerror(error) : "changed while read");
        }
        return 0;
    }
    if (read_tree_file(root_fd, s->item->path, &s->content, &s->mode, &error) < 0) {
        return fail_note(run, root + "/" + s->item->path,
                         error == EINVAL ? "changed while read" : strerror(error));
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

tree_entry entry_of(const std::string &path, const side &s) {
    tree_entry entry = {path.c_str(), int32_t(path.size()), TREE_ENTRY_NONE, 0, nullptr, 0};
    if (s.item == nullptr) return entry;
    if (s.item->kind == entry_kind::file) {
        entry.type = TREE_ENTRY_FILE;
        entry.mode = (s.mode & 0100) != 0 ? 0755 : 0644;
    } else {
        entry.type = TREE_ENTRY_SYMLINK;
        entry.link = s.link.c_str();
        entry.link_size = int32_t(s.link.size());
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
    call.threads = run->threads;
    call.flags = SEAM_CALL_COMPRESSED_DELTA;
    if (rabdiff_encode_call(from, to, &into, &call) < 0) {
        char text[512];
        seam_error_text(&call.error, text, int32_t(sizeof text));
        return fail_note(run, path, text);
    }
    if (delta.size() > size_t(INT32_MAX)) return fail_note(run, path, "the delta is too large");
    return tree_patch_write_delta(delta.data(), int32_t(delta.size()), run->out);
}

// The settings of the caller's call record (a seam_call_ext's further fields with it, such as
// the diff's flags), each text diff with its own record for the reason of a failure.
int write_text(const diff_run *run, const std::string &path, memfile *from, memfile *to) {
    emit_options const emit = {run->options->context_lines};
    seam_call_ext ext;
    seam_call_ext_init(&ext);
    const seam_call *const given = run->options->call;
    if (given != nullptr && (given->flags & SEAM_CALL_EXTENDED) != 0) {
        const auto *const given_ext = reinterpret_cast<const seam_call_ext *>(given);
        ext.diff_flags = given_ext->size >= sizeof ext ? given_ext->diff_flags : 0;
    }
    ext.call.threads = run->threads;
    if (text_diff_call(from, to, 0, &emit, run->out, &ext.call) < 0) {
        char text[512];
        seam_error_text(&ext.call.error, text, int32_t(sizeof text));
        return fail_note(run, path, text);
    }
    return 0;
}

// The part of one path, when the two sides differ.
int diff_path(const diff_run *run, const std::string &path, side *from, side *to) {
    if (load_side(run, run->from_root, run->from_fd, from) < 0 ||
        load_side(run, run->to_root, run->to_fd, to) < 0) {
        return -1;
    }
    tree_patch_part part{};
    part.old_entry = entry_of(path, *from);
    part.new_entry = entry_of(path, *to);
    bool const from_file = part.old_entry.type == TREE_ENTRY_FILE;
    bool const to_file = part.new_entry.type == TREE_ENTRY_FILE;
    bool const content_differs = !same_bytes(&from->content, &to->content);
    if (part.old_entry.type == part.new_entry.type) {
        if (from_file && !content_differs && part.old_entry.mode == part.new_entry.mode) return 0;
        if (!from_file && from->link == to->link) return 0;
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

// The entries of one tree; -1 with *note telling "path: reason" when one cannot be read or is
// neither a file, a folder nor a symbolic link.
int list_tree(const std::string &root, int32_t threads, std::vector<tree_item> *items,
              std::string *note) {
    std::string failed;
    if (walk_tree(root, items, &failed, nullptr, threads) < 0) {
        *note = failed + ": " + strerror(errno);
        return -1;
    }
    for (const tree_item &item : *items) {
        if (item.kind == entry_kind::other) {
            *note = root + "/" + item.path + ": neither a file, a folder nor a symbolic link";
            return -1;
        }
    }
    return 0;
}

// One tree listed, on whichever thread takes it.
struct tree_listing {
    std::string root;
    int32_t threads;  // its own share
    std::vector<tree_item> items;
    std::string note;
    int rc;
};

void list_one(void *context, int32_t index) {
    tree_listing *const listing = &static_cast<tree_listing *>(context)[index];
    listing->rc = list_tree(listing->root, listing->threads, &listing->items, &listing->note);
}

// The paths of both trees merged in byte order.
std::vector<diff_item> merge_items(const std::vector<tree_item> &from,
                                   const std::vector<tree_item> &to) {
    std::vector<diff_item> items;
    size_t i = 0, j = 0;
    while (i < from.size() || j < to.size()) {
        diff_item item = {nullptr, nullptr, "", "", false};
        if (j >= to.size() || (i < from.size() && from[i].path < to[j].path)) {
            item.from = &from[i++];
        } else if (i >= from.size() || to[j].path < from[i].path) {
            item.to = &to[j++];
        } else {
            item.from = &from[i++];
            item.to = &to[j++];
        }
        items.push_back(item);
    }
    return items;
}

// Every path of the run, shared out once to the threads: each takes the next path as it becomes
// free, but none more than a window past the first part not yet written, so that few parts wait
// in memory. The calling thread writes the parts in path order as they are done, between paths
// of its own and at the end, until the last; the other threads never touch the sinks.
struct diff_all {
    const diff_run *run;
    diff_item *items;
    size_t count;
    size_t window;
    const output_sink *out;
    const output_sink *notes;
    std::atomic<size_t> next;             // the next path to take
    std::atomic<size_t> written;          // the parts written (by the calling thread)
    std::vector<std::atomic<char>> done;  // each set by the thread that worked on the path
    std::atomic<bool> stop;  // a path failed, or writing did: the rest need not be worked on
    int rc;                  // the caller's alone
    // A thread waits only when it is a window ahead of the writing, or the writing is at a path
    // still worked on; the flags tell the other side to wake it.
    std::mutex lock;
    std::condition_variable item_done;  // for the calling thread
    std::condition_variable room;       // for the others
    std::atomic<bool> caller_waits;
    std::atomic<int32_t> helpers_waiting;
};

// Writes one part done (on the calling thread), or the note of its failure.
void write_item(diff_all *all, diff_item *item) {
    if (all->rc == 0 && item->failed) {
        if (!item->note.empty()) {
            membuf const line = {item->note.data(), int32_t(item->note.size())};
            (void)all->notes->write(all->notes->context, &line, 1);
        }
        all->rc = -1;
    }
    if (all->rc == 0 && !item->part.empty()) {
        membuf const range = {item->part.data(), int32_t(item->part.size())};
        if (all->out->write(all->out->context, &range, 1) < 0) all->rc = -1;
    }
    if (all->rc < 0) all->stop.store(true, std::memory_order_relaxed);
    std::string().swap(item->part);
}

// On the calling thread: writes the parts done, in order, and waits for those still worked on
// while fewer than until are written.
void write_parts(diff_all *all, size_t until) {
    for (;;) {
        size_t const next = all->written.load();
        if (next < all->count && all->done[next].load() != 0) {
            write_item(all, &all->items[next]);
            all->written.store(next + 1);
            if (all->helpers_waiting.load() > 0) {
                std::lock_guard<std::mutex> const held(all->lock);
                all->room.notify_all();
            }
            continue;
        }
        if (next >= until) return;
        std::unique_lock<std::mutex> held(all->lock);
        all->caller_waits.store(true);
        while (all->done[next].load() == 0) all->item_done.wait(held);
        all->caller_waits.store(false);
    }
}

void diff_item_at(diff_all *all, size_t index) {
    diff_item *const item = &all->items[index];
    if (!all->stop.load(std::memory_order_relaxed)) {
        diff_run run = *all->run;
        run.item = item;
        output_sink const into = {&item->part, append_to_string};
        run.out = &into;
        side from = {item->from, {}, false, 0, ""}, to = {item->to, {}, false, 0, ""};
        std::string const &path = item->from != nullptr ? item->from->path : item->to->path;
        item->failed = diff_path(&run, path, &from, &to) < 0;
        release_side(&to);
        release_side(&from);
        if (item->failed) all->stop.store(true, std::memory_order_relaxed);
    }
    all->done[index].store(1);
    if (all->caller_waits.load()) {
        std::lock_guard<std::mutex> const held(all->lock);
        all->item_done.notify_one();
    }
}

// A thread other than the calling one, a window ahead of the writing: waits for room.
void wait_for_room(diff_all *all, size_t index) {
    if (index < all->written.load() + all->window) return;
    std::unique_lock<std::mutex> held(all->lock);
    all->helpers_waiting.fetch_add(1);
    while (index >= all->written.load() + all->window &&
           !all->stop.load(std::memory_order_relaxed)) {
        all->room.wait(held);
    }
    all->helpers_waiting.fetch_sub(1);
}

// One thread's share: paths taken until none is left. Part 0 is the calling thread's.
void diff_paths(void *context, int32_t part) {
    auto *const all = static_cast<diff_all *>(context);
    bool const caller = part == 0;  // run on the calling thread
    for (;;) {
        size_t const index = all->next.fetch_add(1, std::memory_order_relaxed);
        if (index >= all->count) break;
        if (caller) {
            write_parts(all, index >= all->window ? index - all->window + 1 : 0);
        } else {
            wait_for_room(all, index);
        }
        diff_item_at(all, index);
    }
    if (caller) write_parts(all, all->count);
}

// Paths worked on ahead of the first part not yet written, for each thread: enough for every
// thread to find work while a long one runs, few enough that the parts waiting stay small.
constexpr size_t PATHS_PER_THREAD = 64;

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
    int32_t threads = options->call != nullptr ? options->call->threads : 1;
    if (threads == 0) threads = seam_usable_cpus();
    if (threads < 1) threads = 1;
    diff_run run = {from_dir, to_dir, -1, -1, options, nullptr, nullptr, threads};
    // The two trees are listed side by side.
    int32_t const share = threads > 2 ? threads / 2 : 1;
    tree_listing listings[2] = {{run.from_root, share, {}, "", 0}, {run.to_root, share, {}, "", 0}};
    run_parts_on_threads(threads > 1 ? 2 : 1, 2, size_t(256) << 10, list_one, listings);
    for (const tree_listing &listing : listings) {
        if (listing.rc < 0) {
            membuf const line = {listing.note.data(), int32_t(listing.note.size())};
            (void)notes->write(notes->context, &line, 1);
            return -1;
        }
    }
    // Each path is opened relative to its root, held open: the way to the root is looked up
    // once, not once a file.
    folder_fd const from_root(run.from_root), to_root(run.to_root);
    for (const folder_fd *root : {&from_root, &to_root}) {
        if (root->fd < 0) {
            (void)write_note(notes, root->path, strerror(root->error));
            return -1;
        }
    }
    run.from_fd = from_root.fd;
    run.to_fd = to_root.fd;
    std::vector<diff_item> items = merge_items(listings[0].items, listings[1].items);
    diff_all all;
    all.run = &run;
    all.items = items.data();
    all.count = items.size();
    all.window = size_t(threads) * PATHS_PER_THREAD;
    all.out = out;
    all.notes = notes;
    all.next.store(0);
    all.caller_waits.store(false);
    all.helpers_waiting.store(0);
    std::vector<std::atomic<char>>(items.size()).swap(all.done);
    all.written.store(0);
    all.stop.store(false);
    all.rc = 0;
    run_parts_on_threads(threads, threads, size_t(1) << 20, diff_paths, &all, true);
    if (all.rc < 0) return -1;
    return 0;
}
