// command_line.h - what one run of seam was asked to do, read from its arguments.
#ifndef SEAM_DRIVER_COMMAND_LINE_H
#define SEAM_DRIVER_COMMAND_LINE_H

#include <stdint.h>

enum class command_kind { diff, patch, bdiff, rabdiff, bpatch };

struct command_line {
    command_kind command;
    int32_t context_lines;  // -C, --diff only
    int32_t block_size;     // -B, --bdiff only
    const char *operands[2];
    int failure_status;  // exit status when the engine call fails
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

// Fills cmd from argv; -1 when the command word is unknown or fewer than two operands remain
// after the options (a usage error).
[[nodiscard]] int parse_command_line(int argc, char **argv, command_line *cmd);

// Converts an option value as strtol does in base 10, clamped to the signed 32-bit range.
int32_t parse_option_value(const char *text);

// Writes the usage text, every line naming the program as it was invoked, to standard error.
void print_usage(const char *program);

#endif
