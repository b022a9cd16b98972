#pragma once
// How deep lists and groups read from outside may nest: property lists (the
// settings file and the values stored in it), world descriptions and
// predicates. The program itself writes a handful of levels at most. Reading
// and freeing nested input recurses once per level, in our decoders and in
// the libraries under them, so input nested deeper than this is refused as
// unreadable before it can run a thread out of stack.

#include <cstddef>

inline constexpr std::size_t kMaxNestingDepth = 256;
