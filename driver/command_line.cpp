// command_line.cpp - the command word, its options and the two operands. Each command has its
// own table of option words; an argument that looks like an option and is none of them is an
// error rather than a file name, so that a mistyped option never runs the command on other files
// than the user meant. Likely mistakes (a value glued to its option, another tool's option for
// unified output, an option of another command) are named with the way to mend them.
#include "driver/command_line.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "seam.h"

namespace {

// Each id is both the index of its row in OPTION_WORDS and its bit in a command's mask, so a new
// option goes at the same place in the enum and in that table.
enum option_id {
    OPTION_CONTEXT,
    OPTION_BLOCK,
    OPTION_THREADS,
    OPTION_CHECKED,
    OPTION_CHECKED_ONLY,
    OPTION_MAX_SIZE,
    OPTION_OUTPUT,
    OPTION_RECURSIVE,
    OPTION_STRIP,
    OPTION_REVERSE,
    OPTION_IGNORE_BLANKS,
    OPTION_COMPRESS,
    OPTION_LEVEL,
    OPTION_MINIMAL,
    OPTION_READABLE,
    OPTION_SHOW_FUNCTION
};

// What follows an option word: nothing, a whole number, a size in bytes (a whole number with an
// optional K, M, G or T), or a file name.
enum value_kind { VALUE_NONE, VALUE_NUMBER, VALUE_SIZE, VALUE_PATH };

// value decides whether parse_command_line() takes the next argument as this option's value, and
// which check that value goes through.
struct option_word {
    const char *word;
    value_kind value;
};

// Indexed by option_id.
const option_word OPTION_WORDS[] = {
    {"-C", VALUE_NUMBER},
    {"-B", VALUE_NUMBER},
    {"-T", VALUE_NUMBER},
    {"--checked", VALUE_NONE},
    {"--checked-only", VALUE_NONE},
    {"--max-size", VALUE_SIZE},
    {"-o", VALUE_PATH},
    {"-r", VALUE_NONE},
    {"-p", VALUE_NUMBER},
    {"-R", VALUE_NONE},
    {"-l", VALUE_NONE},
    {"--compress", VALUE_NONE},
    {"--level", VALUE_NUMBER},
    {"--minimal", VALUE_NONE},
    {"--readable", VALUE_NONE},
    {"--show-function", VALUE_NONE},
};

// What the missing value of an option of each kind is called.
const char *const VALUE_NAMES[] = {"", "a whole number", "a size", "a file name"};

// OPTION_OUTPUT is 6, so its bit is 0x40. The sixteen ids take bits 0 to 15 of the mask; an id
// must stay below the width of unsigned.
constexpr unsigned bit(option_id id) {
    return 1u << unsigned(id);
}

// One row drives the parsing, the messages and the usage lines of a command. synopsis and options
// are kept in step by hand: nothing derives one from the other.
struct command_word {
    const char *word;
    command_kind command;
    unsigned options;  // bit(option_id) of each option word the command takes
    const char *synopsis;
    const char *operands;       // as the usage lines show them
    const char *operand_names;  // as the messages name them
    int failure_status;
};

// An option missing from a row's mask is refused for that command even though find_option() knows
// the word: -B after --rabdiff ends in unknown_option(). -r and -p are in the masks but not in the
// synopses, because print_usage() writes the folder forms itself.
const command_word COMMAND_WORDS[] = {
    {"--diff", command_kind::diff,
     bit(OPTION_CONTEXT) | bit(OPTION_THREADS) | bit(OPTION_RECURSIVE) | bit(OPTION_MINIMAL) |
         bit(OPTION_READABLE) | bit(OPTION_SHOW_FUNCTION),
     "--diff [-C N] [--minimal|--readable] [--show-function] [-T N]", "from-file  to-file",
     "from-file and to-file", STATUS_DIFF},
    {"--patch", command_kind::patch,
     bit(OPTION_REVERSE) | bit(OPTION_IGNORE_BLANKS) | bit(OPTION_THREADS) | bit(OPTION_RECURSIVE) |
         bit(OPTION_STRIP),
     "--patch [-R] [-l] [-T N]", "orig-file  patch-file", "orig-file and patch-file", STATUS_PATCH},
    {"--bdiff", command_kind::bdiff,
     bit(OPTION_BLOCK) | bit(OPTION_CHECKED) | bit(OPTION_COMPRESS) | bit(OPTION_LEVEL) |
         bit(OPTION_THREADS),
     "--bdiff [-B N] [--checked] [--compress [--level N]] [-T N]", "from-file  to-file",
     "from-file and to-file", STATUS_BDIFF},
    {"--rabdiff", command_kind::rabdiff,
     bit(OPTION_CHECKED) | bit(OPTION_COMPRESS) | bit(OPTION_LEVEL) | bit(OPTION_THREADS),
     "--rabdiff [--checked] [--compress [--level N]] [-T N]", "from-file  to-file",
     "from-file and to-file", STATUS_BDIFF},
    {"--bpatch", command_kind::bpatch,
     bit(OPTION_CHECKED_ONLY) | bit(OPTION_MAX_SIZE) | bit(OPTION_THREADS),
     "--bpatch [--checked-only] [--max-size N] [-T N]", "orig-file  patch-file",
     "orig-file and patch-file", STATUS_BPATCH},
};

// Every command writes its result to standard output, or with -o into a file.
constexpr unsigned EVERY_COMMAND = bit(OPTION_OUTPUT);

// The match is exact and case-sensitive; null sends the caller to unknown_command(), which is the
// one that forgives case and missing dashes.
const command_word *find_command(const char *word) {
    for (const command_word &entry : COMMAND_WORDS) {
        if (strcmp(entry.word, word) == 0) return &entry;
    }
    return nullptr;
}

// The row's index is the option_id, so the result can be cast to one once it is known not to be
// -1.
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
    // One sign at most is skipped and a digit must follow, so "-5" passes while "-", "+-5" and the
    // empty string do not.
    if (*text == '+' || *text == '-') text++;
    if (*text < '0' || *text > '9') return false;
    while (*text >= '0' && *text <= '9') text++;
    return *text == '\0';
}

