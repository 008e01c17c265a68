// The volume SquareBoot was loaded from, and the files it reads and writes there: the settings,
// the numbered results folder, and its files for the whole-file writer.
#pragma once

#include <efi/efi.h>
#include <wholefile/writer.h>

namespace squareboot {

struct Volume {
  EFI_HANDLE Device = nullptr;
  EFI_DEVICE_PATH_PROTOCOL* Path = nullptr; // the device's own, the firmware's memory
  EFI_FILE_PROTOCOL* Root = nullptr;
};

// The volume of the loaded image's device: never any other file system. On a fault, Step names
// what failed.
EFI_STATUS OpenOwnVolume(EFI_HANDLE ImageHandle, Volume& Out, const char*& Step);
void CloseVolume(Volume& V);

// Reads a whole file of at most Capacity bytes. EFI_BAD_BUFFER_SIZE when it is larger.
EFI_STATUS ReadWholeFile(EFI_FILE_PROTOCOL* Root, const CHAR16* Path, char* Buffer, UINTN Capacity,
                         UINTN& Size);

// \SquareFill\results\NNN\, NNN one past the highest number of any name in \SquareFill\results
// (001 when there is none), created new: an existing name is never opened for writing.
EFI_STATUS CreateResultsFolder(EFI_FILE_PROTOCOL* Root, EFI_FILE_PROTOCOL*& Folder, UINT32& Number);

// The number a results folder name stands for: only digits, 1 to 999999999; 0 otherwise.
UINT32 ResultsNumber(const CHAR16* Name);

// Folder's files, for the whole-file writer: names relative to Folder.
wholefile::FileSystem FolderFiles(EFI_FILE_PROTOCOL* Folder);

} // namespace squareboot
