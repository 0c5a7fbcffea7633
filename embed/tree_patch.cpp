// tree_patch.cpp - applying a tree patch to a folder, all or nothing. Three stages:
//  1. plan: every part's path is stripped, checked (it stays inside the folder, is given once,
//     passes through no symbolic link) and compared with what stands on disk;
//  2. prepare: every new content is written to a temporary file beside its target (a file the
//     patch removes must come out empty), and nothing else is touched; any failure removes the
//     temporary files and ends the run;
//  3. commit: renames put the old entries aside (into the folder's root), remove the folders
//     left empty, make the new folders and put the new entries in place. Each step is logged,
//     and a failing step undoes the log backwards; the old entries are deleted at the very end.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "seam.h"
#include "seam_file.h"
#include "threads/run_threads.h"
#include "tree_walk.h"

namespace {

// What stands at a path, looked up (lstat) before the checks, on the run's threads.
struct looked_up {
    entry_kind kind;
    mode_t mode;
    std::string link;
    int error;  // of a failure other than a missing path, else 0
};

// One part of the patch, as the run will carry it out.
struct planned_part {
    const tree_patch_part *part;
    std::string path;    // stripped and checked, relative to the root
    std::string full;    // root + "/" + path
    std::string source;  // a renamed file's path before (checked as path is), else empty
    std::string source_full;
    tree_entry before;  // the part's sides in the run's direction
    tree_entry after;
    looked_up at_path;    // what stands at path (kind none below a missing folder)
    looked_up at_source;  // and at source, for a rename
    entry_kind on_disk;   // what stands at full now
    mode_t disk_mode;
    std::string temp;         // the new entry, prepared; empty when there is none
    std::string temp_folder;  // where it is prepared: the nearest folder that exists
    mode_t final_mode;        // of a new or changed file
    bool replaces;            // an entry stands at full and goes (replaced or removed)
    bool mode_only;           // only the mode changes
    // What preparing the part found, kept until the parts are reported in their order.
    std::string notes;    // "path: reason" lines
    std::string rejects;  // the hunks that did not fit, after a --- +++ pair
    bool refused;         // failed for any other reason than hunks that did not fit
    bool rejected;        // hunks did not fit
    bool temp_made;       // temp exists (until the commit puts it in place)
    // A part inside a new folder that the run builds whole (a stage) or inside a folder that
    // goes whole: the index of that folder in the run's list, else -1.
    int32_t stage;
    int32_t gone_folder;
    std::string aside;  // where the commit put the old entry, to be deleted at its end
};

// A folder that the patch creates with everything in it: built under a fresh name beside where
// it goes and put in place by one rename.
struct stage {
    std::string path;               // where it goes, relative to the root
    std::string temp;               // where it is built (a full path)
    std::vector<std::string> made;  // the folders made for it, the stage first
    bool placed;                    // renamed into place
};

// A folder that the patch empties of all it holds: put aside by one rename, its entries
// deleted once the patch is applied.
struct gone_folder {
    std::string path;                  // relative to the root
    std::vector<std::string> folders;  // the folders below it, relative to it
    std::string aside;                 // where it went (a full path), once moved
    size_t first_part;                 // the part whose commit moves it
};

// One step of the commit and how to undo it.
struct step {
    enum { moved, made_folder, removed_folder, changed_mode } kind;
    std::string from, to;  // moved: from -> to; folders: the folder in from
    mode_t mode;           // removed_folder, changed_mode: the mode to restore
};

struct patch_run {
    std::string root;
    int root_fd;  // the root, held open: paths are looked up and read relative to it
    const seam_tree_options *options;
    const output_sink *notes;
    const output_sink *rejects;
    std::vector<planned_part> parts;
    std::atomic<int> sequence;  // of the temporary names
    bool rejected;              // a part failed for hunks that did not fit
    bool refused;               // a part failed for any other reason
    mode_t umask_bits;
    int32_t threads;
    long pid;
    std::unordered_map<std::string, entry_kind>
        folder_kinds;  // what the folders on the way are now
    std::vector<stage> stages;
    std::vector<gone_folder> gone_folders;
};

// How many threads a step of the run takes for count items of which each thread should have
// per at least: a thread started costs more than a few lookups or renames, the more so on a
// busy machine, where it may wait to be scheduled.
constexpr size_t LOOKUPS_PER_THREAD = 256;
constexpr size_t ENTRIES_PER_THREAD = 64;  // renamed, linked or deleted

int32_t threads_for(const patch_run *run, size_t count, size_t per) {
    size_t const wanted = count / per + 1;
    return wanted < size_t(run->threads) ? int32_t(wanted) : run->threads;
}

constexpr size_t PLANNED_PER_TASK = 64;  // parts planned by one task of a thread

void note(patch_run *run, const std::string &path, const std::string &reason) {
    (void)write_note(run->notes, path, reason);
    run->refused = true;
}

// Hands notes ("path: reason" lines) to the run's notes, one line a call.
void write_notes(const patch_run *run, const std::string &notes) {
    for (size_t at = 0; at < notes.size();) {
        size_t const end = notes.find('\n', at);
        membuf const line = {notes.data() + at, int32_t(end - at)};
        (void)run->notes->write(run->notes->context, &line, 1);
        at = end + 1;
    }
}

// A failure found while a part is planned or prepared (on any thread): reported with the
// others, in the parts' order, once all are.
void plan_note(planned_part *p, const std::string &path, const std::string &reason) {
    p->notes += path + ": " + reason + "\n";
    p->refused = true;
}

void part_note(planned_part *p, const std::string &reason) {
    plan_note(p, p->path, reason);
}

std::string view(const char *text, int32_t size) {
    return text == nullptr ? std::string() : std::string(text, size_t(size));
}

// A name in folder that nothing uses: ".seam-PID-N".
std::string temp_name(patch_run *run, const std::string &folder) {
    char name[64];
    snprintf(name, sizeof name, ".seam-%ld-%d", run->pid, run->sequence.fetch_add(1));
    return folder + "/" + name;
}

// GNU patch's -p: strip components, each ending at a run of slashes. Empty when the path has
// fewer.
bool strip_path(const std::string &path, int32_t count, std::string *out) {
    size_t at = 0;
    for (int32_t i = 0; i < count; i++) {
        size_t const slash = path.find('/', at);
        if (slash == std::string::npos) return false;
        at = slash;
        while (at < path.size() && path[at] == '/') at++;
    }
    *out = path.substr(at);
    return true;
}

// The path split into its components, "." dropped; false when it leaves the folder (absolute
// or through "..") or names nothing.
bool safe_components(const std::string &path, std::vector<std::string> *parts) {
    if (path.empty() || path[0] == '/') return false;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string const piece = path.substr(at, end - at);
        if (piece == "..") return false;
        if (!piece.empty() && piece != ".") parts->push_back(piece);
        at = end + 1;
    }
    return !parts->empty();
}

