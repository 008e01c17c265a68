// Placement new: the images have no C++ library to declare it.
#pragma once

#if defined(SQUAREFILL_HOST)
#include <new>
#else
#include <stddef.h>
inline void* operator new(size_t, void* Where) noexcept {
  return Where;
}
#endif
