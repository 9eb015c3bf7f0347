// Workspace handles of the bound routines. Besides its class, each handle
// carries its class name as the external pointer's tag, and the tag is
// checked before the address is used: a foreign external pointer given the
// class by hand is rejected as invalid instead of being dereferenced. A
// handle restored by readRDS keeps its tag and has a null address, so it
// reports itself as released.
#ifndef TARNWICK_BOUNDARY_BOUNDS_HANDLE_H
#define TARNWICK_BOUNDARY_BOUNDS_HANDLE_H

#include <Rcpp.h>

#include <memory>
#include <utility>

#include "boundary/workspace.h"

namespace tarnwick::bounds {

template <typename T>
SEXP tagged_handle(std::unique_ptr<T> object, const char* class_name) {
    Rcpp::Shield<SEXP> handle(tarnwick::workspace::make_handle(std::move(object), class_name));
    R_SetExternalPtrTag(handle, Rf_install(class_name));
    return handle;
}

// True for an external pointer of this class and tag (its address may be
// null).
inline bool is_handle(SEXP handle, const char* class_name) {
    return TYPEOF(handle) == EXTPTRSXP && Rf_inherits(handle, class_name) &&
           R_ExternalPtrTag(handle) == Rf_install(class_name);
}

// The live object: not a handle of this kind -> `invalid_message`; null
// address -> `released_message`.
template <typename T>
T* live_handle(SEXP handle, const char* class_name, const char* invalid_message,
               const char* released_message) {
    if (!is_handle(handle, class_name)) Rcpp::stop(invalid_message);
    return tarnwick::workspace::checked<T>(handle, class_name, invalid_message, released_message);
}

}  // namespace tarnwick::bounds

#endif
