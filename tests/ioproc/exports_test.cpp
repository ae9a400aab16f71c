// The shared IOProc exports its entry point and nothing else: read the
// dynamic symbol table of libwdfioproc.so.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace wdftest {
namespace {

// Follows the ELF header to the section table, each dynamic symbol section, and the string table
// its sh_link names. A file that cannot be read, is shorter than an ELF header or is not 64-bit
// ELF gives an empty list, so the test below fails on it instead of passing.
std::vector<std::string> DefinedDynamicSymbols(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> names;
    if (bytes.size() < sizeof(Elf64_Ehdr)) return names;
    Elf64_Ehdr ehdr;
    std::memcpy(&ehdr, bytes.data(), sizeof ehdr);
    if (std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 || ehdr.e_ident[EI_CLASS] != ELFCLASS64) return names;
    // Copied out with memcpy because a file offset need not be aligned for the struct.
    auto section = [&](size_t i) {
        Elf64_Shdr shdr;
        std::memcpy(&shdr, bytes.data() + ehdr.e_shoff + i * ehdr.e_shentsize, sizeof shdr);
        return shdr;
    };
    for (size_t i = 0; i < ehdr.e_shnum; ++i) {
        Elf64_Shdr dynsym = section(i);
        if (dynsym.sh_type != SHT_DYNSYM) continue;
        Elf64_Shdr strtab = section(dynsym.sh_link);
        for (size_t off = 0; off + sizeof(Elf64_Sym) <= dynsym.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, bytes.data() + dynsym.sh_offset + off, sizeof sym);
            // Undefined entries are the library's imports, and the table's first entry is a
            // nameless null symbol.
            if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0) continue;
            int binding = ELF64_ST_BIND(sym.st_info);
            if (binding != STB_GLOBAL && binding != STB_WEAK) continue;
            names.emplace_back(bytes.data() + strtab.sh_offset + sym.st_name);
        }
    }
    return names;
}

// Compares whole lists, so an extra export, a missing entry point or a repeated name all fail.
TEST(Exports, OnlyTheEntryPoint) {
    std::vector<std::string> names = DefinedDynamicSymbols(WDF_IOPROC_LIBRARY);
    EXPECT_EQ(names, std::vector<std::string>{"MMIOENTRY"}) << "library: " << WDF_IOPROC_LIBRARY;
}

}  // namespace
}  // namespace wdftest
