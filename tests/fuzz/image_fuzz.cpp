// Fuzzes the whole image entry against the fake firmware, with the firmware's answers drawn from
// the input: which shell protocols exist and what their argument lists hold, the consoles and
// their text modes, the graphics output, its mode and how that changes while the squares are
// painted, the statuses of the lookup, Blt and Stall, and one injected failure of any call.
// Every run is checked against the rules (image_rules.h) and the model's squares on the mode of
// each square's moment.
#include "../host/fake_firmware.h"
#include "../host/image_rules.h"
#include "../host/reference.h"

#include <startup/entry.h>
#include <startup/rtl.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

extern EFI_GRAPHICS_OUTPUT_PROTOCOL* gGraphicsOutput;

namespace {

EFI_STATUS PickStatus(FuzzedDataProvider& In) {
  constexpr EFI_STATUS kStatuses[] = {
      EFI_SUCCESS,           EFI_WARN_UNKNOWN_GLYPH, EFI_WARN_STALE_DATA,  EFI_WARN_RESET_REQUIRED,
      EFI_INVALID_PARAMETER, EFI_UNSUPPORTED,        EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR,
      EFI_NOT_FOUND,         EFI_ACCESS_DENIED};
  const uint8_t Pick = In.ConsumeIntegral<uint8_t>();
  if (Pick < std::size(kStatuses))
    return kStatuses[Pick];
  if (Pick < 200)
    return EFI_SUCCESS;
  return In.ConsumeIntegral<EFI_STATUS>();
}

UINT32 PickDimension(FuzzedDataProvider& In) {
  constexpr UINT32 kDimensions[] = {0, 1, 99, 100, 101, 200, 600, 800, 4096, 65535, 0xFFFFFFFF};
  const uint8_t Pick = In.ConsumeIntegral<uint8_t>();
  if (Pick < std::size(kDimensions))
    return kDimensions[Pick];
  return Pick < 128 ? In.ConsumeIntegralInRange<UINT32>(0, 2000) : In.ConsumeIntegral<UINT32>();
}

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "%s\n", What.c_str());
  std::abort();
}

