/*
 * seam_file.h - what a program that embeds libseam needs around the engine: allocation hooks
 * ready to install, and the reading of a file (a path or a descriptor) into a memfile of one
 * block. Part of libseam_file, a library beside libseam; the engine itself never touches files
 * and knows nothing of this library. C linkage; usable from C (C99 on) and C++.
 *
 *   install_alloc_hooks(seam_mapping_hooks());
 *   memfile old_file;
 *   int error = 0;
 *   if (seam_read_path("old.txt", &old_file, &error) < 0) {
 *       fprintf(stderr, "old.txt: %s\n", strerror(error));
 *       ...
 *   }
 *
 * State that lasts for the process. libseam keeps none, but two things of this library outlive
 * every call and are shared by all the threads of the process: the thread count given to
 * seam_mapping_hooks_set_threads() (1 until it is called), and the released blocks that the
 * mapping hooks keep for reuse, up to 32 MiB, until seam_mapping_hooks_trim() gives them back.
 * The seam program installs the hooks, sets the count from its -T once, makes its one engine
 * call and exits. A program that makes many calls sets the count once, for the most threads its
 * calls use (it bounds only the threads that make fresh pages present), and trims when it wants
 * the memory back, for example after a burst of calls; nothing else needs resetting between
 * calls. Neither changes a byte of any result.
 */
#ifndef SEAM_FILE_H
#define SEAM_FILE_H

#include "seam.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Allocation hooks for install_alloc_hooks(): the C library's heap for requests under 1 MiB;
 * anonymous mappings for larger ones, their pages made present at once (far cheaper than a
 * page fault per 4 KiB while the memory is first written), from 2 MiB on placed on a 2 MiB
 * boundary and asked for in huge pages. A resize grows a mapping in place or moves its pages,
 * never copying them. Released blocks of 64 KiB and more are kept, up to 32 MiB in all, for later
 * requests that they fit, so that a program making many engine calls does not pay for fresh
 * pages on every call; the kept blocks last for the process until seam_mapping_hooks_trim().
 * The hooks may be called from any number of threads at once. The record returned is static: it
 * needs no release. */
const alloc_hooks *seam_mapping_hooks(void);

/* Lets the mapping hooks make the pages of a new block of 8 MiB or more present on up to threads
 * threads at once (POSIX threads of their own, started and joined within the allocation; one
 * that cannot start leaves its share to the allocating thread). 1, the default, and anything
 * less keep it on the allocating thread. A program that runs engine calls on N threads passes
 * N. Safe from any thread, at any time; the contents of blocks do not depend on it. The count
 * lasts for the process, for every later allocation of the hooks, until it is set again. */
void seam_mapping_hooks_set_threads(int threads);

/* The number of CPUs this process may use (at least 1): seam_available_cpus(), the CPUs of its
 * affinity mask, bounded by the CPU quota of its control group (cgroup v2's cpu.max, rounded up;
 * no quota, or no such file, bounds nothing). The seam tool's -T 0 and the Python module's
 * threads=0 mean this many. */
int32_t seam_usable_cpus(void);

/* Gives back to the system the blocks that the mapping hooks keep for reuse (all of them, the
 * blocks in use are not touched). Safe from any thread, at any time. */
void seam_mapping_hooks_trim(void);

/* Fills an uninitialised memfile with everything the descriptor gives from its current position
 * until its end, in one block, whatever it is: a regular file, a pipe or FIFO, a socket, a
 * character device, a /proc file whose reported size is 0. The descriptor is left open, where
 * reading stopped. Returns 0, or -1 with the memfile left released and, when error is not null,
 * the reason in *error as an errno value that strerror() turns into text:
 *   ENOMEM  memory ran out (an allocation hook returned null);
 *   EFBIG   the input holds more than 2^31 - 1 bytes (reading stops there);
 *   EISDIR  the descriptor is a directory;
 *   or what read(), lseek() or fstat() reported. */
SEAM_NODISCARD int seam_read_fd(int fd, memfile *mf, int *error);

/* seam_read_fd() with a limit of fewer bytes than 2^31 - 1 (limit >= 0): more than limit bytes
 * fail with EFBIG. */
SEAM_NODISCARD int seam_read_fd_limited(int fd, int32_t limit, memfile *mf, int *error);

/* seam_read_fd_limited() on up to threads threads: a regular file of 32 MiB or more is read by
 * pieces at once, each on a POSIX thread of its own (one that cannot start leaves its piece to
 * the calling thread). The bytes are the same as those of one reader; a file that shrinks while
 * it is read is read on from where its bytes first ran short. 1 or less reads on the calling
 * thread alone. */
