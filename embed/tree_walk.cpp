// tree_walk.cpp - the entries of a folder tree, in the byte order of their whole paths (so that
// "a.c" comes before "a/x", as the tree patch lists them), and the lstat() of one path.
#include "tree_walk.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

int walk_folder(const std::string &root, const std::string &relative, std::vector<tree_item> *items,
                std::string *failed_path) {
    std::string const folder = relative.empty() ? root : root + "/" + relative;
    DIR *const listing = opendir(folder.c_str());
    if (listing == nullptr) {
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
        tree_item item{path, entry_kind::none, 0, ""};
        int error = 0;
        item.kind = entry_at(root + "/" + path, &item.mode, &item.link, &error);
        if (error != 0) {
            closedir(listing);
            *failed_path = root + "/" + path;
            errno = error;
            return -1;
        }
        if (item.kind == entry_kind::folder) {
            folders.push_back(path);
        } else if (item.kind != entry_kind::none) {
            items->push_back(item);
        }
    }
    int const read_error = errno;
    closedir(listing);
    if (read_error != 0) {
        *failed_path = folder;
        errno = read_error;
        return -1;
    }
    for (const std::string &path : folders) {
        if (walk_folder(root, path, items, failed_path) < 0) return -1;
    }
    return 0;
}

}  // namespace

entry_kind entry_at(const std::string &path, mode_t *mode, std::string *link, int *error) {
    *error = 0;
    struct stat st;
    if (lstat(path.c_str(), &st) < 0) {
        if (errno != ENOENT && errno != ENOTDIR) *error = errno;
        return entry_kind::none;
    }
    *mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) return entry_kind::file;
    if (S_ISDIR(st.st_mode)) return entry_kind::folder;
    if (!S_ISLNK(st.st_mode)) return entry_kind::other;
    std::string target(size_t(st.st_size > 0 ? st.st_size : 64) + 1, '\0');
    for (;;) {
        ssize_t const got = readlink(path.c_str(), target.data(), target.size());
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

int walk_tree(const std::string &root, std::vector<tree_item> *items, std::string *failed_path) {
    items->clear();
    if (walk_folder(root, "", items, failed_path) < 0) return -1;
    std::sort(items->begin(), items->end(),
              [](const tree_item &a, const tree_item &b) { return a.path < b.path; });
    return 0;
}

int write_note(const output_sink *notes, const std::string &path, const std::string &reason) {
    std::string const line = path + ": " + reason;
    membuf const range = {line.data(), int32_t(line.size())};
    return notes->write(notes->context, &range, 1) < 0 ? -1 : 0;
}
