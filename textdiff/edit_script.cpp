// edit_script.cpp - turns the change marks of both sides into the list of changes, walking both
// files from their ends so that each new change goes in front of the list.
#include "textdiff/edit_script.h"

#include <assert.h>

#include "memory/byte_compare.h"
#include "seam.h"

int build_edit_script(const diff_env *env, diff_change **script) {
    const char *const r1 = env->old_side.changed;
    const char *const r2 = env->new_side.changed;
    int32_t i1 = env->old_side.line_count;
    int32_t i2 = env->new_side.line_count;
    diff_change *head = nullptr;
    // Each step passes one unchanged line on each side, so i1 and i2 reach -1 together; the
    // sentinel marks at -1 end the last run.
    while (i1 >= 0 && i2 >= 0) {
        // Eight unchanged lines on both sides at once.
        if (i1 >= 7 && i2 >= 7 && zero_word(r1 + i1 - 8) && zero_word(r2 + i2 - 8)) {
            i1 -= 8;
            i2 -= 8;
            continue;
        }
        if (r1[i1 - 1] || r2[i2 - 1]) {
            int32_t const l1 = i1, l2 = i2;
            while (r1[i1 - 1]) i1--;
            while (r2[i2 - 1]) i2--;
            auto *const change = static_cast<diff_change *>(engine_allocate(sizeof(diff_change)));
            if (change == nullptr) {
                free_edit_script(head);
                return -1;
            }
            *change = {head, i1, i2, l1 - i1, l2 - i2};
            head = change;
        }
        i1--;
        i2--;
    }
    assert(i1 == -1 && i2 == -1);
    *script = head;
    return 0;
}

void free_edit_script(diff_change *script) {
    while (script != nullptr) {
        diff_change *const next = script->next;
        engine_release(script);
        script = next;
    }
}
