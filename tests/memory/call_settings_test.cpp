// call_settings_test.cpp - the settings of a seam_call_ext as the engine reads them: defaults for
// a plain seam_call, and for the fields that an older, smaller record does not reach.
#include "memory/call_settings.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include "seam.h"

TEST(CallSettingsTest, ExtInitGivesTheDefaultsAndMarksTheRecord) {
    seam_call_ext ext;
    memset(&ext, 0x5A, sizeof ext);
    seam_call_ext_init(&ext);
    EXPECT_EQ(ext.call.threads, 1);
    EXPECT_EQ(ext.call.flags, SEAM_CALL_EXTENDED);
    EXPECT_EQ(ext.call.error.code, SEAM_OK);
    EXPECT_EQ(ext.size, uint32_t(sizeof ext));
    EXPECT_EQ(ext.level, 0);
    EXPECT_EQ(ext.diff_flags, 0u);
    EXPECT_EQ(ext.max_target_size, 0);
}

TEST(CallSettingsTest, ReadsOnlyWhatTheRecordHolds) {
    seam_call_ext ext;
    seam_call_ext_init(&ext);
    ext.level = 7;
    ext.diff_flags = SEAM_DIFF_READABLE;
    ext.max_target_size = 1000;
    call_settings all = call_settings_of(&ext.call);
    EXPECT_EQ(all.level, 7);
    EXPECT_EQ(all.diff_flags, uint32_t(SEAM_DIFF_READABLE));
    EXPECT_EQ(all.max_target_size, 1000);

    // A caller built when the record ended after diff_flags.
    ext.size = uint32_t(offsetof(seam_call_ext, diff_flags) + sizeof ext.diff_flags);
    call_settings older = call_settings_of(&ext.call);
    EXPECT_EQ(older.level, 7);
    EXPECT_EQ(older.diff_flags, uint32_t(SEAM_DIFF_READABLE));
    EXPECT_EQ(older.max_target_size, 0);

    // Without the flag the fields after the seam_call are not read at all.
    ext.call.flags &= ~uint32_t(SEAM_CALL_EXTENDED);
    call_settings plain = call_settings_of(&ext.call);
    EXPECT_EQ(plain.level, 0);
    EXPECT_EQ(plain.diff_flags, 0u);
    EXPECT_EQ(call_settings_of(nullptr).level, 0);
}
