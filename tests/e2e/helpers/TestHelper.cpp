// Test-only commands that end-to-end scripts need and the shell lacks:
//   mode WxH   sets the graphics output's mode of that size, and prints nothing when it can;
//   detach     takes every graphics output away: disconnects each controller from the driver
//              that made a device's graphics output as its child (or, for one on a controller's
//              own handle, every driver of that handle), and fails, saying which, when any
//              graphics output remains to be found;
//   info       writes the graphics output's current mode and the text console's size on the
//              serial port as one line (SF-GOP ...), so that a test reads the pixel format and the
//              cursor cell's place from the firmware itself;
//   say TEXT   writes TEXT on the serial port;
//   mark TEXT  writes TEXT on the serial port, and then waits for one key;
//   copy SX SY DX DY W H  paints 256 pixels of the rows from the smaller of SY and DY to 4 rows
//              past the copy's last with a pattern that names each pixel (red x, green y, blue
//              their upper bits), does that VideoToVideo, writes what VideoToBltBuffer reads of
//              those rows on the serial port (SF-COPY status, then SF-ROW Y and hex RRGGBB per
//              pixel, or SF-UNREAD Y status) and waits for one key, so that a test compares the
//              screen itself too.
// What they write goes on the serial port itself, past the console: it reaches the serial log but
// never the screen.
#include <startup/entry.h>
#include <startup/globals.h>
#include <startup/print.h>

namespace {

// The serial port the firmware's console shares: a 16550 at an I/O port or in memory (byte-wide
// registers, as on QEMU's RISC-V virt machine), or a PL011 in memory.
// The target's row in the toolchain's table names it (TEST_HELPER_UART, TEST_HELPER_UART_BASE).
struct Pc16550 {
  static void Put(UINTN Base, UINT8 Byte);
};
struct Mmio16550 {
  static void Put(UINTN Base, UINT8 Byte) {
    constexpr UINTN kLineStatus = 5;
    constexpr UINT8 kTransmitEmpty = 1u << 5;
    while ((*reinterpret_cast<volatile UINT8*>(Base + kLineStatus) & kTransmitEmpty) == 0) {
    }
    *reinterpret_cast<volatile UINT8*>(Base) = Byte;
  }
};
struct Pl011 {
  static void Put(UINTN Base, UINT8 Byte) {
    constexpr UINTN kFlags = 0x18;
    constexpr UINT32 kTransmitFull = 1u << 5;
    while (*reinterpret_cast<volatile UINT32*>(Base + kFlags) & kTransmitFull) {
    }
    *reinterpret_cast<volatile UINT32*>(Base) = Byte;
  }
};

// Port instructions exist on the x86 family only.
#if defined(__i386__) || defined(__x86_64__)
void Pc16550::Put(UINTN Base, UINT8 Byte) {
  constexpr UINT16 kLineStatus = 5;
  constexpr UINT8 kTransmitEmpty = 1u << 5;
  auto Port = static_cast<UINT16>(Base);
  UINT8 Status = 0;
  do {
    asm volatile("inb %1, %0" : "=a"(Status) : "Nd"(static_cast<UINT16>(Port + kLineStatus)));
  } while ((Status & kTransmitEmpty) == 0);
  asm volatile("outb %0, %1" : : "a"(Byte), "Nd"(Port));
}
#endif

using Uart = TEST_HELPER_UART;
constexpr UINTN kUartBase = TEST_HELPER_UART_BASE;

constexpr UINT64 kKeyTimeout100ns = 120ull * 10000000ull;
constexpr int kFailed = -1;

bool Equal(const CHAR16* A, const CHAR16* B) {
  for (; *A != u'\0' && *A == *B; ++A, ++B) {
  }
  return *A == *B;
}

// Decimal digits up to Stop; false on anything else or on an empty or absurd number.
bool ParseNumber(const CHAR16*& Text, CHAR16 Stop, UINT32& Value) {
  Value = 0;
  const CHAR16* Start = Text;
  for (; *Text != Stop; ++Text) {
    if (*Text < u'0' || *Text > u'9' || Value > 100000)
      return false;
    Value = Value * 10 + static_cast<UINT32>(*Text - u'0');
  }
  return Text != Start;
}

bool ParseSize(const CHAR16* Text, UINT32& Width, UINT32& Height) {
  if (!ParseNumber(Text, u'x', Width))
    return false;
  ++Text;
  return ParseNumber(Text, u'\0', Height);
}

// The graphics output with a mode to read, or null (Status then says why, when it can).
EFI_GRAPHICS_OUTPUT_PROTOCOL* LocateGraphics(EFI_STATUS& Status) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics = nullptr;
  Status = gBS->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                               reinterpret_cast<VOID**>(&Graphics));
  if (EFI_ERROR(Status) || Graphics == nullptr || Graphics->Mode == nullptr)
    return nullptr;
  return Graphics;
}

