// line_classifier.h - the classes of line preparation: every distinct line content of the two
// files gets one class id, shared by both sides, in the order of first appearance.
#ifndef SEAM_TEXTDIFF_LINE_CLASSIFIER_H
#define SEAM_TEXTDIFF_LINE_CLASSIFIER_H

#include <stdint.h>

#include "textdiff/prepare_env.h"

// The old side is classified first, then the new one. When both files are one run of bytes,
// the new one is split as it is classified (new_data to new_end, its records array allocated
// with room for capacity); otherwise it has been split before, so that the classifier is sized
// from the real line counts. The class ids do not depend on the classifier's size.
// The records of the old side hold their hints. On success *counts_out receives the lines of
// each class in the old side (low 16 bits) and in the new side (high 16 bits), each saturating
// at 0xffff, an array the caller releases; on failure nothing of the classifier stays
// allocated, and the new side's records array is left to the caller (it may have moved).
[[nodiscard]] int classify_both(diff_env *env, bool swept, const char *old_end,
                                const char *new_data, const char *new_end, int64_t capacity,
                                uint32_t **counts_out);

// classify_both() on up to threads threads, for sides that read_sides_threads() split: each
// record holds its hint, and old_groups and new_groups the group of each line among groups (at
// most 128; the bytes are written over). The same class ids; each count is the same up to 1024
// and at least 1024 beyond, all that the discard step tells apart. On failure nothing of the
// classifier stays allocated.
[[nodiscard]] int classify_groups(diff_env *env, uint8_t *old_groups, uint8_t *new_groups,
                                  int32_t groups, int32_t threads, uint32_t **counts_out);

#endif
