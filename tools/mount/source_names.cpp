/*
 * Turns the source names of one folder listing into the names the mount shows, with WDF files
 * appearing as .wav. Folders and passed-through files keep their names, and WDF files fit around
 * them: first the short name, then the full source name plus ".wav" where the short one collides.
 * All names are gathered before any is decided, so the result doesn't depend on listing order.
 */
#include "source_names.h"

#include <set>
#include <unordered_map>

namespace wdftool {

std::string WavNameFor(const std::string &sourceName) {
    // A leading dot doesn't start an extension: ".take" gives ".take.wav", while "a.b.wdf" gives
    // "a.b.wav".
    const size_t dot = sourceName.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? sourceName : sourceName.substr(0, dot);
    return stem + ".wav";
}

bool IsUnfinishedOutputName(const std::string &sourceName) {
    static const std::string kMark = ".part-";
    constexpr size_t kRandomLetters = 6;
    // The minimum of 13 characters also keeps the unsigned subtraction below from wrapping.
    if (sourceName.size() < 1 + kMark.size() + kRandomLetters || sourceName[0] != '.') return false;
    return sourceName.compare(sourceName.size() - kRandomLetters - kMark.size(), kMark.size(), kMark) == 0;
}

std::vector<std::string> MountNames(const std::vector<NamingEntry> &entries, std::vector<std::string> *pClashes) {
    // Parallel to entries; a name left empty means the entry has none to show.
    std::vector<std::string> names(entries.size());
    std::set<std::string> kept;  // names of folders and passed-through files
    std::unordered_map<std::string, int> wanted;  // how many WDF files want each short name
    for (size_t i = 0; i < entries.size(); ++i) {
        const NamingEntry &e = entries[i];
        if (e.shownAs == ShownAs::Folder || e.shownAs == ShownAs::Plain) {
            names[i] = e.sourceName;
            kept.insert(e.sourceName);
        } else if (e.shownAs == ShownAs::Wav) {
            ++wanted[WavNameFor(e.sourceName)];
        }
    }
    std::vector<bool> full(entries.size(), false);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].shownAs != ShownAs::Wav) continue;
        const std::string shortName = WavNameFor(entries[i].sourceName);
        full[i] = wanted[shortName] > 1 || kept.count(shortName) != 0;
    }
    // A full name may be another file's short name ("a.wav" against "a"):
    // that one takes its full name too, until no short name meets a full one.
    for (bool fChanged = true; fChanged;) {
        fChanged = false;
        std::set<std::string> fullNames;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (full[i]) fullNames.insert(entries[i].sourceName + ".wav");
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].shownAs == ShownAs::Wav && !full[i] && fullNames.count(WavNameFor(entries[i].sourceName))) {
                full[i] = true;
                fChanged = true;
            }
        }
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].shownAs != ShownAs::Wav) continue;
        if (!full[i]) {
            names[i] = WavNameFor(entries[i].sourceName);
        } else if (kept.count(entries[i].sourceName + ".wav") == 0) {
            names[i] = entries[i].sourceName + ".wav";
        } else if (pClashes != nullptr) {
            // Even the full name is taken by a folder or plain file, so the entry stays unnamed
            // and its source name is reported.
            pClashes->push_back(entries[i].sourceName);
        }
    }
    return names;
}

}  // namespace wdftool
