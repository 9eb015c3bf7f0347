// Workspace handles: native objects that outlive one call, owned by an R
// external pointer (tag and protected value NULL) whose finalizer clears the
// address before it frees the object. A released or deserialised handle
// therefore has a null address, and every user reports it as released
// instead of touching freed memory.
#ifndef TARNWICK_BOUNDARY_WORKSPACE_H
#define TARNWICK_BOUNDARY_WORKSPACE_H

#include <Rcpp.h>

#include <memory>

namespace tarnwick::workspace {

// Finalizer: does nothing unless `handle` is an external pointer with a
// non-null address; clears the address first, then destroys the object.
template <typename T>
void finalize(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP) return;
    T* object = static_cast<T*>(R_ExternalPtrAddr(handle));
    if (object == nullptr) return;
    R_ClearExternalPtr(handle);
    delete object;
}

// Wraps a completely built workspace. `class_name` may be null (no class
// attribute). The finalizer is not run when R exits.
template <typename T>
SEXP make_handle(std::unique_ptr<T> object, const char* class_name = nullptr) {
    Rcpp::Shield<SEXP> handle(R_MakeExternalPtr(object.get(), R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(handle, &finalize<T>, FALSE);
    object.release();
    if (class_name != nullptr) Rf_setAttrib(handle, R_ClassSymbol, Rf_mkString(class_name));
    return handle;
}

// Validation of a handle that carries a class: wrong object or class ->
// `invalid_message`; null address -> `released_message`.
template <typename T>
T* checked(SEXP handle, const char* class_name, const char* invalid_message,
           const char* released_message) {
    if (TYPEOF(handle) != EXTPTRSXP || !Rf_inherits(handle, class_name))
        Rcpp::stop(invalid_message);
    T* object = static_cast<T*>(R_ExternalPtrAddr(handle));
    if (object == nullptr) Rcpp::stop(released_message);
    return object;
}

// Validation of a handle without a class: anything but an external pointer
// gives Rcpp's "Expecting an external pointer: [type=%s]."; the address may
// be null (the caller decides what a released handle means).
template <typename T>
T* address(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP)
        throw Rcpp::not_compatible("Expecting an external pointer: [type=%s].",
                                   Rf_type2char(TYPEOF(handle)));
    return static_cast<T*>(R_ExternalPtrAddr(handle));
}

// Runs the finalizer at once (release routines). Safe on a released handle.
template <typename T>
void release(SEXP handle) {
    finalize<T>(handle);
}

}  // namespace tarnwick::workspace

#endif