// Returns the outcome so that a parsing function can report and return in one statement; the store
// functions drop it and return -1 instead. The message is cut to the size of cmd->problem, which
// matters because it may quote an argument of any length.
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
    // Starts as an empty string, so out is terminated even when no command takes the option.
    out[0] = '\0';
    size_t used = 0;
    for (const command_word &entry : COMMAND_WORDS) {
        if ((entry.options & bit(id)) == 0) continue;
        int const n =
            snprintf(out + used, size - used, "%s%s", used == 0 ? "" : " and ", entry.word);
        // Stops when the next name does not fit, which also keeps size - used above 0 for the
        // following round.
        if (n < 0 || size_t(n) >= size - used) return;
        used += size_t(n);
    }
}

// A value-taking option word glued to a whole number ("-C5"): its id, or -1.
int glued_option(const char *arg) {
    // "-C5" matches the row of "-C" with "5" left over, and "--level3" that of "--level" with "3".
    // A bare "-C" leaves an empty rest, which is no whole number. Sizes and file names are not
    // looked for, so "--max-size10" gives -1.
    for (int id = 0; id < int(sizeof OPTION_WORDS / sizeof OPTION_WORDS[0]); id++) {
        const option_word &option = OPTION_WORDS[id];
        size_t const length = strlen(option.word);
        if (option.value == VALUE_NUMBER && strncmp(arg, option.word, length) == 0 &&
            is_whole_number(arg + length)) {
            return id;
        }
    }
    return -1;
}

// The prefixes take in the forms with a count, such as -U5 and --unified=5.
bool asks_for_unified(const char *arg) {
    return strcmp(arg, "-u") == 0 || strncmp(arg, "-U", 2) == 0 ||
           strncmp(arg, "--unified", 9) == 0;
}

