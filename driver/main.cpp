// main.cpp - the seam command: parse the arguments, install the allocation hooks, load the two
// files, make exactly one engine call and turn its result into the exit status. Every status but
// 0 comes with one line on standard error, "seam: " and the reason (a file that cannot be loaded
// keeps the "path: reason" form).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "driver/binary_inputs.h"
#include "driver/command_line.h"
#include "driver/load_file.h"
#include "driver/output_file.h"
#include "driver/reject_notes.h"
#include "driver/run_messages.h"
#include "driver/thread_count.h"
#include "seam.h"
#include "seam_file.h"

namespace {

struct run_streams {
    stream_sink out;
    stream_sink err;
    bool reported;  // a line about a failed write has been printed
};

void print_reason(const char *text) {
    fprintf(stderr, "seam: %s\n", text);
}

void report_write_failure(run_streams *streams, const stream_sink *failed) {
    char text[512];
    write_failure_text(failed->name, failed->error, text, int32_t(sizeof text));
    print_reason(text);
    streams->reported = true;
}

// The line for a failed engine call: a failed write names its stream, anything else takes the
// engine's reason.
void report_call_failure(const command_line *cmd, const seam_call *call, run_streams *streams,
                         bool out_of_memory) {
    if (call->error.code == SEAM_ERROR_SINK && !out_of_memory) {
        if (streams->out.failed) return report_write_failure(streams, &streams->out);
        if (streams->err.failed) return report_write_failure(streams, &streams->err);
    }
    seam_error error = call->error;
    if (out_of_memory) error.code = SEAM_ERROR_NO_MEMORY;
    char text[1024];
    call_failure_text(cmd, &error, text, int32_t(sizeof text));
    print_reason(text);
}

void init_call(const command_line *cmd, seam_call_ext *ext) {
    seam_call_ext_init(ext);
    ext->call.threads = run_thread_count(cmd->threads);
    ext->call.flags |= cmd->call_flags;
    ext->level = cmd->level;
    ext->diff_flags = cmd->diff_flags;
    ext->max_target_size = cmd->max_target_size;
}

// --patch: a run that rejected hunks, or found them applied already, wrote the whole result but
// is no success: the hunks it names on standard error are missing from that result. They are
// written with what became of each, and a closing line with the counts of the run; the whole
// stays a patch that seam and GNU patch read again.
int call_patch(const command_line *cmd, memfile *original, memfile *patch, run_streams *streams) {
    seam_call_ext ext;
    init_call(cmd, &ext);
    seam_call &call = ext.call;
    patch_counts counts = {0, 0, 0, 0};
    reject_notes notes;
    reject_notes_init(&notes, &streams->err.sink, &counts);
    int const rc = patch_apply_call(original, patch, cmd->patch_mode, &streams->out.sink,
                                    &notes.sink, &counts, &call);
    int const flushed = reject_notes_flush(&notes);
    bool const out_of_memory = notes.out_of_memory;
    reject_notes_release(&notes);
    if (rc < 0) {
        report_call_failure(cmd, &call, streams, out_of_memory);
        return STATUS_PATCH;
    }
    if (flushed < 0) {
        report_write_failure(streams, &streams->err);
        return STATUS_PATCH;
    }
    if (counts.rejected + counts.already_applied == 0) return STATUS_OK;
    // An empty line sets the counts apart from the last hunk; a patch reader takes both lines as
    // text outside any hunk, since neither begins with a blank, "+", "-" or "@".
    char text[1024];
    patch_summary_text(cmd->operands[1], &counts, (cmd->patch_mode & 0xFF) == PATCH_REVERSE, text,
                       int32_t(sizeof text));
    fputc('\n', stderr);
    print_reason(text);
    return STATUS_PATCH_INCOMPLETE;
}

// The exit status of the command's one engine call: 0, its failure status or, for --patch,
// the status of a run that left hunks unapplied.
int call_engine(const command_line *cmd, memfile *first, memfile *second, run_streams *streams) {
    if (cmd->command == command_kind::patch) return call_patch(cmd, first, second, streams);
    seam_call_ext ext;
    init_call(cmd, &ext);
    seam_call &call = ext.call;
    const output_sink *const out = &streams->out.sink;
    int rc = -1;
    switch (cmd->command) {
        case command_kind::diff: {
            emit_options const emit = {cmd->context_lines};
            rc = text_diff_call(first, second, 0, &emit, out, &call);
            break;
        }
        default:
            break;
    }
    if (rc >= 0) return STATUS_OK;
    report_call_failure(cmd, &call, streams, false);
    return cmd->failure_status;
}

// The notes of a tree run: each is one line on standard error after "seam: ".
int write_note_line(void *context, const membuf *ranges, int32_t count) {
    (void)context;
    if (fputs("seam: ", stderr) < 0) return -1;
    for (int32_t i = 0; i < count; i++) {
        if (ranges[i].size > 0 && fwrite(ranges[i].data, size_t(ranges[i].size), 1, stderr) != 1) {
            return -1;
        }
    }
    return fputc('\n', stderr) < 0 ? -1 : 0;
}

void init_tree_options(const command_line *cmd, seam_tree_options *options, seam_call_ext *ext) {
    init_call(cmd, ext);
    seam_tree_options_init(options);
    options->context_lines = cmd->context_lines;
    options->strip = cmd->strip;
    options->mode = cmd->patch_mode;
    options->call = &ext->call;
}

// --diff -r and --patch -r: the tree functions of libseam_file, which read and write the
// folders themselves.
int run_tree_command(const command_line *cmd, run_streams *streams) {
    seam_call_ext ext;
    seam_tree_options options;
    init_tree_options(cmd, &options, &ext);
    output_sink const notes = {nullptr, write_note_line};
    if (cmd->command == command_kind::diff) {
        if (seam_diff_tree(cmd->operands[0], cmd->operands[1], &options, &streams->out.sink,
                           &notes) < 0) {
            if (streams->out.failed) report_write_failure(streams, &streams->out);
            return STATUS_DIFF;
        }
        return STATUS_OK;
    }
    memfile patch;
    if (load_file(cmd->operands[1], &patch) < 0) return STATUS_LOAD;
    int const rc = seam_patch_tree(cmd->operands[0], &patch, &options, &notes, &streams->err.sink);
    memfile_release(&patch);
    if (rc == 0) return STATUS_OK;
    fprintf(stderr, "seam: %s: nothing in %s was changed\n", cmd->operands[1], cmd->operands[0]);
    return rc > 0 ? STATUS_PATCH_INCOMPLETE : STATUS_PATCH;
}

// --bdiff, --rabdiff and --bpatch: on spans of the operands, mapped when they are files.
int call_binary(const command_line *cmd, const seam_span *first, const seam_span *second,
                run_streams *streams) {
    seam_call_ext ext;
    init_call(cmd, &ext);
    seam_call &call = ext.call;
    const output_sink *const out = &streams->out.sink;
    int rc;
    if (cmd->command == command_kind::bdiff) {
        bdiff_options const options = {cmd->block_size};
        rc = bdiff_encode_span(first, second, &options, out, &call);
    } else if (cmd->command == command_kind::rabdiff) {
        rc = rabdiff_encode_span(first, second, out, &call);
    } else {
        rc = bpatch_apply_span(first, second, out, &call);
    }
    if (rc >= 0) return STATUS_OK;
    report_call_failure(cmd, &call, streams, false);
    return cmd->failure_status;
}

int run_binary_command(const command_line *cmd, run_streams *streams) {
    binary_input inputs[2];
    if (binary_input_open(cmd->operands[0], &inputs[0]) < 0) return STATUS_LOAD;
    if (binary_input_open(cmd->operands[1], &inputs[1]) < 0) {
        binary_input_close(&inputs[0]);
        return STATUS_LOAD;
    }
    binary_inputs_guard(cmd->operands, inputs);
    int const status = call_binary(cmd, &inputs[0].span, &inputs[1].span, streams);
    binary_inputs_unguard();
    binary_input_close(&inputs[1]);
    binary_input_close(&inputs[0]);
    return status;
}

int run_command(const command_line *cmd, run_streams *streams) {
    if (cmd->recursive) return run_tree_command(cmd, streams);
    if (cmd->command == command_kind::bdiff || cmd->command == command_kind::rabdiff ||
        cmd->command == command_kind::bpatch) {
        return run_binary_command(cmd, streams);
    }
    memfile first, second;
    if (refuse_large_files(cmd->operands, false) < 0) return STATUS_LOAD;
    // With threads, two large files are read at the same time, each on its share of them.
    if (load_file_pair(cmd->operands[0], &first, cmd->operands[1], &second,
                       run_thread_count(cmd->threads)) < 0) {
        return STATUS_LOAD;
    }
    int const status = call_engine(cmd, &first, &second, streams);
    memfile_release(&second);
    memfile_release(&first);
    return status;
}

// Output that cannot be flushed is output lost: a run that completed but could not deliver its
// result ends with failure_status, and says why unless a failed write was reported already.
int finish_run(run_streams *streams, int status, int failure_status) {
    errno = 0;
    FILE *const out = streams->out.stream;
    bool const out_failed = fflush(out) != 0 || ferror(out) != 0;
    if (out_failed && !streams->out.failed) {
        streams->out.failed = true;
        streams->out.error = errno;
    }
    errno = 0;
    bool const err_failed = fflush(stderr) != 0 || ferror(stderr) != 0;
    if (err_failed && !streams->err.failed) {
        streams->err.failed = true;
        streams->err.error = errno;
    }
    if (out_failed && !streams->reported) {
        report_write_failure(streams, &streams->out);
        fflush(stderr);
    }
    bool const completed = status == STATUS_OK || status == STATUS_PATCH_INCOMPLETE;
    if (completed && (out_failed || err_failed)) return failure_status;
    return status;
}

int usage_failure(const command_line *cmd, const char *program) {
    fprintf(stderr, "seam: %s\n", cmd->problem);
    print_usage(stderr, program);
    return STATUS_USAGE;
}

// -o FILE: the result replaces FILE when the run completed (for --patch, status 0 or 7, whose
// result is whole) and could be flushed; otherwise it is removed and FILE is left as it was.
int finish_output(output_file *output, int status, int failure_status) {
    if (status != STATUS_OK && status != STATUS_PATCH_INCOMPLETE) {
        output_file_discard(output);
        return status;
    }
    if (output_file_commit(output) == 0) return status;
    char text[512];
    write_failure_text(output->path, errno, text, int32_t(sizeof text));
    print_reason(text);
    fflush(stderr);
    return failure_status;
}

// Runs the command into the file named by -o, created before the inputs are read so that an
// output that cannot be made costs nothing.
int run_into_file(const command_line *cmd, run_streams *streams) {
    output_file output;
    if (output_file_open(&output, cmd->output_path) < 0) {
        char text[512];
        write_failure_text(cmd->output_path, errno, text, int32_t(sizeof text));
        print_reason(text);
        return finish_run(streams, cmd->failure_status, cmd->failure_status);
    }
    static char file_buffer[1 << 16];
    setvbuf(output.stream, file_buffer, _IOFBF, sizeof file_buffer);
    stream_sink_init(&streams->out, output.stream, cmd->output_path);
    int const status = finish_run(streams, run_command(cmd, streams), cmd->failure_status);
    return finish_output(&output, status, cmd->failure_status);
}

// --help and --version write to standard output; a write that fails is a failed run.
int finish_info(run_streams *streams) {
    return finish_run(streams, STATUS_OK, STATUS_USAGE);
}

}  // namespace

