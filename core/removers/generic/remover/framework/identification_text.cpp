// The identification field of a program that brings none of its own (the
// boot-time program): alone in its file, so that a program defining the
// field itself never links this one.
#include "remover/framework/remover_table.h"

extern "C" {
__attribute__((used)) volatile char RemoverIdentificationText[IDENTIFICATION_FIELD_SIZE] =
    "RemoverIdentification:NoIdentification\0                     ";
}
static_assert(sizeof("RemoverIdentification:NoIdentification\0                     ") ==
              IDENTIFICATION_FIELD_SIZE);
