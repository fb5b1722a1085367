// The library's dynamic symbol table against cmake/exports.map: it defines
// nothing the map does not list, and everything the map lists, which is what
// the public header declares. Read from the ELF file itself, as the loader
// sees it.

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "TempDir.h"

namespace {

// Names of the defined global and weak symbols in .dynsym.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  const std::string file = ReadFile(path);
  // The size is compared with what is left after the offset, because offset + size could wrap
  // around for a corrupt header and pass. In a 100-byte file, offset 96 with size 8 throws, since
  // only 4 bytes remain.
  auto at = [&file](size_t offset, size_t size) {
    if (offset > file.size() || size > file.size() - offset) throw std::runtime_error("truncated ELF file");
    return file.data() + offset;
  };
  Elf64_Ehdr eh;
  // Headers are copied out rather than cast in place, as nothing guarantees that an offset in the
  // file's bytes is aligned for these structs.
  std::memcpy(&eh, at(0, sizeof(eh)), sizeof(eh));
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
    throw std::runtime_error("not a 64-bit ELF file");
  }
  std::set<std::string> names;
  for (int i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, at(eh.e_shoff + size_t(i) * eh.e_shentsize, sizeof(sh)), sizeof(sh));
    // Unlike .symtab, .dynsym survives stripping.
    if (sh.sh_type != SHT_DYNSYM) continue;
    Elf64_Shdr strtab;
    // For a symbol table, sh_link is the section index of the string table that holds its names.
    std::memcpy(&strtab, at(eh.e_shoff + size_t(sh.sh_link) * eh.e_shentsize, sizeof(strtab)), sizeof(strtab));
    const char* strings = at(strtab.sh_offset, strtab.sh_size);
    // Entry 0 is the reserved undefined symbol. A 72-byte table of 24-byte entries has three, of
    // which 1 and 2 are read.
    for (size_t k = 1; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
      Elf64_Sym sym;
      std::memcpy(&sym, at(sh.sh_offset + k * sizeof(Elf64_Sym), sizeof(sym)), sizeof(sym));
      const int bind = ELF64_ST_BIND(sym.st_info);
      // Undefined entries are imports, and local ones cannot be linked against. GNU unique symbols
      // are visible to other modules like global ones, so they count as exports too.
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE)) continue;
      if (sym.st_name >= strtab.sh_size) throw std::runtime_error("bad symbol name");
      names.insert(strings + sym.st_name);
    }
  }
  return names;
}

// The names of the map's global section.
std::set<std::string> MapSymbols(const std::string& path) {
  std::string text = ReadFile(path);
  // Comments go first, so that a label or semicolon inside one cannot split the list. [\s\S] also
  // matches newlines, which a dot would not.
  text = std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/)"), "");
  const size_t global = text.find("global:");
  const size_t local = text.find("local:");
  if (global == std::string::npos || local == std::string::npos || local < global) return {};
  std::set<std::string> names;
  // 7 is the length of "global:". With that label at 10 and "local:" at 40, the text taken starts
  // at 17 and is 23 characters long, ending just before "local:".
  std::istringstream in(text.substr(global + 7, local - global - 7));
  for (std::string item; std::getline(in, item, ';');) {
    // The piece after the last semicolon is only whitespace, becomes empty here and is dropped.
    item = std::regex_replace(item, std::regex(R"(\s+)"), "");
    if (!item.empty()) names.insert(item);
  }
  return names;
}

