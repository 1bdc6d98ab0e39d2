// What the boot-time program reads of its process environment block.
#pragma once

#include "platform/nt_types.h"

struct TNativeProcessParameters {
  UNICODE_STRING ImagePathName;
  UNICODE_STRING CommandLine;
};

struct TNativePeb {
  TNativeProcessParameters* ProcessParameters;
};
