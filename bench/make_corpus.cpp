// make_corpus.cpp - writes the benchmark corpus: pairs of files (NAME.a, NAME.b) at up to four
// scales under bench/corpus/SCALE/. Every byte comes from a fixed-seed generator that is seeded
// per pair and scale, so the same command always writes the same files, whichever pairs or
// scales are asked for. Not part of the engine: plain C++ with the standard library.
//
//   make_corpus [--scale 1M,16M,128M,1G] [--only NAME,...] [--out DIR] [--list]
//   (1G, text-0.1pct alone, is made only when --scale names it)
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

// xoshiro256** seeded through splitmix64: fast, and the same sequence on every platform.
struct rng {
    uint64_t s[4];

    explicit rng(uint64_t seed) {
        for (auto &word : s) {
            seed += 0x9e3779b97f4a7c15ull;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            word = z ^ (z >> 31);
        }
    }
    static uint64_t rotl(uint64_t x, int k) {
        return (x << k) | (x >> (64 - k));
    }
    uint64_t next() {
        uint64_t const result = rotl(s[1] * 5, 7) * 9;
        uint64_t const t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
    // Uniform in [0, n) for n >= 1 (the tiny modulo bias does not matter here).
    uint64_t below(uint64_t n) {
        return next() % n;
    }
    bool chance(double p) {
        return double(next() >> 11) * 0x1.0p-53 < p;
    }
    void fill(char *out, size_t n) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t const v = next();
            memcpy(out + i, &v, 8);
        }
        if (i < n) {
            uint64_t const v = next();
            memcpy(out + i, &v, n - i);
        }
    }
};

uint64_t name_seed(std::string_view name, uint64_t scale) {
    uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a of the pair name, mixed with the scale
    for (char c : name) h = (h ^ uint8_t(c)) * 0x100000001b3ull;
    return h ^ (scale * 0x9e3779b97f4a7c15ull) ^ 20240611ull;
}

// ---- source-like text ------------------------------------------------------------------

// A vocabulary of made-up identifiers shared by every text generator, so that two unrelated
// texts still share their common lines ("}", blank lines, frequent statements), as real code does.
struct vocabulary {
    std::vector<std::string> words;

    vocabulary() {
        rng r(7);
        static const char *const parts[] = {
            "buf",   "len",   "node",  "list",  "hash",  "size",  "line",  "file", "next", "prev",
            "count", "index", "block", "table", "entry", "state", "value", "key",  "data", "ptr",
            "read",  "write", "open",  "close", "init",  "free",  "alloc", "find", "scan", "emit",
            "diff",  "patch", "hunk",  "side",  "env",   "cost",  "snake", "mark", "copy", "span"};
        size_t const n_parts = sizeof parts / sizeof parts[0];
        words.reserve(4096);
        for (int i = 0; i < 4096; i++) {
            std::string w = parts[r.below(n_parts)];
            int const extra = int(r.below(3));
            for (int k = 0; k < extra; k++) {
                w += '_';
                w += parts[r.below(n_parts)];
            }
            words.push_back(w);
        }
    }
    const std::string &pick(rng &r) const {
        // Skewed: low indexes are far more frequent, like real identifiers.
        uint64_t const a = r.below(words.size());
        uint64_t const b = r.below(words.size());
        return words[std::min(a, b)];
    }
};

const vocabulary &vocab() {
    static const vocabulary v;
    return v;
}

