#include "fake_firmware.h"

#include <startup/entry.h>
#include <startup/globals.h>

#include <cstdio>
#include <cstring>

namespace fake {
namespace {

Firmware* gCurrent;

constexpr UINTN kConsoleColumns = 80;
constexpr UINTN kConsoleRows = 25;

} // namespace

std::string GuidText(const EFI_GUID& Guid) {
  char Text[40];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1,
                Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
                Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

Firmware::Firmware() : ImageHandle_(&ImageHandleObject_) {
  gCurrent = this;
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;

  BootServices_.AllocatePool = AllocatePool;
  BootServices_.FreePool = FreePool;
  BootServices_.OpenProtocol = OpenProtocol;
  BootServices_.CloseProtocol = CloseProtocol;
  BootServices_.LocateProtocol = LocateProtocol;
  BootServices_.Stall = Stall;

  for (TextConsole* Console : {&ConOut, &StdErr}) {
    Console->Protocol.OutputString = OutputString;
    Console->Protocol.QueryMode = QueryMode;
    Console->Protocol.Mode = &Console->Mode;
    Console->Mode.MaxMode = 1;
  }

  SystemTable_.BootServices = &BootServices_;
  SystemTable_.RuntimeServices = reinterpret_cast<EFI_RUNTIME_SERVICES*>(&RuntimeServicesObject_);
  SystemTable_.ConIn = &ConIn;
  SystemTable_.ConOut = &ConOut.Protocol;
  SystemTable_.StdErr = &StdErr.Protocol;

  Graphics.Blt = Blt;
  Graphics.Mode = &GraphicsMode;
  GraphicsMode.MaxMode = 1;
  GraphicsMode.Info = &GraphicsInfo;
  GraphicsMode.SizeOfInfo = sizeof GraphicsInfo;
}

Firmware::~Firmware() {
  gCurrent = nullptr;
}

Firmware& Firmware::Current() {
  return *gCurrent;
}

EFI_STATUS Firmware::StartImage() {
  return EfiMain(ImageHandle_, &SystemTable_);
}

void Firmware::PrepareForMain() {
  gImageHandle = ImageHandle_;
  gST = &SystemTable_;
  gBS = &BootServices_;
}

void Firmware::SetArguments(std::vector<std::u16string> Arguments) {
  ArgStorage_ = std::move(Arguments);
  Argv_.clear();
  for (std::u16string& Argument : ArgStorage_)
    Argv_.push_back(Argument.data());
  Argv_.push_back(nullptr);
}

void Firmware::InstallShellParameters(std::vector<std::u16string> Arguments) {
  SetArguments(std::move(Arguments));
  ShellParameters_.Argv = Argv_.data();
  ShellParameters_.Argc = ArgStorage_.size();
  ImageProtocols_[GuidText(EFI_SHELL_PARAMETERS_PROTOCOL_GUID)] = &ShellParameters_;
}

void Firmware::InstallShellInterface(std::vector<std::u16string> Arguments) {
  SetArguments(std::move(Arguments));
  ShellInterface_.ImageHandle = ImageHandle_;
  ShellInterface_.Argv = Argv_.data();
  ShellInterface_.Argc = ArgStorage_.size();
  ImageProtocols_[GuidText(SHELL_INTERFACE_PROTOCOL_GUID)] = &ShellInterface_;
}

std::u16string Firmware::ArgvText(int Index) const {
  return ArgStorage_.at(Index);
}

void Firmware::SetGraphicsMode(UINT32 Width, UINT32 Height) {
  HasGraphics_ = true;
  GraphicsInfo.HorizontalResolution = Width;
  GraphicsInfo.VerticalResolution = Height;
  GraphicsInfo.PixelsPerScanLine = Width;
  GraphicsInfo.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  FrameBuffer.assign(static_cast<size_t>(Width) * Height, 0);
}

int Firmware::OpenProtocolCount() const {
  int Count = 0;
  for (const auto& [Guid, Opens] : OpenCounts_)
    Count += Opens;
  return Count;
}

TextConsole* Firmware::ConsoleOf(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Protocol) {
  if (Protocol == &ConOut.Protocol)
    return &ConOut;
  if (Protocol == &StdErr.Protocol)
    return &StdErr;
  Faults.push_back("unknown console");
  return nullptr;
}

EFI_STATUS EFIAPI Firmware::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  Firmware& F = Current();
  F.Calls.push_back("AllocatePool");
  F.PoolSizes.push_back(Size);
  F.PoolTypes.push_back(Type);
  if (Buffer == nullptr)
    return EFI_INVALID_PARAMETER;
  if (F.PoolFails(Size))
    return EFI_OUT_OF_RESOURCES;
  auto Memory = std::make_unique<uint8_t[]>(Size == 0 ? 1 : Size);
  std::memset(Memory.get(), 0xA5, Size); // pool is not zeroed
  *Buffer = Memory.get();
  F.LivePool_[*Buffer] = std::move(Memory);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Firmware::FreePool(VOID* Buffer) {
  Firmware& F = Current();
  F.Calls.push_back("FreePool");
  if (F.LivePool_.erase(Buffer) == 0) {
    F.Faults.push_back("FreePool of memory not allocated from pool");
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Firmware::OpenProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                         VOID** Interface, EFI_HANDLE Agent, EFI_HANDLE Controller,
                                         UINT32 Attributes) {
  Firmware& F = Current();
  F.Calls.push_back("OpenProtocol");
  F.Opens.push_back({Handle, *Protocol, Agent, Controller, Attributes});
  auto Found = F.ImageProtocols_.find(GuidText(*Protocol));
  if (Handle != F.ImageHandle_ || Found == F.ImageProtocols_.end())
    return EFI_UNSUPPORTED;
  if (Interface != nullptr)
    *Interface = Found->second;
  ++F.OpenCounts_[Found->first];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Firmware::CloseProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                          EFI_HANDLE Agent, EFI_HANDLE Controller) {
  Firmware& F = Current();
  F.Calls.push_back("CloseProtocol");
  F.Closes.push_back({Handle, *Protocol, Agent, Controller, 0});
  int& Opens = F.OpenCounts_[GuidText(*Protocol)];
  if (Handle != F.ImageHandle_ || Opens == 0) {
    F.Faults.push_back("CloseProtocol of a protocol not open: " + GuidText(*Protocol));
    return EFI_NOT_FOUND;
  }
  --Opens;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Firmware::LocateProtocol(const EFI_GUID* Protocol, VOID* Registration,
                                           VOID** Interface) {
  Firmware& F = Current();
  F.Calls.push_back("LocateProtocol");
  if (Registration != nullptr)
    F.Faults.push_back("LocateProtocol with a registration");
  if (Interface == nullptr)
    return EFI_INVALID_PARAMETER;
  if (!(*Protocol == EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID) || !F.HasGraphics_) {
    *Interface = F.LocateFailureInterface;
    return EFI_NOT_FOUND;
  }
  *Interface = F.LocateReturnsNullInterface ? nullptr : &F.Graphics;
  return F.LocateProtocolStatus;
}

EFI_STATUS EFIAPI Firmware::Stall(UINTN Microseconds) {
  Firmware& F = Current();
  F.Calls.push_back("Stall");
  F.Stalls.push_back(Microseconds);
  return F.StallStatus;
}

EFI_STATUS EFIAPI Firmware::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, CHAR16* String) {
  Firmware& F = Current();
  F.Calls.push_back("OutputString");
  if (TextConsole* Console = F.ConsoleOf(This))
    Console->Text += String;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Firmware::QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber,
                                      UINTN* Columns, UINTN* Rows) {
  Firmware& F = Current();
  F.Calls.push_back("QueryMode");
  F.QueryModes.push_back({This, ModeNumber});
  TextConsole* Console = F.ConsoleOf(This);
  if (Console == nullptr || EFI_ERROR(Console->QueryModeStatus))
    return Console != nullptr ? Console->QueryModeStatus : EFI_DEVICE_ERROR;
  *Columns = kConsoleColumns;
  *Rows = kConsoleRows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Firmware::Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL* This,
                                EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Colour,
                                EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation, UINTN SourceX,
                                UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                                UINTN Height, UINTN Delta) {
  Firmware& F = Current();
  F.Calls.push_back("Blt");
  BltCall Call{This,         {},           Operation, SourceX, SourceY,
               DestinationX, DestinationY, Width,     Height,  Delta};
  if (Colour != nullptr)
    Call.Colour = *Colour;
  F.Blts.push_back(Call);
  EFI_STATUS Status = EFI_ERROR(F.BltStatus) ? F.BltStatus : F.Fill(Call);
  if (F.OnBlt)
    F.OnBlt(Call);
  return Status;
}

// Paints as the firmware's fill does: only a rectangle wholly on the screen.
EFI_STATUS Firmware::Fill(const BltCall& Call) {
  const UINTN Columns = GraphicsInfo.HorizontalResolution;
  const UINTN Rows = GraphicsInfo.VerticalResolution;
  if (Call.Operation != EfiBltVideoFill || Call.Width == 0 || Call.Height == 0 ||
      Call.DestinationX + Call.Width > Columns || Call.DestinationY + Call.Height > Rows)
    return EFI_INVALID_PARAMETER;
  const UINT32 Value =
      (UINT32{Call.Colour.Red} << 16) | (UINT32{Call.Colour.Green} << 8) | Call.Colour.Blue;
  for (UINTN Y = Call.DestinationY; Y < Call.DestinationY + Call.Height; ++Y)
    for (UINTN X = Call.DestinationX; X < Call.DestinationX + Call.Width; ++X)
      FrameBuffer[Y * Columns + X] = Value;
  return EFI_SUCCESS;
}

} // namespace fake
