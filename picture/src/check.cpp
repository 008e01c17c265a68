#include <picture/bmp.h>
#include <picture/check.h>
#include <startup/globals.h>

namespace picture {
namespace {

// A band of rows is read with one Blt; this is its most, in pixel bytes.
constexpr UINT32 kBandBytes = 1 << 20;
// The BMP goes to its sink in whole blocks from a block-aligned buffer, each write at a multiple of
// the block in the file, and only the end of the file is shorter: a firmware's FAT writer may copy
// a write that starts off a sector boundary or from a misaligned buffer one sector at a time, a
// request to the disk for each (U-Boot's does), where aligned blocks go out a cluster run at once.
constexpr UINT32 kBlockBytes = 4096;
constexpr UINT8 kNoSquare = 0xFF;
constexpr UINT32 kBackgroundRank = kSquareCount; // after every square

constexpr UINT32 Value(EFI_GRAPHICS_OUTPUT_BLT_PIXEL P) {
  return UINT32{P.Blue} | UINT32{P.Green} << 8 | UINT32{P.Red} << 16;
}

constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour(UINT32 V) {
  return {static_cast<UINT8>(V), static_cast<UINT8>(V >> 8), static_cast<UINT8>(V >> 16), 0};
}

struct Expected {
  Square Squares[kSquareCount];
  bool Painted[kSquareCount];
  UINT32 Palette[256]; // by owner; kNoSquare: the background, black
  UINT32 Judged;       // the bits of a Value that are judged
};

UINT8 ChannelBits(UINT32 Mask) {
  UINT8 Bits = 0;
  for (; Mask != 0; Mask &= Mask - 1)
    ++Bits;
  return Bits >= 1 && Bits <= 7 ? Bits : 8;
}

constexpr UINT32 TopBits(UINT8 Bits) {
  return (0xFF00u >> Bits) & 0xFF;
}

class Checker {
public:
  Checker(const Expected& E, Verdict& V, const CursorCell* Allowed)
      : E_(E), V_(V), Cell_(Allowed) {}

  // Owners: Width bytes of scratch.
  void Row(UINT32 Y, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Pixels, UINT8* Owners) {
    const UINT32 Width = V_.Width;
    for (UINT32 X = 0; X < Width; ++X)
      Owners[X] = kNoSquare;
    for (UINT32 I = 0; I < kSquareCount; ++I) {
      const Square& S = E_.Squares[I];
      if (E_.Painted[I] && Y >= S.Y && Y - S.Y < kSquareSize)
        for (UINT32 X = S.X; X < S.X + kSquareSize; ++X)
          Owners[X] = static_cast<UINT8>(I);
    }
    UINT32 CellLeft = 0, CellRight = 0; // allowed columns of this row, right end excluded
    if (Cell_ != nullptr && Y >= Cell_->Top && Y - Cell_->Top < kCellHeight) {
      CellLeft = Cell_->Left;
      CellRight = Cell_->Left + kCellWidth;
    }
    for (UINT32 X = 0; X < Width; ++X) {
      const UINT32 Shown = Value(Pixels[X]);
      const UINT32 Wanted = E_.Palette[Owners[X]];
      if (((Shown ^ Wanted) & E_.Judged) == 0 || (X >= CellLeft && X < CellRight))
        continue;
      ++V_.WrongPixels;
      Note(X, Y, Owners[X], Shown, Wanted);
    }
  }

private:
  // Rows come bottom to top and each row left to right: a pixel of the same rank replaces the
  // first one found only from a higher row.
  void Note(UINT32 X, UINT32 Y, UINT8 Owner, UINT32 Shown, UINT32 Wanted) {
    const UINT32 Rank = Owner == kNoSquare ? kBackgroundRank : Owner;
    if (V_.WrongPixels > 1 && (Rank > FirstRank_ || (Rank == FirstRank_ && Y >= V_.First.Y)))
      return;
    FirstRank_ = Rank;
    V_.First = {Owner == kNoSquare ? kBackground : Owner, X, Y, Colour(Shown), Colour(Wanted)};
  }

  const Expected& E_;
  Verdict& V_;
  const CursorCell* Cell_;
  UINT32 FirstRank_ = 0;
};

// The file's bytes at Buffer: Pending of them held back, fewer than a block, then the new ones.
struct Sink {
  const ByteSink* To;
  Verdict& V;
  UINT8* Buffer;
  UINTN Pending = 0;

