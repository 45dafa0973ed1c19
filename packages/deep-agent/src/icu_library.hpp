#pragma once
// ICU opened when a feature first needs it (model-list collation, an MCP server's declared
// output encoding) rather than linked in: loading its libraries cost about a millisecond of every
// start of the core, before its first answer.

#include <dlfcn.h>
#include <unicode/uversion.h>

// ICU's names carry its version (ucol_open is ucol_open_72): the headers' renaming gives the
// name to look up in the library they belong to.
#define DEEP_AGENT_ICU_SYMBOL_TEXT(name) #name
#define DEEP_AGENT_ICU_SYMBOL(name) DEEP_AGENT_ICU_SYMBOL_TEXT(name)

namespace deep_agent::lazy_icu {

// ICU's common library (converters) and its i18n one (collation), each opened once per process
// and kept; null when it cannot be opened.
inline void* commonLibrary() {
  static void* const lib = ::dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
  return lib;
}
inline void* i18nLibrary() {
  static void* const lib = ::dlopen("libicui18n.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
  return lib;
}

// The function `name` (spelled through DEEP_AGENT_ICU_SYMBOL) of `lib`, or null.
template <class F>
F function(void* lib, const char* name) {
  return lib ? reinterpret_cast<F>(::dlsym(lib, name)) : nullptr;
}

}  // namespace deep_agent::lazy_icu
