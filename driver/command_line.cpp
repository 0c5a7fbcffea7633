// command_line.cpp - the command word, its options and the two operands. Each command has its
// own table of option words; an argument that looks like an option and is none of them is an
// error rather than a file name, so that a mistyped option never runs the command on other files
// than the user meant. Likely mistakes (a value glued to its option, another tool's option for
// unified output, an option of another command) are named with the way to mend them.
#include "driver/command_line.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "seam.h"

namespace {

enum option_id {
    OPTION_CONTEXT,
    OPTION_BLOCK,
    OPTION_THREADS,
    OPTION_CHECKED,
    OPTION_CHECKED_ONLY,
    OPTION_MINIMAL,
    OPTION_READABLE,
    OPTION_SHOW_FUNCTION
};

// An option word takes a value, or sets a SEAM_CALL_ flag or a SEAM_DIFF_ flag.
struct option_word {
    const char *word;
    bool takes_value;
    uint32_t call_flag;
    uint32_t diff_flag;
};

// Indexed by option_id.
const option_word OPTION_WORDS[] = {
    {"-C", true, 0, 0},
    {"-B", true, 0, 0},
    {"-T", true, 0, 0},
    {"--checked", false, SEAM_CALL_CHECKED_DELTA, 0},
    {"--checked-only", false, SEAM_CALL_CHECKED_ONLY, 0},
    {"--minimal", false, 0, SEAM_DIFF_MINIMAL},
    {"--readable", false, 0, SEAM_DIFF_READABLE},
    {"--show-function", false, 0, SEAM_DIFF_SHOW_FUNCTION},
};

constexpr unsigned bit(option_id id) {
    return 1u << unsigned(id);
}

struct command_word {
    const char *word;
    command_kind command;
    unsigned options;  // bit(option_id) of each option word the command takes
    const char *synopsis;
    const char *operands;       // as the usage lines show them
    const char *operand_names;  // as the messages name them
    int failure_status;
};

const command_word COMMAND_WORDS[] = {
    {"--diff", command_kind::diff,
     bit(OPTION_CONTEXT) | bit(OPTION_THREADS) | bit(OPTION_MINIMAL) | bit(OPTION_READABLE) |
         bit(OPTION_SHOW_FUNCTION),
     "--diff [-C N] [--minimal|--readable] [--show-function] [-T N]", "from-file  to-file",
     "from-file and to-file", STATUS_DIFF},
    {"--patch", command_kind::patch, bit(OPTION_THREADS), "--patch [-T N]", "orig-file  patch-file",
     "orig-file and patch-file", STATUS_PATCH},
    {"--bdiff", command_kind::bdiff, bit(OPTION_BLOCK) | bit(OPTION_CHECKED) | bit(OPTION_THREADS),
     "--bdiff [-B N] [--checked] [-T N]", "from-file  to-file", "from-file and to-file",
     STATUS_BDIFF},
    {"--rabdiff", command_kind::rabdiff, bit(OPTION_CHECKED) | bit(OPTION_THREADS),
     "--rabdiff [--checked] [-T N]", "from-file  to-file", "from-file and to-file", STATUS_BDIFF},
    {"--bpatch", command_kind::bpatch, bit(OPTION_CHECKED_ONLY) | bit(OPTION_THREADS),
     "--bpatch [--checked-only] [-T N]", "orig-file  patch-file", "orig-file and patch-file",
     STATUS_BPATCH},
};

const command_word *find_command(const char *word) {
    for (const command_word &entry : COMMAND_WORDS) {
        if (strcmp(entry.word, word) == 0) return &entry;
    }
    return nullptr;
}

int find_option(const char *word) {
    for (int id = 0; id < int(sizeof OPTION_WORDS / sizeof OPTION_WORDS[0]); id++) {
        if (strcmp(OPTION_WORDS[id].word, word) == 0) return id;
    }
    return -1;
}

bool is_help_word(const char *word) {
    return strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0;
}

// An optional sign and one or more decimal digits, nothing else.
bool is_whole_number(const char *text) {
    if (*text == '+' || *text == '-') text++;
    if (*text < '0' || *text > '9') return false;
    while (*text >= '0' && *text <= '9') text++;
    return *text == '\0';
}

[[gnu::format(printf, 2, 3)]] parse_outcome usage_error(command_line *cmd, const char *format,
                                                        ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(cmd->problem, sizeof cmd->problem, format, args);
    va_end(args);
    return parse_outcome::usage_error;
}

// "--bdiff" or "--bdiff and --rabdiff": the commands that take option id.
void commands_taking(option_id id, char *out, size_t size) {
    out[0] = '\0';
    size_t used = 0;
    for (const command_word &entry : COMMAND_WORDS) {
        if ((entry.options & bit(id)) == 0) continue;
        int const n =
            snprintf(out + used, size - used, "%s%s", used == 0 ? "" : " and ", entry.word);
        if (n < 0 || size_t(n) >= size - used) return;
        used += size_t(n);
    }
}

// A value-taking option word glued to a whole number ("-C5"): its id, or -1.
int glued_option(const char *arg) {
    for (int id = 0; id < int(sizeof OPTION_WORDS / sizeof OPTION_WORDS[0]); id++) {
        const option_word &option = OPTION_WORDS[id];
        size_t const length = strlen(option.word);
        if (option.takes_value && strncmp(arg, option.word, length) == 0 &&
            is_whole_number(arg + length)) {
            return id;
        }
    }
    return -1;
}

bool asks_for_unified(const char *arg) {
    return strcmp(arg, "-u") == 0 || strncmp(arg, "-U", 2) == 0 ||
           strncmp(arg, "--unified", 9) == 0;
}

parse_outcome unknown_option(command_line *cmd, const command_word *entry, const char *arg) {
    char commands[64];
    int const glued = glued_option(arg);
    if (glued >= 0 && (entry->options & bit(option_id(glued))) != 0) {
        const char *const word = OPTION_WORDS[glued].word;
        return usage_error(cmd, "unknown option %s for %s: did you mean %s %s?", arg, entry->word,
                           word, arg + strlen(word));
    }
    if (entry->command == command_kind::diff && asks_for_unified(arg)) {
        return usage_error(cmd,
                           "unknown option %s for --diff: --diff writes unified diffs; -C N "
                           "sets the context",
                           arg);
    }
    int const other = glued >= 0 ? glued : find_option(arg);
    if (other >= 0) {
        commands_taking(option_id(other), commands, sizeof commands);
        return usage_error(cmd, "unknown option %s for %s: %s is an option of %s", arg, entry->word,
                           OPTION_WORDS[other].word, commands);
    }
    return usage_error(cmd,
                       "unknown option %s for %s (a file whose name begins with - goes after --)",
                       arg, entry->word);
}

parse_outcome unknown_command(command_line *cmd, const char *word) {
    const char *bare = word;
    while (*bare == '-') bare++;
    for (const command_word &entry : COMMAND_WORDS) {
        if (strcasecmp(entry.word + 2, bare) == 0) {
            return usage_error(cmd, "unknown command %s: did you mean %s?", word, entry.word);
        }
    }
    return usage_error(cmd,
                       "unknown command %s: the first argument is --diff, --patch, --bdiff, "
                       "--rabdiff or --bpatch",
                       word);
}

// Stores the value of option id, read from text. -1 with cmd->problem set when it is refused.
int store_value(command_line *cmd, option_id id, const char *text) {
    const char *const word = OPTION_WORDS[id].word;
    if (!is_whole_number(text)) {
        usage_error(cmd, "%s takes a whole number, not \"%s\"", word, text);
        return -1;
    }
    int32_t const value = parse_option_value(text);
    switch (id) {
        case OPTION_CONTEXT:
            cmd->context_lines = value;
            break;
        case OPTION_BLOCK:
            cmd->block_size = value;
            break;
        case OPTION_THREADS:
            if (value < 0) {
                usage_error(cmd, "-T takes 0 (every CPU) or a count of threads, not \"%s\"", text);
                return -1;
            }
            cmd->threads = value;
            break;
        default:
            break;
    }
    return 0;
}

void set_defaults(command_line *cmd, const command_word *entry) {
    cmd->command = entry->command;
    cmd->context_lines = 3;
    cmd->block_size = 16;
    cmd->threads = -1;
    cmd->call_flags = 0;
    cmd->diff_flags = 0;
    cmd->operands[0] = cmd->operands[1] = nullptr;
    cmd->failure_status = entry->failure_status;
    cmd->problem[0] = '\0';
}

// --help and --version stand alone.
parse_outcome parse_lone_word(int argc, char **argv, command_line *cmd, parse_outcome outcome) {
    if (argc > 2)
        return usage_error(cmd, "%s takes nothing after it, not \"%s\"", argv[1], argv[2]);
    return outcome;
}

}  // namespace