// Tries the most specific explanation first: a value glued to an option this command takes, then
// another tool's word for unified output, then an option of other commands, and last a file name
// that begins with a dash. Always returns a usage error.
parse_outcome unknown_option(command_line *cmd, const command_word *entry, const char *arg) {
    // Room for the longest list possible: the five command words are 37 characters, four times "
    // and " adds 20, and the terminator makes 58.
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
    // A glued option that got this far belongs to other commands: -B16 after --diff is reported as
    // -B, an option of --bdiff.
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
    // All leading dashes are dropped and the table's words are compared past their own two,
    // without regard to case, so "diff", "-diff" and "--DIFF" all suggest --diff.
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

// A size of 1 byte or more: decimal digits, then optionally K, M, G or T (times 1024 each,
// either case). -1 for anything else, or a size past the signed 64-bit range.
int64_t parse_size(const char *text) {
    // The first character must be a digit, which refuses signs, blanks and the empty string.
    if (*text < '0' || *text > '9') return -1;
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        int const digit = *text - '0';
        // Tested before multiplying, since signed overflow is undefined: value * 10 + digit fits
        // exactly when value is at most (INT64_MAX - digit) / 10, rounded down.
        if (value > (INT64_MAX - digit) / 10) return -1;
        value = value * 10 + digit;
    }
    if (*text != '\0') {
        const char *const units = "KMGT";
        // toupper() needs a value in the range of unsigned char, hence the cast. strchr() would
        // also find the terminator of units, but an ending *text was ruled out above.
        const char *const unit = strchr(units, toupper(static_cast<unsigned char>(*text)));
        if (unit == nullptr || text[1] != '\0') return -1;
        // Multiplies once for each unit up to the one found: "2M" passes K and M, giving 2048 and
        // then 2097152. The range is checked before each step.
        for (const char *u = units; u <= unit; u++) {
            if (value > INT64_MAX / 1024) return -1;
            value *= 1024;
        }
    }
    // Zero is refused here, with or without a unit. That leaves 0 in max_target_size to mean that
    // --max-size was not given.
    return value >= 1 ? value : -1;
}

// Stores the value of a size or file name option. -1 with cmd->problem set when it is refused.
int store_text_value(command_line *cmd, option_id id, const char *text) {
    if (id == OPTION_OUTPUT) {
        if (*text == '\0') {
            usage_error(cmd, "-o takes a file name, not an empty argument");
            return -1;
        }
        // Keeps a pointer to the argument itself, not a copy, so argv must outlive cmd.
        cmd->output_path = text;
        return 0;
    }
    // Every id other than OPTION_OUTPUT is taken for --max-size here, so another option of kind
    // VALUE_SIZE or VALUE_PATH needs a branch of its own above.
    int64_t const size = parse_size(text);
    if (size < 0) {
        usage_error(cmd,
                    "--max-size takes a size of 1 byte or more (a whole number, or one ending in "
                    "K, M, G or T), not \"%s\"",
                    text);
        return -1;
    }
    cmd->max_target_size = size;
    return 0;
}

// Stores the value of option id, read from text. -1 with cmd->problem set when it is refused.
int store_value(command_line *cmd, option_id id, const char *text) {
    const char *const word = OPTION_WORDS[id].word;
    if (OPTION_WORDS[id].value != VALUE_NUMBER) return store_text_value(cmd, id, text);
    // This check must come before parse_option_value(), which would read "5x" as 5 and "x" as 0
    // without complaint.
    if (!is_whole_number(text)) {
        usage_error(cmd, "%s takes a whole number, not \"%s\"", word, text);
        return -1;
    }
    // A number too large for 32 bits arrives here as INT32_MAX rather than wrapped, so the range
    // checks below still see a large value and not a small or negative one.
    int32_t const value = parse_option_value(text);
    switch (id) {
        case OPTION_CONTEXT:
            cmd->context_lines = value;
            break;
        case OPTION_BLOCK:
            cmd->block_size = value;
            break;
        case OPTION_STRIP:
            if (value < 0) {
                usage_error(cmd, "-p takes a count of leading folders to strip, not \"%s\"", text);
                return -1;
            }
            cmd->strip = value;
            // Needed beside the value because -p 1 equals the default, and parse_command_line()
            // refuses any -p without -r.
            cmd->strip_given = true;
            break;
        case OPTION_THREADS:
            // Refusing negative numbers keeps the default of -1 apart from everything the user can
            // ask for, 0 included.
            if (value < 0) {
                usage_error(cmd, "-T takes 0 (every CPU) or a count of threads, not \"%s\"", text);
                return -1;
            }
            cmd->threads = value;
            break;
        case OPTION_LEVEL:
            // The least level is 1, so a level of 0 goes on meaning that --level was not given;
            // the check after the option loop relies on it.
            if (value < 1 || value > SEAM_COMPRESS_LEVEL_MAX) {
                usage_error(cmd, "--level takes 1 to %d, not \"%s\"", SEAM_COMPRESS_LEVEL_MAX,
                            text);
                return -1;
            }
            cmd->level = value;
            break;
        default:
            break;
    }
    return 0;
}

