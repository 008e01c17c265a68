/*
 * Finds the volume the running image came from, reads a small file from it into a caller's buffer,
 * and creates the next numbered results folder on it. OpenOwnVolume comes first, since its Root
 * handle is what ReadWholeFile and CreateResultsFolder work from. The folder handle that
 * CreateResultsFolder returns then goes to FolderFiles, which pairs it with the functions the
 * whole-file writer calls to open, write, rename and delete. No state is kept here between calls:
 * the handles belong to the caller, who closes the folder and calls CloseVolume when done.
 */
#include "files.h"

#include <startup/globals.h>

namespace squareboot {
namespace {

UINTN WideLength(const CHAR16* Text) {
  UINTN Length = 0;
  while (Text[Length] != u'\0')
    ++Length;
  return Length;
}

// Room for a directory entry with the longest name a FAT volume holds (255 characters).
constexpr UINTN kEntryBytes = SIZE_OF_EFI_FILE_INFO + 256 * sizeof(CHAR16);

// Reads the open directory one entry per Read call, from the handle's current position, so the
// handle must be freshly opened. On an error Highest may cover only part of the listing; the
// caller must check the status first.
EFI_STATUS HighestNumber(EFI_FILE_PROTOCOL* Results, UINT32& Highest) {
  VOID* Memory = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, kEntryBytes + sizeof(CHAR16), &Memory);
  if (EFI_ERROR(Status))
    return Status;
  auto* Entry = static_cast<EFI_FILE_INFO*>(Memory);
  Highest = 0;
  for (;;) {
    // Read overwrites Size with the entry's length, so the capacity is set again for each entry.
    UINTN Size = kEntryBytes;
    Status = Results->Read(Results, &Size, Entry);
    if (EFI_ERROR(Status) || Size == 0)
      break;
    // An entry needs its fixed part and at least one character. With less, the zero written below
    // would land in the fixed fields instead of the name.
    if (Size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) {
      Status = EFI_VOLUME_CORRUPTED;
      break;
    }
    // Forces a zero into the entry's last character, so that ResultsNumber stops within the bytes
    // read even if the name came without its end.
    reinterpret_cast<CHAR16*>(static_cast<char*>(Memory) + Size)[-1] = u'\0';
    const UINT32 Number = ResultsNumber(Entry->FileName);
    if (Number > Highest)
      Highest = Number;
  }
  gBS->FreePool(Memory);
  return Status;
}

// Digits come out lowest first and are then written in reverse, padded to three: 7 gives "007",
// 1234 gives "1234". Ten digits, the most a UINT32 has, fit both arrays.
void NumberName(UINT32 Number, CHAR16 (&Name)[16]) {
  char Digits[12];
  UINTN Count = 0;
  do {
    Digits[Count++] = static_cast<char>('0' + Number % 10);
    Number /= 10;
  } while (Number != 0);
  UINTN I = 0;
  for (UINTN Pad = Count; Pad < 3; ++Pad)
    Name[I++] = u'0';
  while (Count > 0)
    Name[I++] = static_cast<CHAR16>(Digits[--Count]);
  Name[I] = u'\0';
}

// The file's information in pool, with room for a name of NameBytes; freed by the caller.
EFI_STATUS FileInfo(EFI_FILE_PROTOCOL* File, UINTN NameBytes, EFI_FILE_INFO*& Info) {
  UINTN Size = 0;
  // Asks with no buffer to learn the size. EFI_BUFFER_TOO_SMALL is the expected answer; a success
  // here is turned into an error.
  EFI_STATUS Status = File->GetInfo(File, &EFI_FILE_INFO_ID, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL)
    return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  // Takes the larger of what the file's present name needs and what the new name needs, so Rename
  // can overwrite the name in place.
  const UINTN Capacity =
      (Size > SIZE_OF_EFI_FILE_INFO + NameBytes ? Size : SIZE_OF_EFI_FILE_INFO + NameBytes);
  VOID* Memory = nullptr;
  Status = gBS->AllocatePool(EfiBootServicesData, Capacity, &Memory);
  if (EFI_ERROR(Status))
    return Status;
  Info = static_cast<EFI_FILE_INFO*>(Memory);
  Size = Capacity;
  Status = File->GetInfo(File, &EFI_FILE_INFO_ID, &Size, Info);
  // On failure the block is already freed, so the caller must neither use nor free Info.
  if (EFI_ERROR(Status))
    gBS->FreePool(Memory);
  return Status;
}

EFI_FILE_PROTOCOL* AsFile(VOID* Handle) {
  return static_cast<EFI_FILE_PROTOCOL*>(Handle);
}

// Mode's value is the index into Modes, so the enumerators must stay in this order: read, read and
// write, create. UEFI accepts the create bit only together with read and write.
EFI_STATUS OpenIn(VOID* Folder, const CHAR16* Name, wholefile::OpenMode Mode, VOID** File) {
  constexpr UINT64 kReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
  const UINT64 Modes[] = {EFI_FILE_MODE_READ, kReadWrite, kReadWrite | EFI_FILE_MODE_CREATE};
  EFI_FILE_PROTOCOL* Opened = nullptr;
  const EFI_STATUS Status = AsFile(Folder)->Open(AsFile(Folder), &Opened, const_cast<CHAR16*>(Name),
                                                 Modes[static_cast<int>(Mode)], 0);
  *File = Opened;
  return Status;
}

// Size goes in as the bytes wanted and comes back as the bytes written, which lets the writer
// notice a short write.
EFI_STATUS WriteTo(VOID*, VOID* File, UINTN* Size, const VOID* Data) {
  return AsFile(File)->Write(AsFile(File), Size, const_cast<VOID*>(Data));
}

EFI_STATUS FlushFile(VOID*, VOID* File) {
  return AsFile(File)->Flush(AsFile(File));
}

EFI_STATUS CloseFile(VOID*, VOID* File) {
  return AsFile(File)->Close(AsFile(File));
}

// The protocol's Delete also closes the handle, even when the file could not be deleted, so
// CloseFile must not follow it.
EFI_STATUS DeleteFile(VOID*, VOID* File) {
  return AsFile(File)->Delete(AsFile(File));
}

EFI_STATUS Describe(VOID*, VOID* File, UINT64* Size, bool* Folder) {
  EFI_FILE_INFO* Info = nullptr;
  const EFI_STATUS Status = FileInfo(AsFile(File), 0, Info);
  if (EFI_ERROR(Status))
    return Status;
  *Size = Info->FileSize;
  *Folder = (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
  gBS->FreePool(Info);
  return EFI_SUCCESS;
}

// Renames by setting the file's information with another name; the other fields go back as they
// were read. For "results.json" NameBytes is 13 * 2 = 26, the final zero included, and Info->Size
// becomes 80 + 26 = 106.
EFI_STATUS Rename(VOID*, VOID* File, const CHAR16* Final) {
  const UINTN NameBytes = (WideLength(Final) + 1) * sizeof(CHAR16);
  EFI_FILE_INFO* Info = nullptr;
  EFI_STATUS Status = FileInfo(AsFile(File), NameBytes, Info);
  if (EFI_ERROR(Status))
    return Status;
  for (UINTN I = 0; I * sizeof(CHAR16) < NameBytes; ++I)
    Info->FileName[I] = Final[I];
  Info->Size = SIZE_OF_EFI_FILE_INFO + NameBytes;
  Status =
      AsFile(File)->SetInfo(AsFile(File), &EFI_FILE_INFO_ID, static_cast<UINTN>(Info->Size), Info);
  gBS->FreePool(Info);
  return Status;
}

} // namespace

// Goes from the image to its device handle, then to that device's path and file system. Step is
// set before each stage, so an early return leaves it naming the stage that failed.
EFI_STATUS OpenOwnVolume(EFI_HANDLE ImageHandle, Volume& Out, const char*& Step) {
  Out = Volume{};
  EFI_LOADED_IMAGE_PROTOCOL* Image = nullptr;
  Step = "its loaded image";
  EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                          reinterpret_cast<VOID**>(&Image));
  if (EFI_ERROR(Status))
    return Status;
  if (Image == nullptr || Image->DeviceHandle == nullptr)
    return EFI_NOT_FOUND;
  Step = "its volume's device path";
  Status = gBS->HandleProtocol(Image->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                               reinterpret_cast<VOID**>(&Out.Path));
  if (EFI_ERROR(Status))
    return Status;
  if (Out.Path == nullptr)
    return EFI_NOT_FOUND;
  Step = "its volume's file system";
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* FileSystem = nullptr;
  Status = gBS->HandleProtocol(Image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                               reinterpret_cast<VOID**>(&FileSystem));
  if (EFI_ERROR(Status))
    return Status;
  if (FileSystem == nullptr)
    return EFI_NOT_FOUND;
  Step = "its volume";
  Status = FileSystem->OpenVolume(FileSystem, &Out.Root);
  if (EFI_ERROR(Status)) {
    // Keeps CloseVolume from closing a handle that was never opened.
    Out.Root = nullptr;
    return Status;
  }
  Out.Device = Image->DeviceHandle;
  return EFI_SUCCESS;
}