// Appends one line of C-like source text (with its '\n') at the given nesting depth.
void source_line(rng &r, int depth, std::string &out) {
    const vocabulary &v = vocab();
    out.append(size_t(depth), '\t');
    switch (r.below(16)) {
        case 0:
        case 1:
            out += "int " + v.pick(r) + " = " + v.pick(r) + "(" + v.pick(r) + ", " +
                   std::to_string(r.below(1000)) + ");";
            break;
        case 2:
        case 3:
            out += v.pick(r) + "->" + v.pick(r) + " = " + v.pick(r) + "[" + v.pick(r) + "];";
            break;
        case 4:
            out += "if (" + v.pick(r) + " < " + v.pick(r) + ") return -1;";
            break;
        case 5:
            out += "return " + v.pick(r) + ";";
            break;
        case 6:
            out += "// " + v.pick(r) + " " + v.pick(r) + " " + v.pick(r) + " of the " + v.pick(r);
            break;
        case 7:
            out += v.pick(r) + "(" + v.pick(r) + ", " + v.pick(r) + ", " + v.pick(r) + ");";
            break;
        case 8:
            out += "for (int32_t i = 0; i < " + v.pick(r) + "; i++) " + v.pick(r) + "++;";
            break;
        case 9:
            out += "uint64_t const " + v.pick(r) + " = " + std::to_string(r.next() & 0xffffff) +
                   "u * " + v.pick(r) + ";";
            break;
        case 10:
            out += "}";
            break;
        case 11:
            out.resize(out.size() - size_t(depth));  // a blank line
            break;
        case 12:
            out += "break;";
            break;
        default:
            out += v.pick(r) + " += " + v.pick(r) + " * " + std::to_string(r.below(64)) + ";";
            break;
    }
    out += '\n';
}

// Appends whole functions of source-like text until out holds at least size bytes.
void source_text(rng &r, size_t size, std::string &out) {
    const vocabulary &v = vocab();
    while (out.size() < size) {
        out += "static int " + v.pick(r) + "_" + v.pick(r) + "(struct " + v.pick(r) + " *" +
               v.pick(r) + ", int32_t " + v.pick(r) + ") {\n";
        int const lines = 4 + int(r.below(40));
        for (int i = 0; i < lines; i++) source_line(r, 1 + int(r.below(3)), out);
        out += "}\n\n";
    }
}

// A line for text in which most lines are one and the same: 9 in 10 are the repeated line.
void repeated_line(rng &r, std::string &out) {
    if (r.chance(0.9)) {
        out += "\tcheck(state, 0);\n";
    } else {
        source_line(r, 1, out);
    }
}

void repeated_text(rng &r, size_t size, std::string &out) {
    while (out.size() < size) repeated_line(r, out);
}

// ---- edits -----------------------------------------------------------------------------

enum class op_kind { insert, remove, change, cut };

// One edit of a sequence of units (lines or bytes): [start, start + length) of the old side.
struct edit_op {
    uint64_t start;
    uint64_t length;  // old units removed (0 for an insertion)
    uint64_t added;   // new units written in their place (insert, change)
    op_kind kind;
};

struct paste_op {
    uint64_t at;  // insertion point in old units
    uint64_t from, length;
};

struct edit_plan {
    std::vector<edit_op> ops;      // sorted, non-overlapping
    std::vector<paste_op> pastes;  // moved blocks, sorted by insertion point
};

// Plans edits that touch about `fraction` of n units: insertions, deletions, changes and moved
// blocks, with run lengths drawn from 1..max_run (moves up to 4 times longer).
edit_plan plan_edits(rng &r, uint64_t n, double fraction, uint64_t max_run) {
    edit_plan plan;
    if (n < 2) return plan;
    uint64_t const target = std::max<uint64_t>(1, uint64_t(double(n) * fraction));
    std::vector<edit_op> ops;
    uint64_t touched = 0;
    while (touched < target) {
        uint64_t const pick = r.below(20);
        edit_op op{};
        op.start = r.below(n);
        uint64_t const run = 1 + r.below(max_run);
        if (pick < 6) {
            op.kind = op_kind::change;
            op.length = run;
            op.added = 1 + r.below(max_run);
        } else if (pick < 11) {
            op.kind = op_kind::insert;
            op.added = run;
        } else if (pick < 16) {
            op.kind = op_kind::remove;
            op.length = run;
        } else {
            op.kind = op_kind::cut;
            op.length = run * 4;
        }
        op.length = std::min(op.length, n - op.start);
        touched += std::max(op.length, op.added);
        ops.push_back(op);
    }
    std::sort(ops.begin(), ops.end(),
              [](const edit_op &a, const edit_op &b) { return a.start < b.start; });
    uint64_t end = 0;  // first old unit after the last kept op
    for (const edit_op &op : ops) {
        if (op.start < end) continue;
        if (op.kind == op_kind::cut && op.length == 0) continue;
        plan.ops.push_back(op);
        end = op.start + op.length;
    }
    // Every cut block is pasted at a point outside every op's range.
    for (const edit_op &op : plan.ops) {
        if (op.kind != op_kind::cut) continue;
        uint64_t at = r.below(n + 1);
        auto it = std::upper_bound(plan.ops.begin(), plan.ops.end(), at,
                                   [](uint64_t x, const edit_op &o) { return x < o.start; });
        if (it != plan.ops.begin()) {
            const edit_op &before = *(it - 1);
            if (at < before.start + before.length) at = before.start + before.length;
        }
        plan.pastes.push_back({at, op.start, op.length});
    }
    std::sort(plan.pastes.begin(), plan.pastes.end(),
              [](const paste_op &a, const paste_op &b) { return a.at < b.at; });
    return plan;
}