// Whether path is already in the form checked_path() gives: relative, components joined by
// single slashes, none of them "." or "..". Most paths are, and need no splitting.
bool plain_path(const std::string &path) {
    if (path.empty() || path[0] == '/') return false;
    size_t start = 0;
    for (size_t at = 0; at <= path.size(); at++) {
        if (at < path.size() && path[at] != '/') continue;
        size_t const length = at - start;
        if (length == 0) return false;
        if (path[start] == '.' && (length == 1 || (length == 2 && path[start + 1] == '.'))) {
            return false;
        }
        start = at + 1;
    }
    return true;
}

// A path of the patch stripped and checked: components joined by "/", or false (noted) when it
// has too few components to strip or leaves the folder.
bool checked_path(const patch_run *run, planned_part *p, const tree_entry &named,
                  std::string *out) {
    std::string const raw = view(named.path, named.path_size);
    std::string stripped;
    if (!raw.empty() && raw[0] == '/') {
        plan_note(p, raw, "the path leaves the folder (absolute)");
        return false;
    }
    if (!strip_path(raw, run->options->strip, &stripped)) {
        plan_note(p, raw,
                  "has fewer than " + std::to_string(run->options->strip) +
                      " leading folders to strip (-p)");
        return false;
    }
    if (plain_path(stripped)) {
        out->swap(stripped);
        return true;
    }
    std::vector<std::string> pieces;
    if (!safe_components(stripped, &pieces)) {
        plan_note(p, raw, "the path leaves the folder (absolute, or through ..)");
        return false;
    }
    out->clear();
    for (const std::string &piece : pieces) *out += (out->empty() ? "" : "/") + piece;
    return true;
}

// The side names of a part in the run's direction; the path it changes, and for a rename the
// path it takes the file from.
bool choose_path(const patch_run *run, planned_part *p) {
    const tree_patch_part &part = *p->part;
    bool const reverse = (run->options->mode & 0xff) == PATCH_REVERSE;
    p->before = reverse ? part.new_entry : part.old_entry;
    p->after = reverse ? part.old_entry : part.new_entry;
    if (part.renamed != 0) {
        if (p->before.type != TREE_ENTRY_FILE || p->after.type != TREE_ENTRY_FILE ||
            p->before.path == nullptr || p->after.path == nullptr) {
            plan_note(p, view(p->before.path, p->before.path_size), "a rename of no regular file");
            return false;
        }
        if (!checked_path(run, p, p->before, &p->source) ||
            !checked_path(run, p, p->after, &p->path)) {
            return false;
        }
        p->source_full = run->root + "/" + p->source;
        p->full = run->root + "/" + p->path;
        return true;
    }
    const tree_entry &named = p->after.type != TREE_ENTRY_NONE && p->after.path != nullptr
                                  ? p->after
                                  : (p->before.path != nullptr ? p->before : p->after);
    if (!checked_path(run, p, named, &p->path)) return false;
    p->full = run->root + "/" + p->path;
    return true;
}

const char *kind_words(entry_kind kind) {
    switch (kind) {
        case entry_kind::file:
            return "a file";
        case entry_kind::symlink:
            return "a symbolic link";
        case entry_kind::folder:
            return "a folder";
        case entry_kind::other:
            return "neither a file, a folder nor a symbolic link";
        default:
            return "missing";
    }
}

// Whether a folder on the way to path was found missing (by check_way, which looks them up).
bool under_missing_folder(const patch_run *run, const std::string &path) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        auto const known = run->folder_kinds.find(path.substr(0, slash));
        if (known != run->folder_kinds.end() && known->second == entry_kind::none) return true;
    }
    return false;
}

// The entry on disk against what the part says stands there.
bool check_before(planned_part *p) {
    std::string link;
    int error = 0;
    if (!p->source.empty()) {
        // A rename: the file comes from source, and nothing may stand at path yet.
        entry_kind const target = p->at_path.kind;
        if (p->at_path.error == 0 && target != entry_kind::none) {
            plan_note(p, p->path,
                      std::string("the patch renames a file to it, and it exists already (") +
                          kind_words(target) + ")");
            return false;
        }
        p->on_disk = p->at_source.kind;
        p->disk_mode = p->at_source.mode;
        error = p->at_source.error;
        if (error == 0 && p->on_disk != entry_kind::file) {
            plan_note(p, p->source,
                      std::string("the patch renames a file, and it is ") + kind_words(p->on_disk));
            return false;
        }
    } else {
        p->on_disk = p->at_path.kind;
        p->disk_mode = p->at_path.mode;
        link = p->at_path.link;
        error = p->at_path.error;
    }
    if (error != 0) {
        plan_note(p, p->path, strerror(error));
        return false;
    }
    switch (p->before.type) {
        case TREE_ENTRY_NONE:
            if (p->on_disk == entry_kind::none || p->on_disk == entry_kind::folder) return true;
            plan_note(p, p->path,
                      std::string("the patch creates it, and it exists already (") +
                          kind_words(p->on_disk) + ")");
            return false;
        case TREE_ENTRY_FILE:
            if (p->on_disk != entry_kind::file) {
                plan_note(
                    p, p->path,
                    std::string("the patch changes a file, and it is ") + kind_words(p->on_disk));
                return false;
            }
            if ((p->disk_mode & 0222) == 0) {
                plan_note(p, p->path, "the file is read-only");
                return false;
            }
            return true;
        default:
            if (p->on_disk != entry_kind::symlink ||
                link != view(p->before.link, p->before.link_size)) {
                plan_note(p, p->path,
                          p->on_disk == entry_kind::symlink
                              ? "the symbolic link points elsewhere than the patch says"
                              : std::string("the patch changes a symbolic link, and it is ") +
                                    kind_words(p->on_disk));
                return false;
            }
            return true;
    }
}

// What a folder on the way to a path is now, looked up once for all the paths below it.
// (look_up_paths() has looked up every folder on the way to a path of the patch; the plan reads
// them on threads.)
entry_kind folder_kind(const patch_run *run, const std::string &prefix) {
    auto const known = run->folder_kinds.find(prefix);
    if (known != run->folder_kinds.end()) return known->second;
    mode_t mode = 0;
    std::string link;
    int error = 0;
    return entry_at(run->root_fd, prefix, &mode, &link, &error);
}

// No folder on the way to the path may be a symbolic link, or stay a file, or be made a file
// or a link by the patch.
bool check_way(const patch_run *run, planned_part *p, const std::string &path, bool leaves,
               const std::unordered_map<std::string, int32_t> &after) {
    size_t slash = path.find('/');
    while (slash != std::string::npos) {
        std::string const prefix = path.substr(0, slash);
        entry_kind const kind = folder_kind(run, prefix);
        auto const planned = after.find(prefix);
        if (kind == entry_kind::symlink) {
            plan_note(p, path, "the path goes through the symbolic link " + prefix);
            return false;
        }
        // What the part leaves needs a folder there; what it removes needs one only now.
        if (leaves && planned != after.end() && planned->second != TREE_ENTRY_NONE) {
            plan_note(p, path, "the patch makes " + prefix + " a file or a link, and a folder");
            return false;
        }
        if (leaves && kind != entry_kind::none && kind != entry_kind::folder &&
            (planned == after.end() || planned->second != TREE_ENTRY_NONE)) {
            plan_note(p, path, prefix + " is " + kind_words(kind) + ", not a folder");
            return false;
        }
        slash = path.find('/', slash + 1);
    }
    return true;
}

