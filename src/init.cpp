// Package initialisation: registers the .Call routines (the table lives in
// registry/registry.cpp) and nothing else happens at load time.
#include <R_ext/Rdynload.h>

namespace tarnwick {
void register_routines(DllInfo* dll);
}

extern "C" void R_init_tarnwick(DllInfo* dll) { tarnwick::register_routines(dll); }
