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

EFI_STATUS HighestNumber(EFI_FILE_PROTOCOL* Results, UINT32& Highest) {
  VOID* Memory = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, kEntryBytes + sizeof(CHAR16), &Memory);
  if (EFI_ERROR(Status))
    return Status;
  auto* Entry = static_cast<EFI_FILE_INFO*>(Memory);
  Highest = 0;
  for (;;) {
    UINTN Size = kEntryBytes;
    Status = Results->Read(Results, &Size, Entry);
    if (EFI_ERROR(Status) || Size == 0)
      break;
    if (Size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) {
      Status = EFI_VOLUME_CORRUPTED;
      break;
    }
    reinterpret_cast<CHAR16*>(static_cast<char*>(Memory) + Size)[-1] = u'\0';
    const UINT32 Number = ResultsNumber(Entry->FileName);
    if (Number > Highest)
      Highest = Number;
  }
  gBS->FreePool(Memory);
  return Status;
}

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

struct FileSink {
  EFI_FILE_PROTOCOL* File;
};

EFI_STATUS PutIntoFile(VOID* Context, const VOID* Data, UINTN Size) {
  EFI_FILE_PROTOCOL* File = static_cast<FileSink*>(Context)->File;
  while (Size > 0) {
    UINTN Written = Size;
    EFI_STATUS Status = File->Write(File, &Written, const_cast<VOID*>(Data));
    if (EFI_ERROR(Status))
      return Status;
    if (Written == 0 || Written > Size)
      return EFI_DEVICE_ERROR;
    Data = static_cast<const char*>(Data) + Written;
    Size -= Written;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Rename(EFI_FILE_PROTOCOL* File, const CHAR16* Final) {
  const UINTN NameBytes = (WideLength(Final) + 1) * sizeof(CHAR16);
  UINTN Size = 0;
  EFI_STATUS Status = File->GetInfo(File, &EFI_FILE_INFO_ID, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL)
    return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  const UINTN Capacity =
      (Size > SIZE_OF_EFI_FILE_INFO + NameBytes ? Size : SIZE_OF_EFI_FILE_INFO + NameBytes);
  VOID* Memory = nullptr;
  Status = gBS->AllocatePool(EfiBootServicesData, Capacity, &Memory);
  if (EFI_ERROR(Status))
    return Status;
  auto* Info = static_cast<EFI_FILE_INFO*>(Memory);
  Size = Capacity;
  Status = File->GetInfo(File, &EFI_FILE_INFO_ID, &Size, Info);
  if (!EFI_ERROR(Status)) {
    for (UINTN I = 0; I * sizeof(CHAR16) < NameBytes; ++I)
      Info->FileName[I] = Final[I];
    Info->Size = SIZE_OF_EFI_FILE_INFO + NameBytes;
    Status = File->SetInfo(File, &EFI_FILE_INFO_ID, static_cast<UINTN>(Info->Size), Info);
  }
  gBS->FreePool(Memory);
  return Status;
}

} // namespace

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
    Out.Root = nullptr;
    return Status;
  }
  Out.Device = Image->DeviceHandle;
  return EFI_SUCCESS;
}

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
  Results->Close(Results);
  return Status;
}

EFI_STATUS WriteWholeFile(EFI_FILE_PROTOCOL* Folder, const CHAR16* Temporary, const CHAR16* Final,
                          Producer Produce, VOID* Context, const char*& Step) {
  EFI_FILE_PROTOCOL* File = nullptr;
  Step = "create";
  EFI_STATUS Status =
      Folder->Open(Folder, &File, const_cast<CHAR16*>(Temporary),
                   EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
  if (EFI_ERROR(Status))
    return Status;
  FileSink Sink{File};
  Step = "write";
  Status = Produce(Context, picture::ByteSink{PutIntoFile, &Sink});
  if (!EFI_ERROR(Status)) {
    Step = "flush";
    Status = File->Flush(File);
  }
  if (!EFI_ERROR(Status)) {
    Step = "rename";
    Status = Rename(File, Final);
  }
  if (EFI_ERROR(Status)) {
    File->Delete(File); // closes it too
    return Status;
  }
  Step = "close";
  return File->Close(File);
}

} // namespace squareboot
