// Upper-casing of UTF-16 code units as Windows compares names without
// regard to case.
#pragma once

// The unit's simple upper-case form (itself when it has none; surrogates
// and units outside any letter case map to themselves).
char16_t EmuUpcaseUnit(char16_t unit);
