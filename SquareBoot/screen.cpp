// Until the shared check code is merged: the picture's rules, the comparison and the BMP here.
#include "screen.h"

#include <startup/globals.h>

namespace squareboot {
namespace {

// CheckScreen also uses this value as the index that means background, so real indices run from 0
// to 99.
constexpr UINT32 kSquares = 100;
constexpr UINT32 kSide = 100;
constexpr UINT32 kBandRows = 32;

struct Square {
  UINT32 X, Y;
  UINT8 Red, Green, Blue;
};

// A Lehmer generator with multiplier 16807 and modulus 2^31 - 1. The start state is fixed, so a
// new instance repeats the same sequence: 16807, 282475249, 1622650073.
class Generator {
public:
  UINT32 Next() {
    INT32 S = State_ == 0 ? 123459876 : State_;
    // Schrage's split, 2^31 - 1 = 16807 * 127773 + 2836, keeps the products inside 32 bits: the
    // first is at most 16807 * 127772 = 2147464004. The difference can be negative, and adding the
    // modulus once brings it back into range.
    INT32 N = 16807 * (S % 127773) - 2836 * (S / 127773);
    if (N < 0)
      N += 0x7FFFFFFF;
    State_ = N;
    return static_cast<UINT32>(N);
  }

private:
  INT32 State_ = 1;
};

// Keeps a square wholly on the screen: 1024 gives 0 to 923. A resolution of 100 or less gives 0,
// which also avoids a remainder by zero.
UINT32 Coordinate(UINT32 Draw, UINT32 Resolution) {
  return Resolution <= kSide ? 0 : Draw % (Resolution - kSide);
}

// The order of the five draws defines the picture, so swapping or skipping one changes the list.
// At 1024x768 the first square gets blue 16807 % 256 = 167, red 241, green 217, Y = 984943658 %
// 668 = 370 and X = 1144108930 % 924 = 118.
void Squares(UINT32 Width, UINT32 Height, Square (&Out)[kSquares]) {
  Generator G;
  for (Square& S : Out) {
    S.Blue = static_cast<UINT8>(G.Next() % 256);
    S.Red = static_cast<UINT8>(G.Next() % 256);
    S.Green = static_cast<UINT8>(G.Next() % 256);
    S.Y = Coordinate(G.Next(), Height);
    S.X = Coordinate(G.Next(), Width);
  }
}

struct Band {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Pixels = nullptr;
  UINT32 Width = 0, Height = 0;
};

// On success the caller must free B.Pixels; on an error there is nothing to free.
EFI_STATUS OpenBand(EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics, Band& B) {
  B.Width = Graphics->Mode->Info->HorizontalResolution;
  B.Height = Graphics->Mode->Info->VerticalResolution;
  VOID* Memory = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(
      EfiBootServicesData, static_cast<UINTN>(B.Width) * kBandRows * sizeof *B.Pixels, &Memory);
  B.Pixels = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(Memory);
  return Status;
}

EFI_STATUS ReadBand(EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics, const Band& B, UINT32 Top,
                    UINT32 Rows) {
  return Graphics->Blt(Graphics, B.Pixels, EfiBltVideoToBltBuffer, 0, Top, 0, 0, B.Width, Rows,
                       B.Width * sizeof *B.Pixels);
}

UINT32 Min(UINT32 A, UINT32 B) {
  return A < B ? A : B;
}

} // namespace

// Rebuilds the picture one row at a time and compares it with strips read back from the screen. A
// mismatch is not a failure: Status is then still EFI_SUCCESS and only Verdict tells. The error
// returns leave Verdict at its default, Error.
ScreenCheck CheckScreen(EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics,
                        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Console) {
  (void)Console; // the loader hides the cursor: no cell is allowed
  ScreenCheck Result;
  Band B;
  Result.Status = OpenBand(Graphics, B);
  if (EFI_ERROR(Result.Status)) {
    Result.Reason = "no memory for a band of the screen";
    return Result;
  }
  Square List[kSquares];
  Squares(B.Width, B.Height, List);
  VOID* Memory = nullptr;
  Result.Status = gBS->AllocatePool(EfiBootServicesData, B.Width * sizeof(UINT32), &Memory);
  if (EFI_ERROR(Result.Status)) {
    gBS->FreePool(B.Pixels);
    Result.Reason = "no memory for a row of the screen";
    return Result;
  }
  auto* Expected = static_cast<UINT32*>(Memory);
  bool Wrong = false;
  for (UINT32 Top = 0; Top < B.Height; Top += kBandRows) {
    const UINT32 Rows = Min(kBandRows, B.Height - Top);
    Result.Status = ReadBand(Graphics, B, Top, Rows);
    if (EFI_ERROR(Result.Status)) {
      Result.Reason = "screen not read";
      gBS->FreePool(Expected);
      gBS->FreePool(B.Pixels);
      return Result;
    }
    for (UINT32 Row = 0; Row < Rows; ++Row) {
      const UINT32 Y = Top + Row;
      for (UINT32 X = 0; X < B.Width; ++X)
        Expected[X] = kSquares; // the background
      // Later squares overwrite earlier ones, so the highest index covering a pixel wins. The row
      // holds indices, not colours, so that a mismatch can name its square.
      for (UINT32 I = 0; I < kSquares; ++I)
        if (Y >= List[I].Y && Y < List[I].Y + kSide)
          for (UINT32 X = List[I].X; X < Min(List[I].X + kSide, B.Width); ++X)
            Expected[X] = I;
      for (UINT32 X = 0; X < B.Width; ++X) {
        const EFI_GRAPHICS_OUTPUT_BLT_PIXEL& P = B.Pixels[Row * B.Width + X];
        const UINT32 I = Expected[X];
        const UINT8 R = I < kSquares ? List[I].Red : 0, G = I < kSquares ? List[I].Green : 0,
                    Bl = I < kSquares ? List[I].Blue : 0;
        if (P.Red == R && P.Green == G && P.Blue == Bl)
          continue;
        if (!Wrong) {
          Wrong = true;
          Result.InSquare = I < kSquares;
          Result.Square = I < kSquares ? I : 0;
          Result.X = X;
          Result.Y = Y;
          Result.Shown[0] = P.Red;
          Result.Shown[1] = P.Green;
          Result.Shown[2] = P.Blue;
          Result.Expected[0] = R;
          Result.Expected[1] = G;
          Result.Expected[2] = Bl;
        }
        ++Result.WrongPixels;
      }
    }
  }
  gBS->FreePool(Expected);
  gBS->FreePool(B.Pixels);
  Result.Status = EFI_SUCCESS;
  Result.Verdict = Wrong ? ScreenVerdict::Wrong : ScreenVerdict::Exact;
  return Result;
}

// A failed step leaves its code in Status, which skips the steps after it, so one exit frees both
// buffers. The sink may already have taken part of the file by then.
EFI_STATUS SaveScreen(EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics, const ByteSink& Sink) {
  Band B;
  EFI_STATUS Status = OpenBand(Graphics, B);
  if (EFI_ERROR(Status))
    return Status;
  // BMP rows are padded to a multiple of four bytes: a width of 1366 needs 4098 and takes 4100.
  const UINT32 RowBytes = (B.Width * 3 + 3) & ~3u;
  const UINT32 Image = RowBytes * B.Height;
  UINT8 Header[54] = {'B', 'M'};
  auto Put32 = [&](UINTN At, UINT32 V) {
    for (int I = 0; I < 4; ++I)
      Header[At + I] = static_cast<UINT8>(V >> (8 * I));
  };
  Put32(2, 54 + Image);
  Put32(10, 54);
  Put32(14, 40);
  Put32(18, B.Width);
  // A positive height means the rows are stored bottom up, the order in which the loops below send
  // them.
  Put32(22, B.Height);
  Header[26] = 1;
  Header[28] = 24;
  Put32(34, Image);
  Put32(38, 2835);
  Put32(42, 2835);
  Status = Sink.Put(Sink.Context, Header, sizeof Header);
  VOID* Memory = nullptr;
  if (!EFI_ERROR(Status))
    Status = gBS->AllocatePool(EfiBootServicesData, RowBytes, &Memory);
  auto* Row = static_cast<UINT8*>(Memory);
  // The padding is cleared once, since the pixel loop never writes to it.
  for (UINT32 I = B.Width * 3; I < RowBytes && !EFI_ERROR(Status); ++I)
    Row[I] = 0;
  // Bottom row first.
  for (UINT32 Bottom = B.Height; Bottom > 0 && !EFI_ERROR(Status);) {
    const UINT32 Rows = Min(kBandRows, Bottom);
    // At 600 rows the first strip covers rows 568 to 599 and the last, a short one, 0 to 23.
    const UINT32 Top = Bottom - Rows;
    Status = ReadBand(Graphics, B, Top, Rows);
    for (UINT32 R = Rows; R > 0 && !EFI_ERROR(Status); --R) {
      const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* P = B.Pixels + (R - 1) * B.Width;
      for (UINT32 X = 0; X < B.Width; ++X) {
        Row[3 * X] = P[X].Blue;
        Row[3 * X + 1] = P[X].Green;
        Row[3 * X + 2] = P[X].Red;
      }
      Status = Sink.Put(Sink.Context, Row, RowBytes);
    }
    Bottom = Top;
  }
  if (Row != nullptr)
    gBS->FreePool(Row);
  gBS->FreePool(B.Pixels);
  return Status;
}

} // namespace squareboot
