/*
 * Fills a UEFI system table, its boot services and two text consoles with static functions that
 * find the live object through gCurrent, because UEFI calls carry no context of their own. A call
 * usually notes its arguments first, then hands its work as a lambda to Service, which numbers the
 * call, applies the injected status and records the result. Bookkeeping of refused frees and
 * closes follows after Service, so that the leak counts can tell the firmware's refusals from the
 * caller's neglect. A Blt goes on to Fill, which checks the rectangle and paints the frame buffer.
 * The object must be alive whenever a service is called.
 */
#include "fake_firmware.h"

#include <startup/entry.h>
#include <startup/globals.h>

#include <cstdio>
#include <cstring>

namespace fake {
namespace {

// Set by the constructor and cleared by the destructor. Current dereferences it unchecked, and a
// second Firmware made while one is alive would take over its callbacks.
Firmware* gCurrent;

} // namespace

// The maps of protocols use this text as their key, upper-case hex included, so a test that adds
// to Protocols should build its keys here too.
std::string GuidText(const EFI_GUID& Guid) {
  // 32 hex digits, 4 dashes and the terminator take 37 bytes.
  char Text[40];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1,
                Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
                Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

// The handle is the address of a member, which makes it non-null and distinct from other objects
// without meaning anything.
Firmware::Firmware() : ImageHandle_(&ImageHandleObject_) {
  gCurrent = this;
  // A run of the image makes about 210 calls: grow the records once, not call by call (the fault
  // sweep starts thousands of runs).
  Calls.reserve(256);
  Returns.reserve(256);
  Blts.reserve(128);
  Stalls.reserve(128);
  // The image's globals outlive a Firmware, so what an earlier test left in them is cleared here.
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;

  // The remaining slots stay null from the table's initialisation, so a call of a service not set
  // up crashes at once.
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
  // Only a non-null address: the object behind it is an int, so nothing may be called through this
  // table until a real one replaces it.
  SystemTable_.RuntimeServices = reinterpret_cast<EFI_RUNTIME_SERVICES*>(&RuntimeServicesObject_);
  SystemTable_.ConIn = &ConIn;
  SystemTable_.ConOut = &ConOut.Protocol;
  SystemTable_.StdErr = &StdErr.Protocol;

  Graphics.Blt = Blt;
  // The wiring alone does not make the output findable: LocateProtocol's built-in answer waits for
  // HasGraphics_, which SetGraphicsMode sets.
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

// Leaves gRT as it is: null after the constructor, unless something else has set it since.
void Firmware::PrepareForMain() {
  gImageHandle = ImageHandle_;
  gST = &SystemTable_;
  gBS = &BootServices_;
}

// The name is pushed first, so the size of Calls is this call's number, from 1. With Inject.Call 3
// the third call is hit, and with FromThereOn the fourth and later ones too. Returns matches Calls
// index by index only while Do makes no service call itself, since a nested call would push its
// status first.
template <typename Work> EFI_STATUS Firmware::Service(const char* Name, const Work& Do) {
  Calls.push_back(Name);
  const size_t N = Calls.size();
  const bool Hit =
      Inject.Call != 0 && (N == Inject.Call || (Inject.FromThereOn && N > Inject.Call));
  EFI_STATUS Status;
  if (Hit && EFI_ERROR(Inject.Status)) {
    Status = Inject.Status;
  } else {
    Status = Do();
    // An injected warning replaces success only; an error the work itself gave is kept.
    if (Hit && !EFI_ERROR(Status))
      Status = Inject.Status;
  }
  Returns.push_back(Status);
  return Status;
}

// The pointers are taken once the strings are in their final place. Changing List.Texts afterwards
// would leave Argv dangling.
void Firmware::SetArguments(ArgumentList& List, std::vector<std::u16string> Arguments) {
  List.Texts = std::move(Arguments);
  List.Argv.clear();
  for (std::u16string& Argument : List.Texts)
    List.Argv.push_back(Argument.data());
  List.Argv.push_back(nullptr);
  LastArguments_ = &List;
}

void Firmware::InstallShellParameters(std::vector<std::u16string> Arguments) {
  SetArguments(ParametersArguments_, std::move(Arguments));
  ShellParameters_.Argv = ParametersArguments_.Argv.data();
  // Counted from Texts, because Argv has one entry more for the closing null: two arguments give
  // Argc 2 and three pointers.
  ShellParameters_.Argc = ParametersArguments_.Texts.size();
  ImageProtocols_[GuidText(EFI_SHELL_PARAMETERS_PROTOCOL_GUID)] = &ShellParameters_;
}

void Firmware::InstallShellInterface(std::vector<std::u16string> Arguments) {
  SetArguments(InterfaceArguments_, std::move(Arguments));
  ShellInterface_.ImageHandle = ImageHandle_;
  ShellInterface_.Argv = InterfaceArguments_.Argv.data();
  ShellInterface_.Argc = InterfaceArguments_.Texts.size();
  ImageProtocols_[GuidText(SHELL_INTERFACE_PROTOCOL_GUID)] = &ShellInterface_;
}

void Firmware::SetGraphicsMode(UINT32 Width, UINT32 Height, bool Paint) {
  HasGraphics_ = true;
  GraphicsInfo.HorizontalResolution = Width;
  GraphicsInfo.VerticalResolution = Height;
  GraphicsInfo.PixelsPerScanLine = Width;
  GraphicsInfo.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  GraphicsInfo.PixelInformation = {};
  // Widened before multiplying: 65536 by 65536 would wrap to 0 in 32 bits and pass the limit
  // below.
  const uint64_t Pixels = uint64_t{Width} * Height;
  if (Paint && Pixels <= kMaxPaintedPixels) {
    FrameWidth_ = Width;
    FrameHeight_ = Height;
    FrameBuffer.assign(static_cast<size_t>(Pixels), 0);
  } else {
    // An empty buffer is what tells Fill to check a rectangle without painting it.
    FrameWidth_ = FrameHeight_ = 0;
    FrameBuffer.clear();
  }
}

size_t Firmware::LeakedPoolCount() const {
  size_t Count = 0;
  for (const auto& [Address, Memory] : LivePool_)
    Count += RefusedFrees_.count(Address) == 0 ? 1 : 0;
  return Count;
}

int Firmware::OpenProtocolCount() const {
  int Count = 0;
  for (const auto& [Guid, Opens] : OpenCounts_)
    Count += Opens;
  return Count;
}

// Worked out per protocol: three opens standing with one refused close leave two unclosed. The
// difference stops at zero because a refused close may succeed when tried again, leaving 0 opens
// against 1 refusal, and a negative count would hide another protocol's leak.
int Firmware::UnclosedProtocolCount() const {
  int Count = 0;
  for (const auto& [Guid, Opens] : OpenCounts_) {
    auto Refused = RefusedCloses_.find(Guid);
    const int Tried = Refused == RefusedCloses_.end() ? 0 : Refused->second;
    Count += Opens > Tried ? Opens - Tried : 0;
  }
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
  // Noted before Service, so that requests refused by injection are listed as well.
  F.PoolSizes.push_back(Size);
  F.PoolTypes.push_back(Type);
  return F.Service("AllocatePool", [&]() -> EFI_STATUS {
    if (Buffer == nullptr)
      return EFI_INVALID_PARAMETER;
    if (F.PoolFails(Size))
      return EFI_OUT_OF_RESOURCES;
    auto Memory = std::make_unique<uint8_t[]>(Size == 0 ? 1 : Size);
    std::memset(Memory.get(), 0xA5, Size); // pool is not zeroed
    *Buffer = Memory.get();
    // LivePool_ owns the block from here. FreePool releases it by erasing the entry, and what is
    // still there goes with the Firmware.
    F.LivePool_[*Buffer] = std::move(Memory);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Firmware::FreePool(VOID* Buffer) {
  Firmware& F = Current();
  EFI_STATUS Status = F.Service("FreePool", [&]() -> EFI_STATUS {
    if (F.LivePool_.erase(Buffer) == 0) {
      F.Faults.push_back("FreePool of memory not allocated from pool");
      return EFI_INVALID_PARAMETER;
    }
    // The host may hand out the same address again, and a stale mark would hide a leak of the new
    // block.
    F.RefusedFrees_.erase(Buffer);
    return EFI_SUCCESS;
  });
  // Still live after an error means that the injection stopped the work; a pointer that never came
  // from the pool is not marked.
  if (EFI_ERROR(Status) && F.LivePool_.count(Buffer) != 0)
    F.RefusedFrees_.insert(Buffer);
  return Status;
}

EFI_STATUS EFIAPI Firmware::OpenProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                         VOID** Interface, EFI_HANDLE Agent, EFI_HANDLE Controller,
                                         UINT32 Attributes) {
  Firmware& F = Current();
  F.Opens.push_back({Handle, *Protocol, Agent, Controller, Attributes});
  return F.Service("OpenProtocol", [&]() -> EFI_STATUS {
    auto Found = F.ImageProtocols_.find(GuidText(*Protocol));
    if (Handle != F.ImageHandle_ || Found == F.ImageProtocols_.end())
      return EFI_UNSUPPORTED;
    if (Interface != nullptr)
      *Interface = F.OpenReturnsNullInterface ? nullptr : Found->second;
    // Counted even when the interface handed back is null, so the caller still owes a close.
    ++F.OpenCounts_[Found->first];
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Firmware::CloseProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                          EFI_HANDLE Agent, EFI_HANDLE Controller) {
  Firmware& F = Current();
  F.Closes.push_back({Handle, *Protocol, Agent, Controller, 0});
  const std::string Guid = GuidText(*Protocol);
  EFI_STATUS Status = F.Service("CloseProtocol", [&]() -> EFI_STATUS {
    int& Opens = F.OpenCounts_[Guid];
    if (Handle != F.ImageHandle_ || Opens == 0) {
      F.Faults.push_back("CloseProtocol of a protocol not open: " + Guid);
      return EFI_NOT_FOUND;
    }
    --Opens;
    return EFI_SUCCESS;
  });
  // Capped at the number of opens standing: one open whose close is refused twice counts as one
  // refusal.
  if (EFI_ERROR(Status) && F.OpenCounts_[Guid] > F.RefusedCloses_[Guid])
    ++F.RefusedCloses_[Guid];
  return Status;
}

EFI_STATUS EFIAPI Firmware::LocateProtocol(const EFI_GUID* Protocol, VOID* Registration,
                                           VOID** Interface) {
  Firmware& F = Current();
  return F.Service("LocateProtocol", [&]() -> EFI_STATUS {
    if (Registration != nullptr)
      F.Faults.push_back("LocateProtocol with a registration");
    if (Interface == nullptr)
      return EFI_INVALID_PARAMETER;
    // Looked up first, so an entry in Protocols takes precedence even for the graphics output's
    // GUID.
    if (auto Other = F.Protocols.find(GuidText(*Protocol)); Other != F.Protocols.end()) {
      *Interface = Other->second;
      return EFI_SUCCESS;
    }
    if (!(*Protocol == EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID) || !F.HasGraphics_) {
      *Interface = F.LocateFailureInterface;
      return EFI_NOT_FOUND;
    }
    *Interface = F.LocateReturnsNullInterface ? nullptr : &F.Graphics;
    // May be an error although the interface has been filled in, which shows whether the caller
    // goes by the status.
    return F.LocateProtocolStatus;
  });
}

EFI_STATUS EFIAPI Firmware::Stall(UINTN Microseconds) {
  Firmware& F = Current();
  F.Stalls.push_back(Microseconds);
  EFI_STATUS Status = F.Service("Stall", [&]() -> EFI_STATUS { return F.StallStatus; });
  // Outside Service, so the hook runs for a stall refused by injection too. No real time passes.
  if (F.OnStall)
    F.OnStall(F.Stalls.size() - 1);
  return Status;
}

EFI_STATUS EFIAPI Firmware::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, CHAR16* String) {
  Firmware& F = Current();
  return F.Service("OutputString", [&]() -> EFI_STATUS {
    // Misuse goes to Faults while the caller still sees success, so tests have to look at Faults.
    if (String == nullptr)
      F.Faults.push_back("OutputString of a null string");
    else if (TextConsole* Console = F.ConsoleOf(This))
      Console->Text += String;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Firmware::QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber,
                                      UINTN* Columns, UINTN* Rows) {
  Firmware& F = Current();
  F.QueryModes.push_back({This, ModeNumber});
  return F.Service("QueryMode", [&]() -> EFI_STATUS {
    TextConsole* Console = F.ConsoleOf(This);
    if (Console == nullptr)
      return EFI_DEVICE_ERROR;
    if (EFI_ERROR(Console->QueryModeStatus))
      return Console->QueryModeStatus;
    // As the firmware does: only the modes it has.
    if (Console->Mode.MaxMode <= 0 || ModeNumber >= static_cast<UINTN>(Console->Mode.MaxMode))
      return EFI_UNSUPPORTED;
    if (Columns == nullptr || Rows == nullptr)
      return EFI_INVALID_PARAMETER;
    *Columns = Console->Columns;
    *Rows = Console->Rows;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Firmware::Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL* This,
                                EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Colour,
                                EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation, UINTN SourceX,
                                UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                                UINTN Height, UINTN Delta) {
  Firmware& F = Current();
  BltCall Call{This,         {},    Operation, SourceX, SourceY, DestinationX,
               DestinationY, Width, Height,    Delta,   Colour};
  // Copied by value because the caller's buffer may be gone when a test looks at the record.
  if (Colour != nullptr)
    Call.Colour = *Colour;
  F.Blts.push_back(Call);
  EFI_STATUS Status = F.Service("Blt", [&]() -> EFI_STATUS {
    const EFI_STATUS Refusal = F.BltStatusOf ? F.BltStatusOf(Call) : F.BltStatus;
    // Only an error stops the fill; a warning in BltStatus is dropped in favour of Fill's own
    // result.
    return EFI_ERROR(Refusal) ? Refusal : F.Fill(Call);
  });
  if (F.OnBlt)
    F.OnBlt(Call);
  return Status;
}

// Paints as the firmware's fill does: only a rectangle wholly on the screen of its current mode
// (reads of the screen go to ReadBack).
// Only the fake's own graphics output with a frame buffer paints; any other call is only checked.
EFI_STATUS Firmware::Fill(const BltCall& Call) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info =
      Call.This != nullptr && Call.This->Mode != nullptr ? Call.This->Mode->Info : nullptr;
  if (Info == nullptr)
    return EFI_DEVICE_ERROR;
  if (Call.Operation == EfiBltVideoToBltBuffer)
    return ReadBack(Call);
  const uint64_t Right = uint64_t{Call.DestinationX} + Call.Width;
  const uint64_t Bottom = uint64_t{Call.DestinationY} + Call.Height;
  // The far edges are exclusive: on a screen 800 wide, X 790 with Width 10 ends at 800 and passes,
  // while Width 11 is refused.
  if (Call.Operation != EfiBltVideoFill || Call.Width == 0 || Call.Height == 0 ||
      Right > Info->HorizontalResolution || Bottom > Info->VerticalResolution)
    return EFI_INVALID_PARAMETER;
  // The frame is checked separately from the mode because GraphicsInfo is public and may no longer
  // match the buffer's size.
  if (Call.This != &Graphics || FrameBuffer.empty() || Right > FrameWidth_ || Bottom > FrameHeight_)
    return EFI_SUCCESS;
  // Red 0x12, green 0x34 and blue 0x56 become 0x00123456.
  const UINT32 Value =
      (UINT32{Call.Colour.Red} << 16) | (UINT32{Call.Colour.Green} << 8) | Call.Colour.Blue;
  // A row at a time through a pointer: far cheaper than an indexed store per pixel unoptimised.
  for (UINTN Y = Call.DestinationY; Y < Bottom; ++Y) {
    UINT32* Row = FrameBuffer.data() + static_cast<size_t>(Y) * FrameWidth_;
    for (UINTN X = Call.DestinationX; X < Right; ++X)
      Row[X] = Value;
  }
  return EFI_SUCCESS;
}

} // namespace fake
