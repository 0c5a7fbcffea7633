// encoder_input.cpp - the encoders' inputs as one range each (see encoder_input.h).
#include "bindelta/encoder_input.h"

#include <string.h>

int encoder_input_open(memfile *mf, encoder_input *input) {
    input->range = membuf{nullptr, 0};
    input->copy = nullptr;
    if (mf->head == nullptr) return 0;
    if (mf->head->next == nullptr) {
        input->range = membuf{mf->head->data, mf->head->size};
        return 0;
    }
    int32_t const size = mf->total_size;
    auto *const copy = static_cast<char *>(engine_allocate(uint32_t(size)));
    if (copy == nullptr) return -1;
    int32_t at = 0;
    for (const memfile_block *block = mf->head; block != nullptr; block = block->next) {
        if (block->size > 0) memcpy(copy + at, block->data, size_t(block->size));
        at += block->size;
    }
    input->range = membuf{copy, size};
    input->copy = copy;
    return 0;
}

void encoder_input_close(encoder_input *input) {
    engine_release(input->copy);
    input->copy = nullptr;
}
