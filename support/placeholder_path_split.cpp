// Placeholder until path splitting lands.
#include "path_split.h"
// Writes just a terminator to each output, so none of them may be null.
ULONG WdfSplitPath(const char *, char *d, char *p, char *n, char *e) { *d = *p = *n = *e = 0; return 0; }
char *WdfUpperAscii(char *psz) { return psz; }
ULONG WdfExtensionEquals(const char *, const char *) { return 0; }
