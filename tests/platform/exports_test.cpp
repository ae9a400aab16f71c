// libmmio.so exports its C interface and nothing else: the calls of mmio.h
// and oskernel.h under the version MMIO_1, the test hooks of
// oskernel_test.h apart under MMIO_TEST_1, and none of its C++ internals.
// Read from the dynamic symbol table and the symbol versions of the library.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mmio.h"
#include "oskernel.h"
#include "oskernel_test.h"

namespace wdftest {
namespace {

constexpr char kPublicVersion[] = "MMIO_1";
constexpr char kTestVersion[] = "MMIO_TEST_1";
// A symbol's entry in the version table: the version's index, and in the
// top bit whether the version is hidden.
constexpr Elf64_Half kVersionIndexMask = 0x7FFF;

// Each name comes with its declaration's address, so that a name the
// headers do not declare fails to compile instead of passing unnoticed.
using AnyFunction = void (*)();
struct Export {
    const char *name;
    AnyFunction declared;
    const char *version;
};
#define WDF_EXPORT(name, version) {#name, reinterpret_cast<AnyFunction>(&name), version}
const Export kInterface[] = {
    WDF_EXPORT(mmioOpen, kPublicVersion),
    WDF_EXPORT(mmioRead, kPublicVersion),
    WDF_EXPORT(mmioWrite, kPublicVersion),
    WDF_EXPORT(mmioSeek, kPublicVersion),
    WDF_EXPORT(mmioClose, kPublicVersion),
    WDF_EXPORT(mmioSendMessage, kPublicVersion),
    WDF_EXPORT(mmioGetLastError, kPublicVersion),
    WDF_EXPORT(mmioIdentifyStorageSystem, kPublicVersion),
    WDF_EXPORT(mmioDetermineSSIOProc, kPublicVersion),
    WDF_EXPORT(mmioInstallIOProc, kPublicVersion),
    WDF_EXPORT(mmioGetHeader, kPublicVersion),
    WDF_EXPORT(mmioSetHeader, kPublicVersion),
    WDF_EXPORT(mmioQueryHeaderLength, kPublicVersion),
    WDF_EXPORT(mmioGetFormatName, kPublicVersion),
    WDF_EXPORT(mmioIdentifyFile, kPublicVersion),
    WDF_EXPORT(mmioMemFileSet, kPublicVersion),
    WDF_EXPORT(mmioMemFileGet, kPublicVersion),
    WDF_EXPORT(mmioMemFileRemove, kPublicVersion),
    WDF_EXPORT(DosAllocMem, kPublicVersion),
    WDF_EXPORT(DosSetMem, kPublicVersion),
    WDF_EXPORT(DosFreeMem, kPublicVersion),
    WDF_EXPORT(DosSleep, kPublicVersion),
    WDF_EXPORT(DosSetProcessCp, kPublicVersion),
    WDF_EXPORT(DosQueryCp, kPublicVersion),
    WDF_EXPORT(DosQueryDBCSEnv, kPublicVersion),
    WDF_EXPORT(DosTestLiveMemObjects, kTestVersion),
    WDF_EXPORT(DosTestMemCallCount, kTestVersion),
    WDF_EXPORT(DosTestFailMemCall, kTestVersion),
};
#undef WDF_EXPORT

struct SharedObjectExports {
    bool fRead = false;                            // an ELF64 file with a dynamic symbol table
    std::map<std::string, std::string> symbols;    // defined global or weak symbol -> its version
    std::set<std::string> versions;                // versions the file defines, its base name left out
};

class ElfFile {
public:
    explicit ElfFile(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Copies a T from offset; false when it would reach past the end.
    template <typename T>
    bool Read(uint64_t offset, T *out) const {
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) return false;
        std::memcpy(out, bytes_.data() + offset, sizeof(T));
        return true;
    }
    std::string StringAt(uint64_t offset) const {
        if (offset >= bytes_.size()) return {};
        return std::string(bytes_.data() + offset, strnlen(bytes_.data() + offset, bytes_.size() - offset));
    }

private:
    std::vector<char> bytes_;
};

SharedObjectExports ReadExports(const std::string &path) {
    SharedObjectExports result;
    const ElfFile file(path);
    Elf64_Ehdr ehdr;
    if (!file.Read(0, &ehdr) || std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 ||
        ehdr.e_ident[EI_CLASS] != ELFCLASS64) {
        return result;
    }
    std::vector<Elf64_Shdr> sections(ehdr.e_shnum);
    for (size_t i = 0; i < sections.size(); ++i) {
        if (!file.Read(ehdr.e_shoff + i * ehdr.e_shentsize, &sections[i])) return result;
    }
    const Elf64_Shdr *dynsym = nullptr;
    const Elf64_Shdr *versym = nullptr;
    const Elf64_Shdr *verdef = nullptr;
    for (const Elf64_Shdr &section : sections) {
        if (section.sh_type == SHT_DYNSYM) dynsym = &section;
        if (section.sh_type == SHT_GNU_versym) versym = &section;
        if (section.sh_type == SHT_GNU_verdef) verdef = &section;
    }
    if (dynsym == nullptr || dynsym->sh_link >= sections.size()) return result;
    const uint64_t strtab = sections[dynsym->sh_link].sh_offset;

    // Version index -> name, from the chain of version definitions.
    std::map<uint16_t, std::string> versionNames;
    if (verdef != nullptr) {
        uint64_t at = verdef->sh_offset;
        for (uint64_t n = 0; n < verdef->sh_info; ++n) {
            Elf64_Verdef def;
            Elf64_Verdaux aux;
            if (!file.Read(at, &def) || !file.Read(at + def.vd_aux, &aux)) return result;
            const std::string name = file.StringAt(strtab + aux.vda_name);
            versionNames[def.vd_ndx] = name;
            if ((def.vd_flags & VER_FLG_BASE) == 0) result.versions.insert(name);
            if (def.vd_next == 0) break;
            at += def.vd_next;
        }
    }

    const uint64_t count = dynsym->sh_size / sizeof(Elf64_Sym);
    for (uint64_t i = 0; i < count; ++i) {
        Elf64_Sym sym;
        if (!file.Read(dynsym->sh_offset + i * sizeof(Elf64_Sym), &sym)) return result;
        if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0) continue;
        const int binding = ELF64_ST_BIND(sym.st_info);
        if (binding != STB_GLOBAL && binding != STB_WEAK) continue;
        const std::string name = file.StringAt(strtab + sym.st_name);
        // The linker marks each version it defines with an absolute symbol
        // of that name; it is the version, not an export.
        if (sym.st_shndx == SHN_ABS && result.versions.count(name) != 0) continue;
        Elf64_Half index = 0;
        if (versym != nullptr) file.Read(versym->sh_offset + i * sizeof(Elf64_Half), &index);
        const auto version = versionNames.find(static_cast<uint16_t>(index & kVersionIndexMask));
        result.symbols[name] = version != versionNames.end() ? version->second : "(none)";
    }
    result.fRead = true;
    return result;
}

TEST(MmioExports, TheCInterfaceAndNothingElse) {
    const SharedObjectExports exports = ReadExports(WDF_MMIO_LIBRARY);
    ASSERT_TRUE(exports.fRead) << "no dynamic symbol table in " << WDF_MMIO_LIBRARY;

    std::map<std::string, std::string> expected;
    for (const Export &entry : kInterface) expected[entry.name] = entry.version;
    for (const auto &[name, version] : exports.symbols) {
        EXPECT_EQ(expected.count(name), 1U) << "exported but no part of the interface: " << name << "@" << version;
    }
    for (const auto &[name, version] : expected) {
        auto found = exports.symbols.find(name);
        if (found == exports.symbols.end()) {
            ADD_FAILURE() << "not exported: " << name;
        } else {
            EXPECT_EQ(found->second, version) << name;
        }
    }
}

TEST(MmioExports, DefinesThePublicAndTheTestVersion) {
    const SharedObjectExports exports = ReadExports(WDF_MMIO_LIBRARY);
    ASSERT_TRUE(exports.fRead) << "no dynamic symbol table in " << WDF_MMIO_LIBRARY;
    EXPECT_EQ(exports.versions, (std::set<std::string>{kPublicVersion, kTestVersion}));
}

}  // namespace
}  // namespace wdftest
