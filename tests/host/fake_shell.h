// A fake of the shell's file functions over an in-memory volume, for the applications that save
// files: paths are taken as given (no current directory is applied), a file's folder is what
// precedes its name, and each function can be made to fail.
#pragma once

#include "fake_firmware.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fake {

class Shell {
public:
  // Makes LocateProtocol find the shell's protocol.
  explicit Shell(Firmware& F);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  EFI_SHELL_PROTOCOL Protocol{};

  std::map<std::u16string, std::vector<uint8_t>> Files;
  std::set<std::u16string> Folders;
  std::set<std::u16string> ReadOnly; // open for writing refused with EFI_ACCESS_DENIED

  // Failures.
  uint64_t SpaceLeft = UINT64_MAX;         // a write past it writes what fits, then fails
  EFI_STATUS FullStatus = EFI_VOLUME_FULL; // what such a write returns
  EFI_STATUS CreateStatus = EFI_SUCCESS;   // of an open that creates a file
  EFI_STATUS SetInfoStatus = EFI_SUCCESS;  // of a rename
  EFI_STATUS FlushStatus = EFI_SUCCESS;
  bool DeleteFails = false; // DeleteFile warns EFI_WARN_DELETE_FAILURE
  bool LosesHalf = false;   // a write keeps half its bytes, reporting them all written

  std::vector<std::string> Calls; // the file functions called, in order
  size_t OpenHandles() const { return Handles_.size(); }

private:
  struct Handle {
    std::u16string Path;
    uint64_t Position = 0;
    bool Write = false;
  };
  static Shell& Current();
  Handle* Find(SHELL_FILE_HANDLE H);

  static EFI_FILE_INFO* EFIAPI GetFileInfo(SHELL_FILE_HANDLE);
  static EFI_STATUS EFIAPI SetFileInfo(SHELL_FILE_HANDLE, const EFI_FILE_INFO*);
  static EFI_STATUS EFIAPI OpenFileByName(const CHAR16*, SHELL_FILE_HANDLE*, UINT64);
  static EFI_STATUS EFIAPI CloseFile(SHELL_FILE_HANDLE);
  static EFI_STATUS EFIAPI WriteFile(SHELL_FILE_HANDLE, UINTN*, VOID*);
  static EFI_STATUS EFIAPI DeleteFile(SHELL_FILE_HANDLE);
  static EFI_STATUS EFIAPI FlushFile(SHELL_FILE_HANDLE);

  Firmware& F_;
  std::map<VOID*, std::unique_ptr<Handle>> Handles_;
};

} // namespace fake
