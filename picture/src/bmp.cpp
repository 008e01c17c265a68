#include <picture/bmp.h>

namespace picture::bmp {
namespace {

void Put(UINT8* At, UINT32 Value, int Bytes) {
  for (int I = 0; I < Bytes; ++I)
    At[I] = static_cast<UINT8>(Value >> (8 * I));
}

constexpr UINT32 kInfoHeaderSize = 40;
constexpr UINT32 kPixelsPerMetre = 2835; // 72 dots per inch

} // namespace

void Header(UINT32 Width, UINT32 Height, UINT8 (&Out)[kHeaderSize]) {
  const auto ImageSize = static_cast<UINT32>(RowSize(Width) * Height);
  for (UINT8& Byte : Out)
    Byte = 0;
  Out[0] = 'B';
  Out[1] = 'M';
  Put(Out + 2, static_cast<UINT32>(kHeaderSize) + ImageSize, 4);
  Put(Out + 10, static_cast<UINT32>(kHeaderSize), 4); // where the pixels start
  Put(Out + 14, kInfoHeaderSize, 4);
  Put(Out + 18, Width, 4);
  Put(Out + 22, Height, 4); // positive: the rows run bottom to top
  Put(Out + 26, 1, 2);      // planes
  Put(Out + 28, 24, 2);     // bits per pixel; compression (at 30) 0: none
  Put(Out + 34, ImageSize, 4);
  Put(Out + 38, kPixelsPerMetre, 4);
  Put(Out + 42, kPixelsPerMetre, 4);
}

void EncodeRow(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Pixels, UINT32 Width, UINT8* Out) {
  UINT8* To = Out;
  for (UINT32 X = 0; X < Width; ++X) {
    const EFI_GRAPHICS_OUTPUT_BLT_PIXEL P = Pixels[X];
    *To++ = P.Blue;
    *To++ = P.Green;
    *To++ = P.Red;
  }
  while ((To - Out) % 4 != 0)
    *To++ = 0;
}

} // namespace picture::bmp