// Builds the new side from the old one and a plan. offset(i) is the byte offset of unit i
// (offset(n) the old size); make(count, out) appends `count` new units.
template <typename Offset, typename Make>
std::string apply_plan(const std::string &old, uint64_t n, const edit_plan &plan, Offset offset,
                       Make make) {
    std::string out;
    out.reserve(old.size() + old.size() / 8 + 4096);
    uint64_t cur = 0;
    size_t next_paste = 0;
    auto copy_units = [&](uint64_t from, uint64_t to) {
        if (to > from) out.append(old, size_t(offset(from)), size_t(offset(to) - offset(from)));
    };
    // Copies old units up to `to`, writing the moved blocks whose insertion point is passed.
    auto copy_until = [&](uint64_t to) {
        while (next_paste < plan.pastes.size() && plan.pastes[next_paste].at <= to) {
            const paste_op &p = plan.pastes[next_paste++];
            copy_units(cur, p.at);
            cur = std::max(cur, p.at);
            copy_units(p.from, p.from + p.length);
        }
        copy_units(cur, to);
        cur = std::max(cur, to);
    };
    for (const edit_op &op : plan.ops) {
        copy_until(op.start);
        if (op.kind == op_kind::insert || op.kind == op_kind::change) make(op.added, out);
        cur = op.start + op.length;
    }
    copy_until(n);
    return out;
}

std::vector<uint64_t> line_offsets(const std::string &text) {
    std::vector<uint64_t> offsets;
    offsets.reserve(text.size() / 30 + 2);
    offsets.push_back(0);
    const char *const base = text.data();
    const char *p = base;
    const char *const end = base + text.size();
    while (p < end) {
        auto *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        if (nl == nullptr) break;
        p = nl + 1;
        offsets.push_back(uint64_t(p - base));
    }
    if (offsets.back() != text.size()) offsets.push_back(text.size());
    return offsets;
}

template <typename LineMaker>
std::string edit_lines(rng &r, const std::string &old, double fraction, LineMaker line) {
    std::vector<uint64_t> const offsets = line_offsets(old);
    uint64_t const n = offsets.size() - 1;
    edit_plan const plan = plan_edits(r, n, fraction, 8);
    return apply_plan(
        old, n, plan, [&](uint64_t i) { return offsets[i]; },
        [&](uint64_t count, std::string &out) {
            for (uint64_t k = 0; k < count; k++) line(out);
        });
}

std::string edit_bytes(rng &r, const std::string &old, double fraction, uint64_t max_run) {
    edit_plan const plan = plan_edits(r, old.size(), fraction, max_run);
    return apply_plan(
        old, old.size(), plan, [](uint64_t i) { return i; },
        [&](uint64_t count, std::string &out) {
            size_t const at = out.size();
            out.resize(at + count);
            r.fill(out.data() + at, count);
        });
}

std::string to_crlf(const std::string &text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    size_t from = 0;
    while (from < text.size()) {
        size_t const nl = text.find('\n', from);
        if (nl == std::string::npos) {
            out.append(text, from, std::string::npos);
            break;
        }
        out.append(text, from, nl - from);
        out += "\r\n";
        from = nl + 1;
    }
    return out;
}

// ---- binary ----------------------------------------------------------------------------

std::string random_bytes(rng &r, size_t size) {
    std::string out(size, '\0');
    r.fill(out.data(), size);
    return out;
}

