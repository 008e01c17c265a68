// An independent model of the picture: the generator by plain 64-bit arithmetic and the drawing
// rules, to check the application and the start-up layer against.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace reference {

class Generator {
public:
  explicit Generator(uint64_t Seed = 1) : State_(Seed) {}
  uint32_t Next() {
    if (State_ == 0)
      State_ = 123459876;
    State_ = State_ * 16807 % 2147483647;
    return static_cast<uint32_t>(State_);
  }

private:
  uint64_t State_;
};

struct Square {
  uint32_t X, Y;
  uint8_t Blue, Green, Red;
};

inline uint32_t Coordinate(uint32_t Draw, uint32_t Resolution) {
  return Resolution <= 100 ? 0 : Draw % (Resolution - 100);
}

inline std::vector<Square> Squares(uint32_t Width, uint32_t Height, int Count = 100) {
  Generator G;
  std::vector<Square> Result;
  for (int I = 0; I < Count; ++I) {
    Square S{};
    S.Blue = G.Next() % 256;
    S.Red = G.Next() % 256;
    S.Green = G.Next() % 256;
    S.Y = Coordinate(G.Next(), Height);
    S.X = Coordinate(G.Next(), Width);
    Result.push_back(S);
  }
  return Result;
}

// The screen after all squares from First on, later over earlier, on a black screen: 0x00RRGGBB
// per pixel.
inline std::vector<uint32_t> Picture(uint32_t Width, uint32_t Height, std::size_t First = 0) {
  std::vector<uint32_t> Pixels(static_cast<std::size_t>(Width) * Height, 0);
  const std::vector<Square> All = Squares(Width, Height);
  for (std::size_t I = First; I < All.size(); ++I) {
    const Square& S = All[I];
    uint32_t Value = (uint32_t{S.Red} << 16) | (uint32_t{S.Green} << 8) | S.Blue;
    // Clipped to the screen; a row at a time through a pointer, which unoptimised code under the
    // address checks runs several times faster than an indexed store per pixel.
    const uint32_t Right = S.X < Width ? std::min(S.X + 100, Width) : S.X;
    for (uint32_t Y = S.Y; Y < S.Y + 100 && Y < Height; ++Y) {
      uint32_t* Row = Pixels.data() + static_cast<std::size_t>(Y) * Width;
      for (uint32_t X = S.X; X < Right; ++X)
        Row[X] = Value;
    }
  }
  return Pixels;
}

} // namespace reference