// Sets what an option word without a value stands for.
void store_flag(command_line *cmd, option_id id) {
    // The flags are or-ed in, so repeating an option changes nothing. Options that exclude each
    // other are both recorded here and refused once all options are read.
    switch (id) {
        case OPTION_CHECKED:
            cmd->call_flags |= uint32_t(SEAM_CALL_CHECKED_DELTA);
            break;
        case OPTION_CHECKED_ONLY:
            cmd->call_flags |= uint32_t(SEAM_CALL_CHECKED_ONLY);
            break;
        case OPTION_COMPRESS:
            cmd->call_flags |= uint32_t(SEAM_CALL_COMPRESSED_DELTA);
            break;
        case OPTION_REVERSE:
            // Replaces the low byte of patch_mode and keeps the bits above it, so what is set up
            // there survives -R.
            cmd->patch_mode = (cmd->patch_mode & ~int32_t(0xFF)) | PATCH_REVERSE;
            break;
        case OPTION_IGNORE_BLANKS:
            cmd->patch_mode |= PATCH_IGNORE_BLANKS;
            break;
        case OPTION_MINIMAL:
            cmd->diff_flags |= uint32_t(SEAM_DIFF_MINIMAL);
            break;
        case OPTION_READABLE:
            cmd->diff_flags |= uint32_t(SEAM_DIFF_READABLE);
            break;
        case OPTION_SHOW_FUNCTION:
            cmd->diff_flags |= uint32_t(SEAM_DIFF_SHOW_FUNCTION);
            break;
        default:
            break;
    }
}

// Must run before the option loop, which overwrites these fields. Some defaults mark an option as
// not given: threads -1, level 0, max_target_size 0, output_path null and strip_given false. The
// context of 3, block size of 16 and strip of 1 are also stated in print_help() and have to change
// together with it.
void set_defaults(command_line *cmd, const command_word *entry) {
    cmd->command = entry->command;
    cmd->context_lines = 3;
    cmd->block_size = 16;
    cmd->threads = -1;
    cmd->call_flags = 0;
    cmd->diff_flags = 0;
    cmd->level = 0;
    cmd->max_target_size = 0;
    cmd->output_path = nullptr;
    cmd->recursive = false;
    cmd->strip = 1;
    cmd->strip_given = false;
    cmd->patch_mode = PATCH_NORMAL;
    cmd->operands[0] = cmd->operands[1] = nullptr;
    cmd->failure_status = entry->failure_status;
    cmd->problem[0] = '\0';
}

// --help and --version stand alone.
parse_outcome parse_lone_word(int argc, char **argv, command_line *cmd, parse_outcome outcome) {
    // argv[1] is the word itself, so a count above 2 means that something follows it. The first
    // extra argument is the one named.
    if (argc > 2)
        return usage_error(cmd, "%s takes nothing after it, not \"%s\"", argv[1], argv[2]);
    return outcome;
}

}  // namespace

// Clamps to the 32-bit range: "3000000000" gives 2147483647. A number past the range of long is
// already held at that type's limit by strtol(), so it ends at the same bound. Text without digits
// gives 0.
int32_t parse_option_value(const char *text) {
    long const value = strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return int32_t(value);
}

