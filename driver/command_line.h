// command_line.h - what one run of seam was asked to do, read from its arguments.
#ifndef SEAM_DRIVER_COMMAND_LINE_H
#define SEAM_DRIVER_COMMAND_LINE_H

#include <stdint.h>
#include <stdio.h>

enum class command_kind { diff, patch, bdiff, rabdiff, bpatch };

// What the arguments ask for: a run of a command, the help text, the version, or nothing that
// can be done (a usage error, described in command_line::problem).
enum class parse_outcome { run, help, version, usage_error };

struct command_line {
    command_kind command;
    int32_t context_lines;    // -C, --diff only
    int32_t block_size;       // -B, --bdiff only
    int32_t threads;          // -T, every command; -1 when not given
    uint32_t call_flags;      // SEAM_CALL_ flags: --checked, --checked-only, --compress
    uint32_t diff_flags;      // SEAM_DIFF_ flags: --minimal, --readable, --show-function
    int32_t level;            // --level, with --compress; 0 when not given
    int64_t max_target_size;  // --max-size, --bpatch only; 0 when not given
    const char *output_path;  // -o, every command; null: standard output
    bool recursive;           // -r, --diff and --patch: folders instead of files
    int32_t strip;            // -p, --patch -r only: leading path components removed (1)
    bool strip_given;
    int32_t patch_mode;  // --patch: PATCH_NORMAL, or PATCH_REVERSE with -R; -l adds
                         // PATCH_IGNORE_BLANKS
    const char *operands[2];
    int failure_status;  // exit status when the engine call fails
    char problem[320];   // usage error: what is wrong, one line without "seam: " or line end
};

// Exit statuses of a run.
enum {
    STATUS_OK = 0,
    STATUS_USAGE = 1,
    STATUS_LOAD = 2,
    STATUS_DIFF = 3,
    STATUS_BDIFF = 4,
    STATUS_BPATCH = 5,
    STATUS_PATCH = 6,
    STATUS_PATCH_INCOMPLETE = 7  // --patch ran to the end but left hunks unapplied
};

// Reads argv (argv[0] being the program). The command word comes first, then its options in
// any order, then exactly two operands. An option word stands alone and a value follows it as
// the next argument; "--" ends the options and "-" alone is an operand. Any other argument that
// begins with "-" and is not an option of the command, a value that is not a whole number, an
// option after an operand, a missing or a third operand is a usage error: cmd->problem then
// says which argument and how to mend it where a likely mistake is recognised.
[[nodiscard]] parse_outcome parse_command_line(int argc, char **argv, command_line *cmd);

// Converts an option value as strtol does in base 10, clamped to the signed 32-bit range.
int32_t parse_option_value(const char *text);

// Writes the usage lines, each naming the program as it was invoked.
void print_usage(FILE *stream, const char *program);

// Writes the usage lines, what each option does, the exit statuses and where to read more.
void print_help(FILE *stream, const char *program);

#endif