int SetMode(const CHAR16* Size) {
  UINT32 Width = 0;
  UINT32 Height = 0;
  if (!ParseSize(Size, Width, Height)) {
    Print(u"mode: %s is not WIDTHxHEIGHT\n", Size);
    return kFailed;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics = LocateGraphics(Status);
  if (Graphics == nullptr) {
    Print(u"mode: no graphics output: %r\n", Status);
    return kFailed;
  }
  for (UINT32 Mode = 0; Mode < Graphics->Mode->MaxMode; ++Mode) {
    UINTN InfoSize = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info = nullptr;
    if (EFI_ERROR(Graphics->QueryMode(Graphics, Mode, &InfoSize, &Info)) || Info == nullptr)
      continue;
    bool Match = Info->HorizontalResolution == Width && Info->VerticalResolution == Height;
    gBS->FreePool(Info);
    if (!Match)
      continue;
    Status = Graphics->SetMode(Graphics, Mode);
    if (EFI_ERROR(Status)) {
      Print(u"mode: setting mode %u (%ux%u) failed: %r\n", Mode, Width, Height, Status);
      return kFailed;
    }
    return 0;
  }
  Print(u"mode: the graphics output has no %ux%u mode among its %u\n", Width, Height,
        Graphics->Mode->MaxMode);
  return kFailed;
}

// A driver and the controller it made a graphics output for.
struct Maker {
  EFI_HANDLE Controller = nullptr;
  EFI_HANDLE Driver = nullptr;
};

// A driver that made Child as a child of one of its controllers: one that opened a protocol of
// that controller for it. Controller is null when none did.
Maker MakerOf(EFI_HANDLE Child) {
  Maker Found;
  UINTN Handles = 0;
  EFI_HANDLE* All = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Handles, &All)))
    return Found;
  for (UINTN H = 0; H < Handles && Found.Controller == nullptr; ++H) {
    EFI_GUID** Protocols = nullptr;
    UINTN ProtocolCount = 0;
    if (EFI_ERROR(gBS->ProtocolsPerHandle(All[H], &Protocols, &ProtocolCount)))
      continue;
    for (UINTN P = 0; P < ProtocolCount && Found.Controller == nullptr; ++P) {
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries = nullptr;
      UINTN Opened = 0;
      if (EFI_ERROR(gBS->OpenProtocolInformation(All[H], Protocols[P], &Entries, &Opened)))
        continue;
      for (UINTN E = 0; E < Opened && Found.Controller == nullptr; ++E) {
        if (Entries[E].ControllerHandle == Child &&
            (Entries[E].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0)
          Found = {All[H], Entries[E].AgentHandle};
      }
      gBS->FreePool(Entries);
    }
    gBS->FreePool(Protocols);
  }
  gBS->FreePool(All);
  return Found;
}

bool Disconnect(EFI_HANDLE Controller, EFI_HANDLE Driver) {
  const EFI_STATUS Status = gBS->DisconnectController(Controller, Driver, nullptr);
  if (EFI_ERROR(Status))
    Print(u"detach: disconnecting controller %p from driver %p failed: %r\n", Controller, Driver,
          Status);
  return !EFI_ERROR(Status);
}

// A graphics output on a handle without a device path is no device's: the console splitter's,
// which forwards to the devices' and goes with them. It is passed over, since the splitter counts
// every console device as its controller, the serial port's too.
bool OfADevice(EFI_HANDLE Handle) {
  VOID* Path = nullptr;
  return !EFI_ERROR(gBS->HandleProtocol(Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path)) &&
         Path != nullptr;
}

// Disconnects one maker of the first device's graphics output there is (Found: there was one).
// Each disconnect may take other handles with it, so the next is looked for afresh.
bool DetachFirst(bool& Found) {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  Found = false;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                        &Count, &Handles)))
    return true;
  EFI_HANDLE Device = nullptr;
  for (UINTN H = 0; H < Count && Device == nullptr; ++H)
    Device = OfADevice(Handles[H]) ? Handles[H] : nullptr;
  gBS->FreePool(Handles);
  if (Device == nullptr)
    return true;
  Found = true;
  // Without a maker, a driver of the device's own handle may have made it.
  const Maker Made = MakerOf(Device);
  return Made.Controller != nullptr ? Disconnect(Made.Controller, Made.Driver)
                                    : Disconnect(Device, nullptr);
}

