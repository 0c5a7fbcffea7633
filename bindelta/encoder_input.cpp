// encoder_input.cpp - the encoders' inputs as one range each (see encoder_input.h).
#include "bindelta/encoder_input.h"

#include <string.h>

// Gives an encoder each memfile as one contiguous range, borrowing a lone block and joining
// several into a copy that the matching close releases; a borrowed range lasts only as long as the
// memfile's block.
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
    // Blocks of 3 and 5 bytes land at offsets 0 and 3; the sizes must add up to total_size, which
    // alone sized the copy.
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

int encoder_inputs_open(memfile *source, memfile *target, encoder_inputs *inputs) {
    if (encoder_input_open(source, &inputs->source) < 0) return -1;
    if (encoder_input_open(target, &inputs->target) < 0) {
        // The source may already own a copy, and the caller won't close after -1.
        encoder_input_close(&inputs->source);
        return -1;
    }
    return 0;
}

void encoder_inputs_close(encoder_inputs *inputs) {
    // A borrowed input has a null copy, so the caller's block is never released here.
    encoder_input_close(&inputs->target);
    encoder_input_close(&inputs->source);
}
