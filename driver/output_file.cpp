// output_file.cpp - -o FILE: a result that is never seen half-written. The bytes go into a
// temporary file in the folder of the file they replace, so that the last step is a rename
// within one file system, which readers see happen at once or not at all. Until then a signal
// that ends the process removes the temporary file on its way out; only a kill that cannot be
// caught (SIGKILL) leaves it, under a name that begins with a dot and ends in .seam-XXXXXX.
#include "driver/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The signals whose default action ends the process, and which can be caught.
const int ENDING_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,
                              SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ};

// The temporary file that a signal handler removes, while armed is set. Written only with the
// signals above blocked, so that the handler never sees half a name.
char pending_removal[PATH_MAX];
volatile sig_atomic_t armed = 0;

void remove_and_end(int signal_number) {
    if (armed) unlink(pending_removal);
    armed = 0;
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

}  // namespace

void output_file_remove_pending() {
    if (armed) unlink(pending_removal);
    armed = 0;
}

namespace {

void block_ending_signals(sigset_t *previous) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : ENDING_SIGNALS) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, previous);
}

// Installs the handler for each signal that is not ignored (a run under nohup keeps SIGHUP
// ignored).
void catch_ending_signals() {
    for (int s : ENDING_SIGNALS) {
        struct sigaction current;
        if (sigaction(s, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = remove_and_end;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }
}

void disarm() {
    sigset_t previous;
    block_ending_signals(&previous);
    armed = 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Copies text into out (PATH_MAX bytes). -1 with ENAMETOOLONG when it does not fit.
int copy_path(char *out, const char *text) {
    size_t const length = strlen(text);
    if (length >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(out, text, length + 1);
    return 0;
}

// Follows the symbolic links from path to the file they lead to, whether it exists or not,
// into out. A link's relative content is read from the link's own folder.
int follow_links(const char *path, char *out) {
    if (copy_path(out, path) < 0) return -1;
    for (int hops = 0; hops < 40; hops++) {
        struct stat status;
        if (lstat(out, &status) != 0) return errno == ENOENT ? 0 : -1;
        if (!S_ISLNK(status.st_mode)) return 0;
        char link[PATH_MAX];
        ssize_t const length = readlink(out, link, sizeof link - 1);
        if (length < 0) return -1;
        link[length] = '\0';
        if (link[0] == '/') {
            if (copy_path(out, link) < 0) return -1;
            continue;
        }
        char *const slash = strrchr(out, '/');
        size_t const folder = slash == nullptr ? 0 : size_t(slash - out) + 1;
        if (folder + size_t(length) >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(out + folder, link, size_t(length) + 1);
    }
    errno = ELOOP;
    return -1;
}

// "folder/.name.seam-XXXXXX" for target "folder/name", the name cut so that the whole stays
// within one file name's limit.
int temporary_template(const char *target, char *out) {
    const char *const slash = strrchr(target, '/');
    size_t const folder = slash == nullptr ? 0 : size_t(slash - target) + 1;
    const char *const name = target + folder;
    int const length =
        snprintf(out, PATH_MAX, "%.*s.%.200s.seam-XXXXXX", int(folder), target, name);
    if (length < 0 || length >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

mode_t current_umask() {
    mode_t const mask = umask(0);
    umask(mask);
    return mask;
}

// Creates the temporary file, armed for removal from the moment it exists.
int create_temporary(output_file *out) {
    if (temporary_template(out->target, out->temporary) < 0) return -1;
    sigset_t previous;
    block_ending_signals(&previous);
    catch_ending_signals();
    int const fd = mkostemp(out->temporary, O_CLOEXEC);
    int const error = errno;
    if (fd >= 0) {
        memcpy(pending_removal, out->temporary, sizeof pending_removal);
        armed = 1;
    } else {
        out->temporary[0] = '\0';
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return fd;
}

// The mode (and, where the process may set it, the owner) of the file replaced, or of a new
// file.
int take_mode(int fd, const char *target) {
    struct stat status;
    if (stat(target, &status) != 0) return fchmod(fd, 0666 & ~current_umask());
    if (fchmod(fd, status.st_mode & 07777) != 0) return -1;
    if (status.st_uid != geteuid() || status.st_gid != getegid()) {
        // Only a privileged process may give a file away; another keeps it as its own.
        if (fchown(fd, status.st_uid, status.st_gid) != 0 && errno != EPERM) return -1;
        // A change of owner clears the set-user and set-group bits: set them again.
        if (fchmod(fd, status.st_mode & 07777) != 0) return -1;
    }
    return 0;
}

// Removes the temporary file after a failure, keeping the failure's errno.
int fail_removing(output_file *out) {
    int const error = errno;
    if (out->stream != nullptr) fclose(out->stream);
    out->stream = nullptr;
    if (out->temporary[0] != '\0') unlink(out->temporary);
    disarm();
    out->temporary[0] = '\0';
    errno = error;
    return -1;
}

}  // namespace

int output_file_open(output_file *out, const char *path) {
    out->path = path;
    out->target[0] = '\0';
    out->temporary[0] = '\0';
    out->stream = nullptr;
    struct stat status;
    if (stat(path, &status) == 0 && !S_ISREG(status.st_mode)) {
        if (S_ISDIR(status.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        // A device or a FIFO: what it receives cannot be taken back.
        if (copy_path(out->target, path) < 0) return -1;
        out->stream = fopen(path, "wb");
        return out->stream == nullptr ? -1 : 0;
    }
    if (follow_links(path, out->target) < 0) return -1;
    int const fd = create_temporary(out);
    if (fd < 0) return -1;
    if (take_mode(fd, out->target) < 0) {
        close(fd);
        return fail_removing(out);
    }
    out->stream = fdopen(fd, "wb");
    if (out->stream == nullptr) {
        close(fd);
        return fail_removing(out);
    }
    return 0;
}

int output_file_commit(output_file *out) {
    if (out->stream == nullptr) return 0;
    if (out->temporary[0] == '\0') {  // written in place
        int const rc = fclose(out->stream);
        out->stream = nullptr;
        return rc == 0 ? 0 : -1;
    }
    // The bytes reach the disk before the name does, so that a crash right after the rename
    // cannot leave an empty or partial file under it.
    if (fflush(out->stream) != 0 || fsync(fileno(out->stream)) != 0) return fail_removing(out);
    int const closed = fclose(out->stream);
    out->stream = nullptr;
    if (closed != 0) return fail_removing(out);
    if (rename(out->temporary, out->target) != 0) return fail_removing(out);
    disarm();
    out->temporary[0] = '\0';
    return 0;
}

void output_file_discard(output_file *out) {
    if (out->stream == nullptr && out->temporary[0] == '\0') return;
    errno = 0;
    fail_removing(out);
}
