// The rest of a machine around the fake firmware, for the loader's tests: handles and their
// protocols, in-memory FAT-like volumes, image loading and starting, events and timers, the
// graphics output's modes, the console's screen calls and the runtime
// services' reset. Services are recorded in the firmware's Calls, in order, like its own.
#pragma once

#include "fake_firmware.h"

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fake {

struct Node {
  bool Directory = false;
  std::string Data;
};

// A volume: paths such as "\SquareFill\settings.txt", names compared without regard to case.
class Volume {
public:
  explicit Volume(std::string Label);
  std::string Label;
  std::map<std::string, Node> Nodes;        // by lower-case path; "" is the root
  std::map<std::string, std::string> Names; // lower-case path -> its name as created

  void AddFile(const std::string& Path, const std::string& Data);
  void AddDirectory(const std::string& Path);
  bool Has(const std::string& Path) const;
  const Node* Find(const std::string& Path) const;
  // The paths in a directory (lower case), sorted.
  std::vector<std::string> List(const std::string& Directory) const;

  // Faults: a write to a file whose name ends so fails with the status after half its bytes.
  std::string FailWritesTo;
  EFI_STATUS WriteFailure = EFI_VOLUME_FULL;
  EFI_STATUS RenameFailure = EFI_SUCCESS; // SetInfo's status for a rename when an error
  // With RenameFailure: only a rename to a name ending so fails, the first RenameFailures times
  // (-1: every time).
  std::string FailRenamesTo;
  int RenameFailures = -1;
  // As U-Boot's: SetInfo refuses a new name with EFI_ACCESS_DENIED (the same name passes).
  bool CannotRename = false;
  // A file whose name ends so keeps only half of each write while reporting it whole.
  std::string LoseWritesTo;
  bool ReadOnly = false;

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL FileSystem{};
  std::vector<uint8_t> DevicePath; // its device's, end node included
  int Opens = 0;                   // OpenVolume calls
};

class Machine {
public:
  explicit Machine(Firmware& F);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  Firmware& F;
  Volume Stick{"stick"};
  Volume Disk{"disk"}; // the machine's own disk: never to be touched
  EFI_HANDLE StickHandle, DiskHandle;

  struct Mode {
    UINT32 Width, Height;
    EFI_GRAPHICS_PIXEL_FORMAT Format = PixelBlueGreenRedReserved8BitPerColor;
    EFI_PIXEL_BITMASK Masks = {};   // PixelBitMask's
    EFI_STATUS Query = EFI_SUCCESS; // QueryMode's refusal to describe it, when an error
    UINT32 PixelsPerScanLine = 0;   // 0: the width
  };
  // The graphics output's modes, and the one it starts in.
  void SetModes(std::vector<Mode> List, UINT32 Start);

  // What a started image does, given its handle; its status is the image's.
  std::function<EFI_STATUS(EFI_HANDLE Child)> Child;
  // LoadImage's refusal: EFI_SUCCESS for none; with RefusalHandle, it still gives a handle.
  EFI_STATUS Refusal = EFI_SUCCESS;
  bool RefusalHandle = false;
  // StartImage's refusal of an image it never runs (a deferred security refusal, a machine type
  // it cannot start): EFI_SUCCESS for none. The image stays loaded.
  EFI_STATUS StartRefusal = EFI_SUCCESS;
  EFI_STATUS EnableCursorStatus = EFI_SUCCESS;
  // WaitForEvent's answer: the index it reports (the timer is the loader's first event).
  UINTN WaitIndex = 0;
  // How often each notifying event is signalled while a started image runs (the loader's clock).
  int SignalsPerStart = 0;
  // What GetTime gives: the clock, or the status when an error.
  EFI_TIME Clock{2026, 12, 25, 16, 50, 7, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
  EFI_STATUS ClockStatus = EFI_SUCCESS;
  // As U-Boot: a started image's handle is deleted with all its protocols when the image exits.
  bool DeletesChildHandle = false;
  // The images that are drivers (their paths, as Loads gives them): one whose entry point returns
  // success stays loaded, as a driver does, and is no leak of the loader's.
  std::set<std::string> Drivers;
  // UninstallProtocolInterface's refusal (of a protocol that is there): EFI_SUCCESS for none.
  EFI_STATUS UninstallRefusal = EFI_SUCCESS;

  // Observations.
  struct Load {
    std::string Path; // the file path node's text
    bool OnStick;     // the device path before it is the stick's
  };
  std::vector<Load> Loads;
  std::vector<std::vector<std::u16string>> ChildArguments; // at each start, from the handle
  std::vector<EFI_HANDLE> Unloaded;
  std::vector<UINT32> SetModes_; // every SetMode asked for
  std::vector<EFI_RESET_TYPE> Resets;
  std::vector<std::pair<EFI_TIMER_DELAY, UINT64>> Timers;
  std::vector<UINTN> Watchdogs;
  int ClearScreens = 0;
  std::vector<bool> CursorShown;

  // The loader's loaded image, which its children share.
  EFI_LOADED_IMAGE_PROTOCOL& LoaderImage() { return LoadedImage_; }

  // What the code left behind: files it never closed, events it never closed, handles it made
  // that are still there (children, and what it installed on them). A close or removal the
  // firmware refused is not the code's leak.
  int OpenFiles() const;
  int LiveEvents() const;
  int LiveChildHandles() const;
  int ChildHandlesThere() const; // whoever's doing
  bool HasProtocol(EFI_HANDLE Handle, const EFI_GUID& Guid) const;
  VOID* Protocol(EFI_HANDLE Handle, const EFI_GUID& Guid) const;

  // Paints the host's model of the picture in the current mode, as SquareFill would.
  void PaintPicture();

  static Machine& Current();

private:
  struct File;
  struct Event {
    UINT32 Type;
    EFI_EVENT_NOTIFY Notify;
    VOID* Context;
  };
  File* NewFile(Volume& V, const std::string& Path);
  File* Using(EFI_FILE_PROTOCOL* This, const char* Call);
  EFI_HANDLE NewChild();
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Information(UINT32 Number) const;
  void Select(UINT32 Number);
  Volume* VolumeOf(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* FileSystem);
  EFI_STATUS OpenPath(File& From, File*& Out, const std::string& Name, UINT64 Mode,
                      UINT64 Attributes);

  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE, const EFI_GUID*, VOID**);
  static EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN,
                                     EFI_HANDLE*);
  static EFI_STATUS EFIAPI StartImage(EFI_HANDLE, UINTN*, CHAR16**);
  static EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE);
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE*, const EFI_GUID*,
                                                    EFI_INTERFACE_TYPE, VOID*);
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE, const EFI_GUID*, VOID*);
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID*, VOID*,
                                              UINTN*, EFI_HANDLE**);
  static EFI_STATUS EFIAPI CreateEvent(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID*, EFI_EVENT*);
  static EFI_STATUS EFIAPI SetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64);
  static EFI_STATUS EFIAPI WaitForEvent(UINTN, EFI_EVENT*, UINTN*);
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT);
  static EFI_STATUS EFIAPI SetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16*);
  static VOID EFIAPI ResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*);
  static EFI_STATUS EFIAPI GetTime(EFI_TIME*, EFI_TIME_CAPABILITIES*);
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*, EFI_FILE_PROTOCOL**);
  static EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL*, EFI_FILE_PROTOCOL**, CHAR16*, UINT64,
                                    UINT64);
  static EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL*);
  static EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL*);
  static EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL*, UINTN*, VOID*);
  static EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL*, UINTN*, VOID*);
  static EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL*, const EFI_GUID*, UINTN*, VOID*);
  static EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL*, const EFI_GUID*, UINTN, VOID*);
  static EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL*);
  static EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL*, UINT32, UINTN*,
                                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION**);
  static EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL*, UINT32);
  static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*);
  static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN);
  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN);
  static EFI_STATUS EFIAPI InputReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN);
  static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY*);

  EFI_RUNTIME_SERVICES Runtime_{};
  EFI_LOADED_IMAGE_PROTOCOL LoadedImage_{};
  std::vector<Mode> Modes_;
  std::map<EFI_HANDLE, std::map<std::string, VOID*>> Handles_;
  std::list<std::unique_ptr<int>> HandleObjects_;
  std::set<EFI_HANDLE> Children_;
  std::map<EFI_HANDLE, bool> Started_;
  std::map<EFI_HANDLE, std::string> Paths_; // each image's file path
  std::set<EFI_HANDLE> Resident_;           // drivers that started and stay
  std::list<std::unique_ptr<File>> Files_;
  std::map<EFI_EVENT, std::unique_ptr<Event>> Events_;
  std::set<EFI_EVENT> RefusedEventCloses_;
  std::set<EFI_HANDLE> RefusedRemovals_;
  int KeyEvent_ = 0;
  EFI_HANDLE NewHandle();
};

} // namespace fake
