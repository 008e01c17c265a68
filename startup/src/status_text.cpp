/*
 * Turns a status into its English text, or null when the tables have none, so callers need a
 * fallback. The error bit selects the table and the remaining bits index it.
 */
#include <startup/print.h>

namespace {

// Indexed by the status code without its error bit.
constexpr const char* kErrorTexts[] = {
    nullptr,
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media Changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No Mapping",
    "Time Out",
    "Not Started",
    "Already Started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    nullptr,
    nullptr,
    "End of File",
    "Invalid Language",
    "Compromised Data",
    "IP Address Conflict",
    "HTTP Error",
};

constexpr const char* kWarningTexts[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
    "Warning File System",
    "Warning Reset Required",
};

// N comes from the array itself, so the bounds check follows the table's length when entries are
// added.
template <UINTN N> const char* Lookup(const char* const (&Texts)[N], EFI_STATUS Code) {
  return Code < N ? Texts[Code] : nullptr;
}

} // namespace

const char* StatusText(EFI_STATUS Status) {
  // EFI_NOT_FOUND, for example, is the error bit plus 14, and entry 14 is "Not Found". Error codes
  // 0, 29 and 30 hit null entries.
  if (EFI_ERROR(Status))
    return Lookup(kErrorTexts, Status & ~kEfiErrorBit);
  return Lookup(kWarningTexts, Status);
}