// The names that include/LumoMRCTool.h declares: functions and extern globals.
std::set<std::string> HeaderSymbols(const std::string& path) {
  std::string text = ReadFile(path);
  text = std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/)"), "");
  text = std::regex_replace(text, std::regex(R"(//[^\n]*)"), "");
  // Directives end without a semicolon, so they would otherwise stick to the front of the next
  // declaration and keep it from matching.
  text = std::regex_replace(text, std::regex(R"(#[^\n]*)"), "");
  // The linkage block's braces become separators, which leaves its first declaration as a
  // statement of its own.
  text = std::regex_replace(text, std::regex(R"(extern\s+"C"\s*\{|\})"), ";");
  std::set<std::string> names;
  // Captures the last word of the statement: "extern const char* NAME" gives NAME. Parentheses are
  // not accepted, so an extern function falls through to the next pattern.
  const std::regex variable(R"(^\s*extern\s+[\w\s\*]*?\b(\w+)\s*$)");
  // Captures the word right before the first parenthesis.
  const std::regex function(R"(^\s*[\w\s\*]*?\b(\w+)\s*\()");
  std::istringstream in(text);
  for (std::string statement; std::getline(in, statement, ';');) {
    std::smatch m;
    // A function pointer typedef such as "typedef void (*F)(int)" would otherwise add "void" as a
    // function name.
    if (std::regex_search(statement, std::regex(R"(^\s*typedef\b)"))) continue;
    if (std::regex_search(statement, m, variable) || std::regex_search(statement, m, function)) names.insert(m[1]);
  }
  return names;
}

std::string Join(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "  " + n + "\n";
  return out;
}

const std::string kLibrary = LUMO_PLUGIN_PATH;
const std::string kMap = std::string(LUMO_SOURCE_DIR) + "/cmake/exports.map";
const std::string kHeader = std::string(LUMO_SOURCE_DIR) + "/include/LumoMRCTool.h";

}  // namespace

TEST(ExportedSymbols, LibraryDefinesNothingBeyondTheMap) {
  const auto map = MapSymbols(kMap);
  // MapSymbols returns an empty set when it cannot find its labels; stopping here avoids reporting
  // the library's whole table as extra.
  ASSERT_GE(map.size(), 30u) << "map not read";
  std::set<std::string> extra;
  for (const auto& name : DefinedDynamicSymbols(kLibrary)) {
    if (!map.count(name)) extra.insert(name);
  }
  EXPECT_TRUE(extra.empty()) << "exported but not in cmake/exports.map:\n" << Join(extra);
}

TEST(ExportedSymbols, LibraryDefinesEverySymbolOfTheMap) {
  // Imports are left out of this set, so a listed name that the library only uses counts as
  // missing.
  const auto defined = DefinedDynamicSymbols(kLibrary);
  std::set<std::string> missing;
  for (const auto& name : MapSymbols(kMap)) {
    if (!defined.count(name)) missing.insert(name);
  }
  EXPECT_TRUE(missing.empty()) << "listed in cmake/exports.map but not defined:\n" << Join(missing);
}

TEST(ExportedSymbols, ThePublicHeaderDeclaresExactlyTheMap) {
  const auto map = MapSymbols(kMap);
  const auto header = HeaderSymbols(kHeader);
  std::set<std::string> undeclared, unlisted;
  for (const auto& name : map) {
    if (!header.count(name)) undeclared.insert(name);
  }
  for (const auto& name : header) {
    if (!map.count(name)) unlisted.insert(name);
  }
  EXPECT_TRUE(undeclared.empty()) << "in cmake/exports.map but not declared in include/LumoMRCTool.h:\n"
                                  << Join(undeclared);
  EXPECT_TRUE(unlisted.empty()) << "declared in include/LumoMRCTool.h but not in cmake/exports.map:\n"
                                << Join(unlisted);
}

TEST(ExportedSymbols, PathGlobalsAndEntryResolveAsUnmangledNames) {
  // RTLD_NOW makes an unresolved function fail here rather than at its first call. dlopen does not
  // run JNI_OnLoad; a VM does that itself.
  void* handle = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  // dlsym gives the address of the variable, which is itself a pointer, hence the extra level and
  // the dereference below.
  auto* configPath = static_cast<const char* const*>(dlsym(handle, "CONFIG_PATH"));
  auto* folderPath = static_cast<const char* const*>(dlsym(handle, "CONFIG_FOLDER_PATH"));
  ASSERT_NE(configPath, nullptr);
  ASSERT_NE(folderPath, nullptr);
  EXPECT_STREQ(*configPath, "/storage/emulated/0/LumoConfig/mrc_config.json");
  EXPECT_STREQ(*folderPath, "/storage/emulated/0/LumoConfig");
  EXPECT_NE(dlsym(handle, "JNI_OnLoad"), nullptr);
  // A class of the library stays hidden.
  EXPECT_EQ(dlsym(handle, "_ZN10LumoConfig4SaveEv"), nullptr);
}
