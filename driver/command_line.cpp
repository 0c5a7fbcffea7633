// command_line.cpp - the command word, the option pairs and the two operands. Options come only
// as an exact option word followed by its value; anything else (a glued "-C5", an option of
// another command) is taken as an operand, and arguments after the second operand are ignored.
#include "driver/command_line.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct command_word {
    const char *word;
    command_kind command;
    const char *option;  // the option word this command takes, or null
    int failure_status;
};

const command_word COMMAND_WORDS[] = {
    {"--diff", command_kind::diff, "-C", STATUS_DIFF},
    {"--patch", command_kind::patch, nullptr, STATUS_PATCH},
    {"--bdiff", command_kind::bdiff, "-B", STATUS_BDIFF},
    {"--rabdiff", command_kind::rabdiff, nullptr, STATUS_BDIFF},
    {"--bpatch", command_kind::bpatch, nullptr, STATUS_BPATCH},
};

const command_word *find_command(const char *word) {
    for (const command_word &entry : COMMAND_WORDS) {
        if (strcmp(entry.word, word) == 0) return &entry;
    }
    return nullptr;
}

}  // namespace

int32_t parse_option_value(const char *text) {
    long const value = strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return int32_t(value);
}

int parse_command_line(int argc, char **argv, command_line *cmd) {
    const command_word *const entry = find_command(argv[1]);
    if (entry == nullptr) return -1;
    cmd->command = entry->command;
    cmd->context_lines = 3;
    cmd->block_size = 16;
    cmd->failure_status = entry->failure_status;
    int index = 2;
    while (entry->option != nullptr && index < argc && strcmp(argv[index], entry->option) == 0) {
        if (index + 1 < argc) {
            int32_t const value = parse_option_value(argv[index + 1]);
            if (entry->command == command_kind::diff) {
                cmd->context_lines = value;
            } else {
                cmd->block_size = value;
            }
        }
        index += 2;
    }
    if (argc - index < 2) return -1;
    cmd->operands[0] = argv[index];
    cmd->operands[1] = argv[index + 1];
    return 0;
}

void print_usage(const char *program) {
    fprintf(stderr,
            "use: %s --diff [-C N]   from-file  to-file\n"
            "     %s --patch         orig-file  patch-file\n"
            "     %s --bdiff [-B N]  from-file  to-file\n"
            "     %s --rabdiff       from-file  to-file\n"
            "     %s --bpatch        orig-file  patch-file\n",
            program, program, program, program, program);
}