int Detach() {
  // A graphics output that no disconnect takes away is found again each time; the passes end.
  constexpr UINTN kPasses = 16;
  bool Found = true;
  for (UINTN Pass = 0; Pass < kPasses && Found; ++Pass) {
    if (!DetachFirst(Found))
      return kFailed;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics = LocateGraphics(Status);
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  const EFI_STATUS Listed = gBS->LocateHandleBuffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                    nullptr, &Count, &Handles);
  if (!EFI_ERROR(Listed)) {
    for (UINTN H = 0; H < Count; ++H)
      Print(u"detach: a graphics output remains on handle %p (%s)\n", Handles[H],
            OfADevice(Handles[H]) ? u"a device's" : u"no device's");
    gBS->FreePool(Handles);
  }
  if (Graphics != nullptr || Status != EFI_NOT_FOUND || Listed != EFI_NOT_FOUND) {
    Print(u"detach: graphics output still found: LocateProtocol %r, LocateHandleBuffer %r\n",
          Status, Listed);
    return kFailed;
  }
  return 0;
}

void WriteSerial(const CHAR16* Text) {
  for (const CHAR16* C = Text; *C != u'\0'; ++C)
    Uart::Put(kUartBase, *C < 0x80 ? static_cast<UINT8>(*C) : '?');
}

void WriteSerialLine(int Argc, CHAR16** Argv) {
  for (int Arg = 2; Arg < Argc; ++Arg) {
    if (Arg > 2)
      WriteSerial(u" ");
    WriteSerial(Argv[Arg]);
  }
  WriteSerial(u"\r\n");
}

void TextSize(UINT32& Columns, UINT32& Rows) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out = gST->ConOut;
  UINTN C = 0;
  UINTN R = 0;
  if (Out == nullptr || Out->Mode == nullptr ||
      EFI_ERROR(Out->QueryMode(Out, static_cast<UINTN>(Out->Mode->Mode), &C, &R)))
    C = R = 0;
  Columns = static_cast<UINT32>(C);
  Rows = static_cast<UINT32>(R);
}

int Info() {
  CHAR16 Line[200];
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics = LocateGraphics(Status);
  if (Graphics == nullptr || Graphics->Mode->Info == nullptr) {
    SPrint(Line, sizeof Line / sizeof Line[0], u"SF-GOP none %r\n", Status);
    WriteSerial(Line);
    return 0;
  }
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE& Mode = *Graphics->Mode;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& Info = *Mode.Info;
  const EFI_PIXEL_BITMASK& Masks = Info.PixelInformation;
  UINT32 Columns = 0;
  UINT32 Rows = 0;
  TextSize(Columns, Rows);
  SPrint(Line, sizeof Line / sizeof Line[0],
         u"SF-GOP mode=%u/%u size=%ux%u format=%u masks=%08x,%08x,%08x,%08x stride=%u "
         u"text=%ux%u\n",
         Mode.Mode, Mode.MaxMode, Info.HorizontalResolution, Info.VerticalResolution,
         static_cast<UINT32>(Info.PixelFormat), Masks.RedMask, Masks.GreenMask, Masks.BlueMask,
         Masks.ReservedMask, Info.PixelsPerScanLine, Columns, Rows);
  WriteSerial(Line);
  return 0;
}

int WaitForKey() {
  EFI_EVENT Timer = nullptr;
  EFI_STATUS Status = gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer);
  if (EFI_ERROR(Status)) {
    Print(u"mark: no timer: %r\n", Status);
    return kFailed;
  }
  Status = gBS->SetTimer(Timer, TimerRelative, kKeyTimeout100ns);
  EFI_EVENT Events[] = {gST->ConIn->WaitForKey, Timer};
  UINTN Index = 0;
  if (!EFI_ERROR(Status))
    Status = gBS->WaitForEvent(2, Events, &Index);
  gBS->CloseEvent(Timer);
  if (EFI_ERROR(Status) || Index != 0) {
    Print(u"mark: no key came: %r\n", EFI_ERROR(Status) ? Status : EFI_TIMEOUT);
    return kFailed;
  }
  EFI_INPUT_KEY Key = {};
  Status = gST->ConIn->ReadKeyStroke(gST->ConIn, &Key);
  if (EFI_ERROR(Status)) {
    Print(u"mark: reading the key failed: %r\n", Status);
    return kFailed;
  }
  return 0;
}

