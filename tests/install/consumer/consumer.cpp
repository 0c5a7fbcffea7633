// consumer.cpp - the consumer program compiled as C++: seam.h must work from both languages.
#include "consumer.c"
