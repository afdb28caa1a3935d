#pragma once
// The daemon's symbol table for tracebacks: names and addresses of its own
// program and of the shared libraries it maps, read once from the output of
// the system's symbol lister and never freed.

#include <cstdint>

struct SymbolEntry {
  uintptr_t address;
  const char* name;
  SymbolEntry* next;  // next entry of the same hash chain
};

constexpr int MAX_SYMBOLS = 131072;
// Room for the names of a sanitizer-instrumented debug build too.
constexpr uint32_t StringAreaSize = 16 << 20;
constexpr uint32_t SymbolHashSize = 4093;

// Whether the shared libraries' symbols have been read.
extern int gotSymTable;

// The program whose symbols InitSym reads; the start-up code points it at the
// daemon's path. Null reads the running program.
extern const char* SymProgramPathP;

// First use: storage, the entry "NULL" at 0 and the program's own symbols.
// Later calls do nothing.
void InitSym();
bool SymTableInitialised();
// The path InitSym read ("" before), so that the map walk does not read it again.
const char* SymProgramPathRead();

// Adds every symbol the lister prints for path, moved by base, or the
// symbols the file exports when it keeps no others (a stripped library);
// when base is non-zero, symbols at or above limit are skipped.
void ReadMap(const char* path, uintptr_t base, uintptr_t limit);

// Names beyond the table's room (entries or string area) are left out.
void AddSymbol(uintptr_t address, const char* name);
void AddUniqueSymbol(uintptr_t address, const char* name);
// The name copied into the string area; null when it does not fit.
char* CopyString(const char* name);
uint32_t SymbolHash(const char* name);
SymbolEntry* LookupSymbolByName(const char* name);

// The address index, sorted by address; rebuilt by LookupSymbolByAddr when stale.
void SortSymbols();
bool SymbolsSorted();
int SymbolAddrCompare(const void* a, const void* b);
// The entry with the highest address not above address; null only when the
// table does not exist.
SymbolEntry* LookupSymbolByAddr(uintptr_t address);