constexpr UINT32 kCopyWidth = 256;
constexpr UINT32 kCopyRows = 64;

EFI_GRAPHICS_OUTPUT_BLT_PIXEL Named(UINT32 X, UINT32 Y) {
  return {static_cast<UINT8>(((X >> 8) << 4) | ((Y >> 8) & 0xF)), static_cast<UINT8>(Y),
          static_cast<UINT8>(X), 0};
}

int Copy(CHAR16** Argv) {
  UINT32 V[6];
  for (int I = 0; I < 6; ++I) {
    const CHAR16* Text = Argv[2 + I];
    if (!ParseNumber(Text, u'\0', V[I])) {
      Print(u"copy: %s is not a number\n", Argv[2 + I]);
      return kFailed;
    }
  }
  const UINT32 Top = V[1] < V[3] ? V[1] : V[3];
  const UINT32 Rows = (V[1] > V[3] ? V[1] : V[3]) + V[5] + 4 - Top;
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics = LocateGraphics(Status);
  if (Graphics == nullptr || Rows > kCopyRows || V[0] + V[4] > kCopyWidth ||
      V[2] + V[4] > kCopyWidth) {
    Print(u"copy: no graphics output (%r), or the copy leaves %u by %u\n", Status, kCopyWidth,
          kCopyRows);
    return kFailed;
  }
  static EFI_GRAPHICS_OUTPUT_BLT_PIXEL Band[kCopyWidth * kCopyRows];
  for (UINT32 Y = 0; Y < Rows; ++Y)
    for (UINT32 X = 0; X < kCopyWidth; ++X)
      Band[Y * kCopyWidth + X] = Named(X, Top + Y);
  Status = Graphics->Blt(Graphics, Band, EfiBltBufferToVideo, 0, 0, 0, Top, kCopyWidth, Rows, 0);
  if (!EFI_ERROR(Status))
    Status =
        Graphics->Blt(Graphics, nullptr, EfiBltVideoToVideo, V[0], V[1], V[2], V[3], V[4], V[5], 0);
  CHAR16 Line[80];
  SPrint(Line, sizeof Line / sizeof Line[0], u"SF-COPY %r\r\n", Status);
  WriteSerial(Line);
  for (UINT32 Y = 0; Y < Rows; ++Y) {
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Row = &Band[Y * kCopyWidth];
    Status =
        Graphics->Blt(Graphics, Row, EfiBltVideoToBltBuffer, 0, Top + Y, 0, 0, kCopyWidth, 1, 0);
    if (EFI_ERROR(Status)) {
      SPrint(Line, sizeof Line / sizeof Line[0], u"SF-UNREAD %u %r\r\n", Top + Y, Status);
      WriteSerial(Line);
      continue;
    }
    SPrint(Line, sizeof Line / sizeof Line[0], u"SF-ROW %u ", Top + Y);
    WriteSerial(Line);
    for (UINT32 X = 0; X < kCopyWidth; ++X) {
      SPrint(Line, sizeof Line / sizeof Line[0], u"%02x%02x%02x", Row[X].Red, Row[X].Green,
             Row[X].Blue);
      WriteSerial(Line);
    }
    WriteSerial(u"\r\n");
  }
  return WaitForKey();
}

} // namespace

extern "C" int main(int Argc, CHAR16** Argv) {
  if (Argc == 3 && Equal(Argv[1], u"mode"))
    return SetMode(Argv[2]);
  if (Argc == 2 && Equal(Argv[1], u"info"))
    return Info();
  if (Argc == 2 && Equal(Argv[1], u"detach"))
    return Detach();
  if (Argc == 8 && Equal(Argv[1], u"copy"))
    return Copy(Argv);
  const bool Mark = Argc >= 3 && Equal(Argv[1], u"mark");
  if (Mark || (Argc >= 3 && Equal(Argv[1], u"say"))) {
    WriteSerialLine(Argc, Argv);
    return Mark ? WaitForKey() : 0;
  }
  Print(u"usage: TestHelper mode WIDTHxHEIGHT | TestHelper info | TestHelper say TEXT... | "
        u"TestHelper mark TEXT... | TestHelper copy SX SY DX DY W H | TestHelper detach\n");
  return kFailed;
}
