// tree_walk.cpp - the entries of a folder tree, in the byte order of their whole paths (so that
// "a.c" comes before "a/x", as the tree patch lists them), and the lstat() of one path. The walk
// reads folders through their descriptors and takes each entry's kind from readdir(), so that it
// costs no stat() per entry where the file system tells kinds.
#include "tree_walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "threads/run_threads.h"

namespace {

// The kind of a directory entry as readdir() tells it, or none when it does not (a file system
// without d_type): the caller asks fstatat() then.
entry_kind kind_of_type(unsigned char type) {
    switch (type) {
        case DT_REG:
            return entry_kind::file;
        case DT_DIR:
            return entry_kind::folder;
        case DT_LNK:
            return entry_kind::symlink;
        case DT_UNKNOWN:
            return entry_kind::none;
        default:
            return entry_kind::other;
    }
}

// A folder met by the walk and left for later, open.
struct open_folder {
    int fd;
    std::string path;  // relative to the walked root
};

// Lists the folder open as fd (which it closes), relative to the walked root, and the folders
// below it. With later given, the folders found in it are opened and left there instead of
// walked, as long as *room (which they use up) allows.
int walk_folder(int fd, const std::string &root, const std::string &relative,
                std::vector<tree_item> *items, std::string *failed_path,
                std::vector<std::string> *listed_folders, std::vector<open_folder> *later = nullptr,
                size_t *room = nullptr) {
    std::string const folder = relative.empty() ? root : root + "/" + relative;
    DIR *const listing = fdopendir(fd);
    if (listing == nullptr) {
        close(fd);
        *failed_path = folder;
        return -1;
    }
    std::vector<std::string> folders;
    for (;;) {
        errno = 0;
        const dirent *const found = readdir(listing);
        if (found == nullptr) break;
        std::string const name = found->d_name;
        if (name == "." || name == "..") continue;
        std::string const path = relative.empty() ? name : relative + "/" + name;
        tree_item item{path, kind_of_type(found->d_type), 0, ""};
        if (item.kind == entry_kind::none) {
            struct stat st;
            if (fstatat(dirfd(listing), found->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
                int const error = errno;
                closedir(listing);
                *failed_path = folder + "/" + name;
                errno = error;
                return -1;
            }
            item.kind = S_ISREG(st.st_mode)   ? entry_kind::file
                        : S_ISDIR(st.st_mode) ? entry_kind::folder
                        : S_ISLNK(st.st_mode) ? entry_kind::symlink
                                              : entry_kind::other;
        }
        if (item.kind == entry_kind::folder) {
            folders.push_back(name);
        } else {
            items->push_back(item);
        }
    }
    int const read_error = errno;
    if (read_error != 0) {
        closedir(listing);
        *failed_path = folder;
        errno = read_error;
        return -1;
    }
    bool const leave = later != nullptr && folders.size() <= *room;
    if (leave) *room -= folders.size();
    for (const std::string &name : folders) {
        int const child =
            openat(dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        std::string const path = relative.empty() ? name : relative + "/" + name;
        if (child < 0) {
            int const error = errno;
            closedir(listing);
            *failed_path = folder + "/" + name;
            errno = error;
            return -1;
        }
        if (listed_folders != nullptr) listed_folders->push_back(path);
        if (leave) {
            later->push_back({child, path});
            continue;
        }
        if (walk_folder(child, root, path, items, failed_path, listed_folders) < 0) {
            closedir(listing);
            return -1;
        }
    }
    closedir(listing);
    return 0;
}

}  // namespace

entry_kind entry_at(int dir_fd, const std::string &path, mode_t *mode, std::string *link,
                    int *error) {
    *error = 0;
    struct stat st;
    if (fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
        if (errno != ENOENT && errno != ENOTDIR) *error = errno;
        return entry_kind::none;
    }
    *mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) return entry_kind::file;
    if (S_ISDIR(st.st_mode)) return entry_kind::folder;
    if (!S_ISLNK(st.st_mode)) return entry_kind::other;
    std::string target(size_t(st.st_size > 0 ? st.st_size : 64) + 1, '\0');
    for (;;) {
        ssize_t const got = readlinkat(dir_fd, path.c_str(), target.data(), target.size());
        if (got < 0) {
            *error = errno;
            return entry_kind::none;
        }
        if (size_t(got) < target.size()) {
            target.resize(size_t(got));
            break;
        }
        target.resize(target.size() * 2);
    }
    *link = target;
    return entry_kind::symlink;
}

int read_tree_file(int dir_fd, const std::string &path, memfile *mf, mode_t *mode, int *error) {
    memfile_init(mf, 4096);
    // Not blocking: what has become a FIFO since it was listed is refused, not waited on.
    int const fd = openat(dir_fd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    int reason = 0;
    if (fd < 0 || fstat(fd, &st) < 0) {
        reason = errno;
    } else if (!S_ISREG(st.st_mode)) {
        reason = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else if (st.st_size >= INT32_MAX) {
        reason = EFBIG;
    }
    // Room for one byte more than the size told: the read that finds it empty ends the file,
    // and a file that grows meanwhile is read on, its block doubled.
    int64_t capacity = reason == 0 ? int64_t(st.st_size) + 1 : 0;
    char *data = reason == 0 ? memfile_grow_last_block(mf, int32_t(capacity)) : nullptr;
    if (reason == 0 && data == nullptr) reason = ENOMEM;
    int64_t size = 0;
    while (reason == 0) {
        if (size == capacity) {
            int64_t const doubled = capacity * 2 < INT32_MAX ? capacity * 2 : INT32_MAX;
            if (doubled == capacity) {
                reason = EFBIG;
                break;
            }
            capacity = doubled;
            data = memfile_grow_last_block(mf, int32_t(capacity));
            if (data == nullptr) {
                reason = ENOMEM;
                break;
            }
        }
        ssize_t const got = read(fd, data + size, size_t(capacity - size));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) reason = errno;
        if (got <= 0) break;
        if (memfile_append_space(mf, int32_t(got)) == nullptr) {
            reason = ENOMEM;
            break;
        }
        size += got;
    }
    if (fd >= 0) close(fd);
    if (reason != 0) {
        memfile_release(mf);
        memfile_init(mf, 4096);
        *error = reason;
        return -1;
    }
    *mode = st.st_mode & 07777;
    return 0;
}

namespace {

// The folders at most held open by a walk on threads, waiting for a thread.
constexpr size_t WALK_OPEN_MOST = 512;

// One folder below the root walked on a thread, and what it found.
struct subtree {
    open_folder start;
    std::vector<tree_item> items;
    std::vector<std::string> folders;
    std::string failed_path;
    int error;
    int rc;
};

struct subtree_walks {
    const std::string *root;
    std::vector<subtree> *subtrees;
    bool folders;  // listed too
};

void walk_subtree(void *context, int32_t index) {
    auto *const job = static_cast<subtree_walks *>(context);
    subtree &tree = (*job->subtrees)[size_t(index)];
    tree.rc = walk_folder(tree.start.fd, *job->root, tree.start.path, &tree.items,
                          &tree.failed_path, job->folders ? &tree.folders : nullptr);
    tree.error = tree.rc < 0 ? errno : 0;
}

// The walk on threads: the root and the folders in it are listed here, the folders below those
// (as many as may be held open) each walked on a thread of its own.
int walk_on_threads(int fd, const std::string &root, int32_t threads, std::vector<tree_item> *items,
                    std::string *failed_path, std::vector<std::string> *folders) {
    std::vector<open_folder> first, second;
    size_t room = WALK_OPEN_MOST;
    int rc = walk_folder(fd, root, "", items, failed_path, folders, &first, &room);
    for (size_t k = 0; k < first.size(); k++) {
        if (rc == 0) {
            rc = walk_folder(first[k].fd, root, first[k].path, items, failed_path, folders, &second,
                             &room);
        } else {
            close(first[k].fd);
        }
    }
    std::vector<subtree> subtrees;
    for (open_folder &start : second) {
        if (rc < 0) {
            close(start.fd);
        } else {
            subtrees.push_back({start, {}, {}, "", 0, 0});
        }
    }
    if (rc < 0) return -1;
    subtree_walks job = {&root, &subtrees, folders != nullptr};
    run_parts_on_threads(threads, int32_t(subtrees.size()), size_t(256) << 10, walk_subtree, &job);
    for (subtree &tree : subtrees) {
        if (tree.rc < 0) {
            *failed_path = tree.failed_path;
            errno = tree.error;
            return -1;
        }
        items->insert(items->end(), tree.items.begin(), tree.items.end());
        if (folders != nullptr)
            folders->insert(folders->end(), tree.folders.begin(), tree.folders.end());
    }
    return 0;
}

}  // namespace

int walk_tree(const std::string &root, std::vector<tree_item> *items, std::string *failed_path,
              std::vector<std::string> *folders, int32_t threads) {
    items->clear();
    if (folders != nullptr) folders->clear();
    int const fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *failed_path = root;
        return -1;
    }
    if ((threads > 1 ? walk_on_threads(fd, root, threads, items, failed_path, folders)
                     : walk_folder(fd, root, "", items, failed_path, folders)) < 0) {
        return -1;
    }
    std::sort(items->begin(), items->end(),
              [](const tree_item &a, const tree_item &b) { return a.path < b.path; });
    return 0;
}

folder_fd::folder_fd(const std::string &folder) : path(folder), fd(-1), error(0) {
    fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) error = errno;
}

folder_fd::~folder_fd() {
    if (fd >= 0) close(fd);
}

int write_note(const output_sink *notes, const std::string &path, const std::string &reason) {
    std::string const line = path + ": " + reason;
    membuf const range = {line.data(), int32_t(line.size())};
    return notes->write(notes->context, &range, 1) < 0 ? -1 : 0;
}
