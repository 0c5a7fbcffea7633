// binary_inputs.cpp - the binary commands' operands, mapped or read, and the guard that turns a
// mapped file cut short under the run into a reason and status 2 instead of a crash.
#include "driver/binary_inputs.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/command_line.h"
#include "driver/output_file.h"
#include "seam_file.h"

// Returns the length the whole line needs, as snprintf does, so a result of size or more means the
// text was cut. A size of 0 or less writes nothing and still gives that length.
int32_t pipe_limit_text(const char *path, char *buffer, int32_t size) {
    return int32_t(snprintf(buffer, size_t(size > 0 ? size : 0),
                            "seam: %s: more than the 2,147,483,647 bytes that are read from a "
                            "pipe; give a file, which is read in place at any size",
                            path));
}

int binary_input_open(const char *path, binary_input *input) {
    input->span = seam_span{nullptr, 0};
    input->mapped = false;
    input->read = false;
    int const fd = open(path, O_RDONLY | O_CLOEXEC);
    int error = errno;
    struct stat info;
    if (fd >= 0 && fstat(fd, &info) != 0) error = errno;
    if (fd < 0 || (S_ISREG(info.st_mode) && seam_map_fd(fd, &input->span, &error) < 0)) {
        if (fd >= 0) close(fd);
        // close() may change errno, so the saved reason is put back just before perror() reads it.
        errno = error;
        perror(path);
        return -1;
    }
    if (S_ISREG(info.st_mode)) {
        // A mapping outlives the descriptor it was made from.
        close(fd);
        input->mapped = true;
        return 0;
    }
    int const status = seam_read_fd(fd, &input->file, &error);
    close(fd);
    if (status < 0) {
        // The system's text for EFBIG would not tell the user that a regular file of the same size
        // works.
        if (error == EFBIG) {
            char line[4200];
            pipe_limit_text(path, line, int32_t(sizeof line));
            fprintf(stderr, "%s\n", line);
        } else {
            errno = error;
            perror(path);
        }
        return -1;
    }
    input->read = true;
    int32_t size = 0;
    const char *const data = memfile_first_block(&input->file, &size);
    input->span = seam_span{data, data != nullptr ? size : 0};
    return 0;
}

// Clearing both flags makes a second call do nothing.
void binary_input_close(binary_input *input) {
    if (input->mapped) seam_unmap(&input->span);
    if (input->read) memfile_release(&input->file);
    input->mapped = false;
    input->read = false;
}

namespace {

// What the handler reads: set before it is installed, cleared after it is removed.
const char *const *guarded_paths = nullptr;
const binary_input *guarded_inputs = nullptr;
struct sigaction previous_bus;

// Runs inside the signal handler, where stdio is not allowed but write() is. A short write goes on
// from where it stopped; an error ends it, as there is nowhere left to report to.
void write_all(const char *text) {
    size_t length = strlen(text);
    while (length > 0) {
        ssize_t const n = write(STDERR_FILENO, text, length);
        if (n <= 0) return;
        text += n;
        length -= size_t(n);
    }
}

// Looks for the mapped input that holds the faulting address. The at >= start test comes first
// because the subtraction is unsigned: a mapping at 0x10000 of 0x2000 bytes takes 0x11fff and not
// 0x12000.
void on_bus_error(int, siginfo_t *info, void *) {
    const char *path = nullptr;
    auto const at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (int i = 0; i < 2 && guarded_inputs != nullptr; i++) {
        auto const start = reinterpret_cast<uintptr_t>(guarded_inputs[i].span.data);
        if (guarded_inputs[i].mapped && at >= start &&
            at - start < uint64_t(guarded_inputs[i].span.size)) {
            path = guarded_paths[i];
        }
    }
    if (path == nullptr) {  // not a read of an input: the fault it is
        signal(SIGBUS, SIG_DFL);
        // SIGBUS is blocked while its handler runs, so this one is delivered on return and then
        // takes the default action.
        raise(SIGBUS);
        return;
    }
    // _exit() runs no exit handlers, so the temporary file has to be removed here.
    output_file_remove_pending();
    write_all("seam: ");
    write_all(path);
    write_all(": the file shrank while it was read\n");
    _exit(STATUS_LOAD);
}

}  // namespace

void binary_inputs_guard(const char *const paths[2], const binary_input inputs[2]) {
    // Both pointers are set before the handler is installed, so it cannot run without them;
    // binary_inputs_unguard() goes in the opposite order.
    guarded_paths = paths;
    guarded_inputs = inputs;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous_bus);
}

void binary_inputs_unguard() {
    sigaction(SIGBUS, &previous_bus, nullptr);
    guarded_paths = nullptr;
    guarded_inputs = nullptr;
}