// What a square is drawn on: an interface and its mode of the moment, or nothing.
struct Target {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Output = nullptr;
  UINT32 Width = 0, Height = 0;
};
Target TargetNow() {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Output = gGraphicsOutput;
  if (Output == nullptr || Output->Mode == nullptr || Output->Mode->Info == nullptr)
    return {};
  return {Output, Output->Mode->Info->HorizontalResolution, Output->Mode->Info->VerticalResolution};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzedDataProvider In(Data, Size);
  fake::Firmware F;

  // The shell and its argument list.
  const uint8_t Shell = In.ConsumeIntegral<uint8_t>();
  std::vector<std::u16string> Arguments;
  for (size_t N = In.ConsumeIntegralInRange<size_t>(0, 4); N > 0; --N)
    Arguments.push_back(u"arg" + std::u16string(In.ConsumeIntegralInRange<size_t>(0, 3), u'x'));
  if (Shell & 1)
    F.InstallShellInterface(Arguments);
  if (Shell & 2)
    F.InstallShellParameters(Arguments);
  if (Shell & 4) {
    F.ShellParameters().Argc = In.ConsumeIntegral<UINTN>();
    F.ShellParameters().Argv = nullptr;
  }
  F.OpenReturnsNullInterface = (Shell & 0x18) == 0x18;

  // The consoles.
  const uint8_t Consoles = In.ConsumeIntegral<uint8_t>();
  if (Consoles & 1)
    F.RemoveConIn();
  if (Consoles & 2)
    F.RemoveConOut();
  if (Consoles & 4)
    F.RemoveStdErr();
  if (Consoles & 8)
    F.ConOut.Protocol.Mode = nullptr;
  if (Consoles & 16)
    F.StdErr.Protocol.Mode = nullptr;
  for (fake::TextConsole* C : {&F.ConOut, &F.StdErr}) {
    if (In.ConsumeBool()) {
      C->Mode.MaxMode = In.ConsumeIntegral<INT32>();
      C->Mode.Mode = In.ConsumeIntegral<INT32>();
    }
    C->QueryModeStatus = PickStatus(In);
  }

  // The graphics output, and a second one the squares may be sent to.
  const uint8_t Graphics = In.ConsumeIntegral<uint8_t>();
  if (Graphics & 1)
    F.SetGraphicsMode(PickDimension(In), PickDimension(In), false);
  if ((Graphics & 6) == 2)
    F.Graphics.Mode = nullptr;
  if ((Graphics & 6) == 4)
    F.GraphicsMode.Info = nullptr;
  F.LocateReturnsNullInterface = (Graphics & 0x18) == 0x18;
  F.LocateProtocolStatus = PickStatus(In);
  F.BltStatus = PickStatus(In);
  F.StallStatus = PickStatus(In);
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION SecondInfo = {};
  SecondInfo.HorizontalResolution = PickDimension(In);
  SecondInfo.VerticalResolution = PickDimension(In);
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE SecondMode = {};
  SecondMode.Info = &SecondInfo;
  EFI_GRAPHICS_OUTPUT_PROTOCOL Second = {};
  Second.Blt = fake::Firmware::Blt;
  Second.Mode = &SecondMode;

  // Changes after a stall: square Index + 1 sees them.
  struct Change {
    size_t Stall;
    uint8_t Action;
    UINT32 Width, Height;
  };
  std::vector<Change> Changes;
  for (size_t N = In.ConsumeIntegralInRange<size_t>(0, 6); N > 0; --N)
    Changes.push_back({In.ConsumeIntegralInRange<size_t>(0, 99), In.ConsumeIntegral<uint8_t>(),
                       PickDimension(In), PickDimension(In)});
  std::vector<Target> Expected; // per square
  F.OnStall = [&](size_t Index) {
    for (const Change& C : Changes) {
      if (C.Stall != Index)
        continue;
      switch (C.Action % 8) {
      case 0:
        F.GraphicsInfo.HorizontalResolution = C.Width;
        F.GraphicsInfo.VerticalResolution = C.Height;
        break;
      case 1:
        F.GraphicsMode.Info = F.GraphicsMode.Info ? nullptr : &F.GraphicsInfo;
        break;
      case 2:
        F.Graphics.Mode = F.Graphics.Mode ? nullptr : &F.GraphicsMode;
        break;
      case 3:
        gGraphicsOutput = nullptr;
        break;
      case 4:
        gGraphicsOutput = &Second;
        break;
      case 5:
        gGraphicsOutput = &F.Graphics;
        break;
      case 6:
        SecondInfo.HorizontalResolution = C.Width;
        SecondInfo.VerticalResolution = C.Height;
        break;
      default:
        SecondMode.Info = SecondMode.Info ? nullptr : &SecondInfo;
        break;
      }
    }
    Expected.push_back(TargetNow());
  };
  F.OnBlt = [&](const fake::BltCall& Call) {
    if (Call.This != gGraphicsOutput)
      Fail("a Blt on an interface other than gGraphicsOutput");
  };

  // One injected failure of any call.
  if (In.ConsumeBool())
    F.Inject = {In.ConsumeIntegralInRange<size_t>(1, 240), In.ConsumeBool(), PickStatus(In)};

  rtl::srand(1);
  gGraphicsOutput = nullptr;
  // The first square is drawn on what the lookup found, in its mode as it is now: the first
  // change comes after the first stall.
  const Target Found{&F.Graphics, F.GraphicsInfo.HorizontalResolution,
                     F.GraphicsInfo.VerticalResolution};
  const EFI_STATUS Status = F.StartImage();

  for (const std::string& Problem : rules::Problems(F, Status))
    Fail(Problem);

  // The squares: none unless the paint loop ran (a lookup that found a whole interface); then
  // one per stall, each the model's five draws on the mode of its moment, skipped where there
  // was nothing to draw on.
  if (F.Stalls.empty()) {
    if (!F.Blts.empty())
      Fail("Blts without the paint loop");
    return 0;
  }
  if (F.Stalls.size() != 100 || Expected.size() != 100)
    Fail("not 100 stalls: " + std::to_string(F.Stalls.size()));
  reference::Generator G;
  size_t Blt = 0;
  for (size_t Square = 0; Square < 100; ++Square) {
    const Target T = Square == 0 ? Found : Expected[Square - 1];
    const uint32_t Blue = G.Next() % 256, Red = G.Next() % 256, Green = G.Next() % 256;
    const uint32_t DrawY = G.Next(), DrawX = G.Next();
    if (T.Output == nullptr)
      continue;
    if (Blt >= F.Blts.size())
      Fail("square " + std::to_string(Square) + " was not drawn");
    const fake::BltCall& B = F.Blts[Blt++];
    const uint32_t X = reference::Coordinate(DrawX, T.Width);
    const uint32_t Y = reference::Coordinate(DrawY, T.Height);
    if (B.This != T.Output || B.DestinationX != X || B.DestinationY != Y || B.Colour.Blue != Blue ||
        B.Colour.Red != Red || B.Colour.Green != Green || B.Width != 100 || B.Height != 100 ||
        B.Operation != EfiBltVideoFill || B.SourceX != 0 || B.SourceY != 0 || B.Delta != 0 ||
        B.Colour.Reserved != 0)
      Fail("square " + std::to_string(Square) + " is not the model's");
  }
  if (Blt != F.Blts.size())
    Fail("more Blts than squares to draw");
  return 0;
}