// Finds the command, sets its defaults, reads options and operands in one pass, then checks how
// they combine. When it ends before set_defaults(), cmd->problem is the only field it has written,
// so the others may be read only after a command was recognised.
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
        // A lone "-" and an empty argument count as operands, as does everything after "--".
        if (!options_ended && arg[0] == '-' && arg[1] != '\0') {
            // Tested before "--" is looked at, so a "--" that comes after the first operand is
            // refused like any other option.
            if (operands > 0) {
                return usage_error(cmd, "option %s after the operands: options go before them",
                                   arg);
            }
            if (strcmp(arg, "--") == 0) {
                options_ended = true;
                continue;
            }
            // Help wins over whatever follows it, which is not looked at; a mistake before it is
            // reported first.
            if (is_help_word(arg)) return parse_outcome::help;
            int const id = find_option(arg);
            // The test for -1 has to come first, since bit() must not shift by it. EVERY_COMMAND
            // is added here, so -o appears in no command's own mask.
            if (id < 0 || ((entry->options | EVERY_COMMAND) & bit(option_id(id))) == 0) {
                return unknown_option(cmd, entry, arg);
            }
            // Handled here because store_flag() has no case for it and would ignore it.
            if (id == OPTION_RECURSIVE) {
                cmd->recursive = true;
                continue;
            }
            if (OPTION_WORDS[id].value == VALUE_NONE) {
                store_flag(cmd, option_id(id));
                continue;
            }
            // The next argument is taken as the value whatever it looks like, so the error is
            // raised only at the end of the line: "-o --checked" names a file called --checked.
            if (index + 1 >= argc) {
                return usage_error(cmd, "%s needs %s after it", arg,
                                   VALUE_NAMES[OPTION_WORDS[id].value]);
            }
            // The increment skips the value, so the loop does not read it again as an option or
            // operand. store_value() has already set the message when it fails.
            if (store_value(cmd, option_id(id), argv[++index]) < 0) {
                return parse_outcome::usage_error;
            }
            continue;
        }
        // Checked before storing, which keeps the index within the two places of cmd->operands.
        if (operands == 2) {
            return usage_error(cmd, "a third operand \"%s\": %s takes two, %s", arg, entry->word,
                               entry->operand_names);
        }
        cmd->operands[operands++] = arg;
    }
    // The combinations are checked after the loop because options come in any order: "--level 3
    // --compress" is as good as the reverse.
    if (cmd->level != 0 && (cmd->call_flags & SEAM_CALL_COMPRESSED_DELTA) == 0) {
        return usage_error(cmd, "--level sets the level of --compress, which is not given");
    }
    if ((cmd->diff_flags & SEAM_DIFF_MINIMAL) != 0 && (cmd->diff_flags & SEAM_DIFF_READABLE) != 0) {
        return usage_error(cmd, "--minimal and --readable are two ways to compare: give one");
    }
    if (cmd->recursive && cmd->command == command_kind::patch && cmd->output_path != nullptr) {
        return usage_error(cmd, "-o does not go with --patch -r: the folder is patched in place");
    }
    if (cmd->strip_given && !cmd->recursive) {
        return usage_error(cmd, "-p goes with -r: it strips the paths of a tree patch");
    }
    // Comes after the checks of combinations, so conflicting options are reported before missing
    // operands. With -r the table's operand names do not fit, as one or both operands are folders.
    if (operands < 2) {
        if (cmd->recursive) {
            return usage_error(cmd, "%s -r takes two operands, %s", entry->word,
                               entry->command == command_kind::diff ? "from-dir and to-dir"
                                                                    : "dir and patch-file");
        }
        return usage_error(cmd, "%s takes two operands, %s", entry->word, entry->operand_names);
    }
    return parse_outcome::run;
}

// Pads each synopsis to one more than the longest, so that the operands line up in a column. The
// --diff synopsis is the longest at 61 characters, which makes the padded width 62.
void print_usage(FILE *stream, const char *program) {
    int width = 0;
    for (const command_word &entry : COMMAND_WORDS) {
        int const length = int(strlen(entry.synopsis));
        if (length > width) width = length;
    }
    const char *lead = "use:";
    for (const command_word &entry : COMMAND_WORDS) {
        fprintf(stream, "%s %s %-*s %s\n", lead, program, width + 1, entry.synopsis,
                entry.operands);
        // Four blanks, as wide as "use:", so the program name stays in one column. The lines
        // printed after the loop begin with five: these four and the separating one.
        lead = "    ";
    }
    // The table holds one synopsis for each command, so the folder forms are written out here.
    // They use the same width and stay aligned as long as they are no longer than it.
    fprintf(stream, "     %s %-*s %s\n", program, width + 1, "--diff -r [options of --diff]",
            "from-dir  to-dir");
    fprintf(stream, "     %s %-*s %s\n", program, width + 1, "--patch -r [-R] [-l] [-p N] [-T N]",
            "dir  patch-file");
    fprintf(stream, "     %s --help | --version\n", program);
    fputs(
        "     every command but --patch -r also takes -o FILE: its result into FILE, whole or not"
        " at all\n",
        stream);
}

