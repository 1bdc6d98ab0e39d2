// Atom tables: the machine's global table and each process's own, made by
// the atom handlers on first use and freed with the machine or the process.
#pragma once

struct TEmuAtomTable;

void ApiFreeAtomTable(TEmuAtomTable* table);