// A folder where the patch creates an entry must come out empty: every entry in it removed.
bool check_emptied(planned_part &p, const std::unordered_map<std::string, int32_t> &after) {
    std::vector<tree_item> items;
    std::string failed;
    if (walk_tree(p.full, &items, &failed) < 0) {
        plan_note(&p, failed, strerror(errno));
        return false;
    }
    for (const tree_item &item : items) {
        auto const planned = after.find(p.path + "/" + item.path);
        if (planned == after.end() || planned->second != TREE_ENTRY_NONE) {
            plan_note(&p, p.path,
                      "the patch creates it, and it exists already (a folder that keeps " +
                          item.path + ")");
            return false;
        }
    }
    return true;
}

// The nearest folder that exists on the way to the path: where its new entry is prepared.
std::string existing_folder(const patch_run *run, const std::string &path) {
    std::string folder = path;
    for (;;) {
        size_t const slash = folder.rfind('/');
        if (slash == std::string::npos) return run->root;
        folder.resize(slash);
        if (folder_kind(run, folder) == entry_kind::folder) return run->root + "/" + folder;
    }
}

// Paths to look up, and what was found there.
struct lookups {
    int root_fd;
    std::vector<const std::string *> paths;
    std::vector<looked_up *> found;
};

void look_up_one(void *context, int32_t index) {
    auto *const job = static_cast<lookups *>(context);
    looked_up *const found = job->found[size_t(index)];
    found->mode = 0;
    found->kind = entry_at(job->root_fd, *job->paths[size_t(index)], &found->mode, &found->link,
                           &found->error);
}

void look_up(const patch_run *run, lookups *job) {
    job->root_fd = run->root_fd;
    run_parts_on_threads(threads_for(run, job->paths.size(), LOOKUPS_PER_THREAD),
                         int32_t(job->paths.size()), size_t(64) << 10, look_up_one, job);
}

// Looks up, on the run's threads, the folders on the way to every path of the patch, then what
// stands at each path (below a folder that is missing nothing stands: no need to look).
void look_up_paths(patch_run *run) {
    std::set<std::string> prefixes;
    for (const planned_part &p : run->parts) {
        for (const std::string *path : {&p.path, &p.source}) {
            for (size_t slash = path->find('/'); slash != std::string::npos;
                 slash = path->find('/', slash + 1)) {
                prefixes.insert(path->substr(0, slash));
            }
        }
    }
    std::vector<looked_up> folders(prefixes.size());
    lookups job;
    size_t k = 0;
    for (const std::string &prefix : prefixes) {
        job.paths.push_back(&prefix);
        job.found.push_back(&folders[k++]);
    }
    look_up(run, &job);
    k = 0;
    for (const std::string &prefix : prefixes) run->folder_kinds.emplace(prefix, folders[k++].kind);
    job.paths.clear();
    job.found.clear();
    for (planned_part &p : run->parts) {
        p.at_path = {entry_kind::none, 0, "", 0};
        p.at_source = {entry_kind::none, 0, "", 0};
        if (p.path.empty()) continue;
        if (!p.source.empty() || !under_missing_folder(run, p.path)) {
            job.paths.push_back(&p.path);
            job.found.push_back(&p.at_path);
        }
        if (!p.source.empty()) {
            job.paths.push_back(&p.source);
            job.found.push_back(&p.at_source);
        }
    }
    look_up(run, &job);
}

// The plan's work on one part, on the run's threads: its paths chosen, or its checks.
struct plan_job {
    patch_run *run;
    const std::unordered_map<std::string, int32_t> *after;
    bool checks;
};

void check_part(const patch_run *run, planned_part *p,
                const std::unordered_map<std::string, int32_t> &after) {
    if (p->part->content == TREE_CONTENT_MISSING) {
        plan_note(p, p->path,
                  "the patch says that it differs, not how (a binary file or a change "
                  "of kind that the patch does not carry)");
        return;
    }
    if (!check_way(run, p, p->path, p->after.type != TREE_ENTRY_NONE, after) ||
        (!p->source.empty() && !check_way(run, p, p->source, false, after)) || !check_before(p)) {
        return;
    }
    if (p->before.type == TREE_ENTRY_NONE && p->on_disk == entry_kind::folder) {
        check_emptied(*p, after);
    }
    p->temp_folder = existing_folder(run, p->path);
}

void plan_task(void *context, int32_t index) {
    auto *const job = static_cast<plan_job *>(context);
    patch_run *const run = job->run;
    size_t const end = std::min(run->parts.size(), size_t(index + 1) * PLANNED_PER_TASK);
    for (size_t k = size_t(index) * PLANNED_PER_TASK; k < end; k++) {
        planned_part *const p = &run->parts[k];
        if (job->checks) {
            check_part(run, p, *job->after);
        } else if (!choose_path(run, p)) {
            p->path.clear();
        }
    }
}

// Runs one step of the plan on the run's threads, then reports what each part found, in the
// parts' order.
void plan_step(patch_run *run, const std::unordered_map<std::string, int32_t> *after, bool checks) {
    plan_job job = {run, after, checks};
    size_t const tasks = (run->parts.size() + PLANNED_PER_TASK - 1) / PLANNED_PER_TASK;
    run_parts_on_threads(threads_for(run, run->parts.size(), LOOKUPS_PER_THREAD), int32_t(tasks),
                         size_t(256) << 10, plan_task, &job);
    for (planned_part &p : run->parts) {
        write_notes(run, p.notes);
        p.notes.clear();
        run->refused = run->refused || p.refused;
    }
}

int plan(patch_run *run, const tree_patch *tree) {
    run->parts.resize(size_t(tree->part_count));
    for (int32_t i = 0; i < tree->part_count; i++) {
        planned_part &p = run->parts[size_t(i)];
        p = planned_part{};
        p.part = &tree->parts[i];
        p.stage = -1;
        p.gone_folder = -1;
    }
    plan_step(run, nullptr, false);
    // The type each path has once the patch is applied.
    std::unordered_map<std::string, int32_t> after;
    for (planned_part &p : run->parts) {
        if (p.path.empty()) continue;
        if (!after.emplace(p.path, p.after.type).second ||
            (!p.source.empty() && !after.emplace(p.source, TREE_ENTRY_NONE).second)) {
            note(run, p.path, "the patch gives this path twice");
            p.path.clear();
        }
    }
    if (run->refused) return -1;
    look_up_paths(run);
    plan_step(run, &after, true);
    return run->refused ? -1 : 0;
}