int32_t parse_option_value(const char *text) {
    long const value = strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return int32_t(value);
}

parse_outcome parse_command_line(int argc, char **argv, command_line *cmd) {
    cmd->problem[0] = '\0';
    if (argc < 2) return usage_error(cmd, "no command given");
    if (is_help_word(argv[1])) return parse_lone_word(argc, argv, cmd, parse_outcome::help);
    if (strcmp(argv[1], "--version") == 0) {
        return parse_lone_word(argc, argv, cmd, parse_outcome::version);
    }
    const command_word *const entry = find_command(argv[1]);
    if (entry == nullptr) return unknown_command(cmd, argv[1]);
    set_defaults(cmd, entry);
    int operands = 0;
    bool options_ended = false;
    for (int index = 2; index < argc; index++) {
        const char *const arg = argv[index];
        if (!options_ended && arg[0] == '-' && arg[1] != '\0') {
            if (operands > 0) {
                return usage_error(cmd, "option %s after the operands: options go before them",
                                   arg);
            }
            if (strcmp(arg, "--") == 0) {
                options_ended = true;
                continue;
            }
            if (is_help_word(arg)) return parse_outcome::help;
            int const id = find_option(arg);
            if (id < 0 || (entry->options & bit(option_id(id))) == 0) {
                return unknown_option(cmd, entry, arg);
            }
            if (!OPTION_WORDS[id].takes_value) {
                cmd->call_flags |= OPTION_WORDS[id].call_flag;
                cmd->diff_flags |= OPTION_WORDS[id].diff_flag;
                continue;
            }
            if (index + 1 >= argc) return usage_error(cmd, "%s needs a whole number after it", arg);
            if (store_value(cmd, option_id(id), argv[++index]) < 0) {
                return parse_outcome::usage_error;
            }
            continue;
        }
        if (operands == 2) {
            return usage_error(cmd, "a third operand \"%s\": %s takes two, %s", arg, entry->word,
                               entry->operand_names);
        }
        cmd->operands[operands++] = arg;
    }
    if (operands < 2) {
        return usage_error(cmd, "%s takes two operands, %s", entry->word, entry->operand_names);
    }
    if ((cmd->diff_flags & SEAM_DIFF_MINIMAL) != 0 && (cmd->diff_flags & SEAM_DIFF_READABLE) != 0) {
        return usage_error(cmd, "--minimal and --readable are two ways to compare: give one");
    }
    return parse_outcome::run;
}

