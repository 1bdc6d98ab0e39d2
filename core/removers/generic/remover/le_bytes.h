// The little-endian field access lives with the platform layer, the lowest
// one, so every layer reads binary records through the same routines.
#pragma once

#include "platform/le_bytes.h"