// A sink that writes to a file descriptor through a buffer, or checks that nothing comes when
// the part's file goes away.
struct file_sink {
    output_sink sink;
    int fd;  // -1: nothing may come
    char buffer[1 << 16];
    size_t used;
    int error;     // errno of a failed write
    bool content;  // bytes came where none may
};

int flush_sink(file_sink *out) {
    size_t done = 0;
    while (done < out->used) {
        ssize_t const n = write(out->fd, out->buffer + done, out->used - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out->error = errno;
            return -1;
        }
        done += size_t(n);
    }
    out->used = 0;
    return 0;
}

int write_file_sink(void *context, const membuf *ranges, int32_t count) {
    auto *const out = static_cast<file_sink *>(context);
    for (int32_t i = 0; i < count; i++) {
        if (ranges[i].size == 0) continue;
        if (out->fd < 0) {
            out->content = true;
            continue;
        }
        const char *data = ranges[i].data;
        size_t left = size_t(ranges[i].size);
        while (left > 0) {
            if (out->used == sizeof out->buffer && flush_sink(out) < 0) return -1;
            size_t const take = std::min(left, sizeof out->buffer - out->used);
            memcpy(out->buffer + out->used, data, take);
            out->used += take;
            data += take;
            left -= take;
        }
    }
    return 0;
}

// The rejects of one file, after a "--- PATH" "+++ PATH" pair written before the first.
struct reject_sink {
    output_sink sink;
    std::string *rejects;
    std::string path;
    bool started;
};

int write_reject_sink(void *context, const membuf *ranges, int32_t count) {
    auto *const out = static_cast<reject_sink *>(context);
    if (!out->started) {
        out->started = true;
        *out->rejects += "--- " + out->path + "\n+++ " + out->path + "\n";
    }
    for (int32_t i = 0; i < count; i++)
        out->rejects->append(ranges[i].data, size_t(ranges[i].size));
    return 0;
}

mode_t new_file_mode(patch_run *run, const planned_part &p) {
    mode_t const all = (p.after.mode & 0111) != 0 ? 0777 : 0666;
    if (p.before.type != TREE_ENTRY_FILE) return all & ~run->umask_bits;
    mode_t mode = p.disk_mode;
    if (p.after.mode != 0 && p.before.mode != 0 && ((p.after.mode ^ p.before.mode) & 0111) != 0) {
        mode = (p.after.mode & 0111) != 0 ? mode | ((mode & 0444) >> 2) : mode & ~mode_t(0111);
    }
    return mode;
}

// "1 hunk rejected", "2 hunks rejected".
std::string hunk_count_text(int32_t count, const char *what) {
    return std::to_string(count) + (count == 1 ? " hunk " : " hunks ") + what;
}

std::string call_reason(const seam_call &call) {
    char text[512];
    seam_error_text(&call.error, text, int32_t(sizeof text));
    return text;
}

// Runs the part's content change from the file on disk into out. 0, or -1 with a note.
// removes: the part takes the file away, so a hunk of it that does not fit means the file's
// content differs from what the patch says, a refusal rather than a reject.
int run_content(patch_run *run, planned_part *p, memfile *current, file_sink *out, bool removes) {
    const tree_patch_part &part = *p->part;
    seam_call call;
    seam_call_init(&call);
    call.threads = run->threads;
    if (part.content == TREE_CONTENT_TEXT) {
        memfile text;
        memfile_block block;
        (void)memfile_init_borrowed(&text, &block, part.text.data, part.text.size);
        reject_sink rejected = {{nullptr, write_reject_sink}, &p->rejects, p->path, false};
        rejected.sink.context = &rejected;
        patch_counts counts = {0, 0, 0, 0};
        int const rc = patch_apply_call(current, &text, run->options->mode, &out->sink,
                                        &rejected.sink, &counts, &call);
        if (rc < 0) {
            if (out->error != 0) {
                part_note(p, strerror(out->error));
            } else {
                part_note(p, "at line " + std::to_string(part.text_line) +
                                 " of the patch: " + call_reason(call));
            }
            return -1;
        }
        if (counts.rejected + counts.already_applied > 0 && removes) {
            part_note(p, "the patch removes the file, and its content differs from the patch's");
            return -1;
        }
        if (counts.rejected + counts.already_applied > 0) {
            p->notes += p->path + ": " + hunk_count_text(counts.rejected, "rejected") + ", " +
                        std::to_string(counts.already_applied) + " already applied\n";
            p->rejected = true;
            return -1;
        }
        return 0;
    }
    if ((run->options->mode & 0xff) == PATCH_REVERSE) {
        part_note(p, "a binary part cannot be applied in reverse");
        return -1;
    }
    memfile delta;
    memfile_block block;
    (void)memfile_init_borrowed(&delta, &block, part.delta.data, part.delta.size);
    call.flags = SEAM_CALL_CHECKED_ONLY;
    if (bpatch_apply_call(current, &delta, &out->sink, &call) < 0) {
        if (out->error != 0) {
            part_note(p, strerror(out->error));
        } else if (call.error.code == SEAM_ERROR_WRONG_SOURCE) {
            part_note(p, "the file differs from the one the patch was made for");
        } else {
            part_note(p, call_reason(call));
        }
        return -1;
    }
    return 0;
}

// The name for attempt of the part's new entry: a fresh one beside its target, or inside its
// stage the entry's own name, which only one attempt may take (false for a further one; errno
// is then that of the attempt before).
bool next_temp(patch_run *run, planned_part *p, int attempt) {
    if (p->stage < 0) {
        p->temp = temp_name(run, p->temp_folder);
        return true;
    }
    if (attempt > 0) return false;
    const stage &st = run->stages[size_t(p->stage)];
    p->temp = st.temp + p->path.substr(st.path.size());
    return true;
}