int main(int argc, char **argv) {
    const char *const program = argc > 0 && argv[0] != nullptr ? argv[0] : "seam";
    run_streams streams;
    stream_sink_init(&streams.out, stdout, "standard output");
    stream_sink_init(&streams.err, stderr, "standard error");
    streams.reported = false;
    command_line cmd;
    switch (parse_command_line(argc, argv, &cmd)) {
        case parse_outcome::usage_error:
            return usage_failure(&cmd, program);
        case parse_outcome::help:
            print_help(stdout, program);
            return finish_info(&streams);
        case parse_outcome::version:
            printf("seam %s\n", seam_version_string());
            return finish_info(&streams);
        case parse_outcome::run:
            break;
    }
    install_alloc_hooks(seam_mapping_hooks());
    // Fresh memory is made present on as many threads as the run may use.
    seam_mapping_hooks_set_threads(run_thread_count(cmd.threads));
    // Results are written a line or an operation at a time: a large buffer keeps system calls few.
    // Standard error carries the rejects of --patch, one write per line if left unbuffered;
    // both streams are flushed, and checked, when the run ends.
    static char out_buffer[1 << 16];
    static char err_buffer[1 << 16];
    setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    setvbuf(stderr, err_buffer, _IOFBF, sizeof err_buffer);
    if (cmd.output_path != nullptr) return run_into_file(&cmd, &streams);
    return finish_run(&streams, run_command(&cmd, &streams), cmd.failure_status);
}
