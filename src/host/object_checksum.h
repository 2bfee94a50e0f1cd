// Checksums of R objects, walked with an explicit stack rather than by recursion: a fit is
// plain R data that anyone can edit, and a list nested a million levels deep must give an
// answer (or a clear error), not a C stack overflow.
#ifndef QUORVANE_HOST_OBJECT_CHECKSUM_H
#define QUORVANE_HOST_OBJECT_CHECKSUM_H

#include <Rinternals.h>

#include "storage/checksum.h"

/// Adds a fit's stored trees (lists, at any depth, of character vectors) to sum, with
/// markers for every list, vector and string boundary; attributes are not part of it.
/// Throws on any other type.
void add_stored_trees(SEXP x, checksum64& sum);

/// Adds any R object to sum: its type, length and contents, then its attributes, so that
/// two objects with equal sums are equal (up to collisions). Environments, external
/// pointers and primitives add only their type: an environment (a formula's, a closure's)
/// belongs to the session, not to the data. A closure adds its formals and its source
/// expression (not its byte code, which the JIT may add at any time).
void add_object(SEXP x, checksum64& sum);

#endif