// Object-file-like data: tables of small little-endian integers, symbol-like strings and
// runs of random bytes, compressible but not text.
void object_like(rng &r, size_t size, std::string &out) {
    size_t const end = out.size() + size;
    while (out.size() < end) {
        switch (r.below(3)) {
            case 0: {
                int const n = 16 + int(r.below(256));
                for (int i = 0; i < n; i++) {
                    uint32_t const v = uint32_t(r.below(4096));
                    out.append(reinterpret_cast<const char *>(&v), 4);
                }
                break;
            }
            case 1: {
                int const n = 4 + int(r.below(32));
                for (int i = 0; i < n; i++) {
                    out += vocab().pick(r);
                    out += '\0';
                }
                break;
            }
            default: {
                size_t const n = 64 + r.below(2048);
                size_t const at = out.size();
                out.resize(at + n);
                r.fill(out.data() + at, n);
                break;
            }
        }
    }
    out.resize(end);
}

struct member {
    std::string name;
    std::string content;
};

void tar_append(std::string &archive, const member &m) {
    char header[512];
    memset(header, 0, sizeof header);
    snprintf(header, 100, "%s", m.name.c_str());
    snprintf(header + 100, 8, "%07o", 0644);
    snprintf(header + 124, 12, "%011llo", static_cast<unsigned long long>(m.content.size()));
    memcpy(header + 257, "ustar", 5);
    archive.append(header, sizeof header);
    archive += m.content;
    archive.append((512 - m.content.size() % 512) % 512, '\0');
}

// Appends to archive a new member of source text, named after the member it follows, of 1 KiB
// plus up to spread bytes.
void append_new_member(rng &r, const member &after, int number, uint64_t spread,
                       std::string &archive) {
    member fresh;
    fresh.name = after.name + ".new" + std::to_string(number);
    source_text(r, 1024 + r.below(spread), fresh.content);
    tar_append(archive, fresh);
}

// Two "releases" of a tree of text and binary members, archived tar-style (512-byte headers,
// contents padded to 512). The second release edits some members, drops some and adds some.
void tar_pair(rng &r, size_t size, std::string &a, std::string &b) {
    std::vector<member> members;
    size_t total = 0;
    for (int i = 0; total < size; i++) {
        member m;
        bool const text = r.chance(0.6);
        char name[64];
        snprintf(name, sizeof name, "release/%s/%s_%05d.%s", text ? "src" : "lib",
                 vocab().pick(r).c_str(), i, text ? "c" : "o");
        m.name = name;
        // Member sizes follow the archive size, so that even the smallest archive has dozens.
        size_t const text_max = std::min<size_t>(200 * 1024, size / 48);
        size_t const binary_max = std::min<size_t>(1024 * 1024, size / 24);
        size_t const want = text ? 1024 + r.below(text_max) : 4096 + r.below(binary_max);
        size_t const n = std::min(want, size - total + 512);
        if (text) {
            source_text(r, n, m.content);
        } else {
            object_like(r, n, m.content);
        }
        total += m.content.size() + 1024;
        members.push_back(std::move(m));
    }
    for (const member &m : members) tar_append(a, m);
    int added = 0;
    for (const member &m : members) {
        uint64_t const roll = r.below(100);
        if (roll < 5) continue;  // removed in the second release
        if (roll < 25) {
            member changed = {m.name, {}};
            if (m.name.back() == 'c') {
                changed.content = edit_lines(r, m.content, 0.02, [&](std::string &out) {
                    source_line(r, 1 + int(r.below(2)), out);
                });
            } else {
                changed.content = edit_bytes(r, m.content, 0.02, 512);
            }
            tar_append(b, changed);
        } else {
            tar_append(b, m);
        }
        if (roll >= 95) {  // a new member after this one
            append_new_member(r, m, added++, 64 * 1024, b);
        }
    }
    a.append(1024, '\0');
    b.append(1024, '\0');
}

// A disk image of 4 KiB blocks, most of them zero; the second rewrites about 2 % of the
// blocks (zero to data, data to other data, data to zero).
void disk_pair(rng &r, size_t size, std::string &a, std::string &b) {
    size_t const block = 4096;
    size_t const blocks = std::max<size_t>(1, size / block);
    a.assign(blocks * block, '\0');
    for (size_t i = 0; i < blocks; i++) {
        if (!r.chance(0.3)) continue;
        if (r.chance(0.5)) {
            r.fill(a.data() + i * block, block);
        } else {
            std::string text;
            source_text(r, block, text);
            memcpy(a.data() + i * block, text.data(), block);
        }
    }
    b = a;
    for (size_t i = 0; i < blocks; i++) {
        if (!r.chance(0.02)) continue;
        if (r.chance(0.3)) {
            memset(b.data() + i * block, 0, block);
        } else {
            r.fill(b.data() + i * block, block);
        }
    }
}