// Writes the part's new entry into a temporary one beside its target. 0, or -1 with a note.
int prepare(patch_run *run, planned_part *p) {
    const tree_patch_part &part = *p->part;
    bool const to_file = p->after.type == TREE_ENTRY_FILE;
    // A rename leaves nothing at path to replace: its source goes aside instead.
    p->replaces = p->before.type != TREE_ENTRY_NONE && p->source.empty();
    bool const from_file = p->before.type == TREE_ENTRY_FILE;
    memfile current;
    memfile_init(&current, 4096);
    int error = 0;
    std::string const &read_from = p->source.empty() ? p->path : p->source;
    mode_t read_mode = 0;
    if (from_file && read_tree_file(run->root_fd, read_from, &current, &read_mode, &error) < 0) {
        part_note(p, strerror(error));
        return -1;
    }
    p->mode_only = from_file && to_file && part.content == TREE_CONTENT_NONE && p->source.empty();
    int rc = 0;
    if (p->after.type == TREE_ENTRY_SYMLINK) {
        std::string const target = view(p->after.link, p->after.link_size);
        int made = -1;
        for (int attempt = 0; attempt < 100 && made < 0; attempt++) {
            if (!next_temp(run, p, attempt)) break;
            made = symlink(target.c_str(), p->temp.c_str());
            if (made < 0 && errno != EEXIST) break;
        }
        if (made < 0) {
            part_note(p, strerror(errno));
            p->temp.clear();
            rc = -1;
        } else {
            p->temp_made = true;
        }
    }
    auto *const out = new file_sink;
    out->sink = {out, write_file_sink};
    out->fd = -1;
    out->used = 0;
    out->error = 0;
    out->content = false;
    p->final_mode = to_file ? new_file_mode(run, *p) : 0;
    if (rc == 0 && to_file && !p->mode_only) {
        // A fresh name: one that the folder happens to hold already is left alone.
        for (int attempt = 0; attempt < 100; attempt++) {
            if (!next_temp(run, p, attempt)) break;
            out->fd = open(p->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (out->fd >= 0 || errno != EEXIST) break;
        }
        if (out->fd < 0) {
            part_note(p, std::string("a temporary file beside it: ") + strerror(errno));
            p->temp.clear();
            rc = -1;
        } else {
            p->temp_made = true;
        }
    }
    if (rc == 0 && part.content != TREE_CONTENT_NONE)
        rc = run_content(run, p, &current, out, !to_file);
    if (rc == 0 && part.content == TREE_CONTENT_NONE && !p->source.empty()) {
        // A rename without change: the file's bytes as they are.
        int32_t size = 0;
        const char *const data = memfile_first_block(&current, &size);
        membuf const bytes = {data == nullptr ? "" : data, data == nullptr ? 0 : size};
        rc = write_file_sink(out, &bytes, 1) < 0 ? -1 : 0;
        if (rc < 0) part_note(p, strerror(out->error));
    }
    if (rc == 0 && !to_file && from_file && part.content == TREE_CONTENT_NONE &&
        memfile_size(&current) > 0) {
        out->content = true;
    }
    if (rc == 0 && out->content) {
        part_note(p, "the patch removes the file, and its content differs from the patch's");
        rc = -1;
    }
    if (out->fd >= 0) {
        if (rc == 0 && flush_sink(out) < 0) {
            part_note(p, strerror(out->error));
            rc = -1;
        }
        // No fsync: a run that is killed leaves each file old or new all the same, since the
        // rename comes after the last write; a crash of the system is the file system's matter,
        // as for any program that renames a file into place.
        if (rc == 0 && fchmod(out->fd, p->final_mode) < 0) {
            part_note(p, strerror(errno));
            rc = -1;
        }
        if (close(out->fd) < 0 && rc == 0) {
            part_note(p, strerror(errno));
            rc = -1;
        }
    }
    delete out;
    memfile_release(&current);
    return rc;
}

void undo(const std::vector<step> &log) {
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        switch (it->kind) {
            case step::moved: {
                // An entry linked aside is still at from, unless its new one took the name:
                // then the rename puts it back, else it does nothing (both names are one file),
                // and the name aside goes.
                struct stat st;
                if (rename(it->to.c_str(), it->from.c_str()) == 0 &&
                    lstat(it->to.c_str(), &st) == 0) {
                    (void)unlink(it->to.c_str());
                }
                break;
            }
            case step::made_folder:
                (void)rmdir(it->from.c_str());
                break;
            case step::removed_folder:
                (void)mkdir(it->from.c_str(), it->mode);
                (void)chmod(it->from.c_str(), it->mode);
                break;
            case step::changed_mode:
                (void)chmod(it->from.c_str(), it->mode);
                break;
        }
    }
}

int move(std::vector<step> *log, const std::string &from, const std::string &to) {
    if (rename(from.c_str(), to.c_str()) < 0) return -1;
    log->push_back({step::moved, from, to, 0});
    return 0;
}

// The folders that the patch replaces by a file or a link.
std::set<std::string> replaced_folders(const patch_run *run) {
    std::set<std::string> folders;
    for (const planned_part &p : run->parts) {
        if (p.on_disk == entry_kind::folder && p.before.type == TREE_ENTRY_NONE) {
            folders.insert(p.path);
        }
    }
    return folders;
}

// Whether path lies inside one of folders.
bool inside_any(const std::set<std::string> &folders, const std::string &path) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (folders.count(path.substr(0, slash)) != 0) return true;
    }
    return false;
}

// A new folder that the patch fills: the topmost folder on the way to a created entry that is
// missing while its parent is a folder. Every entry below it is created by the patch (nothing
// can be changed or removed where nothing stands), so it is built whole under a fresh name.
void plan_stages(patch_run *run) {
    std::unordered_map<std::string, int32_t> index;
    for (planned_part &p : run->parts) {
        if (p.after.type == TREE_ENTRY_NONE) continue;
        for (size_t slash = p.path.find('/'); slash != std::string::npos;
             slash = p.path.find('/', slash + 1)) {
            std::string const prefix = p.path.substr(0, slash);
            auto const known = run->folder_kinds.find(prefix);
            if (known == run->folder_kinds.end() || known->second == entry_kind::folder) continue;
            if (known->second == entry_kind::none) {
                auto const found = index.emplace(prefix, int32_t(run->stages.size()));
                if (found.second) run->stages.push_back({prefix, "", {}, false});
                p.stage = found.first->second;
            }
            break;
        }
    }
}

// Folders listed on threads.
struct folder_walk {
    std::string folder;
    std::vector<tree_item> items;
    std::vector<std::string> folders;
    int rc;
};

struct folder_walks {
    std::string root;
    std::vector<folder_walk> walks;
};

void walk_one(void *context, int32_t index) {
    auto *const job = static_cast<folder_walks *>(context);
    folder_walk &walk = job->walks[size_t(index)];
    std::string failed;
    walk.rc = walk_tree(job->root + "/" + walk.folder, &walk.items, &failed, &walk.folders);
}