  // Writes the whole blocks of the Pending and Added bytes and keeps the rest at Buffer.
  void Blocks(UINTN Added) {
    const UINTN Bytes = Pending + Added;
    const UINTN Whole = Bytes - Bytes % kBlockBytes;
    if (Whole == 0) {
      Pending = Bytes;
      return;
    }
    Write(Buffer, Whole);
    Pending = Bytes - Whole; // fewer than Whole: the bytes do not overlap
    for (UINTN I = 0; I < Pending; ++I)
      Buffer[I] = Buffer[Whole + I];
  }
  void Finish() {
    if (Pending > 0)
      Write(Buffer, Pending);
    Pending = 0;
  }

private:
  void Write(const VOID* Data, UINTN Size) {
    if (To == nullptr || EFI_ERROR(V.SinkStatus))
      return;
    V.SinkStatus = To->Write(To->Context, Data, Size);
  }
};

} // namespace

Precision ModePrecision(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& Info) {
  if (Info.PixelFormat != PixelBitMask)
    return {8, 8, 8};
  const EFI_PIXEL_BITMASK& Masks = Info.PixelInformation;
  return {ChannelBits(Masks.RedMask), ChannelBits(Masks.GreenMask), ChannelBits(Masks.BlueMask)};
}

Verdict CheckScreen(EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics, const CursorCell* Allowed,
                    const ByteSink* Bmp) {
  Verdict V{};
  V.Result = Outcome::NoMode;
  if (Graphics == nullptr || Graphics->Mode == nullptr || Graphics->Mode->Info == nullptr)
    return V;
  const UINT32 Width = V.Width = Graphics->Mode->Info->HorizontalResolution;
  const UINT32 Height = V.Height = Graphics->Mode->Info->VerticalResolution;
  if (Width == 0 || Height == 0)
    return V;
  V.Bits = ModePrecision(*Graphics->Mode->Info);
  V.Result = Outcome::TooLarge;
  if (Bmp != nullptr && !bmp::Fits(Width, Height))
    return V;

  Expected E;
  E.Judged = TopBits(V.Bits.Blue) | TopBits(V.Bits.Green) << 8 | TopBits(V.Bits.Red) << 16;
  ModeSquares(Width, Height, E.Squares);
  for (UINT32& Entry : E.Palette)
    Entry = 0;
  for (UINT32 I = 0; I < kSquareCount; ++I) {
    E.Painted[I] = OnScreen(E.Squares[I], Width, Height);
    V.Squares += E.Painted[I] ? 1 : 0;
    E.Palette[I] = Value(E.Squares[I].Colour);
  }

  // A band as large as fits, down to one row: for the BMP a block-aligned buffer of the bytes held
  // back and the band's rows as the file holds them, then the pixels as read, then the owner of
  // each pixel of one row.
  const UINT64 PixelRow = UINT64{Width} * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
  const UINT64 FileRow = Bmp != nullptr ? bmp::RowSize(Width) : 0;
  const UINT64 Spare = Bmp != nullptr ? 2 * kBlockBytes : 0; // its alignment, the held bytes
  // 32-bit division only: IA32 has no helper for 64-bit division.
  UINT64 Rows = PixelRow >= kBandBytes ? 1 : kBandBytes / static_cast<UINT32>(PixelRow);
  Rows = Rows > Height ? Height : Rows;
  VOID* Memory = nullptr;
  V.Result = Outcome::OutOfMemory;
  V.Status = EFI_OUT_OF_RESOURCES;
  for (; Rows > 0; Rows /= 2) {
    const UINT64 Size = Rows * (PixelRow + FileRow) + Width + Spare;
    if (Size > ~UINTN{0} / 2) // no pool is that large; Delta must fit too
      continue;
    V.Status = gBS->AllocatePool(EfiBootServicesData, static_cast<UINTN>(Size), &Memory);
    if (!EFI_ERROR(V.Status) && Memory != nullptr)
      break;
    Memory = nullptr;
  }
  if (Memory == nullptr)
    return V;
  V.Status = EFI_SUCCESS;
  UINT8* File = static_cast<UINT8*>(Memory);
  if (Bmp != nullptr)
    File += (kBlockBytes - reinterpret_cast<UINTN>(Memory) % kBlockBytes) % kBlockBytes;
  const UINT64 FileBytes = Bmp != nullptr ? kBlockBytes + Rows * FileRow : 0;
  auto* Pixels = reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(File + FileBytes);
  UINT8* Owners = reinterpret_cast<UINT8*>(Pixels + Rows * Width);

  Sink Out{Bmp, V, File};
  if (Bmp != nullptr) {
    UINT8 Header[bmp::kHeaderSize];
    bmp::Header(Width, Height, Header);
    for (UINTN I = 0; I < bmp::kHeaderSize; ++I)
      File[I] = Header[I];
    Out.Blocks(bmp::kHeaderSize);
  }
  Checker Check(E, V, Allowed);
  V.Result = Outcome::Exact;
  // Bottom to top, as the BMP holds the rows.
  for (UINT32 Bottom = Height; Bottom > 0;) {
    const auto Band = static_cast<UINT32>(Rows < Bottom ? Rows : Bottom);
    const UINT32 Top = Bottom - Band;
    const EFI_STATUS Read = Graphics->Blt(Graphics, Pixels, EfiBltVideoToBltBuffer, 0, Top, 0, 0,
                                          Width, Band, static_cast<UINTN>(PixelRow));
    if (EFI_ERROR(Read)) {
      V.Result = Outcome::ReadFailed;
      V.Status = Read;
      V.FailedRow = Top;
      break;
    }
    UINT8* Encoded = File + Out.Pending; // after the bytes held back
    for (UINT32 R = Band; R-- > 0;) {
      const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Row = Pixels + UINTN{R} * Width;
      Check.Row(Top + R, Row, Owners);
      if (Bmp != nullptr)
        bmp::EncodeRow(Row, Width, Encoded + (Band - 1 - R) * FileRow);
    }
    if (Bmp != nullptr)
      Out.Blocks(static_cast<UINTN>(Band * FileRow));
    Bottom = Top;
  }
  if (V.Result != Outcome::ReadFailed)
    Out.Finish();
  gBS->FreePool(Memory);
  if (V.Result == Outcome::Exact && V.WrongPixels != 0)
    V.Result = Outcome::Wrong;
  return V;
}

bool Judged(const Verdict& V) {
  return V.Result == Outcome::Exact || V.Result == Outcome::Wrong;
}

EFI_STATUS ProduceScreen(VOID* Context, const ByteSink& Sink) {
  auto& Check = *static_cast<ScreenCheck*>(Context);
  Check.Found = CheckScreen(Check.Graphics, Check.Allowed, &Sink);
  Check.Done = true;
  if (!Judged(Check.Found))
    return EFI_ERROR(Check.Found.Status) ? Check.Found.Status : EFI_ABORTED;
  return Check.Found.SinkStatus;
}

} // namespace picture
