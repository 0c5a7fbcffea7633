// compressed_plan.cpp - see compressed_plan.h.
#include "bindelta/compressed_plan.h"

#include "bindelta/compressed_form.h"

namespace {

// What a literal byte is taken to cost once compressed, in 64ths of a byte: about a tenth of a
// byte where the window has literals enough for zstd to learn from, and more where it has few.
constexpr int64_t LITERAL_COST = 6;
constexpr int64_t SPARSE_LITERAL_COST = 19;
constexpr int64_t SPARSE_LITERALS_BELOW = 4096;

// What a command costs beside its address, in bytes: its literal and copy lengths.
constexpr int64_t COMMAND_COST = 2;

// The size of the address of a copy from offset after a copy ending at previous_end.
int64_t address_cost(int64_t offset, int64_t previous_end) {
    return varint_size(zigzag(offset - previous_end));
}

void add_literal(window_operation *out, int64_t *n, int64_t at, int64_t length) {
    if (*n > 0 && out[*n - 1].offset < 0) {
        out[*n - 1].length += length;
        return;
    }
    out[(*n)++] = {at, -1, length, false};
}

}  // namespace

int64_t drop_costly_copies(const window_operation *ops, int64_t count, window_operation *out) {
    int64_t literals = 0;
    for (int64_t i = 0; i < count; i++) literals += ops[i].offset < 0 ? ops[i].length : 0;
    int64_t const literal_cost =
        literals < SPARSE_LITERALS_BELOW ? SPARSE_LITERAL_COST : LITERAL_COST;
    int64_t n = 0;
    int64_t previous_end = 0;  // of the last copy kept, as the address stream counts
    int64_t next = 0;          // the first copy after the one at i, or count
    for (int64_t i = 0; i < count; i++) {
        window_operation const op = ops[i];
        if (op.offset < 0) {
            add_literal(out, &n, op.at, op.length);
            continue;
        }
        if (next <= i) next = i + 1;
        while (next < count && ops[next].offset < 0) next++;
        // Costs in 64ths of a byte: keeping the copy pays its command, its address and the next
        // copy's address from its end; dropping it pays its bytes and the next copy's address
        // from the end of the last copy kept.
        int64_t keep = 64 * (COMMAND_COST + address_cost(op.offset, previous_end));
        int64_t drop = op.length * literal_cost;
        if (next < count) {
            keep += 64 * address_cost(ops[next].offset, op.offset + op.length);
            drop += 64 * address_cost(ops[next].offset, previous_end);
        }
        if (drop < keep) {
            add_literal(out, &n, op.at, op.length);
            continue;
        }
        out[n++] = op;
        previous_end = op.offset + op.length;
    }
    return n;
}