void print_usage(FILE *stream, const char *program) {
    const char *lead = "use:";
    for (const command_word &entry : COMMAND_WORDS) {
        fprintf(stream, "%s %s %-34s %s\n", lead, program, entry.synopsis, entry.operands);
        lead = "    ";
    }
    fprintf(stream, "     %s --help | --version\n", program);
}

void print_help(FILE *stream, const char *program) {
    print_usage(stream, program);
    fputs(
        "\n"
        "Options follow the command word, in any order, before the two files; -- ends them,\n"
        "so that a file whose name begins with - can follow.\n"
        "  -C N            --diff: N lines of context around each change (default 3)\n"
        "  --minimal       --diff: the shortest diff, however long it takes to find\n"
        "  --readable      --diff: match lines that occur once on both sides first, and place\n"
        "                  each change after a blank line or at its indentation\n"
        "  --show-function --diff: each hunk header ends with the nearest line above the hunk\n"
        "                  that begins with a letter, _ or $ (as diff -p)\n"
        "  -B N            --bdiff: source blocks of N bytes (default 16, the least)\n"
        "  --checked       --bdiff, --rabdiff: write the checked delta form, whose target\n"
        "                  --bpatch verifies as it writes it\n"
        "  --checked-only  --bpatch: refuse a delta that is not of the checked form\n"
        "  -T N            every command: at most N threads; 0: every CPU this process may use;\n"
        "                  without -T, those CPUs up to 8\n"
        "  -h, --help      print this text;  --version: print the version\n"
        "\n"
        "Exit status:\n"
        "  0  success (--patch: every hunk applied)\n"
        "  1  usage error\n"
        "  2  a file could not be loaded\n"
        "  3  --diff failed\n"
        "  4  --bdiff or --rabdiff failed\n"
        "  5  --bpatch failed: the delta does not fit the source, or is malformed\n"
        "  6  --patch failed: a malformed patch, one without hunks, or one for several files\n"
        "  7  --patch wrote the whole result but left hunks rejected or already applied; they\n"
        "     are on standard error, each header followed by what became of it, then the counts\n"
        "Every failing status prints one line on standard error, \"seam: \" and the reason.\n"
        "\n"
        "man seam tells the whole story.\n",
        stream);
}