// Only Root is closed, as Path is the firmware's memory. The reset makes a second call do nothing.
void CloseVolume(Volume& V) {
  if (V.Root != nullptr)
    V.Root->Close(V.Root);
  V = Volume{};
}

EFI_STATUS ReadWholeFile(EFI_FILE_PROTOCOL* Root, const CHAR16* Path, char* Buffer, UINTN Capacity,
                         UINTN& Size) {
  Size = 0;
  EFI_FILE_PROTOCOL* File = nullptr;
  EFI_STATUS Status = Root->Open(Root, &File, const_cast<CHAR16*>(Path), EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status))
    return Status;
  // One byte more than fits tells a file that is too large.
  for (;;) {
    char Spare;
    // With the buffer full, one more byte is asked for, into Spare. For a capacity of 4, a file of
    // 4 bytes then gives 0 and succeeds; one of 5 gives 1, and 4 + 1 > 4 reports it as too large.
    UINTN Chunk = Size < Capacity ? Capacity - Size : 1;
    Status = File->Read(File, &Chunk, Size < Capacity ? Buffer + Size : &Spare);
    if (EFI_ERROR(Status) || Chunk == 0)
      break;
    if (Size + Chunk > Capacity) {
      Status = EFI_BAD_BUFFER_SIZE;
      break;
    }
    Size += Chunk;
  }
  File->Close(File);
  return Status;
}

