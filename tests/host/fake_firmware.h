// A fake firmware for host tests: system table, boot services, consoles, graphics output and the
// shell's protocols, recording every call the code under test makes.
#pragma once

#include <efi/efi.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
};

class Firmware {
public:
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
  void SetGraphicsMode(UINT32 Width, UINT32 Height);
  void RemoveConIn() { SystemTable_.ConIn = nullptr; }
  void RemoveConOut() { SystemTable_.ConOut = nullptr; }
  void RemoveStdErr() { SystemTable_.StdErr = nullptr; }

  EFI_STATUS LocateProtocolStatus = EFI_SUCCESS; // returned with the interface when one exists
  bool LocateReturnsNullInterface = false;
  VOID* LocateFailureInterface = nullptr; // what a failed lookup leaves in the out-pointer
  EFI_STATUS BltStatus = EFI_SUCCESS;     // EFI_SUCCESS: paint when in bounds
  EFI_STATUS StallStatus = EFI_SUCCESS;
  std::function<bool(UINTN Size)> PoolFails = [](UINTN) { return false; };
  std::function<void(const BltCall&)> OnBlt;

  // Observations.
  std::vector<std::string> Calls; // names of the services called, in order
  std::vector<OpenCall> Opens;
  std::vector<OpenCall> Closes;
  std::vector<BltCall> Blts;
  std::vector<UINTN> Stalls;
  std::vector<QueryModeCall> QueryModes;
  std::vector<UINTN> PoolSizes; // of every allocation made
  std::vector<EFI_MEMORY_TYPE> PoolTypes;
  std::vector<std::string> Faults; // misuse the fake noticed: bad frees, unbalanced closes

  TextConsole ConOut, StdErr;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL ConIn{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL Graphics{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE GraphicsMode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION GraphicsInfo{};
  std::vector<UINT32> FrameBuffer; // 0x00RRGGBB, row after row

  UINT32 Pixel(UINT32 X, UINT32 Y) const {
    return FrameBuffer.at(Y * GraphicsInfo.HorizontalResolution + X);
  }
  size_t LivePoolCount() const { return LivePool_.size(); }
  int OpenProtocolCount() const;
  std::u16string ArgvText(int Index) const;
  CHAR16** ShellArgv() { return Argv_.data(); }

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
  void SetArguments(std::vector<std::u16string> Arguments);
  TextConsole* ConsoleOf(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Protocol);
  EFI_STATUS Fill(const BltCall& Call);

  EFI_SYSTEM_TABLE SystemTable_{};
  EFI_BOOT_SERVICES BootServices_{};
  EFI_HANDLE ImageHandle_;
  int ImageHandleObject_ = 0;
  int RuntimeServicesObject_ = 0;
  bool HasGraphics_ = false;
  EFI_SHELL_PARAMETERS_PROTOCOL ShellParameters_{};
  EFI_SHELL_INTERFACE ShellInterface_{};
  std::map<std::string, VOID*> ImageProtocols_; // by GUID text
  std::map<std::string, int> OpenCounts_;
  std::map<VOID*, std::unique_ptr<uint8_t[]>> LivePool_;
  std::vector<std::u16string> ArgStorage_;
  std::vector<CHAR16*> Argv_;
};

std::string GuidText(const EFI_GUID& Guid);

} // namespace fake
