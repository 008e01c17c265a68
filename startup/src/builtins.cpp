// The compiler turns struct copies and zeroing into calls of these; no C library provides them.
#include <stddef.h>

extern "C" void* memset(void* Destination, int Value, size_t Count) {
  auto* Bytes = static_cast<unsigned char*>(Destination);
  while (Count-- > 0)
    *Bytes++ = static_cast<unsigned char>(Value);
  return Destination;
}

extern "C" void* memcpy(void* Destination, const void* Source, size_t Count) {
  auto* To = static_cast<unsigned char*>(Destination);
  const auto* From = static_cast<const unsigned char*>(Source);
  while (Count-- > 0)
    *To++ = *From++;
  return Destination;
}