// ---- a source tree two releases apart ------------------------------------------------

// The head every file of the tree starts with: a banner naming the file and a licence block
// that all files share, as real trees have.
void tree_file_head(const std::string &name, const char *release, std::string &out) {
    out += "/*\n * " + name + " - part of the " + release + " tree\n *\n";
    out += " * Copyright the contributors. Permission is granted to copy, modify and\n";
    out += " * distribute this file under the terms of the licence in the top directory.\n */\n";
    out += "#include \"config.h\"\n#include \"common.h\"\n\n";
}

// Appends body to out with about `fraction` of its lines touched: runs of 1 to 8 lines
// replaced by as many new ones (3 in 5), new lines inserted, or old ones removed.
void churn_lines(rng &r, const std::string &body, double fraction, std::string &out) {
    std::vector<uint64_t> const offsets = line_offsets(body);
    size_t const n = offsets.size() - 1;
    double const start = fraction / 4.5;  // runs average 4.5 lines
    for (size_t i = 0; i < n;) {
        if (!r.chance(start)) {
            out.append(body, size_t(offsets[i]), size_t(offsets[i + 1] - offsets[i]));
            i++;
            continue;
        }
        uint64_t const kind = r.below(5);
        uint64_t const run = 1 + r.below(8);
        if (kind != 4) {  // changed or inserted lines
            for (uint64_t k = 0; k < run; k++) source_line(r, 1 + int(r.below(3)), out);
        }
        if (kind < 3 || kind == 4) i = std::min<size_t>(n, i + size_t(run));  // old lines go
    }
}

// Two releases of a source tree, every file concatenated after a header line naming it, far
// apart in time: about half the lines differ. The second release keeps a fifth of the files as
// they were, rewrites a fifth from scratch, edits most of the rest heavily (40 % to all of their
// lines touched, in runs of up to 8 lines), drops some and adds new ones.
void tree_churn_pair(rng &r, size_t size, std::string &a, std::string &b) {
    const vocabulary &v = vocab();
    size_t const file_max = std::min<size_t>(48 * 1024, size / 64);
    int added = 0;
    for (int i = 0; a.size() < size; i++) {
        std::string const name =
            "src/" + v.pick(r) + "/" + v.pick(r) + "_" + std::to_string(i) + ".c";
        std::string body;
        source_text(r, 512 + r.below(file_max), body);
        std::string const header = "==== " + name + " ====\n";
        a += header;
        tree_file_head(name, "1.4", a);
        a += body;
        uint64_t const roll = r.below(100);
        if (roll >= 5) {  // 5 % of the files are gone from the second release
            b += header;
            tree_file_head(name, "2.1", b);
            if (roll < 25) {
                b += body;
            } else if (roll < 45) {
                std::string rewritten;
                source_text(r, 512 + r.below(file_max), rewritten);
                b += rewritten;
            } else {
                double const fraction = 0.4 + 0.6 * double(r.below(1000)) / 1000.0;
                churn_lines(r, body, fraction, b);
            }
        }
        if (r.below(100) < 10) {  // a new file after this one
            std::string const fresh = "src/" + v.pick(r) + "/new_" + std::to_string(added++) + ".c";
            b += "==== " + fresh + " ====\n";
            tree_file_head(fresh, "2.1", b);
            std::string fresh_body;
            source_text(r, 512 + r.below(file_max), fresh_body);
            b += fresh_body;
        }
    }
}

// ---- a source tree archived, and random data with scattered small edits -----------------

