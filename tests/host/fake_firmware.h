// A fake firmware for host tests: system table, boot services, consoles, graphics output and the
// shell's protocols, recording every call the code under test makes, and able to fail any of them.
#pragma once

#include <efi/efi.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fake {

struct OpenCall {
  EFI_HANDLE Handle;
  EFI_GUID Protocol;
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  UINT32 Attributes;
};

struct BltCall {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* This;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour;
  EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation;
  UINTN SourceX, SourceY, DestinationX, DestinationY, Width, Height, Delta;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Buffer; // as given
};

struct QueryModeCall {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Console;
  UINTN ModeNumber;
};

struct TextConsole {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol{};
  SIMPLE_TEXT_OUTPUT_MODE Mode{};
  std::u16string Text;
  EFI_STATUS QueryModeStatus = EFI_SUCCESS;
  UINTN Columns = 80, Rows = 25; // what QueryMode tells
};

// Fails the Nth service call (counted over every service, from 1), or every call from the Nth on,
// with Status. An error status makes the service do nothing and touch no out-parameter; a warning
// lets it do its work and then return the warning in place of success.
struct Injection {
  size_t Call = 0; // 0: nothing fails
  bool FromThereOn = false;
  EFI_STATUS Status = EFI_DEVICE_ERROR;
};

class Firmware {
public:
  // Modes larger than this many pixels get no frame buffer: their Blts are recorded, not painted.
  static constexpr uint64_t kMaxPaintedPixels = 4096ull * 4096;

  Firmware();
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  EFI_SYSTEM_TABLE* SystemTable() { return &SystemTable_; }
  EFI_HANDLE ImageHandle() { return ImageHandle_; }
  // Runs the image's entry point as the shell would.
  EFI_STATUS StartImage();
  // Records the tables as the image entry would, for tests that call main directly.
  void PrepareForMain();

  // Set-up.
  void InstallShellParameters(std::vector<std::u16string> Arguments);
  void InstallShellInterface(std::vector<std::u16string> Arguments);
  // The installed shell parameters, for lists no real argument vector makes (Argc 0, null Argv).
  EFI_SHELL_PARAMETERS_PROTOCOL& ShellParameters() { return ShellParameters_; }
  // Paint: keep a frame buffer and paint the fills into it (never for modes over
  // kMaxPaintedPixels); otherwise the Blts are only checked against the mode and recorded.
  void SetGraphicsMode(UINT32 Width, UINT32 Height, bool Paint = true);
  void RemoveConIn() { SystemTable_.ConIn = nullptr; }
  void RemoveConOut() { SystemTable_.ConOut = nullptr; }
  void RemoveStdErr() { SystemTable_.StdErr = nullptr; }

  Injection Inject;
  EFI_STATUS LocateProtocolStatus = EFI_SUCCESS; // returned with the interface when one exists
  bool LocateReturnsNullInterface = false;
  VOID* LocateFailureInterface = nullptr; // what a failed lookup leaves in the out-pointer
  bool OpenReturnsNullInterface = false;  // OpenProtocol succeeds with a null interface
  EFI_STATUS BltStatus = EFI_SUCCESS;     // EFI_SUCCESS: paint when in bounds
  std::function<EFI_STATUS(const BltCall&)> BltStatusOf; // when set, in place of BltStatus
  UINT8 ReadReserved = 0x5A; // what a read of the screen gives in each pixel's Reserved byte
  // A PixelBitMask mode of fewer than 8 bits a colour reads back each colour's top bits; the low
  // bits are zero, or with this, copies of the top ones.
  bool ReadBackRepeatsBits = false;
  std::map<std::string, VOID*> Protocols; // more that LocateProtocol finds, by GUID text
  EFI_STATUS StallStatus = EFI_SUCCESS;
  std::function<bool(UINTN Size)> PoolFails = [](UINTN) { return false; };
  std::function<void(const BltCall&)> OnBlt;
  std::function<void(size_t Index)> OnStall; // after the Index-th stall (from 0) is recorded

