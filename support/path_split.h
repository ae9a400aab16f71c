// path_split.h - file-name splitting and extension matching, used by file
// identification to judge a name before the file is opened.
#ifndef WDF_SUPPORT_PATH_SPLIT_H
#define WDF_SUPPORT_PATH_SPLIT_H

#include "mmio.h"

// Cuts pszPath into drive or share, directory, base name and extension
// (the extension keeps its dot). Each output must hold strlen(pszPath) + 1
// bytes. Lead bytes of double-byte characters come from the process code
// page; their trail bytes are never taken for a separator or a dot.
// Always returns 0.
ULONG WdfSplitPath(const char *pszPath, char *pszDrive, char *pszDir, char *pszName, char *pszExt);

// Upper-cases the ASCII letters of psz in place and returns psz.
char *WdfUpperAscii(char *psz);

// 1 when pszText and pszExpected have the same length and pszExpected occurs
// in pszText (for equal lengths: exact equality), else 0.
ULONG WdfExtensionEquals(const char *pszText, const char *pszExpected);

#endif
