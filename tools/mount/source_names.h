// source_names.h - the names a folder's entries take under the mount.
#ifndef WDF_TOOLS_MOUNT_SOURCE_NAMES_H
#define WDF_TOOLS_MOUNT_SOURCE_NAMES_H

#include <string>
#include <vector>

namespace wdftool {

enum class ShownAs {
    Folder,  // under its own name
    Plain,   // a file passed through under its own name
    Wav,     // a WDF file, under a name ending in ".wav"
    Hidden,
};

struct NamingEntry {
    std::string sourceName;
    ShownAs shownAs;
};

// "side-a.WDF" -> "side-a.wav": the extension (from the last dot that does
// not start the name) replaced by ".wav", or ".wav" added.
std::string WavNameFor(const std::string &sourceName);

// True for the temporary files of wdf's outputs (".NAME.part-XXXXXX"),
// which are renamed into place when complete: never finished files.
bool IsUnfinishedOutputName(const std::string &sourceName);

// The name of each entry under the mount, in order; "" for one not shown.
// Folders and passed-through files keep their names. A WDF file takes
// WavNameFor(its name) when no other entry would take that name; where
// two would, each such WDF file takes its full name plus ".wav". A WDF
// file whose full name plus ".wav" is a folder's or a passed-through
// file's name is not shown (*pClashes receives its source name).
std::vector<std::string> MountNames(const std::vector<NamingEntry> &entries, std::vector<std::string> *pClashes);

}  // namespace wdftool

#endif
