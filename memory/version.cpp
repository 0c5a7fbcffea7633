// version.cpp - the library's version, as seam.h states it when the library is built. The
// build checks that seam.h states the project's version.
#include "seam.h"

extern "C" int32_t seam_version_number(void) {
    return SEAM_VERSION_NUMBER;
}

extern "C" const char *seam_version_string(void) {
    return SEAM_VERSION_STRING;
}
