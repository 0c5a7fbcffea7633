// version_test.cpp - the version macros of seam.h and the run-time version functions agree with
// each other and with the project's version in the build.
#include <gtest/gtest.h>

#include <string>

#include "seam.h"

TEST(Version, TheRunTimeVersionIsTheHeaders) {
    EXPECT_EQ(seam_version_number(), SEAM_VERSION_NUMBER);
    EXPECT_STREQ(seam_version_string(), SEAM_VERSION_STRING);
}

TEST(Version, TheNumberAndTheStringSpellTheSameVersion) {
    EXPECT_EQ(SEAM_VERSION_NUMBER,
              SEAM_VERSION_MAJOR * 10000 + SEAM_VERSION_MINOR * 100 + SEAM_VERSION_PATCH);
    std::string const parts = std::to_string(SEAM_VERSION_MAJOR) + "." +
                              std::to_string(SEAM_VERSION_MINOR) + "." +
                              std::to_string(SEAM_VERSION_PATCH);
    EXPECT_EQ(parts, SEAM_VERSION_STRING);
    EXPECT_EQ(parts, SEAM_PROJECT_VERSION);  // the version the build was configured with
}