// Two releases of a tree of small text files (1 to 16 KiB, like the files of a source tree),
// archived tar-style, so that 512-byte headers and padding lie between the members. The
// second release edits about 2 % of the files a little (a few lines each), removes about 1 %
// and adds about 1 %; the rest is unchanged and in the same order.
void text_tree_pair(rng &r, size_t size, std::string &a, std::string &b) {
    std::vector<member> members;
    size_t total = 0;
    for (int i = 0; total < size; i++) {
        member m;
        char name[96];
        snprintf(name, sizeof name, "tree/%s/%s_%05d.c", vocab().pick(r).c_str(),
                 vocab().pick(r).c_str(), i);
        m.name = name;
        size_t const want = 1024 + r.below(15 * 1024);
        source_text(r, std::min(want, size - total + 512), m.content);
        total += m.content.size() + 1024;
        members.push_back(std::move(m));
    }
    for (const member &m : members) tar_append(a, m);
    int added = 0;
    for (const member &m : members) {
        uint64_t const roll = r.below(100);
        if (roll < 1) continue;  // removed
        if (roll < 3) {
            // A few lines changed, inserted or removed: about 3 % of the file's lines.
            member changed = {m.name, edit_lines(r, m.content, 0.03, [&](std::string &out) {
                                  source_line(r, 1 + int(r.below(2)), out);
                              })};
            tar_append(b, changed);
        } else {
            tar_append(b, m);
        }
        if (roll == 99) {  // a new file after this one
            append_new_member(r, m, added++, 15 * 1024, b);
        }
    }
    a.append(1024, '\0');
    b.append(1024, '\0');
}

// Random bytes, and a copy with one edit per 100 KiB or so (about 1000 in 100 MiB, 10 in
// 1 MiB): 1 to 64 bytes inserted, removed or overwritten at scattered places.
void random_edits_pair(rng &r, size_t size, std::string &a, std::string &b) {
    a = random_bytes(r, size);
    size_t const edits = std::max<size_t>(10, size / 104858);  // 100 MiB / 1000
    std::vector<uint64_t> places(edits);
    for (uint64_t &at : places) at = r.below(size);
    std::sort(places.begin(), places.end());
    b.reserve(size + edits * 64);
    size_t cur = 0;
    for (uint64_t const at : places) {
        if (at < cur) continue;
        b.append(a, cur, size_t(at) - cur);
        cur = size_t(at);
        size_t const n = 1 + size_t(r.below(64));
        uint64_t const kind = r.below(3);
        if (kind != 1) {  // insert or overwrite: n new bytes
            size_t const from = b.size();
            b.resize(from + n);
            r.fill(b.data() + from, n);
        }
        if (kind != 0) cur = std::min(size, cur + n);  // remove or overwrite: n old bytes
    }
    b.append(a, cur, std::string::npos);
}

// ---- pairs -----------------------------------------------------------------------------

struct corpus_pair {
    const char *name;
    const char *what;
    void (*make)(rng &r, size_t size, std::string &a, std::string &b);
};

void text_edited(rng &r, size_t size, std::string &a, std::string &b, double fraction) {
    source_text(r, size, a);
    b = edit_lines(r, a, fraction,
                   [&](std::string &out) { source_line(r, 1 + int(r.below(3)), out); });
}

const corpus_pair PAIRS[] = {
    {"text-0.1pct", "source-like text, 0.1 % of lines edited",
     [](rng &r, size_t s, std::string &a, std::string &b) { text_edited(r, s, a, b, 0.001); }},
    {"text-1pct", "source-like text, 1 % of lines edited",
     [](rng &r, size_t s, std::string &a, std::string &b) { text_edited(r, s, a, b, 0.01); }},
    {"text-10pct", "source-like text, 10 % of lines edited",
     [](rng &r, size_t s, std::string &a, std::string &b) { text_edited(r, s, a, b, 0.10); }},
    {"identical", "the same source-like text twice",
     [](rng &r, size_t s, std::string &a, std::string &b) {
         source_text(r, s, a);
         b = a;
     }},
    {"unrelated", "two independent source-like texts (shared vocabulary)",
     [](rng &r, size_t s, std::string &a, std::string &b) {
         source_text(r, s, a);
         source_text(r, s, b);
     }},
    {"repeated", "9 lines in 10 are one line, 1 % of lines edited",
     [](rng &r, size_t s, std::string &a, std::string &b) {
         repeated_text(r, s, a);
         b = edit_lines(r, a, 0.01, [&](std::string &out) { repeated_line(r, out); });
     }},
    {"crlf", "source-like text with CRLF line ends, 1 % of lines edited",
     [](rng &r, size_t s, std::string &a, std::string &b) {
         std::string la, lb;
         text_edited(r, s - s / 32, la, lb, 0.01);
         a = to_crlf(la);
         b = to_crlf(lb);
     }},
    {"random-blocks", "random bytes; blocks of up to 64 KiB inserted, deleted, changed, moved",
     [](rng &r, size_t s, std::string &a, std::string &b) {
         a = random_bytes(r, s);
         b = edit_bytes(r, a, 0.05, 64 * 1024);
     }},
    {"tar-mix", "tar-like archives of two releases of text and binary members", tar_pair},
    {"disk-image", "4 KiB blocks, 70 % zero; 2 % of blocks rewritten", disk_pair},
    {"tree-churn", "two releases of a source tree of many files, about half the lines changed",
     tree_churn_pair},
    {"text-tree", "tar-like archives of two releases of a tree of small text files",
     text_tree_pair},
    {"random-edits", "random bytes; one small edit per 100 KiB inserted, removed, overwritten",
     random_edits_pair},
    {"periodic", "\"ab\" repeated, against the same shifted by one byte",
     [](rng &, size_t s, std::string &a, std::string &b) {
         a.resize(s & ~size_t(1));
         for (size_t i = 0; i < a.size(); i++) a[i] = (i & 1) ? 'b' : 'a';
         b = a.substr(1) + "a";
     }},
};