// A folder that the patch empties: every entry below it is removed by a part of its own, no
// part leaves anything there, and every folder below it holds some of those entries (so that
// no folder the patch would keep goes with it). The topmost such folders go aside whole.
void plan_gone_folders(patch_run *run) {
    std::unordered_set<std::string> removed, kept;
    auto const keep_way = [&kept](const std::string &path) {
        kept.insert(path);
        for (size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            kept.insert(path.substr(0, slash));
        }
    };
    for (const planned_part &p : run->parts) {
        if (p.before.type != TREE_ENTRY_NONE && p.after.type == TREE_ENTRY_NONE &&
            p.source.empty()) {
            removed.insert(p.path);
        } else {
            keep_way(p.path);
            if (!p.source.empty()) keep_way(p.source);
        }
    }
    std::set<std::string> const replaced = replaced_folders(run);
    // Shorter paths first, so that a folder is tried before those below it.
    auto const shorter = [](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    };
    std::set<std::string, decltype(shorter)> candidates(shorter);
    for (const std::string &path : removed) {
        for (size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            std::string const folder = path.substr(0, slash);
            if (kept.count(folder) == 0) candidates.insert(folder);
        }
    }
    // The topmost ones are listed on the run's threads (most often they go whole, and those
    // below them need no listing); the others when their turn comes.
    std::set<std::string> const all(candidates.begin(), candidates.end());
    folder_walks walks;
    walks.root = run->root;
    for (const std::string &folder : candidates) {
        if (!inside_any(all, folder)) walks.walks.push_back({folder, {}, {}, -1});
    }
    run_parts_on_threads(run->threads, int32_t(walks.walks.size()), size_t(256) << 10, walk_one,
                         &walks);
    std::map<std::string, folder_walk *> walked;
    for (folder_walk &walk : walks.walks) walked.emplace(walk.folder, &walk);
    std::set<std::string> chosen;
    for (const std::string &folder : candidates) {
        if (inside_any(chosen, folder) || replaced.count(folder) != 0 ||
            inside_any(replaced, folder)) {
            continue;
        }
        std::vector<tree_item> items;
        std::vector<std::string> folders;
        std::string failed;
        auto const done = walked.find(folder);
        if (done != walked.end()) {
            if (done->second->rc < 0) continue;
            items.swap(done->second->items);
            folders.swap(done->second->folders);
        } else if (walk_tree(run->root + "/" + folder, &items, &failed, &folders) < 0) {
            continue;
        }
        bool whole = true;
        for (const tree_item &item : items) {
            whole = whole && removed.count(folder + "/" + item.path) != 0;
        }
        for (const std::string &below : folders) {
            auto const first = std::lower_bound(
                items.begin(), items.end(), below + "/",
                [](const tree_item &item, const std::string &key) { return item.path < key; });
            whole = whole && first != items.end() &&
                    first->path.compare(0, below.size() + 1, below + "/") == 0;
        }
        if (!whole) continue;
        chosen.insert(folder);
        run->gone_folders.push_back({folder, folders, "", 0});
    }
    std::unordered_map<std::string, int32_t> index;
    for (size_t k = 0; k < run->gone_folders.size(); k++) {
        index.emplace(run->gone_folders[k].path, int32_t(k));
    }
    for (planned_part &p : run->parts) {
        if (index.empty() || removed.count(p.path) == 0) continue;
        for (size_t slash = p.path.find('/'); slash != std::string::npos;
             slash = p.path.find('/', slash + 1)) {
            auto const found = index.find(p.path.substr(0, slash));
            if (found != index.end()) {
                p.gone_folder = found->second;
                break;
            }
        }
    }
}

// The folders above each entry that goes, deepest first; with within given, only those at or
// below one of within.
std::set<std::string, std::greater<std::string>> folders_above_removed(
    const patch_run *run, const std::set<std::string> *within) {
    std::set<std::string, std::greater<std::string>> folders;
    for (const planned_part &p : run->parts) {
        if ((!p.replaces || p.mode_only) && p.source.empty()) continue;
        std::string const &gone = p.source.empty() ? p.path : p.source;
        for (size_t slash = gone.rfind('/'); slash != std::string::npos && slash > 0;
             slash = gone.rfind('/', slash - 1)) {
            std::string const folder = gone.substr(0, slash);
            if (within == nullptr || within->count(folder) != 0 || inside_any(*within, folder)) {
                folders.insert(folder);
            }
        }
    }
    if (within != nullptr) folders.insert(within->begin(), within->end());
    return folders;
}

// Removes a folder that a file or a link replaces, and the folders below it, which the entries
// set aside have left empty: before the new entry takes its place, each removal logged.
int remove_replaced(patch_run *run, const std::set<std::string> &replaced, std::vector<step> *log) {
    for (const std::string &folder : folders_above_removed(run, &replaced)) {
        std::string const full = run->root + "/" + folder;
        struct stat st;
        if (lstat(full.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) continue;
        if (rmdir(full.c_str()) == 0) {
            log->push_back({step::removed_folder, full, "", st.st_mode & 07777});
        } else if (errno != ENOTEMPTY && errno != EEXIST) {
            return -1;
        }
    }
    return 0;
}

// Once every entry is in place: the folders that the removals left empty go, deepest first
// (one that holds anything stays).
void remove_emptied(patch_run *run) {
    for (const std::string &folder : folders_above_removed(run, nullptr)) {
        (void)rmdir((run->root + "/" + folder).c_str());
    }
}

int make_folders(patch_run *run, const std::string &path, std::vector<step> *log) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string const folder = path.substr(0, slash);
        auto const known = run->folder_kinds.find(folder);
        if (known != run->folder_kinds.end() && known->second == entry_kind::folder) continue;
        run->folder_kinds[folder] = entry_kind::folder;
        std::string const full = run->root + "/" + folder;
        if (mkdir(full.c_str(), 0777 & ~run->umask_bits) == 0) {
            log->push_back({step::made_folder, full, "", 0});
        } else if (errno != EEXIST) {
            return -1;
        }
    }
    return 0;
}

// The entries set aside in one folder: deleted by one thread, relative to the folder (the
// names of one folder deleted on several threads at once would wait on each other).
struct aside_folder {
    std::string folder;
    std::vector<std::string> names;
};

void unlink_in_folder(void *context, int32_t index) {
    const aside_folder &group = (*static_cast<std::vector<aside_folder> *>(context))[size_t(index)];
    int const fd = open(group.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    for (const std::string &name : group.names) (void)unlinkat(fd, name.c_str(), 0);
    close(fd);
}

// Deletes the entries set aside (full paths), grouped by folder, on the run's threads.
void unlink_asides(const patch_run *run, const std::vector<std::string> &set_aside) {
    std::vector<aside_folder> groups;
    std::map<std::string, size_t> index;
    for (const std::string &path : set_aside) {
        size_t const slash = path.rfind('/');
        std::string const folder = path.substr(0, slash);
        auto const found = index.emplace(folder, groups.size());
        if (found.second) groups.push_back({folder, {}});
        groups[found.first->second].names.push_back(path.substr(slash + 1));
    }
    run_parts_on_threads(threads_for(run, set_aside.size(), ENTRIES_PER_THREAD),
                         int32_t(groups.size()), size_t(64) << 10, unlink_in_folder, &groups);
}

// Links (keep) or renames from to a fresh name in folder, never over an entry that is there
// (a name of the folder's own that happens to match is left alone), and logs the way back.
int put_aside(patch_run *run, const std::string &from, const std::string &folder, bool keep,
              std::vector<step> *log, std::string *aside) {
    for (int attempt = 0; attempt < 100; attempt++) {
        *aside = temp_name(run, folder);
        int const rc =
            keep ? link(from.c_str(), aside->c_str())
                 : renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, aside->c_str(), RENAME_NOREPLACE);
        if (rc == 0) {
            log->push_back({step::moved, from, *aside, 0});
            return 0;
        }
        if (errno == EEXIST) continue;
        if (!keep || errno == ENOENT) return -1;
        keep = false;  // where links cannot be made, the entry is renamed aside instead
    }
    errno = EEXIST;
    return -1;
}

