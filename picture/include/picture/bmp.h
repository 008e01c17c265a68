// A standard uncompressed 24-bit BMP (a 14-byte file header and a 40-byte information header,
// rows bottom to top, blue, green and red bytes, each row padded to 4 bytes).
#pragma once

#include <efi/graphics_output.h>

namespace picture::bmp {

inline constexpr UINTN kHeaderSize = 54;

constexpr UINT64 RowSize(UINT32 Width) {
  return (UINT64{Width} * 3 + 3) & ~UINT64{3};
}

// Whether a Width x Height picture has a BMP: its sizes must fit the headers' 32-bit fields.
constexpr bool Fits(UINT32 Width, UINT32 Height) {
  if (Width == 0 || Height == 0 || Width > 0x7FFFFFFF || Height > 0x7FFFFFFF)
    return false;
  return RowSize(Width) * Height <= 0xFFFFFFFFull - kHeaderSize;
}

constexpr UINT64 FileSize(UINT32 Width, UINT32 Height) {
  return kHeaderSize + RowSize(Width) * Height;
}

// The headers of a picture that Fits.
void Header(UINT32 Width, UINT32 Height, UINT8 (&Out)[kHeaderSize]);

// One row as the file holds it: RowSize(Width) bytes at Out.
void EncodeRow(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Pixels, UINT32 Width, UINT8* Out);

} // namespace picture::bmp
