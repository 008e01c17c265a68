/*
 * Formats console lines in stack memory through VSPrint, and compares strings.
 */
#include <startup/console.h>

#include <startup/globals.h>
#include <startup/print.h>
#include <stdarg.h>

void Say(const CHAR16* Format, ...) {
  CHAR16 Line[kSayMaxLength + 1];
  va_list Args;
  va_start(Args, Format);
  VSPrint(Line, kSayMaxLength + 1, Format, Args);
  va_end(Args);
  if (gST->ConOut != nullptr)
    gST->ConOut->OutputString(gST->ConOut, Line);
}

bool Same(const CHAR16* A, const CHAR16* B) {
  for (; *A != u'\0' && *A == *B; ++A, ++B) {
  }
  // Equal here means both ended together: "ab" against "abc" compares NUL with c.
  return *A == *B;
}