// The parts cut into tasks for the threads: runs of parts in one folder, at most
// PARTS_PER_TASK each, as [first, end) ranges of parts. The entries of one folder changed on
// several threads at once wait on each other, and the threads take the tasks in order: so the
// first task of every folder comes first, then the second of every folder, and so on.
constexpr size_t PARTS_PER_TASK = 32;

std::string folder_of(const std::string &path) {
    size_t const slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

struct part_range {
    size_t first, end;
    size_t rank;  // of the task within its folder's run
};

std::vector<part_range> folder_tasks(const patch_run *run) {
    std::vector<part_range> tasks;
    std::string folder;
    for (size_t k = 0; k < run->parts.size(); k++) {
        std::string const here = folder_of(run->parts[k].path);
        bool const same = k > 0 && here == folder;
        if (!same || k - tasks.back().first == PARTS_PER_TASK) {
            if (!tasks.empty()) tasks.back().end = k;
            tasks.push_back({k, 0, same ? tasks.back().rank + 1 : 0});
        }
        folder = here;
    }
    if (!tasks.empty()) tasks.back().end = run->parts.size();
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const part_range &a, const part_range &b) { return a.rank < b.rank; });
    return tasks;
}

// One task of a stage of the commit, with the steps it made and where it failed.
struct commit_task {
    std::vector<step> log;
    std::string failed;
    int error;
};

struct commit_job {
    patch_run *run;
    const std::set<std::string> *replaced;
    const std::vector<part_range> *ranges;
    std::vector<commit_task> tasks;
    std::atomic<bool> stop;
    bool placing;  // the second stage: new entries put in place; else the old ones put aside
};

// Puts aside what the part takes away: the entry at its path, the file a rename takes, or the
// folder that goes whole (with the folder's first part).
int put_part_aside(commit_job *job, planned_part *p, size_t index, std::vector<step> *log,
                   std::string *failed) {
    patch_run *const run = job->run;
    bool const renamed = !p->source.empty();
    if (p->gone_folder >= 0) {
        gone_folder &folder = run->gone_folders[size_t(p->gone_folder)];
        if (folder.first_part != index) return 0;
        std::string const full = run->root + "/" + folder.path;
        *failed = folder.path;
        return put_aside(run, full, full.substr(0, full.rfind('/')), false, log, &folder.aside);
    }
    if ((!p->replaces || p->mode_only) && !renamed) return 0;
    // What goes: the entry at path, or the file that a rename takes away. Entries go aside in
    // their own folder (a folder that grows by thousands of names costs every rename there),
    // but inside a folder that a file or a link replaces: in the root.
    std::string const &gone = renamed ? p->source : p->path;
    std::string const &gone_full = renamed ? p->source_full : p->full;
    std::string const folder =
        inside_any(*job->replaced, gone) ? run->root : gone_full.substr(0, gone_full.rfind('/'));
    // An entry that is replaced stays in place, linked aside for the way back, until the new
    // one takes its name in one rename: a killed run leaves either of them there.
    bool const keep = !renamed && p->after.type != TREE_ENTRY_NONE;
    *failed = gone;
    return put_aside(run, gone_full, folder, keep, log, &p->aside);
}

// Puts the part's new entry in place (its folders are made, or its stage placed, already), or
// sets its mode.
int place_part(planned_part *p, std::vector<step> *log, std::string *failed) {
    *failed = p->path;
    if (p->mode_only) {
        if (p->final_mode == p->disk_mode) return 0;
        if (chmod(p->full.c_str(), p->final_mode) < 0) return -1;
        log->push_back({step::changed_mode, p->full, "", p->disk_mode});
        return 0;
    }
    if (p->stage >= 0 || p->temp.empty()) return 0;
    return move(log, p->temp, p->full);
}

void commit_one(void *context, int32_t index) {
    auto *const job = static_cast<commit_job *>(context);
    commit_task &task = job->tasks[size_t(index)];
    const part_range &range = (*job->ranges)[size_t(index)];
    for (size_t k = range.first; k < range.end; k++) {
        if (job->stop.load(std::memory_order_relaxed)) return;
        planned_part *const p = &job->run->parts[k];
        std::string failed;
        int const rc = job->placing ? place_part(p, &task.log, &failed)
                                    : put_part_aside(job, p, k, &task.log, &failed);
        if (rc < 0) {
            task.error = errno;
            task.failed = failed;
            job->stop.store(true, std::memory_order_relaxed);
            return;
        }
    }
}

// Runs one stage of the commit on the run's threads, task by task; the steps made go to log
// in task order (tasks touch separate entries, so any order of them undoes alike). -1 with
// *failed and errno of the first task that failed.
int commit_stage(commit_job *job, bool placing, std::vector<step> *log, std::string *failed) {
    job->placing = placing;
    job->stop.store(false);
    job->tasks.assign(job->ranges->size(), commit_task{{}, "", 0});
    run_parts_on_threads(threads_for(job->run, job->run->parts.size(), ENTRIES_PER_THREAD),
                         int32_t(job->tasks.size()), size_t(256) << 10, commit_one, job);
    int rc = 0;
    for (commit_task &task : job->tasks) {
        log->insert(log->end(), task.log.begin(), task.log.end());
        if (rc == 0 && !task.failed.empty()) {
            *failed = task.failed;
            errno = task.error;
            rc = -1;
        }
    }
    return rc;
}