UINT32 ResultsNumber(const CHAR16* Name) {
  UINT32 Number = 0;
  UINTN Digits = 0;
  for (; Name[Digits] != u'\0'; ++Digits) {
    // A tenth character makes the name count as 0, so Number stays at or below 999999999 and
    // cannot overflow. "012" gives 12; "12a" and an empty name give 0.
    if (Digits == 9 || Name[Digits] < u'0' || Name[Digits] > u'9')
      return 0;
    Number = Number * 10 + static_cast<UINT32>(Name[Digits] - u'0');
  }
  return Number;
}

EFI_STATUS CreateResultsFolder(EFI_FILE_PROTOCOL* Root, EFI_FILE_PROTOCOL*& Folder,
                               UINT32& Number) {
  Folder = nullptr;
  Number = 0;
  EFI_FILE_PROTOCOL* Results = nullptr;
  EFI_STATUS Status = Root->Open(Root, &Results, const_cast<CHAR16*>(u"\\SquareFill\\results"),
                                 EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE,
                                 EFI_FILE_DIRECTORY);
  if (EFI_ERROR(Status))
    return Status;
  UINT32 Highest = 0;
  Status = HighestNumber(Results, Highest);
  // A name that is there after all (a listing that missed it) is passed over, never reused.
  for (UINT32 Candidate = Highest + 1; !EFI_ERROR(Status); ++Candidate) {
    // The limit matches ResultsNumber: a name of ten digits would read as 0 in the next listing.
    if (Candidate > 999999999) {
      Status = EFI_VOLUME_FULL;
      break;
    }
    CHAR16 Name[16];
    NumberName(Candidate, Name);
    EFI_FILE_PROTOCOL* Existing = nullptr;
    EFI_STATUS Found = Results->Open(Results, &Existing, Name, EFI_FILE_MODE_READ, 0);
    if (!EFI_ERROR(Found)) {
      Existing->Close(Existing);
      continue;
    }
    // Only EFI_NOT_FOUND proves that the name is free. After another error it may exist, so
    // nothing is created.
    if (Found != EFI_NOT_FOUND) {
      Status = Found;
      break;
    }
    Status = Results->Open(Results, &Folder, Name,
                           EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE,
                           EFI_FILE_DIRECTORY);
    if (EFI_ERROR(Status))
      Folder = nullptr;
    else
      Number = Candidate;
    break;
  }
  // Only the parent is closed; the new folder stays open and is the caller's to close.
  Results->Close(Results);
  return Status;
}

// The functions must stand in the order of FileSystem's members. Folder is only borrowed: it has
// to stay open for as long as the writer uses the result.
wholefile::FileSystem FolderFiles(EFI_FILE_PROTOCOL* Folder) {
  return {Folder, OpenIn, WriteTo, FlushFile, CloseFile, DeleteFile, Describe, Rename};
}

} // namespace squareboot
