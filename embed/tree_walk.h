// tree_walk.h - what the tree diff and the tree patch share: the entries of a folder, walked
// without following symbolic links, and the notes that name a path and a reason.
#ifndef SEAM_EMBED_TREE_WALK_H
#define SEAM_EMBED_TREE_WALK_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "seam_file.h"

// What a path is on disk.
enum class entry_kind { none, file, symlink, folder, other };

struct tree_item {
    std::string path;  // relative to the walked folder, components joined by "/"
    entry_kind kind;   // file, symlink or other (folders are walked, not listed)
    mode_t mode;       // the permission bits, once the entry has been looked at (not by the walk)
    std::string link;  // a symlink's target, likewise
};

// The entries below root (files, symlinks and anything else but folders) in the byte order of
// their paths, with their kinds; modes and targets are left to whoever reads the entry. -1 with
// errno set and *failed_path naming what could not be read.
// With folders given, the folders below root go there too (relative paths, in no set order).
// With threads, the folders below the first two levels are walked on up to that many threads.
int walk_tree(const std::string &root, std::vector<tree_item> *items, std::string *failed_path,
              std::vector<std::string> *folders = nullptr, int32_t threads = 1);

// What path is (lstat), relative to the folder open as dir_fd (AT_FDCWD: to the working
// folder), with its mode and a symlink's target. errno for a failure other than a missing path
// goes to *error (0 otherwise); the kind is then none.
entry_kind entry_at(int dir_fd, const std::string &path, mode_t *mode, std::string *link,
                    int *error);

// Reads the regular file at path (relative to dir_fd, as above) whole into mf, which it
// initialises: one open that follows no symbolic link, one fstat() for its size and mode, reads
// until the end. *mode gets the permission bits. -1 with *error set (mf released): EINVAL for
// what is no regular file, EFBIG past 2^31 - 2 bytes.
int read_tree_file(int dir_fd, const std::string &path, memfile *mf, mode_t *mode, int *error);

// A folder held open while paths relative to it are read, closed with the record.
struct folder_fd {
    std::string path;
    int fd;     // -1 when the open failed
    int error;  // what the open reported, else 0
    explicit folder_fd(const std::string &folder);
    ~folder_fd();
    folder_fd(const folder_fd &) = delete;
    folder_fd &operator=(const folder_fd &) = delete;
};

// Hands "path: reason" to notes in one call.
int write_note(const output_sink *notes, const std::string &path, const std::string &reason);

#endif