  // Observations.
  std::vector<std::string> Calls;  // names of the services called, in order
  std::vector<EFI_STATUS> Returns; // what each of them returned
  std::vector<OpenCall> Opens;
  std::vector<OpenCall> Closes;
  std::vector<BltCall> Blts;
  std::vector<UINTN> Stalls; // every stall asked for, refused or not
  std::vector<QueryModeCall> QueryModes;
  std::vector<UINTN> PoolSizes; // of every allocation asked for
  std::vector<EFI_MEMORY_TYPE> PoolTypes;
  std::vector<std::string> Faults; // misuse the fake noticed: bad frees, unbalanced closes

  TextConsole ConOut, StdErr;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL ConIn{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL Graphics{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE GraphicsMode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION GraphicsInfo{};
  std::vector<UINT32> FrameBuffer; // 0x00RRGGBB, row after row; empty when not painted

  UINT32 Pixel(UINT32 X, UINT32 Y) const {
    return FrameBuffer.at(static_cast<size_t>(Y) * FrameWidth_ + X);
  }
  // Pool still allocated, whatever the reason.
  size_t LivePoolCount() const { return LivePool_.size(); }
  // Pool still allocated that the code never asked to free: a FreePool the firmware refused
  // leaves its buffer allocated, but that is the firmware's doing, not a leak of the code's.
  size_t LeakedPoolCount() const;
  // Opens still standing, whatever the reason.
  int OpenProtocolCount() const;
  // Opens still standing that the code never tried to close (a refused close is not counted).
  int UnclosedProtocolCount() const;
  // The argument vector of the shell protocol installed last.
  CHAR16** ShellArgv() { return LastArguments_ ? LastArguments_->Argv.data() : nullptr; }

  static Firmware& Current();

  // The services, reached through the tables.
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN, VOID**);
  static EFI_STATUS EFIAPI FreePool(VOID*);
  static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE, const EFI_GUID*, VOID**, EFI_HANDLE, EFI_HANDLE,
                                        UINT32);
  static EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE, const EFI_GUID*, EFI_HANDLE, EFI_HANDLE);
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID*, VOID*, VOID**);
  static EFI_STATUS EFIAPI Stall(UINTN);
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16*);
  static EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN, UINTN*, UINTN*);
  static EFI_STATUS EFIAPI Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL*, EFI_GRAPHICS_OUTPUT_BLT_PIXEL*,
                               EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN,
                               UINTN, UINTN);

private:
  // Records a call of Name; runs Work unless an injected error takes its place.
  template <typename Work> EFI_STATUS Service(const char* Name, const Work& Do);
  struct ArgumentList {
    std::vector<std::u16string> Texts;
    std::vector<CHAR16*> Argv; // into Texts, null-terminated
  };
  void SetArguments(ArgumentList& List, std::vector<std::u16string> Arguments);
  TextConsole* ConsoleOf(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Protocol);
  EFI_STATUS Fill(const BltCall& Call);
  EFI_STATUS ReadBack(const BltCall& Call); // fake_screen.cpp
  void Reduce(const BltCall& Call, UINTN Delta, const EFI_PIXEL_BITMASK& Masks) const;

  EFI_SYSTEM_TABLE SystemTable_{};
  EFI_BOOT_SERVICES BootServices_{};
  EFI_HANDLE ImageHandle_;
  int ImageHandleObject_ = 0;
  int RuntimeServicesObject_ = 0;
  bool HasGraphics_ = false;
  UINT32 FrameWidth_ = 0, FrameHeight_ = 0;
  EFI_SHELL_PARAMETERS_PROTOCOL ShellParameters_{};
  EFI_SHELL_INTERFACE ShellInterface_{};
  std::map<std::string, VOID*> ImageProtocols_; // by GUID text
  std::map<std::string, int> OpenCounts_;
  std::map<std::string, int> RefusedCloses_;
  std::map<VOID*, std::unique_ptr<uint8_t[]>> LivePool_;
  std::set<VOID*> RefusedFrees_;
  ArgumentList ParametersArguments_, InterfaceArguments_; // each protocol its own
  ArgumentList* LastArguments_ = nullptr;
};

std::string GuidText(const EFI_GUID& Guid);

} // namespace fake