SEAM_NODISCARD int seam_read_fd_threads(int fd, int32_t limit, int threads, memfile *mf,
                                        int *error);

/* Opens path for reading, reads it as seam_read_fd() does and closes it. What open() reports
 * is in *error too. The caller prints "path: strerror(*error)" for every failure. */
SEAM_NODISCARD int seam_read_path(const char *path, memfile *mf, int *error);

/* Maps the regular file open on fd read-only and whole into *span, for the engine's span entry
 * points (bdiff_encode_span(), rabdiff_encode_span(), bpatch_apply_span()), whatever its size:
 * its bytes are read from the page cache as the engine reaches them, never copied into the
 * process. An empty file gives an empty span (nothing mapped). The descriptor may be closed
 * afterwards. Returns 0, or -1 with *span empty and, when error is not null, the reason in
 * *error: EISDIR for a directory, ENODEV for anything else that is not a regular file (a pipe,
 * a device: read those with seam_read_fd()), or what fstat() or mmap() reported. A file that
 * another process cuts shorter while it is mapped makes a read past its new end raise SIGBUS:
 * a program that cannot rule that out handles the signal. */
SEAM_NODISCARD int seam_map_fd(int fd, seam_span *span, int *error);

/* Opens path, maps it as seam_map_fd() does and closes it; what open() reports is in *error
 * too. */
SEAM_NODISCARD int seam_map_path(const char *path, seam_span *span, int *error);

/* Unmaps a span filled by seam_map_fd() or seam_map_path() and leaves it empty. */
void seam_unmap(seam_span *span);

/* ---------------------------------------------------------------------------------------------
 * Whole trees (the tree patch format is in seam.h, beside tree_patch_read())
 * ------------------------------------------------------------------------------------------- */

/* The settings of seam_diff_tree() and seam_patch_tree(). */
typedef struct seam_tree_options {
    int32_t context_lines; /* diff: lines of context around each change (3) */
    int32_t strip;         /* patch: leading path components removed from each path (1) */
    int32_t mode;          /* patch: PATCH_NORMAL or PATCH_REVERSE, with PATCH_ flags (normal) */
    seam_call *call;       /* the threads and, for a seam_call_ext, the diff flags of the calls
                              made for each file, or null (one thread, default diff) */
} seam_tree_options;

/* Fills options with the defaults shown above. */
void seam_tree_options_init(seam_tree_options *options);

/* Writes to out the tree patch that turns the folder from_dir into to_dir: one part for each
 * path (a regular file or a symbolic link; folders are walked, never followed through links)
 * that differs in content, exec bit, kind or target, in the byte order of the whole paths. A
 * file is binary when either version holds a zero byte: its part carries a compressed delta. Files
 * are read one pair at a time. Returns 0, also when the trees differ, or -1 when a path cannot be
 * read, is neither a file, a folder nor a symbolic link, memory runs out or out fails; notes then
 * receives the reason, one line without line end in one call ("PATH: reason"). */
SEAM_NODISCARD int seam_diff_tree(const char *from_dir, const char *to_dir,
                                  const seam_tree_options *options, const output_sink *out,
                                  const output_sink *notes);

/* Applies the tree patch to the folder dir, all or nothing. Every part is read, checked and
 * applied first into temporary files beside their targets; only when every part applies whole
 * are the files put in place, by renames (files removed and folders left empty removed, folders
 * made, modes set, symbolic links made), and a rename that fails undoes those made before it.
 * Refused before anything is written: a path that leaves dir (absolute, through "..", or through
 * a symbolic link inside dir, one that the patch makes included), a path given twice, a part
 * that creates a path that exists, that changes or removes a file whose content differs from what
 * the patch says, a read-only file, a binary part without content (or, in reverse, any binary
 * part). Returns 0 when the patch was applied; otherwise nothing in dir has changed and it
 * returns 1 when parts failed only because hunks did not fit (their rejects went to rejects,
 * each file's after a "--- PATH" and "+++ PATH" line pair), -1 for every other failure. notes
 * receives one line for each failing path and reason ("PATH: reason"), each in one call without
 * line end. */
SEAM_NODISCARD int seam_patch_tree(const char *dir, memfile *patch,
                                   const seam_tree_options *options, const output_sink *notes,
                                   const output_sink *rejects);

#ifdef __cplusplus
}
#endif

#endif
