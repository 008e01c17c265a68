// The drawing rules: the 100 squares one run of SquareFill paints on a graphics mode, from the
// generator's draws.
#pragma once

#include <efi/graphics_output.h>
#include <picture/generator.h>

namespace picture {

inline constexpr UINT32 kSquareCount = 100;
inline constexpr UINT32 kSquareSize = 100;

// The five draws of one square, in the order they are made.
struct SquareDraws {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour; // Reserved is 0
  UINT32 DrawY, DrawX;
};

// NextDraw gives the generator's next value; it is called five times, in order.
template <typename NextDraw> constexpr SquareDraws DrawSquare(NextDraw&& Next) {
  SquareDraws D{};
  D.Colour.Blue = static_cast<UINT8>(Next() % 256);
  D.Colour.Red = static_cast<UINT8>(Next() % 256);
  D.Colour.Green = static_cast<UINT8>(Next() % 256);
  D.DrawY = Next();
  D.DrawX = Next();
  return D;
}

// Where a square may start so that it ends on the screen. A dimension of kSquareSize pixels or
// less leaves no room (the remainder would divide by zero or wrap), so there it starts at 0.
constexpr UINT32 Coordinate(UINT32 Draw, UINT32 Resolution) {
  if (Resolution <= kSquareSize)
    return 0;
  return Draw % (Resolution - kSquareSize);
}

struct Square {
  UINT32 X, Y; // top left corner
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour;
};

constexpr Square Place(const SquareDraws& D, UINT32 Width, UINT32 Height) {
  return {Coordinate(D.DrawX, Width), Coordinate(D.DrawY, Height), D.Colour};
}

// Whether the fill of a square lies wholly on the screen: the firmware paints no other.
constexpr bool OnScreen(const Square& S, UINT32 Width, UINT32 Height) {
  return UINT64{S.X} + kSquareSize <= Width && UINT64{S.Y} + kSquareSize <= Height;
}

// The squares of one run on a Width x Height mode, in painting order, replayed from the
// generator's load-time state.
constexpr void ModeSquares(UINT32 Width, UINT32 Height, Square (&Out)[kSquareCount]) {
  Generator Draws;
  for (Square& S : Out)
    S = Place(DrawSquare([&Draws] { return Draws.Next(); }), Width, Height);
}

} // namespace picture