// The text is fixed: its defaults, ranges and exit statuses are not taken from the tables or
// constants that the parser uses, so a change there needs the same change here. The usage lines
// above it do follow COMMAND_WORDS.
void print_help(FILE *stream, const char *program) {
    print_usage(stream, program);
    fputs(
        "\n"
        "Options follow the command word, in any order, before the two files; -- ends them,\n"
        "so that a file whose name begins with - can follow.\n"
        "  -r              --diff: from-dir to-dir, one patch for the whole tree;\n"
        "                  --patch: dir patch-file, the tree patch applied all or nothing\n"
        "  -p N            --patch -r: strip N leading folders from each path (default 1)\n"
        "  -C N            --diff: N lines of context around each change (default 3)\n"
        "  --minimal       --diff: the shortest diff, however long it takes to find\n"
        "  --readable      --diff: match lines that occur once on both sides first, and place\n"
        "                  each change after a blank line or at its indentation\n"
        "  --show-function --diff: each hunk header ends with the nearest line above the hunk\n"
        "                  that begins with a letter, _ or $ (as diff -p)\n"
        "  -B N            --bdiff: source blocks of N bytes (default 16, the least)\n"
        "  --checked       --bdiff, --rabdiff: write the checked delta form, whose target\n"
        "                  --bpatch verifies as it writes it\n"
        "  --compress      --bdiff, --rabdiff: write the compressed delta form, checked as the\n"
        "                  checked form is and entropy-coded with zstd (--checked beside it\n"
        "                  changes nothing)\n"
        "  --level N       with --compress: 1 to 9, from the fastest to the smallest delta;\n"
        "                  default 5\n"
        "  --checked-only  --bpatch: refuse a delta of the plain form (the checked and the\n"
        "                  compressed forms are taken)\n"
        "  -R              --patch: apply the patch in reverse (its + lines are taken away)\n"
        "  -l              --patch: compare lines ignoring blanks and tabs at their start and end\n"
        "  --max-size N    --bpatch: refuse a target of more than N bytes (K, M, G, T: times\n"
        "                  1024 each), before writing it when the delta states its size\n"
        "  -T N            every command: at most N threads; 0: every CPU this process may use;\n"
        "                  without -T, those CPUs up to 8\n"
        "  -o FILE         every command but --patch -r: the result into FILE, through a temporary "
        "file beside\n"
        "                  it that replaces FILE when the command succeeds (--patch: status 0\n"
        "                  or 7) and is removed otherwise; FILE keeps its mode\n"
        "  -h, --help      print this text;  --version: print the version\n"
        "\n"
        "Exit status:\n"
        "  0  success (--patch: every hunk applied)\n"
        "  1  usage error\n"
        "  2  a file could not be loaded\n"
        "  3  --diff failed\n"
        "  4  --bdiff or --rabdiff failed\n"
        "  5  --bpatch failed: the delta does not fit the source, is malformed, or makes a\n"
        "     target past --max-size\n"
        "  6  --patch failed: a malformed patch, one without hunks, or one for several files\n"
        "     (-r: a part refused or failing; nothing in the folder changed)\n"
        "  7  --patch wrote the whole result but left hunks rejected or already applied; they\n"
        "     are on standard error, each header followed by what became of it, then the counts\n"
        "     (-r: hunks did not fit; nothing in the folder changed)\n"
        "Every failing status prints one line on standard error, \"seam: \" and the reason.\n"
        "\n"
        "man seam tells the whole story.\n",
        stream);
}
