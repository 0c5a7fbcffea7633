// main.cpp - the seam command: parse the arguments, install the allocation hooks, load the two
// files, make exactly one engine call and turn its result into the exit status.
#include <stdio.h>
#include <stdlib.h>

#include "driver/command_line.h"
#include "driver/load_file.h"
#include "seam.h"
#include "seam_file.h"

namespace {

// --patch: a run that rejected hunks, or found them applied already, wrote the whole result but
// is no success: the hunks it names on standard error are missing from that result.
int call_patch(memfile *original, memfile *patch, const output_sink *out, const output_sink *err) {
    patch_counts counts;
    if (patch_apply_counted(original, patch, PATCH_NORMAL, out, err, &counts) < 0)
        return STATUS_PATCH;
    return counts.rejected + counts.already_applied > 0 ? STATUS_PATCH_INCOMPLETE : STATUS_OK;
}

// The exit status of the command's one engine call: 0, its failure status or, for --patch,
// the status of a run that left hunks unapplied.
int call_engine(const command_line *cmd, memfile *first, memfile *second) {
    output_sink const out = {stdout, write_to_stream};
    output_sink const err = {stderr, write_to_stream};
    int rc = -1;
    switch (cmd->command) {
        case command_kind::diff: {
            emit_options const emit = {cmd->context_lines};
            rc = text_diff(first, second, 0, &emit, &out);
            break;
        }
        case command_kind::patch:
            return call_patch(first, second, &out, &err);
        case command_kind::bdiff: {
            bdiff_options const options = {cmd->block_size};
            rc = bdiff_encode(first, second, &options, &out);
            break;
        }
        case command_kind::rabdiff:
            rc = rabdiff_encode(first, second, &out);
            break;
        case command_kind::bpatch:
            rc = bpatch_apply(first, second, &out);
            break;
    }
    return rc < 0 ? cmd->failure_status : STATUS_OK;
}

int run_command(const command_line *cmd) {
    memfile first, second;
    if (load_file(cmd->operands[0], &first) < 0) return STATUS_LOAD;
    if (load_file(cmd->operands[1], &second) < 0) {
        memfile_release(&first);
        return STATUS_LOAD;
    }
    int const status = call_engine(cmd, &first, &second);
    memfile_release(&second);
    memfile_release(&first);
    return status;
}

// Output that cannot be flushed is output lost: a run that completed but could not deliver its
// result ends with the command's failure status.
int finish_run(const command_line *cmd, int status) {
    bool const out_failed = fflush(stdout) != 0 || ferror(stdout) != 0;
    bool const err_failed = fflush(stderr) != 0 || ferror(stderr) != 0;
    bool const completed = status == STATUS_OK || status == STATUS_PATCH_INCOMPLETE;
    if (completed && (out_failed || err_failed)) return cmd->failure_status;
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    const char *const program = argc > 0 && argv[0] != nullptr ? argv[0] : "seam";
    if (argc < 4) {  // the hooks are not installed on this path
        print_usage(program);
        return STATUS_USAGE;
    }
    install_alloc_hooks(seam_mapping_hooks());
    command_line cmd;
    if (parse_command_line(argc, argv, &cmd) < 0) {
        print_usage(program);
        return STATUS_USAGE;
    }
    // Results are written a line or an operation at a time: a large buffer keeps system calls few.
    // Standard error carries the rejects of --patch, one write per line if left unbuffered;
    // both streams are flushed, and checked, when the run ends.
    static char out_buffer[1 << 16];
    static char err_buffer[1 << 16];
    setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    setvbuf(stderr, err_buffer, _IOFBF, sizeof err_buffer);
    return finish_run(&cmd, run_command(&cmd));
}
