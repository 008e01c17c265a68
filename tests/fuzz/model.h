// Independent models for the fuzz targets, written from the documentation (print.h and the UEFI
// status codes), not from the code under test.
#pragma once

#include <efi/base.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace model {

// The UEFI specification's status codes (Appendix D) and the texts %r prints for them.
struct StatusName {
  uint32_t Code;
  bool Error;
  const char* Text;
};
inline constexpr StatusName kStatusNames[] = {
    {0, false, "Success"},
    {1, false, "Warning Unknown Glyph"},
    {2, false, "Warning Delete Failure"},
    {3, false, "Warning Write Failure"},
    {4, false, "Warning Buffer Too Small"},
    {5, false, "Warning Stale Data"},
    {6, false, "Warning File System"},
    {7, false, "Warning Reset Required"},
    {1, true, "Load Error"},
    {2, true, "Invalid Parameter"},
    {3, true, "Unsupported"},
    {4, true, "Bad Buffer Size"},
    {5, true, "Buffer Too Small"},
    {6, true, "Not Ready"},
    {7, true, "Device Error"},
    {8, true, "Write Protected"},
    {9, true, "Out of Resources"},
    {10, true, "Volume Corrupt"},
    {11, true, "Volume Full"},
    {12, true, "No Media"},
    {13, true, "Media Changed"},
    {14, true, "Not Found"},
    {15, true, "Access Denied"},
    {16, true, "No Response"},
    {17, true, "No Mapping"},
    {18, true, "Time Out"},
    {19, true, "Not Started"},
    {20, true, "Already Started"},
    {21, true, "Aborted"},
    {22, true, "ICMP Error"},
    {23, true, "TFTP Error"},
    {24, true, "Protocol Error"},
    {25, true, "Incompatible Version"},
    {26, true, "Security Violation"},
    {27, true, "CRC Error"},
    {28, true, "End of Media"},
    {31, true, "End of File"},
    {32, true, "Invalid Language"},
    {33, true, "Compromised Data"},
    {34, true, "IP Address Conflict"},
    {35, true, "HTTP Error"},
};

// The top bit of a status at the target's width marks an error.
inline constexpr uint64_t kErrorBit = uint64_t{1} << (sizeof(void*) * 8 - 1);

inline const char* StatusText(uint64_t Status) {
  const bool Error = (Status & kErrorBit) != 0;
  const uint64_t Code = Status & ~kErrorBit;
  for (const StatusName& Name : kStatusNames)
    if (Name.Error == Error && Name.Code == Code)
      return Name.Text;
  return nullptr;
}

inline std::u16string Hex(uint64_t Value, size_t MinDigits = 1) {
  std::u16string Digits;
  do {
    Digits.insert(Digits.begin(), u"0123456789ABCDEF"[Value & 15]);
    Value >>= 4;
  } while (Value != 0);
  while (Digits.size() < MinDigits)
    Digits.insert(Digits.begin(), u'0');
  return Digits;
}

inline std::u16string Widen(const char* Text) {
  std::u16string Out;
  for (; *Text != '\0'; ++Text)
    Out += static_cast<char16_t>(static_cast<unsigned char>(*Text));
  return Out;
}

// What %r prints.
inline std::u16string StatusDirective(uint64_t Status) {
  if (const char* Text = StatusText(Status))
    return Widen(Text);
  return u"0x" + Hex(Status);
}

} // namespace model
