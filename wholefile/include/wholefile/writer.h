// A file written whole or not at all, over a file system's few functions: SquareBoot's through
// EFI_FILE_PROTOCOL in its results folder, SquareCheck's through the shell's file functions.
//
// The bytes go to a temporary file, which is flushed and only then renamed to the final name: a
// fault or a power cut never leaves a partial file under the final name. A file already under the
// final name is first renamed aside (the final name and ".old") and deleted once the new one has
// its name; when that rename fails it is renamed back, so a failing device never leaves neither. A
// file system that cannot rename (its rename is refused with EFI_ACCESS_DENIED or EFI_UNSUPPORTED)
// gets the file under its final name instead: written, flushed, closed, opened again and its size
// checked against the bytes written; a partial file left by a power cut there is told by its own
// format (a BMP's header gives its size; results.json is one object). Until a rename has worked,
// the writer first renames the new, still empty temporary file aside and back, so that a refusal
// is met before the bytes are produced; it remembers the refusal and writes every later file that
// way at once.
//
// Stale files: a temporary or set-aside file of that name is deleted before the write (a folder of
// that name is refused); a file under the final name is deleted only once the new one is in its
// place (before it is written, when the file system cannot rename); a folder there is never
// deleted.
// A write that makes no progress fails with EFI_VOLUME_FULL; a short one is continued.
#pragma once

#include <efi/efi.h>
#include <picture/sink.h>

namespace wholefile {

enum class OpenMode { Read, ReadWrite, Create };

// The caller's file system. Names are the caller's own (relative to a folder, or shell paths);
// File is the caller's handle.
struct FileSystem {
  VOID* Context;
  EFI_STATUS (*Open)(VOID* Context, const CHAR16* Name, OpenMode Mode, VOID** File);
  EFI_STATUS (*Write)(VOID* Context, VOID* File, UINTN* Size, const VOID* Data);
  EFI_STATUS (*Flush)(VOID* Context, VOID* File);
  EFI_STATUS (*Close)(VOID* Context, VOID* File);
  // Deletes the file and closes its handle either way; anything but EFI_SUCCESS (a warning too)
  // means the file is still there.
  EFI_STATUS (*Delete)(VOID* Context, VOID* File);
  EFI_STATUS (*Describe)(VOID* Context, VOID* File, UINT64* Size, bool* Folder);
  // Gives File the name Final (the whole final name, as the caller gave it).
  EFI_STATUS (*Rename)(VOID* Context, VOID* File, const CHAR16* Final);
};

// How a file got its final name.
enum class Way { Renamed, Direct };
const char* WayName(Way W); // "renamed", "direct"

// Writes a file's bytes through Sink. It may be called a second time, for the final name, when
// the rename is refused: it must then write the same file again.
using Producer = EFI_STATUS (*)(VOID* Context, const picture::ByteSink& Sink);

class Writer {
public:
  explicit Writer(const FileSystem& Files) : Files_(Files) {}

  // The file Produce writes, under Final. On a fault Step() names what failed and the file under
  // Final, if any, is the one that was there before (or none, once the writer writes directly),
  // unless it could not be put back: it is then the set-aside file Left() names.
  EFI_STATUS Write(const CHAR16* Temporary, const CHAR16* Final, Producer Produce, VOID* Context);

  // The way of the write under way (for a producer that records it), and after Write the way the
  // file was written.
  Way Current() const { return Way_; }
  // What failed: "old temporary file", "create", "write", "flush", "old file", "rename" (the
  // old file's or the new one's),
  // "close", "size check"; null when nothing did.
  const char* Step() const { return Step_; }
  // A file that could not be deleted after a fault (the temporary or the partial final one), or
  // the old file under its set-aside name (left by a fault, or by a deletion refused after a
  // success; the next write deletes it); null otherwise.
  const CHAR16* Left() const { return Left_; }

private:
  static EFI_STATUS Put(VOID* Context, const VOID* Data, UINTN Size);
  EFI_STATUS Fail(const char* Step, EFI_STATUS Status);
  EFI_STATUS Remove(const CHAR16* Name, const char* Step);
  EFI_STATUS Create(const CHAR16* Name);
  EFI_STATUS Fill(Producer Produce, VOID* Context);
  EFI_STATUS Make(const CHAR16* Name, Producer Produce, VOID* Context);
  EFI_STATUS TryRename(const CHAR16* Temporary);
  void Drop(const CHAR16* Name);
  void Erase(const CHAR16* Name);
  bool NameBackup(const CHAR16* Final);
  EFI_STATUS SetAside(const CHAR16* Final, VOID** Old);
  void PutBack(VOID* Old, const CHAR16* Final);
  EFI_STATUS Renamed(const CHAR16* Temporary, const CHAR16* Final, Producer Produce, VOID* Context);
  EFI_STATUS Direct(const CHAR16* Final, Producer Produce, VOID* Context);
  EFI_STATUS CheckSize(const CHAR16* Final);

  FileSystem Files_;
  Way Way_ = Way::Renamed;
  bool Renames_ = false; // a rename has worked
  VOID* File_ = nullptr; // the file being written
  UINT64 Written_ = 0;
  const char* Step_ = nullptr;
  const CHAR16* Left_ = nullptr;
  CHAR16 Backup_[512] = {}; // the final name and ".old"
};

} // namespace wholefile