struct corpus_scale {
    const char *name;
    size_t bytes;
    const char *pairs;  // the pairs made at this scale (null: all of them)
    bool asked_only;    // made only when --scale names it
};

// 1G is one text pair with few changes, the size at which a whole-file text diff shows how it
// scales (about 2 GiB of disk).
const corpus_scale SCALES[] = {{"1M", size_t(1) << 20, nullptr, false},
                               {"16M", size_t(16) << 20, nullptr, false},
                               {"128M", size_t(128) << 20, nullptr, false},
                               {"1G", size_t(1) << 30, "text-0.1pct", true}};

bool write_file(const std::string &path, const std::string &bytes) {
    FILE *const f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        return false;
    }
    bool const ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (fclose(f) != 0 || !ok) {
        perror(path.c_str());
        return false;
    }
    return true;
}

bool listed(const std::string &list, std::string_view name) {
    if (list.empty()) return true;
    size_t from = 0;
    while (from <= list.size()) {
        size_t comma = list.find(',', from);
        if (comma == std::string::npos) comma = list.size();
        if (std::string_view(list).substr(from, comma - from) == name) return true;
        from = comma + 1;
    }
    return false;
}

int usage() {
    fprintf(stderr,
            "use: make_corpus [--scale 1M,16M,128M,1G] [--only NAME,...] [--out DIR] [--list]\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::string scales, only, out = "bench/corpus";
    for (int i = 1; i < argc; i++) {
        std::string const arg = argv[i];
        if (arg == "--list") {
            for (const corpus_pair &p : PAIRS) printf("%-14s %s\n", p.name, p.what);
            return 0;
        }
        if (i + 1 >= argc) return usage();
        if (arg == "--scale") {
            scales = argv[++i];
        } else if (arg == "--only") {
            only = argv[++i];
        } else if (arg == "--out") {
            out = argv[++i];
        } else {
            return usage();
        }
    }
    for (const corpus_scale &scale : SCALES) {
        if (scale.asked_only ? !listed(scales.empty() ? "-" : scales, scale.name)
                             : !listed(scales, scale.name)) {
            continue;
        }
        std::string const dir = out + "/" + scale.name;
        if (system(("mkdir -p '" + dir + "'").c_str()) != 0) return 2;
        for (const corpus_pair &p : PAIRS) {
            if (!listed(only, p.name)) continue;
            if (scale.pairs != nullptr && !listed(scale.pairs, p.name)) continue;
            rng r(name_seed(p.name, scale.bytes));
            std::string a, b;
            a.reserve(scale.bytes + 4096);
            p.make(r, scale.bytes, a, b);
            if (!write_file(dir + "/" + p.name + ".a", a) ||
                !write_file(dir + "/" + p.name + ".b", b))
                return 2;
            printf("%s/%s: %zu + %zu bytes\n", dir.c_str(), p.name, a.size(), b.size());
        }
    }
    return 0;
}