// The commit: the old entries put aside (on threads), the folders that files replace removed,
// the new folders made and the stages placed, the new entries put in place (on threads), each
// step logged; a failure undoes the log backwards. Past the last rename the entries set aside
// are deleted.
int commit(patch_run *run, std::string *failed) {
    std::vector<step> log;
    std::set<std::string> const replaced = replaced_folders(run);
    std::vector<part_range> const ranges = folder_tasks(run);
    commit_job job;
    job.run = run;
    job.replaced = &replaced;
    job.ranges = &ranges;
    for (size_t k = run->parts.size(); k-- > 0;) {
        const planned_part &p = run->parts[k];
        if (p.gone_folder >= 0) run->gone_folders[size_t(p.gone_folder)].first_part = k;
    }
    int rc = commit_stage(&job, false, &log, failed);
    if (rc == 0 && remove_replaced(run, replaced, &log) < 0) {
        *failed = "a folder that the patch replaces";
        rc = -1;
    }
    for (planned_part &p : run->parts) {
        if (rc < 0) break;
        if (p.stage >= 0) {
            // The stage takes its place, whole, by one rename.
            stage &st = run->stages[size_t(p.stage)];
            if (st.placed) continue;
            std::string const full = run->root + "/" + st.path;
            if (renameat2(AT_FDCWD, st.temp.c_str(), AT_FDCWD, full.c_str(), RENAME_NOREPLACE) <
                0) {
                rc = -1;
            } else {
                log.push_back({step::moved, st.temp, full, 0});
                st.placed = true;
            }
        } else if (!p.mode_only && !p.temp.empty() && make_folders(run, p.path, &log) < 0) {
            rc = -1;
        }
        if (rc < 0) *failed = p.path;
    }
    if (rc == 0) rc = commit_stage(&job, true, &log, failed);
    if (rc < 0) {
        int const error = errno;
        undo(log);
        errno = error;
        return -1;
    }
    // Past the last rename the patch is applied: the entries set aside go, on the run's threads,
    // then the folders that went aside whole.
    std::vector<std::string> set_aside;
    for (const planned_part &p : run->parts) {
        if (!p.aside.empty()) set_aside.push_back(p.aside);
        if (p.gone_folder < 0) continue;
        const gone_folder &folder = run->gone_folders[size_t(p.gone_folder)];
        set_aside.push_back(folder.aside + p.path.substr(folder.path.size()));
    }
    unlink_asides(run, set_aside);
    for (gone_folder &folder : run->gone_folders) {
        std::sort(folder.folders.begin(), folder.folders.end(), std::greater<std::string>());
        for (const std::string &below : folder.folders) {
            (void)rmdir((folder.aside + "/" + below).c_str());
        }
        (void)rmdir(folder.aside.c_str());
    }
    for (stage &st : run->stages) st.made.clear();
    remove_emptied(run);
    for (planned_part &p : run->parts) p.temp_made = false;
    return 0;
}

void remove_temps(patch_run *run) {
    for (planned_part &p : run->parts) {
        if (p.temp_made) (void)unlink(p.temp.c_str());
        p.temp_made = false;
    }
    for (stage &st : run->stages) {
        for (auto it = st.made.rbegin(); it != st.made.rend(); ++it) (void)rmdir(it->c_str());
        st.made.clear();
    }
}

// Makes the stages' folders, each stage under a fresh name beside its place, with the folders
// inside it that its entries need. 0, or -1 noted.
int make_stages(patch_run *run) {
    for (stage &st : run->stages) {
        size_t const slash = st.path.rfind('/');
        std::string const parent =
            slash == std::string::npos ? run->root : run->root + "/" + st.path.substr(0, slash);
        int made = -1;
        for (int attempt = 0; attempt < 100 && made < 0; attempt++) {
            st.temp = temp_name(run, parent);
            made = mkdir(st.temp.c_str(), 0777 & ~run->umask_bits);
            if (made < 0 && errno != EEXIST) break;
        }
        if (made < 0) {
            note(run, st.path, std::string("a temporary folder beside it: ") + strerror(errno));
            st.temp.clear();
            return -1;
        }
        st.made.push_back(st.temp);
    }
    std::set<std::string> made;
    for (const planned_part &p : run->parts) {
        if (p.stage < 0) continue;
        stage &st = run->stages[size_t(p.stage)];
        for (size_t slash = p.path.find('/', st.path.size() + 1); slash != std::string::npos;
             slash = p.path.find('/', slash + 1)) {
            std::string const folder =
                st.temp + p.path.substr(st.path.size(), slash - st.path.size());
            if (!made.insert(folder).second) continue;
            if (mkdir(folder.c_str(), 0777 & ~run->umask_bits) < 0) {
                note(run, p.path, strerror(errno));
                return -1;
            }
            st.made.push_back(folder);
        }
    }
    return 0;
}

// Prepares the parts on the run's threads, a task of parts of one folder at a time (see
// folder_tasks()), then reports what each found, in the parts' order.
struct prepare_job {
    patch_run *run;
    std::vector<part_range> ranges;
};

void prepare_task(void *context, int32_t index) {
    auto *const job = static_cast<prepare_job *>(context);
    const part_range &range = job->ranges[size_t(index)];
    for (size_t k = range.first; k < range.end; k++) {
        (void)prepare(job->run, &job->run->parts[k]);
    }
}

void prepare_all(patch_run *run, int32_t threads) {
    prepare_job job = {run, folder_tasks(run)};
    run_parts_on_threads(threads, int32_t(job.ranges.size()), size_t(1) << 20, prepare_task, &job);
    for (const planned_part &p : run->parts) {
        write_notes(run, p.notes);
        if (!p.rejects.empty()) {
            membuf const hunks = {p.rejects.data(), int32_t(p.rejects.size())};
            (void)run->rejects->write(run->rejects->context, &hunks, 1);
        }
        run->refused = run->refused || p.refused;
        run->rejected = run->rejected || p.rejected;
    }
}

}  // namespace

extern "C" int seam_patch_tree(const char *dir, memfile *patch, const seam_tree_options *options,
                               const output_sink *notes, const output_sink *rejects) {
    patch_run run;
    run.root = dir;
    while (run.root.size() > 1 && run.root.back() == '/') run.root.pop_back();
    run.options = options;
    run.notes = notes;
    run.rejects = rejects;
    run.sequence.store(0);
    run.pid = long(getpid());
    run.threads = options->call != nullptr ? options->call->threads : 1;
    if (run.threads == 0) run.threads = seam_usable_cpus();
    if (run.threads < 1) run.threads = 1;
    run.rejected = false;
    run.refused = false;
    run.umask_bits = umask(0);
    umask(run.umask_bits);
    struct stat st;
    if (stat(run.root.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) {
        (void)write_note(notes, run.root,
                         stat(run.root.c_str(), &st) < 0 ? strerror(errno) : "not a folder");
        return -1;
    }
    tree_patch tree;
    seam_call call;
    seam_call_init(&call);
    if (tree_patch_read(patch, &tree, &call) < 0) {
        (void)write_note(notes, "the patch", call_reason(call));
        return -1;
    }
    folder_fd const root(run.root);
    run.root_fd = root.fd;
    int rc = root.fd < 0 ? -1 : plan(&run, &tree);
    if (root.fd < 0) note(&run, run.root, strerror(root.error));
    if (rc == 0) {
        plan_stages(&run);
        plan_gone_folders(&run);
        rc = make_stages(&run);
    }
    if (rc == 0) {
        prepare_all(&run, run.threads);
        rc = run.refused || run.rejected ? -1 : 0;
    }
    if (rc == 0) {
        std::string failed;
        if (commit(&run, &failed) < 0) {
            (void)write_note(
                notes, failed,
                std::string(strerror(errno)) + "; every change made before was undone");
            run.refused = true;
            rc = -1;
        }
    }
    remove_temps(&run);
    tree_patch_release(&tree);
    if (rc == 0) return 0;
    return run.refused ? -1 : 1;
}
